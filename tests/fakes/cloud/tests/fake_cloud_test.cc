// The fake cloud checked with gRPC C++'s own generated client (so it is not an echo of our own
// reading of the wire), libcurl for the diagnostics upload, and its model's rules.
#include "tests/fakes/cloud/fake_cloud.h"

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "groups.grpc.pb.h"
#include "partners.grpc.pb.h"
#include "shared/types/messages/block_list_body.h"
#include "sync.grpc.pb.h"
#include "tests/fakes/cloud/control.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using std::chrono::milliseconds;

std::shared_ptr<grpc::Channel> channel_to(const fake::FakeCloud& cloud) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(cloud.port()), grpc::InsecureChannelCredentials());
}

void with_token(grpc::ClientContext& ctx, const std::string& token) {
  ctx.AddMetadata("authorization", "Bearer " + token);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

class GeneratedClient : public ::testing::Test {
 protected:
  fake::FakeCloud cloud_;
  std::string token_ = fake::make_test_token("iss", "alice", std::nullopt);
  std::unique_ptr<pb::SyncService::Stub> sync_ = pb::SyncService::NewStub(channel_to(cloud_));
  std::unique_ptr<pb::PartnerService::Stub> partner_ = pb::PartnerService::NewStub(channel_to(cloud_));
};

TEST_F(GeneratedClient, UnaryCallsOnTheModelAndAScriptedReply) {
  cloud_.with_account("iss|alice",
                      [](fake::Account& a) { a.grant("p", "t", pb::UNLOCK_REQUEST_KIND_UNLOCK); });
  grpc::ClientContext ctx;
  with_token(ctx, token_);
  pb::VerifyApprovalTokenRequest q;
  q.set_profile_id("p");
  q.set_approval_token("t");
  pb::VerifyApprovalTokenResponse r;
  ASSERT_TRUE(partner_->VerifyApprovalToken(&ctx, q, &r).ok());
  EXPECT_TRUE(r.valid());
  EXPECT_EQ(r.kind(), pb::UNLOCK_REQUEST_KIND_UNLOCK);

  pb::GetAccountProfileResponse scripted;
  scripted.set_display_name("Alice");
  cloud_.script("SyncService/GetAccountProfile",
                fake::reply(scripted, {{"x-extra", "1"}}, {{"x-trailer", "2"}}));
  grpc::ClientContext ctx2;
  with_token(ctx2, token_);
  pb::GetAccountProfileResponse got;
  ASSERT_TRUE(sync_->GetAccountProfile(&ctx2, pb::GetAccountProfileRequest(), &got).ok());
  EXPECT_EQ(got.display_name(), "Alice");
  EXPECT_EQ(ctx2.GetServerInitialMetadata().find("x-extra")->second, "1");
  EXPECT_EQ(ctx2.GetServerTrailingMetadata().find("x-trailer")->second, "2");

  // Without a model and without a script: UNIMPLEMENTED; without a token: UNAUTHENTICATED.
  grpc::ClientContext ctx3;
  with_token(ctx3, token_);
  EXPECT_EQ(sync_->GetAccountProfile(&ctx3, pb::GetAccountProfileRequest(), &got).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  grpc::ClientContext ctx4;
  EXPECT_EQ(partner_->VerifyApprovalToken(&ctx4, q, &r).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(GeneratedClient, TrailersOnlyRefusalsCarryTheirTrailersAndAnEscapedMessage) {
  cloud_.script("SyncService/ListUserDevices",
                fake::status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                             "Too many active requests for the connection", {{"retry-after-ms", "300"}}));
  cloud_.script("SyncService/ListUserDevices", fake::status(grpc::StatusCode::INTERNAL, "100% caf\xc3\xa9"));
  grpc::ClientContext ctx;
  with_token(ctx, token_);
  pb::ListUserDevicesResponse r;
  auto s = sync_->ListUserDevices(&ctx, pb::ListUserDevicesRequest(), &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "Too many active requests for the connection");
  EXPECT_EQ(ctx.GetServerTrailingMetadata().find("retry-after-ms")->second, "300");
  grpc::ClientContext ctx2;
  with_token(ctx2, token_);
  auto s2 = sync_->ListUserDevices(&ctx2, pb::ListUserDevicesRequest(), &r);
  EXPECT_EQ(s2.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s2.error_message(), "100% caf\xc3\xa9");
  auto calls = cloud_.calls("SyncService/ListUserDevices");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].trailers_only);
  EXPECT_EQ(calls[0].answered_status, 8);
  EXPECT_EQ(calls[0].account, "iss|alice");
}

TEST_F(GeneratedClient, ServerStreamsWithPushedItemsAndAnEndStatus) {
  grpc::ClientContext ctx;
  with_token(ctx, token_);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto reader = sync_->WatchSyncUpdates(&ctx, pb::WatchSyncUpdatesRequest());
  ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 1));
  pb::SyncAccountUpdated item;
  item.set_head_revision(3);
  cloud_.push("SyncService/WatchSyncUpdates", item, "iss|bob");  // another account: not this stream
  cloud_.push("SyncService/WatchSyncUpdates", item, "iss|alice");
  // A push on the account rings the doorbell too.
  grpc::ClientContext push_ctx;
  with_token(push_ctx, token_);
  pb::PushChangesRequest push;
  push.set_device_id("dev");
  push.add_writes()->mutable_upsert()->mutable_profile()->set_id("p");
  pb::PushChangesResponse pushed;
  ASSERT_TRUE(sync_->PushChanges(&push_ctx, push, &pushed).ok());
  pb::SyncAccountUpdated got;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.head_revision(), 3u);
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.head_revision(), 1u);
  EXPECT_EQ(got.origin_device_id(), "dev");
  cloud_.end_streams("SyncService/WatchSyncUpdates", grpc::StatusCode::UNAVAILABLE, "bye",
                     {{"retry-after-ms", "5"}});
  EXPECT_FALSE(reader->Read(&got));
  auto s = reader->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "bye");
  EXPECT_EQ(ctx.GetServerTrailingMetadata().find("retry-after-ms")->second, "5");
}

TEST_F(GeneratedClient, AnAppliedPushWhoseAnswerIsLostIsRecognisedByItsWriteId) {
  cloud_.script("SyncService/PushChanges", fake::apply_then_lose());
  pb::PushChangesRequest push;
  push.add_writes()->mutable_upsert()->mutable_profile()->set_id("p");
  auto* id = push.add_profile_write_ids();
  id->set_write_id("w-1");
  pb::PushChangesResponse r;
  grpc::ClientContext ctx;
  with_token(ctx, token_);
  EXPECT_EQ(sync_->PushChanges(&ctx, push, &r).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(cloud_.with_account("iss|alice", [](fake::Account& a) { return a.head; }), 1u);
  grpc::ClientContext again;
  with_token(again, token_);
  ASSERT_TRUE(sync_->PushChanges(&again, push, &r).ok());
  EXPECT_EQ(r.results(0).already_applied().write_id(), "w-1");
  EXPECT_EQ(r.results(0).already_applied().revision(), 1u);
}

TEST_F(GeneratedClient, AHangEndsWhenTheClientGivesUpAndIsRecordedAsCancelled) {
  cloud_.script("PartnerService/ClaimUnlockApproval", fake::hang());
  cloud_.script("PartnerService/ClaimUnlockApproval", fake::delay(milliseconds(50)));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + token_);
  ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(200));
  pb::ClaimUnlockApprovalResponse r;
  EXPECT_EQ(partner_->ClaimUnlockApproval(&ctx, pb::ClaimUnlockApprovalRequest(), &r).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(cloud_.wait_for_closed("PartnerService/ClaimUnlockApproval"));
  EXPECT_TRUE(cloud_.calls("PartnerService/ClaimUnlockApproval")[0].cancelled);
  grpc::ClientContext ctx2;
  with_token(ctx2, token_);
  EXPECT_TRUE(partner_->ClaimUnlockApproval(&ctx2, pb::ClaimUnlockApprovalRequest(), &r).ok());
  EXPECT_FALSE(r.claimed());
  EXPECT_FALSE(cloud_.calls("PartnerService/ClaimUnlockApproval")[1].cancelled);
}

TEST_F(GeneratedClient, GroupServiceAndTheControlCommands) {
  auto groups = pb::GroupService::NewStub(channel_to(cloud_));
  EXPECT_NE(
      fake::run_control_command(
          cloud_, R"({"cmd":"script","method":"GroupService/ListMyGroups","action":{"reply":{}},"times":1})")
          .find("\"ok\":true"),
      std::string::npos);
  grpc::ClientContext ctx;
  with_token(ctx, token_);
  pb::ListMyGroupsResponse r;
  EXPECT_TRUE(groups->ListMyGroups(&ctx, pb::ListMyGroupsRequest(), &r).ok());
  const std::string calls =
      fake::run_control_command(cloud_, R"({"cmd":"calls","method":"GroupService/ListMyGroups"})");
  EXPECT_NE(calls.find("\"account\":\"iss|alice\""), std::string::npos) << calls;
  EXPECT_NE(fake::run_control_command(cloud_, R"({"cmd":"nope"})").find("\"ok\":false"), std::string::npos);
  EXPECT_NE(fake::run_control_command(cloud_, R"({"cmd":"script","method":"X/Y","action":{"hang":true}})")
                .find("no such method"),
            std::string::npos);
}

// The network switches from the control channel: one device offline by its token, and the whole
// network to the fake cut (connects refused) and back on the same port.
TEST_F(GeneratedClient, TheOfflineAndUnreachableSwitchesFromTheControlChannel) {
  const auto profile = [&](grpc::StatusCode& code) {
    grpc::ClientContext ctx;
    with_token(ctx, token_);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    pb::PullChangesResponse r;
    code = sync_->PullChanges(&ctx, pb::PullChangesRequest(), &r).error_code();
  };
  const auto command = [&](const std::string& line) {
    EXPECT_NE(fake::run_control_command(cloud_, line).find("\"ok\":true"), std::string::npos) << line;
  };
  grpc::StatusCode code{};
  command(R"({"cmd":"offline","token":")" + token_ + R"(","offline":true})");
  profile(code);
  EXPECT_EQ(code, grpc::StatusCode::UNAVAILABLE);
  command(R"({"cmd":"offline","token":")" + token_ + R"(","offline":false})");
  profile(code);
  EXPECT_EQ(code, grpc::StatusCode::OK);
  EXPECT_NE(fake::run_control_command(cloud_, R"({"cmd":"offline"})").find("\"ok\":false"),
            std::string::npos);

  command(R"({"cmd":"unreachable","unreachable":true})");
  profile(code);
  EXPECT_EQ(code, grpc::StatusCode::UNAVAILABLE);
  const std::size_t seen = cloud_.calls("SyncService/PullChanges").size();
  command(R"({"cmd":"unreachable","unreachable":false})");
  // The channel connects again once its own back-off lets it try.
  grpc::ClientContext ctx;
  with_token(ctx, token_);
  ctx.set_wait_for_ready(true);
  pb::PullChangesResponse r;
  EXPECT_TRUE(sync_->PullChanges(&ctx, pb::PullChangesRequest(), &r).ok());
  EXPECT_EQ(cloud_.calls("SyncService/PullChanges").size(), seen + 1) << "nothing arrived while cut";
}

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

TEST(FakeUpload, APlainPostOnTheSamePortOverHttp2) {
  fake::FakeCloud cloud;
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  const std::string url = cloud.endpoint() + "/diagnostics/upload";
  const std::string body = "PK\x03\x04 archive bytes";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "authorization: Bearer t");
  headers = curl_slist_append(headers, "content-type: application/zip");
  headers = curl_slist_append(headers, "x-vantrel-file-name: logs.zip");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 201);
  auto uploads = cloud.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, body);
  bool named = false;
  for (const auto& [k, v] : uploads[0].headers)
    named = named || (k == "x-vantrel-file-name" && v == "logs.zip");
  EXPECT_TRUE(named);
  EXPECT_TRUE(cloud.calls().empty());
}

// The model's rules, directly.
TEST(Model, PushConflictsWriteIdsStubsAndHistory) {
  fake::Account a;
  pb::BlockList shipped;
  shipped.set_id("l1");
  shipped.add_entries("a.example");
  a.hold_body({"a.example"});
  const auto digest = vantrel_types::block_list_body::hash(shipped.entries());
  const std::string digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());

  pb::PushChangesRequest req;
  req.set_expected_history_id("history-1");
  req.add_writes()->mutable_upsert()->mutable_profile()->set_id("p1");
  auto* id = req.add_profile_write_ids();
  id->set_write_index(0);
  id->set_write_id("w1");
  auto* stub = req.add_block_list_writes()->mutable_stub();
  stub->mutable_block_list()->set_id("l1");
  stub->set_body_hash(digest_bytes);
  auto* unknown = req.add_block_list_writes()->mutable_stub();
  unknown->mutable_block_list()->set_id("l2");
  unknown->set_body_hash(std::string(32, 'x'));
  bool changed = false;
  auto out = fake::push(a, req, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.results(0).success().new_revision(), 1u);
  EXPECT_EQ(out.block_list_results(0).success().new_revision(), 2u);
  EXPECT_TRUE(out.block_list_results(1).has_body_required());
  EXPECT_EQ(a.lists["l1"].list.entries_size(), 1);  // the stub was filled from the held body

  // The same write again (its answer was lost): already applied, where it landed.
  auto again = fake::push(a, req, &changed);
  EXPECT_EQ(again.results(0).already_applied().write_id(), "w1");
  EXPECT_EQ(again.results(0).already_applied().revision(), 1u);
  // A new write on a stale base: a conflict at the row's revision; a write named as unanswered: applied.
  pb::PushChangesRequest stale;
  stale.add_writes()->mutable_upsert()->mutable_profile()->set_id("p1");
  auto* sid = stale.add_profile_write_ids();
  sid->set_write_id("w2");
  auto conflict = fake::push(a, stale, &changed);
  EXPECT_EQ(conflict.results(0).conflict().server_revision(), 1u);
  EXPECT_EQ(conflict.results(0).conflict().client_expected_revision(), 0u);
  sid->add_unanswered_write_ids("w1");
  EXPECT_TRUE(fake::push(a, stale, &changed).results(0).has_already_applied());
  // After a restore the old history's writes apply nothing.
  a.restore_history("history-2");
  pb::PushChangesRequest old = req;
  old.mutable_profile_write_ids(0)->set_write_id("w3");
  old.mutable_writes(0)->mutable_upsert()->set_expected_base_revision(1);
  EXPECT_TRUE(fake::push(a, old, &changed).results(0).has_conflict());
  EXPECT_FALSE(changed);

  // A pull names the rows above its revision; a list whose body it can fill comes as a stub.
  pb::PullChangesRequest pull;
  pull.set_since_revision(1);
  pull.add_stub_block_list_bodies(digest_bytes);
  auto pulled = fake::pull(a, pull);
  EXPECT_EQ(pulled.upserts_size(), 0);
  ASSERT_EQ(pulled.block_list_upserts_size(), 1);
  EXPECT_EQ(pulled.block_list_upserts(0).body_hash(), digest_bytes);
  EXPECT_EQ(pulled.block_list_upserts(0).block_list().entries_size(), 0);
  EXPECT_EQ(pulled.current_revision(), 2u);
  EXPECT_EQ(pulled.history_id(), "history-2");
  a.delete_profile("p1");
  pull.set_since_revision(2);
  pulled = fake::pull(a, pull);
  ASSERT_EQ(pulled.deletes_size(), 1);
  EXPECT_EQ(pulled.deletes(0).revision(), 3u);
}

}  // namespace
