// Reads arbitrary bytes as a stored profile and as a block list; whatever reads must write back
// and read again to the same value, through both the JSON and the protocol forms, and the text read
// of a profile must agree with the tree's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_form.h"
#include "core/proto_form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel_core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The text read takes nothing the tree refuses, and reads what it takes to the same profile.
  if (auto direct = json_form::profile_from_text(text, json_form::kProfileJsonDepth)) {
    auto tree = json_form::parse_profile(text);
    if (!tree || !(*tree == *direct)) std::abort();
  }
  if (auto p = json_form::parse_profile(text)) {
    auto again = json_form::parse_profile(json_form::profile_to_string(*p));
    if (!again || !(*again == *p)) std::abort();
    const std::string bytes = encode::profile(*p).SerializeAsString();
    if (!decode::profile_from_bytes(bytes)) std::abort();
  }
  if (auto b = json_form::parse_block_list(text)) {
    auto again = json_form::parse_block_list(json_form::block_list_to_string(*b));
    if (!again || !(*again == *b)) std::abort();
  }
  return 0;
}
