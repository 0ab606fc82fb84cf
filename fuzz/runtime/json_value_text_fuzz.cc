// The page's answer writer against the JSON library's own dump: any value built from the input (its
// strings are raw input bytes, valid UTF-8 or not) is written byte for byte as the dump writes it
// with replacement, and the UTF-8 walk says "valid" exactly when the strict dump does not throw.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/json_text.h"

namespace {

using Json = nlohmann::ordered_json;

// Layout: a tag byte chooses what comes next; strings run to the next NUL.
Json build(std::string_view& in, int depth) {
  if (in.empty()) return nullptr;
  const auto tag = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  auto text = [&in] {
    const auto nul = in.find('\0');
    std::string s(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
    return s;
  };
  switch (depth > 6 ? tag % 5 : tag % 7) {
    case 0:
      return nullptr;
    case 1:
      return (tag & 0x80) != 0;
    case 2:
      return static_cast<std::int64_t>(tag) * -7919 * (tag & 0x40 ? 1'000'000'007LL : 1);
    case 3:
      return static_cast<std::uint64_t>(tag) << (tag % 57);
    case 4:
      return text();
    case 5: {
      Json a = Json::array();
      for (int n = tag % 4; n > 0 && !in.empty(); --n) a.push_back(build(in, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (int n = tag % 4; n > 0 && !in.empty(); --n) {
        std::string key = text();
        o[key] = build(in, depth + 1);
      }
      return o;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const Json value = build(in, 0);
  if (vantrel_runtime::json_value_text(value) != value.dump(-1, ' ', false, Json::error_handler_t::replace))
    __builtin_trap();
  bool strict = true;
  try {
    (void)value.dump();
  } catch (const nlohmann::json::exception&) {
    strict = false;
  }
  if (vantrel_runtime::json_strings_valid_utf8(value) != strict) __builtin_trap();
  return 0;
}
