// The strict decoder over the request of every method of ProfileService and PrivilegedService (the
// first byte picks the method, the rest is the message): what validate() accepts, merge() decodes
// and the protobuf runtime accepts too, with the same content once unknown fields are dropped; what
// the runtime refuses, validate() refuses. A request that passes the check but not the runtime would
// be refused as a first message and accepted as a later one of the same call.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "privileged.pb.h"
#include "profile_service.pb.h"
#include "shared/types/messages/codec.h"

namespace {

namespace codec = vantrel_types::protobuf_types;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// The request types in method order: ProfileService's, then PrivilegedService's.
const std::vector<const Message*>& request_prototypes() {
  static const auto* list = [] {
    auto* out = new std::vector<const Message*>;
    // A message of each file names the file, which links its descriptors (the services') in.
    for (const auto* service :
         {vantrel_daemon_protobuf::GetProfileRequest::descriptor()->file()->FindServiceByName(
              "ProfileService"),
          vantrel_daemon_protobuf::PingPrivilegedRequest::descriptor()->file()->FindServiceByName(
              "PrivilegedService")}) {
      if (service == nullptr) std::abort();
      for (int i = 0; i < service->method_count(); ++i) {
        const Descriptor* type = service->method(i)->input_type();
        out->push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(type));
      }
    }
    return out;
  }();
  return *list;
}

// Equal field by field, a NaN equal to itself.
bool same(const Message& a, const Message& b) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& prototypes = request_prototypes();
  const Message& prototype = *prototypes[data[0] % prototypes.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const bool valid = codec::validate(bytes, *prototype.GetDescriptor()).has_value();
  std::unique_ptr<Message> ours(prototype.New());
  const bool merged = codec::merge(bytes, *ours).has_value();
  std::unique_ptr<Message> theirs(prototype.New());
  const bool parsed = theirs->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));

  // The check and the decoder say the same; neither passes what the runtime refuses.
  if (valid != merged) std::abort();
  if (valid && !parsed) std::abort();
  if (valid) {
    theirs->DiscardUnknownFields();
    if (!same(*ours, *theirs)) std::abort();
    // What was decoded encodes and decodes again to itself.
    std::unique_ptr<Message> again(prototype.New());
    if (!codec::merge(codec::encode(*ours), *again)) std::abort();
    if (!same(*ours, *again)) std::abort();
  }
  return 0;
}
