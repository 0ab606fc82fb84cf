// The sync credential: token normalisation, the claim readers, attaching the bearer credential and
// the trace headers, and the error texts.
#include "sync/auth.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/runtime/base64.h"

namespace {

namespace auth = vantrel_sync::auth;
namespace call = vantrel_sync::call;

std::string b64url(std::string_view s) {
  return vantrel_runtime::base64_encode(s, vantrel_runtime::kBase64UrlNoPad);
}
std::string token_with(std::string_view payload) {
  return b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".sig";
}

TEST(Jwt, ClaimsTable) {
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Case {
    std::string token;
    std::optional<std::string> subject;
    std::optional<std::string> account;
    bool expired;
  };
  const std::string exp_now = R"(,"exp":)" + std::to_string(kNow);
  const Case cases[] = {
      {token_with(R"({"sub":" u1 ","iss":" https://id.example ","exp":)" + std::to_string(kNow + 3600) + "}"),
       "u1", "https://id.example|u1", false},
      // Missing exp: expired (never sent); null exp too.
      {token_with(R"({"sub":"u1"})"), "u1", "|u1", true},
      {token_with(R"({"sub":"u1","exp":null})"), "u1", "|u1", true},
      // exp + 60 s: 59 s past is still sent, 60 s past is not.
      {token_with(R"({"sub":"u1","exp":)" + std::to_string(kNow - 59) + "}"), "u1", "|u1", false},
      {token_with(R"({"sub":"u1","exp":)" + std::to_string(kNow - 60) + "}"), "u1", "|u1", true},
      // The sum saturates at the largest signed value: never expired, never overflowing.
      {token_with(R"({"sub":"u1","exp":9223372036854775807})"), "u1", "|u1", false},
      // A number that is no signed 64-bit integer makes the payload unreadable: not expired.
      {token_with(R"({"sub":"u1","exp":9223372036854775808})"), "u1", "|u1", false},
      {token_with(R"({"sub":"u1","exp":1.5})"), "u1", "|u1", false},
      {token_with(R"({"sub":"u1","exp":"soon"})"), "u1", "|u1", false},
      {token_with(R"({"sub":"u1","exp":-5})"), "u1", "|u1", true},
      // A repeated key makes the whole payload unreadable.
      {token_with(R"({"sub":"u1","sub":"u2"})"), std::nullopt, std::nullopt, false},
      {token_with(R"({"sub":"u1","exp":1,"exp":2})"), std::nullopt, std::nullopt, false},
      // Blank or missing subject, or a subject that is no text.
      {token_with(R"({"sub":"   ","iss":"x"})"), std::nullopt, std::nullopt, true},
      {token_with(R"({"iss":"x"})"), std::nullopt, std::nullopt, true},
      {token_with(R"({"sub":5})"), std::nullopt, std::nullopt, true},
      {token_with(R"({"sub":"u1","iss":5})"), "u1", std::nullopt, true},
      // Not an object, not JSON, not base64url, no payload at all.
      {token_with("[1,2]"), std::nullopt, std::nullopt, false},
      {token_with("{nope"), std::nullopt, std::nullopt, false},
      {"a.***.c", std::nullopt, std::nullopt, false},
      {"no-dots-at-all", std::nullopt, std::nullopt, false},
      // The prefix and spaces go before the payload is read; a payload segment with no second dot is read
      // too.
      {"  Bearer " + b64url("h") + "." + b64url(R"({"sub":"p"})"), "p", "|p", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::jwt_subject(c.token), c.subject) << c.token;
    EXPECT_EQ(auth::jwt_account_key(c.token), c.account) << c.token;
    EXPECT_EQ(auth::jwt_is_expired(c.token, kNow), c.expired) << c.token;
    // The store reads the expiry once, when the token is stored, and answers alike.
    auto store = auth::new_store();
    auth::set_jwt_if_changed(*store, c.token);
    vantrel_sync::call::Metadata md;
    const auto applied = auth::apply_to_metadata(md, *store, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(!applied && applied.error().code == grpc::StatusCode::UNAUTHENTICATED, c.expired) << c.token;
  }
}

TEST(Jwt, PayloadPadding) {
  // base64url without padding, with its padding, and with too much of it.
  const std::string payload = R"({"sub":"ab"})";  // 12 bytes: no padding needed
  const std::string odd = R"({"sub":"abc"})";     // 13 bytes: two "=" in padded form
  EXPECT_EQ(auth::decode_jwt_payload_b64url(b64url(payload)), payload);
  EXPECT_EQ(auth::decode_jwt_payload_b64url(b64url(odd)), odd);
  EXPECT_EQ(auth::decode_jwt_payload_b64url(vantrel_runtime::base64_encode(odd, vantrel_runtime::kBase64Url)),
            odd);
  EXPECT_FALSE(auth::decode_jwt_payload_b64url(b64url(odd) + "==="));
  EXPECT_FALSE(auth::decode_jwt_payload_b64url("a"));  // a length no encoding has
  EXPECT_FALSE(auth::decode_jwt_payload_b64url("ab*c"));
  EXPECT_EQ(auth::decode_jwt_payload_b64url(""), "");
}

TEST(Store, NormalisesAndReportsChanges) {
  EXPECT_EQ(auth::normalize_raw_jwt("  Bearer abc.def  "), "abc.def");
  EXPECT_EQ(auth::normalize_raw_jwt("bearer abc"), "abc");
  EXPECT_EQ(auth::normalize_raw_jwt("BEARER abc"), "BEARER abc");
  EXPECT_EQ(auth::normalize_raw_jwt("Bearer Bearer x"), "Bearer x");
  EXPECT_EQ(auth::normalize_raw_jwt("Bearer"), "Bearer");
  auto store = auth::new_store();
  EXPECT_FALSE(auth::set_jwt_if_changed(*store, ""));
  EXPECT_TRUE(auth::set_jwt_if_changed(*store, " Bearer tok "));
  EXPECT_EQ(store->current(), "tok");
  EXPECT_FALSE(auth::set_jwt_if_changed(*store, "tok"));
  EXPECT_FALSE(auth::set_jwt_if_changed(*store, "bearer tok"));
  EXPECT_TRUE(auth::set_jwt_if_changed(*store, "   "));
  EXPECT_FALSE(store->current());
}

TEST(Bearer, FailuresCarryThePartsTextsAndNeverTheToken) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  auto store = auth::new_store();
  call::Metadata md;
  auto none = auth::apply_to_metadata(md, *store, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(none.error().message, auth::kJwtNotSet);
  EXPECT_FALSE(auth::is_unauth_error(none.error().message));

  auth::set_jwt_if_changed(*store, token_with(R"({"sub":"u"})"));
  auto expired = auth::apply_to_metadata(md, *store, kNow);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(
      expired.error().message,
      "__VANTREL_UNAUTHENTICATED__: stored vantrel sync JWT has expired; waiting for the desktop app to "
      "supply a fresh one");
  EXPECT_TRUE(auth::is_unauth_error(expired.error().message));

  // Bytes gRPC C++ would abort the whole process on: a tab, and anything from 0x80 (here an "é").
  for (std::string bad :
       {std::string("abc\tdef"), std::string("caf\xc3\xa9"), std::string("x\x7f"), std::string("x\x01y")}) {
    auth::set_jwt_if_changed(*store, bad);
    call::Metadata out;
    auto refused = auth::apply_to_metadata(out, *store, kNow);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, grpc::StatusCode::INTERNAL);
    EXPECT_EQ(refused.error().message, auth::kBadAuthorization);
    EXPECT_EQ(refused.error().message.find(bad), std::string::npos);
    EXPECT_TRUE(out.empty());
    auto raw = auth::apply_bearer_to_metadata(out, bad);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), auth::kRawBadAuthorization);
  }
  call::Metadata out;
  EXPECT_EQ(auth::apply_bearer_to_metadata(out, " \t ").error(), auth::kRawJwtNotSet);

  // A token without any "." is not considered expired, and is sent as it is, once.
  auth::set_jwt_if_changed(*store, "opaque-token");
  call::Metadata ok;
  ok.set("authorization", "Bearer stale");
  ASSERT_TRUE(auth::apply_to_metadata(ok, *store, kNow));
  EXPECT_EQ(ok.count("authorization"), 1u);
  EXPECT_EQ(*ok.get("authorization"), "Bearer opaque-token");
}

TEST(Bearer, ExpiryAtTheBoundary) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  auto store = auth::new_store();
  auth::set_jwt_if_changed(*store, token_with(R"({"sub":"u","exp":)" + std::to_string(kNow - 59) + "}"));
  call::Metadata md;
  EXPECT_TRUE(auth::apply_to_metadata(md, *store, kNow));
  auth::set_jwt_if_changed(*store, token_with(R"({"sub":"u","exp":)" + std::to_string(kNow - 60) + "}"));
  EXPECT_FALSE(auth::apply_to_metadata(md, *store, kNow));
}

TEST(TraceHeaders, WithoutACurrentSpanOnlyTheGivenIdIsWritten) {
  call::Metadata md;
  auth::apply_trace_to_metadata(md, "0123456789abcdef");
  EXPECT_EQ(*md.get("trace_id"), "0123456789abcdef");
  EXPECT_EQ(md.get("traceparent"), nullptr);
  call::Metadata bad;
  auth::apply_trace_to_metadata(bad, "tab\there");
  EXPECT_TRUE(bad.empty());
  EXPECT_FALSE(auth::coherent_traceparent(std::nullopt));
}

TEST(ErrorTexts, FormatAndMarker) {
  call::Status s(grpc::StatusCode::UNAVAILABLE, "conn \"reset\"\n");
  EXPECT_EQ(auth::format_rpc_error("list_vault_enrollments", false, s),
            "list_vault_enrollments: code: 'The service is currently unavailable', message: \"conn "
            "\\\"reset\\\"\\n\"");
  const auto flagged =
      auth::format_rpc_error("pull_changes", true, call::Status(grpc::StatusCode::UNAUTHENTICATED, ""));
  EXPECT_EQ(
      flagged,
      "__VANTREL_UNAUTHENTICATED__: pull_changes: code: 'The request does not have valid authentication "
      "credentials'");
  EXPECT_TRUE(auth::is_unauth_error(flagged));
}

}  // namespace
