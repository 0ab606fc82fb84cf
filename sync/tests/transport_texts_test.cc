// The transport's pure pieces: the accept-encoding reading, error classification and the
// update-required helpers.
#include <gtest/gtest.h>

#include "sync/transport.h"
#include "sync/update_required.h"

namespace {

namespace transport = vantrel_sync::transport;
namespace ur = vantrel_sync::update_required;
using vantrel_sync::call::Status;

TEST(AcceptEncoding, ZstdAnywhereInTheList) {
  struct Case {
    std::optional<std::string> value;
    bool zstd;
  };
  const Case cases[] = {{"gzip, ZSTD", true},
                        {"zstd", true},
                        {"identity,gzip", false},
                        {std::nullopt, false},
                        {"", false},
                        {" zstd ,gzip", true},
                        {"zstd2", false},
                        {"x-zstd", false},
                        {"gzip,\tzstd", false},
                        {"gzip,zstd\xc3\xa9", false},
                        {"gzip,,zstd", true}};
  for (const auto& c : cases)
    EXPECT_EQ(transport::accept_encoding_lists_zstd(c.value ? &*c.value : nullptr), c.zstd)
        << (c.value ? *c.value : "(absent)");
}

TEST(Classify, UpdateRequiredUnauthenticatedAndHints) {
  Status old(grpc::StatusCode::FAILED_PRECONDITION, "please update");
  old.metadata.add("x-vantrel-min-client-version", "6");
  const std::string text = transport::classify_rpc_error("pull_changes", old);
  EXPECT_EQ(text, "__VANTREL_UPDATE_REQUIRED__: pull_changes: please update");
  EXPECT_TRUE(ur::is_update_required_error("round failed: " + text));
  EXPECT_EQ(ur::update_required_message(text), "please update");
  EXPECT_EQ(ur::update_required_message("sync round: " + text), "please update");

  // Without the header, or with a value that is not visible ASCII, it is an ordinary failure.
  Status plain(grpc::StatusCode::FAILED_PRECONDITION, "please update");
  EXPECT_EQ(
      transport::classify_rpc_error("push_changes", plain),
      "push_changes: code: 'The system is not in a state required for the operation's execution', message: "
      "\"please update\"");
  Status odd(grpc::StatusCode::FAILED_PRECONDITION, "m");
  odd.metadata.add("x-vantrel-min-client-version", "6\x01");
  EXPECT_FALSE(ur::is_update_required_error(transport::classify_rpc_error("pull_changes", odd)));

  Status unauth(grpc::StatusCode::UNAUTHENTICATED, "token refused");
  unauth.metadata.add("retry-after-ms", "1500");
  EXPECT_EQ(
      transport::classify_rpc_error("pull_changes", unauth),
      "__VANTREL_UNAUTHENTICATED__: pull_changes: code: 'The request does not have valid authentication "
      "credentials', message: \"token refused\" (retry-after-ms=1500)");
}

// gRPC's own refusal of a pull answer over the channel's limit is marked as an account too large to
// pull; the same code from the server (its load shedding), or on a push, is not.
TEST(Classify, OnlyAPullAnswerOverTheLimitIsTooLarge) {
  const Status over(grpc::StatusCode::RESOURCE_EXHAUSTED,
                    "Received message larger than max (134217828 vs. 134217728)");
  EXPECT_TRUE(transport::answer_over_receive_limit(over));
  EXPECT_EQ(transport::classify_rpc_error("pull_changes", over),
            "__VANTREL_PULL_TOO_LARGE__: pull_changes: Received message larger than max (134217828 vs. "
            "134217728)");
  EXPECT_EQ(transport::classify_rpc_error("push_changes", over).find(transport::kPullTooLargeMarker),
            std::string::npos);
  for (const Status& other :
       {Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many active requests"),
        Status(grpc::StatusCode::INTERNAL, "Received message larger than max (1 vs. 0)")}) {
    EXPECT_FALSE(transport::answer_over_receive_limit(other)) << other.message;
    EXPECT_EQ(transport::classify_rpc_error("pull_changes", other).find(transport::kPullTooLargeMarker),
              std::string::npos);
  }
}

TEST(UpdateRequired, MessageEdges) {
  EXPECT_FALSE(ur::update_required_message("no marker"));
  EXPECT_EQ(ur::update_required_message("__VANTREL_UPDATE_REQUIRED__"), "");
  EXPECT_EQ(ur::update_required_message("__VANTREL_UPDATE_REQUIRED__: : : m"), "m");
  // A server message with ": " and no method before it loses its first part as well.
  EXPECT_EQ(ur::update_required_message("__VANTREL_UPDATE_REQUIRED__: version: 5 is too old"),
            "5 is too old");
}

}  // namespace
