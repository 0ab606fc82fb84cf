// The status text of a failed cloud call, built from any status message and metadata a server may
// send: it never crashes, is always valid UTF-8 (so the page's JSON answer can always be written),
// and starts with the code's description.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/unicode.h"
#include "sync/status_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Layout: code byte, then NUL-separated message, key, value, key, value, ...
  if (in.empty()) return 0;
  const auto code = static_cast<grpc::StatusCode>(static_cast<unsigned char>(in[0]) % 20);
  in.remove_prefix(1);
  std::vector<std::string> parts;
  while (true) {
    const auto nul = in.find('\0');
    parts.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  vantrel_sync::call::Metadata metadata;
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) metadata.add(parts[i], parts[i + 1]);
  const vantrel_sync::call::Status status(code, parts[0], metadata);
  const std::string text = vantrel_sync::status_text::status_text(status);
  if (!vantrel_runtime::is_valid_utf8(text)) __builtin_trap();
  if (!text.starts_with("status: '")) __builtin_trap();
  (void)nlohmann::ordered_json(text).dump();  // throws (and so fails the run) on invalid UTF-8
  return 0;
}
