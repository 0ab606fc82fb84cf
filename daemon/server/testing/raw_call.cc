#include "daemon/server/testing/raw_call.h"

#include <grpcpp/generic/generic_stub.h>

namespace vantrel_daemon_server::testing {

namespace {

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Waits for the one outstanding operation; false when it failed.
bool await_op(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return false;
  return ok;
}

}  // namespace

RawResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                   const std::vector<std::string>& messages, const RawOptions& options) {
  RawResult result;
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + options.deadline);
  if (options.compression) ctx.set_compression_algorithm(*options.compression);
  for (const auto& [k, v] : options.metadata) ctx.AddMetadata(k, v);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, path, &cq);
  int tag = 0;
  call->StartCall(&tag);
  bool alive = await_op(cq);
  for (const auto& m : messages) {
    if (!alive) break;
    grpc::ByteBuffer buffer = to_buffer(m);
    call->Write(buffer, &tag);
    alive = await_op(cq);
  }
  if (alive) {
    call->WritesDone(&tag);
    await_op(cq);
  }
  while (true) {
    if (options.max_messages && result.messages.size() >= *options.max_messages) {
      ctx.TryCancel();
      break;
    }
    grpc::ByteBuffer in;
    call->Read(&in, &tag);
    if (!await_op(cq)) break;
    result.messages.push_back(flatten(in));
  }
  call->Finish(&result.status, &tag);
  await_op(cq);
  cq.Shutdown();
  void* ignored_tag;
  bool ignored_ok;
  while (cq.Next(&ignored_tag, &ignored_ok)) {
  }
  return result;
}

}  // namespace vantrel_daemon_server::testing
