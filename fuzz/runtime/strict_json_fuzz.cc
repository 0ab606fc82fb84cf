// Any input either fails with a message or parses into a tree that survives a write-and-read
// round trip unchanged; the typed readers never crash on whatever came out.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"

using namespace vantrel_runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_strict(text);
  if (!parsed) {
    if (parsed.error().message.empty()) std::abort();
    return 0;
  }
  std::string written = dump_json(*parsed);
  if (!is_valid_utf8(written)) std::abort();
  auto again = parse_strict(written);
  if (!again || *again != *parsed) std::abort();

  if (parsed->is_object()) {
    ObjectReader r(*parsed, "struct Fuzz");
    (void)r.maybe<std::string>("id");
    (void)r.with_default<std::uint32_t>("n", 0);
    (void)r.maybe<std::vector<std::uint8_t>>("bytes");
    (void)r.maybe<std::map<std::string, std::int64_t>>("map");
    (void)r.required_variant("type", {"a", "b"});
  }
  (void)read_json<std::uint64_t>(*parsed);
  (void)read_json<std::int32_t>(*parsed);
  (void)describe_value(*parsed);
  return 0;
}
