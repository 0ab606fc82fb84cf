#include "daemon/server/stubs/request_bounds.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/unicode.h"
#include "shared/types/messages/message_limits.h"

namespace vantrel_daemon_server::stubs::request_bounds {

namespace {

namespace gp = google::protobuf;

bool names_one_id(std::string_view name) {
  return name == "id" || name.ends_with("_id");
}

bool names_ids(std::string_view name) {
  return name.ends_with("_ids");
}

grpc::Status too_long(const gp::FieldDescriptor& field) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, field.containing_type()->name() + "." +
                                                              field.name() + " is longer than " +
                                                              std::to_string(kMaxIdBytes) + " bytes");
}

// The decoder's nesting cap bounds the recursion.
std::optional<grpc::Status> walk(const gp::Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING) {
      if (!field->is_repeated() && names_one_id(field->name())) {
        std::string scratch;
        if (reflection->GetStringReference(message, field, &scratch).size() > kMaxIdBytes)
          return too_long(*field);
      } else if (field->is_repeated() && names_ids(field->name())) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          std::string scratch;
          if (reflection->GetRepeatedStringReference(message, field, i, &scratch).size() > kMaxIdBytes)
            return too_long(*field);
        }
      }
    } else if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i)
          if (auto refused = walk(reflection->GetRepeatedMessage(message, field, i))) return refused;
      } else if (auto refused = walk(reflection->GetMessage(message, field))) {
        return refused;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<grpc::Status> refuse_long_ids(const gp::Message& request) {
  return walk(request);
}

std::optional<grpc::Status> refuse_long_id(const gp::FieldDescriptor& field, std::string_view value) {
  if (value.size() > kMaxIdBytes) return too_long(field);
  return std::nullopt;
}

grpc::Status bounded(const grpc::Status& status) {
  if (status.error_message().size() <= kMaxStatusMessageBytes) return status;
  return grpc::Status(status.error_code(),
                      vantrel_runtime::clip_utf8_middle(status.error_message(), kMaxStatusMessageBytes),
                      status.error_details());
}

grpc::Status request_too_long(std::size_t length) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, decoded message length too large: found " + std::to_string(length) +
                          " bytes, the limit is: " + std::to_string(kMaxRequestBytes) + " bytes");
}

grpc::Status compressed_request(std::string_view encoding) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "Content is compressed with `" + std::string(encoding) + "` which isn't supported");
}

grpc::Status compressed_without_encoding() {
  return grpc::Status(
      grpc::StatusCode::INTERNAL,
      "protocol error: received message with compressed-flag but no grpc-encoding was specified");
}

grpc::Status invalid_flag_byte(std::uint8_t flag) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "protocol error: received message with invalid compression flag: " +
                          std::to_string(flag) + " (valid flags are 0 and 1)");
}

void configure_transport(grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(-1);
  // No answer is larger than the window reads.
  builder.SetMaxSendMessageSize(static_cast<int>(vantrel_types::message_limits::kDaemonAnswerBytes));
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, true);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, true);
  // Had gRPC a message to decompress, the stub would have refused its call already.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  grpc::ResourceQuota quota("vantrel-profile-service");
  quota.Resize(kTransportMemoryBytes);
  builder.SetResourceQuota(quota);
}

}  // namespace vantrel_daemon_server::stubs::request_bounds
