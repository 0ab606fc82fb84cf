// The block-list create and update requests read straight from their bytes, against the protobuf
// runtime's decoding of the same bytes (the first byte picks the request, the rest is the message):
// whatever the strict decoder accepts, the reader reads without an error and to the same name, id,
// kind and entries; whatever it refuses, the reader is never given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/proto_form.h"
#include "profile_service.pb.h"
#include "shared/types/messages/codec.h"

namespace {

namespace codec = vantrel_types::protobuf_types;
namespace pb = ::vantrel_daemon_protobuf;
namespace decode = vantrel_core::decode;

template <class Repeated>
std::vector<std::string> strings(const Repeated& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

void check_update(std::string_view bytes) {
  pb::UpdateBlockListRequest message;
  const bool checked = codec::check_decodable(bytes, *pb::UpdateBlockListRequest::descriptor()).has_value();
  if (codec::merge(bytes, message).has_value() != checked) std::abort();
  if (!checked) return;
  auto read = decode::update_block_list_request(bytes);
  if (!read || read->list.has_value() != message.has_list()) std::abort();
  if (!read->list) return;
  const auto& want = message.list();
  if (read->list->id != want.id() || read->list->name != want.name() ||
      read->list->kind != static_cast<std::int32_t>(want.kind()) ||
      read->list->entries != strings(want.entries()))
    std::abort();
}

void check_create(std::string_view bytes) {
  pb::CreateBlockListRequest message;
  const bool checked = codec::check_decodable(bytes, *pb::CreateBlockListRequest::descriptor()).has_value();
  if (codec::merge(bytes, message).has_value() != checked) std::abort();
  if (!checked) return;
  auto read = decode::create_block_list_request(bytes);
  if (!read || read->name != message.name() || read->kind != static_cast<std::int32_t>(message.kind()) ||
      read->entries != strings(message.entries()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    check_create(bytes);
  else
    check_update(bytes);
  // Bytes the strict decoder never saw are read safely too, to an error or to some fields.
  (void)decode::update_block_list_request(bytes);
  (void)decode::create_block_list_request(bytes);
  return 0;
}
