// The decoding of the cloud's answers: a big answer, read through pages of its own that are handed
// back as the decoder moves on, decodes exactly as a small one does, and fails as one does.
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/types/messages/codec.h"
#include "sync.pb.h"
#include "sync/grpc_call.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
namespace grpc_call = vantrel_sync::grpc_call;

// An answer of `count` profiles of about `bytes_each`, with an unknown field at its end.
std::string answer_bytes(int count, std::size_t bytes_each) {
  pb::PullChangesResponse answer;
  answer.set_current_revision(77);
  for (int i = 0; i < count; ++i) {
    auto* u = answer.add_upserts();
    u->set_revision(static_cast<std::uint64_t>(i) + 1);
    auto* p = u->mutable_profile();
    p->set_id("p" + std::to_string(i));
    for (std::size_t total = 0; total < bytes_each;) {
      auto* site = p->mutable_rules()->add_blocked_websites();
      *site = "site-" + std::to_string(total) + "-of-" + p->id() + ".example";
      total += site->size() + 2;
    }
  }
  std::string bytes = vantrel_types::protobuf_types::encode(answer);
  bytes += std::string("\xF8\x0F\x01", 3);  // field 255, a varint: unknown to the schema
  return bytes;
}

// The bytes as gRPC hands them over: many pieces.
grpc::ByteBuffer in_pieces(const std::string& bytes, std::size_t piece) {
  std::vector<grpc::Slice> slices;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    slices.emplace_back(bytes.data() + at, std::min(piece, bytes.size() - at));
  return grpc::ByteBuffer(slices.data(), slices.size());
}

TEST(AnswerDecode, ABigAnswerInPiecesDecodesAsAContiguousOneAndTheBufferIsLetGo) {
  // 9 MiB and more goes through its own pages; 1 MiB does not.
  for (std::size_t each : {std::size_t{25'000}, std::size_t{250'000}}) {
    const std::string bytes = answer_bytes(40, each);
    pb::PullChangesResponse expected;
    ASSERT_TRUE(vantrel_types::protobuf_types::merge(bytes, expected, grpc_call::kCloudRecursionLimit));
    grpc::ByteBuffer buffer = in_pieces(bytes, 16 * 1024);
    auto decoded = grpc_call::decode<pb::PullChangesResponse>(buffer);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(vantrel_types::protobuf_types::encode(*decoded),
              vantrel_types::protobuf_types::encode(expected))
        << bytes.size();
    EXPECT_EQ(decoded->upserts_size(), 40);
    EXPECT_FALSE(buffer.Valid() && buffer.Length() > 0) << bytes.size();
  }
}

TEST(AnswerDecode, ABigAnswerThatDoesNotDecodeFailsWithTheDecodersText) {
  std::string bytes = answer_bytes(40, 250'000);
  bytes.resize(bytes.size() - 1000);  // cut inside the last profile
  pb::PullChangesResponse contiguous;
  auto refused = vantrel_types::protobuf_types::merge(bytes, contiguous, grpc_call::kCloudRecursionLimit);
  ASSERT_FALSE(refused);
  grpc::ByteBuffer buffer = in_pieces(bytes, 16 * 1024);
  auto decoded = grpc_call::decode<pb::PullChangesResponse>(buffer);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(decoded.error().message, refused.error().message);
}

}  // namespace
