// Arbitrary bytes as a block-list body: decoding never crashes, and whatever decodes re-encodes to a
// body that decodes to the same entries and digests alike by both routes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/types/messages/block_list_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace body = vantrel_types::block_list_body;
  auto entries = body::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  const std::string encoded = body::encode(*entries);
  auto again = body::decode(encoded);
  if (!again || *again != *entries) std::abort();
  if (body::hash(*entries) != body::hash_encoded(encoded)) std::abort();
  return 0;
}
