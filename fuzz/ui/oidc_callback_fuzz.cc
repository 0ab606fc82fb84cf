// The sign-in listener's request line, as any local process can send it: judged without throwing,
// and whatever it ends the sign-in with is bounded plain text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/commands/oidc/callback.h"

namespace cb = vantrel_ui_commands::oidc::callback;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.size() > cb::kMaxRequestLine) line = line.substr(0, cb::kMaxRequestLine);
  auto outcome = cb::judge_request_line(line);
  if (auto* failed = std::get_if<cb::Failed>(&outcome)) {
    // "authorization failed: " + two cut texts, or one of the fixed texts.
    if (failed->message.size() > 22 + 2 * cb::kMaxProviderText + 1) std::abort();
    for (unsigned char c : failed->message)
      if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (auto* code = std::get_if<cb::Code>(&outcome)) (void)code->code.size();
  (void)cb::query_of(line);
  return 0;
}
