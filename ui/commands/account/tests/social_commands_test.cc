// The group and partner commands through the real dispatch against the fake cloud's social model:
// two users (A and B) on one fake, the records the page receives with their key order, the requests
// as the page wrote them, and the texts of every kind of failure.
#include "ui/commands/account/social_commands.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "sync/group.h"
#include "sync/load_shed/retry.h"
#include "sync/partner/page.h"
#include "sync/status_text.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "ui/commands/account/account_commands.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
namespace uc = vantrel_ui_commands;
using nlohmann::json;
using uc::Answer;

constexpr char kNotSignedIn[] = "not signed in — sign in to use your Vantrel account here";

class TokenCtx : public uc::testing::SignedOutCtx {
 public:
  explicit TokenCtx(std::string token)
      : SignedOutCtx(std::make_shared<uc::testing::RecordingEmitter>()), token_(std::move(token)) {}
  asio::awaitable<uc::uictx::Outcome<std::string>> auth_jwt() override {
    if (token_.empty()) co_return std::unexpected(std::string(kNotSignedIn));
    co_return token_;
  }
  asio::awaitable<uc::uictx::Outcome<void>> forget_session() override {
    if (fail_forget) co_return std::unexpected(std::string("no configuration folder"));
    token_.clear();
    co_return uc::uictx::Outcome<void>{};
  }
  bool fail_forget = false;

 private:
  std::string token_;
};

// One signed-in application: its context and dispatch.
struct App {
  App(const std::string& token, vantrel_sync::client::CallEnv env) : ctx(std::make_shared<TokenCtx>(token)) {
    auto bodies = std::make_shared<uc::CommandBodies>();
    uc::uicmd::register_account_commands(*bodies, ctx, env);
    dispatcher = std::make_unique<uc::Dispatcher>(uc::testing::test_runtime().executor(), bodies);
  }
  Answer operator()(const char* name, json args = json::object()) {
    return uc::testing::invoke(*dispatcher, name, std::move(args));
  }
  std::shared_ptr<TokenCtx> ctx;
  std::unique_ptr<uc::Dispatcher> dispatcher;
};

class Social : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)uc::testing::test_runtime();
    ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
    env.direct_bound = std::chrono::seconds(1);
    env.sync_bound = std::chrono::seconds(2);
    a = std::make_unique<App>(fake::make_test_token("https://id.example", "ada", 4'000'000'000), env);
    b = std::make_unique<App>(fake::make_test_token("https://id.example", "bob", 4'000'000'000), env);
    cloud.with_social([](fake::Social& s) {
      s.user("ada").display_name = "Ada";
      s.user("bob").display_name = "Bob";
    });
  }
  void TearDown() override { ::unsetenv("VANTREL_SYNC_URI"); }
  static std::string error_of(const Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  fake::FakeCloud cloud;
  vantrel_sync::client::CallEnv env;
  std::unique_ptr<App> a, b;
};

TEST_F(Social, APartnershipAndAnUnlockRequestRunFromInviteToClaim) {
  auto invite = (*a)("create_partnership_invite_command");
  ASSERT_TRUE(invite.ok) << invite.value.dump();
  EXPECT_EQ(invite.value.dump(), R"({"partnershipId":"pship-1","inviteCode":"pcode-1"})");
  EXPECT_EQ((*b)("preview_partnership_invite_command", {{"inviteCode", "pcode-1"}}).value.dump(),
            R"({"valid":true,"ownerDisplayName":"Ada"})");
  // The code goes to the cloud byte for byte: with a space it is another code.
  EXPECT_EQ((*b)("preview_partnership_invite_command", {{"inviteCode", " pcode-1"}}).value.dump(),
            R"({"valid":false,"ownerDisplayName":""})");
  EXPECT_EQ(cloud.calls("PartnerService/PreviewPartnershipInvite")[1]
                .request_as<pb::PreviewPartnershipInviteRequest>()
                .invite_code(),
            " pcode-1");
  auto accepted = (*b)("accept_partnership_invite_command", {{"inviteCode", "pcode-1"}});
  ASSERT_TRUE(accepted.ok) << accepted.value.dump();
  EXPECT_EQ(
      accepted.value.dump(),
      R"({"id":"pship-1","ownerUserId":"ada","partnerUserId":"bob","inviteCode":"pcode-1","status":"Accepted",)"
      R"("ownerDisplayName":"Ada","partnerDisplayName":"Bob","myUserId":""})");
  EXPECT_EQ((*a)("list_partnerships_command").value[0]["myUserId"], "ada");

  auto asked = (*a)("create_unlock_request_command", {{"profileId", "work"},
                                                      {"message", "deadline done"},
                                                      {"kind", "TemporaryDisable"},
                                                      {"requestedDurationSeconds", 900}});
  ASSERT_TRUE(asked.ok) << asked.value.dump();
  EXPECT_EQ(
      asked.value.dump(),
      R"({"id":"ureq-2","ownerUserId":"ada","profileId":"work","profileName":"work","message":"deadline done",)"
      R"("status":"Pending","ownerDisplayName":"Ada","createdAtUnix":1800000003,"decidedByUserId":"",)"
      R"("decidedAtUnix":0,"kind":"TemporaryDisable","requestedDurationSeconds":900})");
  auto pending = (*b)("list_pending_unlock_requests_command");
  ASSERT_EQ(pending.value.size(), 1u) << pending.value.dump();
  // Nothing approved yet: nothing to claim.
  EXPECT_EQ((*a)("claim_unlock_approval_command", {{"profileId", "work"}}).value.dump(),
            R"({"claimed":false,"approvalToken":"","requestId":"","kind":"Unspecified"})");

  auto approved = (*b)("approve_unlock_request_command", {{"requestId", "ureq-2"}});
  ASSERT_TRUE(approved.ok) << approved.value.dump();
  EXPECT_EQ(approved.value["approvalToken"], "approval-ureq-2");
  EXPECT_EQ(approved.value["request"]["status"], "Approved");
  EXPECT_EQ(approved.value["request"]["decidedByUserId"], "bob");
  EXPECT_EQ(
      error_of((*b)("deny_unlock_request_command", {{"requestId", "ureq-2"}})),
      "deny_unlock_request: status: 'The system is not in a state required for the operation's execution', "
      "self: \"the request was decided already\"");
  EXPECT_EQ(
      (*a)("claim_unlock_approval_command", {{"profileId", "work"}}).value.dump(),
      R"({"claimed":true,"approvalToken":"approval-ureq-2","requestId":"ureq-2","kind":"TemporaryDisable"})");
  auto verified = cloud.with_account("https://id.example|ada", [](fake::Account& acc) {
    pb::VerifyApprovalTokenRequest q;
    q.set_profile_id("work");
    q.set_approval_token("approval-ureq-2");
    return fake::verify(acc, q);
  });
  EXPECT_TRUE(verified.valid());
  EXPECT_EQ(verified.duration_seconds(), 900u);

  auto history = (*b)("list_unlock_request_history_command", {{"partnershipId", "pship-1"}});
  ASSERT_TRUE(history.ok) << history.value.dump();
  EXPECT_EQ(history.value["myUserId"], "bob");
  EXPECT_EQ(history.value["partnerDisplayName"], "Ada");
  EXPECT_EQ(history.value["requests"].size(), 1u);
  EXPECT_EQ(history.value["disguiseAttempts"], json::array());

  EXPECT_EQ((*a)("revoke_partnership_command", {{"partnershipId", "pship-1"}}), Answer::success(nullptr));
  // A revoke the cloud answers with ok false is no success.
  EXPECT_EQ(error_of((*a)("revoke_partnership_command", {{"partnershipId", "pship-9"}})),
            "revoke_partnership: not revoked");
}

TEST_F(Social, GroupRecordsKeepTheirKeyOrderAndTheCloudsOrder) {
  auto created =
      (*a)("create_group_command", {{"name", "  Morning crew "}, {"inviteUserIds", {"bob", "bob", ""}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  auto sent = cloud.calls("GroupService/CreateGroup")[0].request_as<pb::CreateGroupRequest>();
  EXPECT_EQ(sent.name(), "  Morning crew ");
  ASSERT_EQ(sent.invite_user_ids_size(), 3);
  EXPECT_EQ(sent.invite_user_ids(2), "");
  const auto group = created.value;
  EXPECT_EQ(group["pendingInvitations"].size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : group.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ownerUserId", "role", "memberCount", "memberCap",
                                            "createdAtUnix", "members", "inviteCode", "unreadCount",
                                            "pendingInvitations", "direct"}));
  EXPECT_EQ(group["members"].dump(),
            R"([{"userId":"ada","role":"Owner","displayName":"Ada","joinedAtUnix":1800000002}])");

  auto invitations = (*b)("list_my_group_invitations_command");
  ASSERT_EQ(invitations.value.size(), 2u) << invitations.value.dump();
  EXPECT_EQ(invitations.value[0]["state"], "Pending");
  auto joined = (*b)("respond_to_group_invitation_command", {{"invitationId", "inv-3"}, {"accept", true}});
  ASSERT_TRUE(joined.ok) << joined.value.dump();
  EXPECT_EQ(joined.value["role"], "Member");
  // Declining answers no group: null, not an error.
  EXPECT_EQ((*b)("respond_to_group_invitation_command", {{"invitationId", "inv-2"}, {"accept", false}}),
            Answer::success(nullptr));

  for (const char* body : {"one", "two", "three"})
    ASSERT_TRUE((*a)("send_group_message_command", {{"groupId", "grp-1"}, {"body", body}}).ok);
  auto page = (*b)("list_group_messages_command", {{"groupId", "grp-1"}, {"beforeSeq", 0}, {"limit", 2}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value["hasMore"], true);
  EXPECT_EQ(page.value["messages"][0].dump(),
            R"({"id":"msg-6","groupId":"grp-1","senderUserId":"ada","senderDisplayName":"Ada","kind":"Text",)"
            R"("body":"two","unlockRequestId":"","seq":2,"deleted":false,"createdAtUnix":1800000008,)"
            R"("unlockStatus":"Unspecified","unlockKind":"Unspecified","unlockRequestedDurationSeconds":0})");
  auto list_call =
      cloud.calls("GroupService/ListGroupMessages")[0].request_as<pb::ListGroupMessagesRequest>();
  EXPECT_EQ(list_call.before_seq(), 0);
  EXPECT_EQ(list_call.limit(), 2);
  EXPECT_EQ((*b)("list_my_groups_command").value[0]["unreadCount"], 3);
  EXPECT_EQ((*b)("mark_group_read_command", {{"groupId", "grp-1"}}), Answer::success(3));
  auto removed = (*a)("delete_group_message_command", {{"messageId", "msg-6"}});
  EXPECT_EQ(removed.value["deleted"], true);

  // Caps go as given, a negative one too; the cloud refuses it.
  EXPECT_EQ(error_of((*a)("set_group_member_cap_command", {{"groupId", "grp-1"}, {"memberCap", -3}})),
            "set_member_cap: status: 'Client specified an invalid argument', self: \"the cap is below the "
            "member count\"");
  EXPECT_EQ(cloud.calls("GroupService/SetMemberCap")[0].request_as<pb::SetMemberCapRequest>().member_cap(),
            -3);
  EXPECT_EQ((*a)("set_group_member_cap_command", {{"groupId", "grp-1"}, {"memberCap", 2}}).value["memberCap"],
            2);
  auto full = (*b)("preview_group_invite_command", {{"inviteCode", "gcode-1"}});
  EXPECT_EQ(
      full.value.dump(),
      R"({"valid":true,"groupName":"  Morning crew ","memberCount":2,"memberCap":2,"full":true,"alreadyMember":true})");
  auto code = (*a)("regenerate_group_invite_command", {{"groupId", "grp-1"}});
  ASSERT_TRUE(code.value.is_string()) << code.value.dump();

  EXPECT_EQ((*a)("report_content_command", {{"groupId", "grp-1"}, {"reason", " Spam\n"}}).value.dump(),
            R"({"reportId":"report-1"})");
  (void)(*a)("report_content_command", {{"groupId", "grp-1"}, {"messageId", "msg-5"}, {"reason", "spam"}});
  (void)(*a)("report_content_command", {{"groupId", "grp-1"}});
  auto reports = cloud.calls("GroupService/ReportContent");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].request_as<pb::ReportContentRequest>().reason(), pb::CONTENT_REPORT_REASON_SPAM);
  EXPECT_EQ(reports[1].request_as<pb::ReportContentRequest>().reason(), pb::CONTENT_REPORT_REASON_OTHER);
  EXPECT_EQ(reports[2].request_as<pb::ReportContentRequest>().reason(), pb::CONTENT_REPORT_REASON_OTHER);
  EXPECT_EQ(reports[2].request_as<pb::ReportContentRequest>().message_id(), "");

  EXPECT_EQ((*a)("block_user_command", {{"userId", "bob"}}), Answer::success(nullptr));
  EXPECT_EQ((*a)("list_blocked_users_command").value.dump(),
            R"([{"userId":"bob","displayName":"Bob","blockedAtUnix":1800000010}])");
  EXPECT_EQ((*a)("unblock_user_command", {{"userId", "bob"}}), Answer::success(nullptr));
  EXPECT_EQ(
      (*a)("set_profile_groups_command", {{"profileId", "work"}, {"groupIds", {"grp-1", "grp-1"}}}).value,
      json::array({"grp-1"}));
  EXPECT_EQ((*a)("list_profile_groups_command", {{"profileId", "work"}}).value, json::array({"grp-1"}));
  EXPECT_EQ(
      (*a)("remove_group_member_command", {{"groupId", "grp-1"}, {"userId", "bob"}}).value["memberCount"], 1);
  EXPECT_EQ((*b)("list_my_groups_command").value, json::array());
  EXPECT_EQ((*a)("leave_group_command", {{"groupId", "grp-1"}}), Answer::success(true));
}

// The failure texts of the frame, for a command of each family.
TEST_F(Social, FailuresReachThePageWithTheLabelAndTheStatusText) {
  fake::Headers trailers = {{"x-reason", "caps"}, {"x-trace-bin", std::string("\x00\xff\x01", 3)}};
  cloud.script("GroupService/RenameGroup",
               fake::status(grpc::StatusCode::PERMISSION_DENIED, "not \"yours\"", trailers));
  // A binary value is listed by its length only, never by its bytes.
  const std::string refused = error_of((*a)("rename_group_command", {{"groupId", "g"}, {"name", "n"}}));
  EXPECT_TRUE(refused.starts_with(
      "rename_group: status: 'The caller does not have permission to execute the specified operation', self: "
      "\"not \\\"yours\\\"\", metadata: {\"x-reason\": \"caps\", \"x-trace-bin\": <"))
      << refused;
  EXPECT_TRUE(refused.ends_with(" bytes>}")) << refused;
  cloud.script("GroupService/ListMyGroups", fake::ok_without_message());
  EXPECT_EQ(error_of((*a)("list_my_groups_command")),
            "list_my_groups: status: 'Internal error', self: \"Missing response message.\"");
  cloud.script("GroupService/DeleteGroup", fake::empty_reply());
  EXPECT_EQ((*a)("delete_group_command", {{"groupId", "g"}}), Answer::success(nullptr));

  struct Missing {
    const char* method;
    const char* command;
    json args;
    const char* text;
  };
  for (const auto& m : std::vector<Missing>{
           {"GroupService/CreateGroup", "create_group_command", {{"name", "x"}}, "missing group in response"},
           {"GroupService/JoinGroupViaInvite",
            "join_group_via_invite_command",
            {{"inviteCode", "c"}},
            "missing group in response"},
           {"GroupService/RemoveMember",
            "remove_group_member_command",
            {{"groupId", "g"}, {"userId", "u"}},
            "missing group in response"},
           {"GroupService/SendMessage",
            "send_group_message_command",
            {{"groupId", "g"}, {"body", "b"}},
            "missing message in response"},
           {"PartnerService/AcceptPartnershipInvite",
            "accept_partnership_invite_command",
            {{"inviteCode", "c"}},
            "missing partnership in response"},
           {"PartnerService/CreateUnlockRequest",
            "create_unlock_request_command",
            {{"profileId", "p"}, {"message", ""}},
            "missing unlock request in response"},
           {"PartnerService/ApproveUnlockRequest",
            "approve_unlock_request_command",
            {{"requestId", "r"}},
            "missing unlock request in response"},
       }) {
    cloud.script(m.method, fake::empty_reply());
    EXPECT_EQ(error_of((*a)(m.command, m.args)), m.text) << m.command;
  }

  // A cloud that never answers: the bound (1 s here, 30 s in the product) names its seconds.
  cloud.script("PartnerService/ListPartnerships", fake::hang());
  EXPECT_EQ(
      error_of((*a)("list_partnerships_command")),
      "list_partnerships: status: 'Deadline expired before operation could complete', self: \"no answer from "
      "vantrel_server within 1s; gave up waiting\"");
  cloud.script("SyncService/DeleteAccount", fake::hang());
  EXPECT_EQ(
      error_of((*a)("delete_vantrel_account_command")),
      "delete_account: status: 'Deadline expired before operation could complete', self: \"no answer from "
      "vantrel_server within 2s; gave up waiting\"");
}

// A server that cannot be reached: the channel never gets ready, which the page reads as such; a
// server's own UNAVAILABLE (over a connection that is up) keeps its code and message; a server that
// keeps refusing ends in the load-shedding layer's status.
TEST_F(Social, AServerThatCannotBeReachedIsNotReadyAndItsOwnUnavailableStaysAsItCame) {
  cloud.script("GroupService/ListMyGroups", fake::status(grpc::StatusCode::UNAVAILABLE, "draining"));
  EXPECT_EQ(error_of((*a)("list_my_groups_command")),
            "list_my_groups: status: 'The service is currently unavailable', self: \"draining\"");
  // A server that keeps turning the request away: the load-shedding layer's own status once its
  // budget (300 ms here, 8 s in the product) is spent.
  auto busy_env = env;
  busy_env.policy = {std::chrono::milliseconds(300), std::chrono::milliseconds(50),
                     std::chrono::milliseconds(100)};
  App busy(fake::make_test_token("https://id.example", "ada", 4'000'000'000), busy_env);
  for (int i = 0; i < 20; ++i)
    cloud.script("GroupService/ListMyGroups",
                 fake::status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              std::string(vantrel_sync::load_shed::kTooManyActive)));
  const std::string turned_away = error_of(busy("list_my_groups_command"));
  EXPECT_TRUE(turned_away.starts_with("list_my_groups: status: 'Some resource has been exhausted', self: \""))
      << turned_away;
  EXPECT_NE(turned_away.find("it turned this request away "), std::string::npos) << turned_away;
  EXPECT_GE(cloud.calls("GroupService/ListMyGroups").size(), 3u);
  // Nothing listens on a port just closed.
  int port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
  }
  const std::string uri = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("VANTREL_SYNC_URI", uri.c_str(), 1);
  for (const auto* name : {"list_my_groups_command", "list_partnerships_command"}) {
    const std::string text = error_of((*a)(name));
    EXPECT_NE(text.find(": status: 'Unknown error', self: \"Service was not ready: "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("'The service is currently unavailable'"), std::string::npos) << text;
  }
}

TEST_F(Social, NobodySignedInAndUnsendableTokensSendNothing) {
  App signed_out("", env);
  App tab("abc\tdef", env);
  App high("abc\xc3\xa9", env);
  for (const auto* name :
       {"list_my_groups_command", "list_partnerships_command", "list_blocked_users_command",
        "list_pending_unlock_requests_command", "list_my_group_invitations_command"}) {
    EXPECT_EQ(signed_out(name), Answer::error(kNotSignedIn)) << name;
    EXPECT_EQ(tab(name), Answer::error("failed to build Authorization metadata")) << name;
    EXPECT_EQ(high(name), Answer::error("failed to build Authorization metadata")) << name;
  }
  EXPECT_EQ(App("   ", env)("list_my_groups_command"), Answer::error("vantrel JWT not set"));
  EXPECT_TRUE(cloud.calls().empty());
  ::setenv("VANTREL_SYNC_URI", "http://exa mple:1", 1);
  EXPECT_TRUE(error_of((*a)("list_my_groups_command")).starts_with("connect vantrel_server group: "));
  EXPECT_TRUE(error_of((*a)("list_partnerships_command")).starts_with("connect vantrel_server partner: "));
}

TEST_F(Social, ArgumentsAreSentAsThePageWroteThem) {
  // A proposed edit without its base is refused before anything is sent; kinds are exact names.
  EXPECT_EQ(error_of((*a)("create_unlock_request_command",
                          {{"profileId", "p"}, {"message", "m"}, {"proposedEdit", {{"draft", "d"}}}})),
            "invalid args `proposedEdit` for command `create_unlock_request_command`: missing field `base`");
  EXPECT_EQ(error_of((*a)("create_unlock_request_command",
                          {{"profileId", "p"}, {"message", "m"}, {"requestedDurationSeconds", -1}}))
                .starts_with("invalid args `requestedDurationSeconds`"),
            true);
  EXPECT_TRUE(cloud.calls("PartnerService/CreateUnlockRequest").empty());
  for (const char* kind : {"unlock", "Edit", "", "Other"}) {
    cloud.script("PartnerService/CreateUnlockRequest", fake::empty_reply());
    (void)(*a)("create_unlock_request_command", {{"profileId", ""},
                                                 {"message", ""},
                                                 {"kind", kind},
                                                 {"proposedEdit", {{"draft", "d"}, {"base", "b"}}}});
  }
  auto calls = cloud.calls("PartnerService/CreateUnlockRequest");
  ASSERT_EQ(calls.size(), 4u);
  // An optional member given as null is absent, as a missing one.
  for (const json& optional :
       {json{{"proposedEdit", nullptr}}, json{{"kind", nullptr}}, json{{"requestedDurationSeconds", nullptr}},
        json{{"thenDelete", nullptr}}, json::object()}) {
    cloud.script("PartnerService/CreateUnlockRequest", fake::empty_reply());
    json args{{"profileId", "p"}, {"message", "m"}};
    args.update(optional);
    EXPECT_EQ(error_of((*a)("create_unlock_request_command", args)), "missing unlock request in response")
        << optional.dump();
  }
  ASSERT_EQ(cloud.calls("PartnerService/CreateUnlockRequest").size(), 9u);
  for (std::size_t i = 4; i < 9; ++i) {
    const auto sent =
        cloud.calls("PartnerService/CreateUnlockRequest")[i].request_as<pb::CreateUnlockRequestRequest>();
    EXPECT_FALSE(sent.has_proposed_edit()) << i;
    EXPECT_EQ(sent.requested_duration_seconds(), 0u) << i;
  }
  EXPECT_EQ(calls[0].request_as<pb::CreateUnlockRequestRequest>().kind(),
            pb::UNLOCK_REQUEST_KIND_UNSPECIFIED);
  EXPECT_EQ(calls[1].request_as<pb::CreateUnlockRequestRequest>().kind(), pb::UNLOCK_REQUEST_KIND_EDIT);
  EXPECT_EQ(calls[1].request_as<pb::CreateUnlockRequestRequest>().proposed_edit().base(), "b");
  EXPECT_EQ(calls[3].request_as<pb::CreateUnlockRequestRequest>().kind(),
            pb::UNLOCK_REQUEST_KIND_UNSPECIFIED);

  EXPECT_TRUE(error_of((*a)("invite_partners_to_group_command", {{"groupId", "g"}}))
                  .starts_with("invalid args `inviteeUserIds`"));
  cloud.script("GroupService/CreateGroup", fake::empty_reply());
  cloud.script("GroupService/CreateGroup", fake::empty_reply());
  (void)(*a)("create_group_command", {{"name", ""}});
  (void)(*a)("create_group_command", {{"name", ""}, {"inviteUserIds", nullptr}});
  EXPECT_EQ(cloud.calls("GroupService/CreateGroup").size(), 2u);
  cloud.script("GroupService/BlockUser", fake::empty_reply());
  (void)(*a)("block_user_command", {{"userId", "x"}});
  EXPECT_EQ(cloud.calls("GroupService/BlockUser")[0].request_as<pb::BlockUserRequest>().group_id(), "");
}

TEST_F(Social, AccountChangesAnswerWhatTheCloudDidEvenWhenTheirSecondStepFails) {
  pb::SetDisplayNameResponse set;
  set.set_display_name("Countess");
  set.set_chosen_display_name("Countess");
  cloud.script("SyncService/SetDisplayName", fake::reply(set));
  cloud.script("SyncService/GetAccountProfile", fake::status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(
      (*a)("set_display_name_command", {{"displayName", ""}}).value.dump(),
      R"({"displayName":"Countess","chosenDisplayName":"Countess","providerDisplayName":"","serverStoresHolds":null})");
  EXPECT_EQ(
      cloud.calls("SyncService/SetDisplayName")[0].request_as<pb::SetDisplayNameRequest>().display_name(),
      "");

  pb::DeleteAccountResponse deleted;
  deleted.set_sign_in_deleted(true);
  cloud.script("SyncService/DeleteAccount", fake::reply(deleted));
  a->ctx->fail_forget = true;
  EXPECT_EQ(error_of((*a)("delete_vantrel_account_command")),
            std::string(uc::uicmd::kDeletedButNotSignedOut) + "no configuration folder");
  EXPECT_TRUE(cloud.calls("SyncService/DeleteAccount")[0].request_as<pb::DeleteAccountRequest>().confirm());

  ::setenv("VANTREL_SYNC_URI", "  http://127.0.0.1:9  ", 1);
  EXPECT_EQ((*a)("get_sync_endpoint_command").value.dump(),
            R"({"activeUri":"http://127.0.0.1:9","productionUri":"","resolvedUri":"http://127.0.0.1:9",)"
            R"("overrideSupported":false,"overrideUri":""})");
}

TEST_F(Social, InvitationsByIdAndTheOwnersRequestsGoThroughToo) {
  ASSERT_TRUE((*a)("create_partnership_invite_command").ok);
  ASSERT_TRUE((*b)("accept_partnership_invite_command", {{"inviteCode", "pcode-1"}}).ok);
  auto crew = (*a)("create_group_command", {{"name", "Crew"}});
  ASSERT_TRUE(crew.ok) << crew.value.dump();
  auto invited =
      (*a)("invite_partners_to_group_command", {{"groupId", crew.value["id"]}, {"inviteeUserIds", {"bob"}}});
  ASSERT_TRUE(invited.ok) << invited.value.dump();
  EXPECT_EQ(invited.value["pendingInvitations"][0]["inviteeDisplayName"], "Bob");
  EXPECT_EQ((*b)("list_my_group_invitations_command").value[0]["groupName"], "Crew");

  auto asked =
      (*a)("create_unlock_request_command", {{"profileId", "work"}, {"message", ""}, {"kind", "Unlock"}});
  ASSERT_TRUE(asked.ok) << asked.value.dump();
  EXPECT_EQ((*a)("cancel_unlock_request_command", {{"requestId", asked.value["id"]}}),
            Answer::success(nullptr));
  auto mine = (*a)("list_my_unlock_requests_command");
  ASSERT_EQ(mine.value.size(), 1u) << mine.value.dump();
  EXPECT_EQ(mine.value[0]["status"], "Cancelled");
  EXPECT_EQ(cloud.calls("PartnerService/ListMyUnlockRequests")[0]
                .request_as<pb::ListMyUnlockRequestsRequest>()
                .profile_id(),
            "");
  EXPECT_EQ((*b)("list_pending_unlock_requests_command").value, json::array());

  // The bound on both sides: an answer just inside it is taken, none at all is given up.
  cloud.script("PartnerService/ListPartnerships", fake::delay(std::chrono::milliseconds(600)));
  EXPECT_TRUE((*a)("list_partnerships_command").ok);
}

TEST(SocialRecords, EnumerationsOutsideTheirRangeReadUnspecified) {
  for (int n : {-1, -2147483647, 3, 9, 100}) {
    EXPECT_EQ(vantrel_sync::group::role_name(n), "Unspecified") << n;
    EXPECT_EQ(vantrel_sync::partner::partnership_status_name(n < 5 && n > 0 ? 7 : n), "Unspecified") << n;
  }
  EXPECT_EQ(vantrel_sync::group::invitation_state_name(4), "Unspecified");
  EXPECT_EQ(vantrel_sync::group::message_kind_name(-3), "Unspecified");
  EXPECT_EQ(vantrel_sync::group::unlock_status_name(6), "Unspecified");
  EXPECT_EQ(vantrel_sync::partner::unlock_request_status_name(-1), "Unspecified");
  EXPECT_EQ(vantrel_sync::group::unlock_status_name(5), "Expired");
  pb::DisguiseAttempt zero;
  EXPECT_EQ(vantrel_sync::partner::disguise_attempt_from_proto(zero)["attemptCount"], 1);
  zero.set_attempt_count(2);
  EXPECT_EQ(vantrel_sync::partner::disguise_attempt_from_proto(zero)["attemptCount"], 2);
}

TEST(SocialRecords, EventPayloadsAndTheKeysWrittenOnlyWhenTrue) {
  namespace group = vantrel_sync::group;
  namespace partner = vantrel_sync::partner;
  EXPECT_FALSE(group::event_payload(pb::GroupEvent()));
  EXPECT_FALSE(partner::event_payload(pb::PartnerEvent()));
  pb::GroupEvent invited;
  invited.mutable_invitation_created()->set_member_count(3);
  auto payload = group::event_payload(invited);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), 2u);
  EXPECT_EQ((*payload)["invitation"]["members"], json::array()) << "never null or missing";
  EXPECT_EQ((*payload)["invitation"]["memberCount"], 3);

  pb::GroupMessage m;
  EXPECT_FALSE(group::message_from_proto(m).contains("unlockThenDelete"));
  m.set_unlock_then_delete(true);
  EXPECT_EQ(group::message_from_proto(m)["unlockThenDelete"], true);
  EXPECT_EQ(group::message_from_proto(m)["unlockRequestedDurationSeconds"], 0);

  pb::UnlockRequest r;
  r.set_status(pb::UNLOCK_REQUEST_STATUS_APPROVED);
  EXPECT_FALSE(partner::unlock_request_from_proto(r).contains("thenDelete"));
  EXPECT_FALSE(partner::unlock_request_from_proto(r).contains("proposedEdit"));
  EXPECT_EQ(partner::unlock_request_from_proto(r)["status"], "Approved");
  pb::PartnerEvent created;
  *created.mutable_unlock_request_created() = r;
  EXPECT_EQ((*partner::event_payload(created))["request"]["thenDelete"], false);
  pb::PartnerEvent updated;
  *updated.mutable_unlock_request_updated() = r;
  EXPECT_EQ((*partner::event_payload(updated))["request"]["status"], 2) << "the number, not its name";
  pb::PartnerEvent disguised;
  disguised.mutable_disguise_attempt()->set_attempt_count(0);
  EXPECT_EQ((*partner::event_payload(disguised))["attempt"]["attemptCount"], 1);
  EXPECT_EQ(partner::partnership_from_proto(pb::Partnership())["myUserId"], "");
  EXPECT_EQ(group::report_reason_from_label(" Harassment "), pb::CONTENT_REPORT_REASON_HARASSMENT);
  EXPECT_EQ(group::report_reason_from_label("\u3000Hate\u00a0"), pb::CONTENT_REPORT_REASON_HATE)
      << "Unicode white space is trimmed too";
  EXPECT_EQ(group::report_reason_from_label("harassment"), pb::CONTENT_REPORT_REASON_OTHER);
  EXPECT_EQ(group::report_reason_from_label(std::nullopt), pb::CONTENT_REPORT_REASON_OTHER);
}

TEST(StatusText, ServerBytesNeverBreakTheTextOrTheJson) {
  vantrel_sync::call::Metadata md;
  md.add("x-name", "caf\xc3");
  md.add("x-blob-bin", std::string(1, '\0'));
  vantrel_sync::call::Status status(grpc::StatusCode::NOT_FOUND, "bad \xff\xfe byte\n", md);
  const std::string text = vantrel_sync::status_text::status_text(status);
  EXPECT_EQ(text,
            "status: 'Some requested entity was not found', self: \"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\\n\", "
            "metadata: {\"x-name\": \"caf\xEF\xBF\xBD\", \"x-blob-bin\": <1 byte>}");
  EXPECT_NO_THROW((void)nlohmann::ordered_json(text).dump());
  EXPECT_EQ(
      vantrel_sync::status_text::status_text(vantrel_sync::call::Status(grpc::StatusCode::UNAVAILABLE, "")),
      "status: 'The service is currently unavailable'");
}

}  // namespace
