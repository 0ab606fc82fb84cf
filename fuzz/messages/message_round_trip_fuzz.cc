// Arbitrary bytes decoded as Profile and as BlockList: a decode never crashes, and a message that
// decodes encodes to exactly encoded_length bytes, decodes again to an equal message of the same
// encoded length.
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "block_lists.pb.h"
#include "profiles.pb.h"
#include "shared/types/messages/codec.h"

namespace {

template <class M>
void round_trip(std::string_view input) {
  namespace codec = vantrel_types::protobuf_types;
  auto decoded = codec::decode<M>(input);
  if (!decoded) return;
  const std::string encoded = codec::encode(*decoded);
  if (encoded.size() != codec::encoded_length(*decoded)) std::abort();
  auto again = codec::decode<M>(encoded);
  if (!again) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*decoded, *again)) std::abort();
  // Map entries come in no defined order, so a second instance may order them otherwise.
  if (codec::encoded_length(*again) != encoded.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip<vantrel_daemon_protobuf::Profile>(input);
  round_trip<vantrel_daemon_protobuf::BlockList>(input);
  return 0;
}
