// The profile commands through the dispatch table against the fake daemon: success and error paths,
// and the mends (the update answers the stored profile; a lock that would be no lock, or a refused
// session, is an error; the stored password never reaches the page and survives a redacted edit).
#include <gtest/gtest.h>

#include "shared/types/text_form/text_form.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/profiles/conversions.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
using nlohmann::json;
using testing::Reply;

class ProfileCommandsTest : public testing::DaemonCommandsTest {
 protected:
  void SetUp() override {
    DaemonCommandsTest::SetUp();
    pb::ActivationState s;
    s.set_active(false);
    daemon.script("WatchActivation", Reply::stream({&s}, Reply::End::Hang));
  }
};

pb::Profile stored_profile(std::string id, std::string_view lock_json = "") {
  pb::Profile p;
  p.set_id(std::move(id));
  p.set_name("Work");
  if (!lock_json.empty()) {
    auto r = vantrel_types::text_form::from_json(json::parse(lock_json), *p.mutable_lock());
    EXPECT_TRUE(r);
  }
  return p;
}

pb::ProfileResponse response(const pb::Profile& p) {
  pb::ProfileResponse r;
  *r.mutable_profile() = p;
  return r;
}

const json kRules = {{"dns_remapping", json::object()},
                     {"blocked_apps", json::array()},
                     {"blocked_websites", {"news.example"}},
                     {"locked_files", json::array()},
                     {"internet_blocked", false}};

TEST_F(ProfileCommandsTest, CreateSendsTheConvertedPartsAndWatchesTheNewProfile) {
  daemon.script("CreateProfile", Reply::message(response(stored_profile("new-id"))));
  auto answer = invoke("create_profile_command", {{"data",
                                                   {{"name", "Work"},
                                                    {"priority", 2},
                                                    {"rules", kRules},
                                                    {"activation_condition", "  "},
                                                    {"lock", {{"type", "timer"}, {"duration_seconds", 600}}},
                                                    {"sync_device_ids", json::array()},
                                                    {"youtube_suggestions_settings", json::object()},
                                                    {"reddit_distraction_settings", nullptr}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["id"], "new-id");
  auto sent = last<pb::CreateProfileRequest>("CreateProfile");
  EXPECT_EQ(sent.rules().blocked_websites(0), "news.example");
  EXPECT_FALSE(sent.has_activation_condition()) << "a blank condition is no condition";
  EXPECT_EQ(sent.lock().timer().duration_seconds(), 600u);
  EXPECT_EQ(sent.youtube_suggestions_settings_json(), "{}");
  EXPECT_FALSE(sent.has_reddit_distraction_settings_json());
  EXPECT_TRUE(daemon.wait_for_calls("WatchActivation", 1)) << "the new profile is watched";
}

TEST_F(ProfileCommandsTest, CreateRefusesWhatWouldBeUnlockedOrABadConditionBeforeTheDaemon) {
  json data = {{"name", "Work"}, {"priority", 1}, {"sync_device_ids", json::array()}};
  data["lock"] = {{"type", "timer"}};
  EXPECT_EQ(invoke("create_profile_command", {{"data", data}}),
            Answer::error("A timer lock needs its duration"));
  data["lock"] = {{"type", "Password"}, {"password", "x"}};
  EXPECT_EQ(invoke("create_profile_command", {{"data", data}}),
            Answer::error("Unknown lock type: \"Password\""));
  data.erase("lock");
  data["activation_condition"] = R"({"and":{"expressions":[]}})";
  EXPECT_EQ(invoke("create_profile_command", {{"data", data}}),
            Answer::error("AND expression cannot be empty"));
  EXPECT_EQ(invoke("create_profile_command", {{"data", {{"priority", 1}}}}),
            Answer::error("invalid args `data` for command `create_profile_command`: missing field `name`"));
  EXPECT_EQ(daemon.calls("CreateProfile"), 0u);
}

// The answer shows the lock the daemon stored, not the one the page asked for.
TEST_F(ProfileCommandsTest, UpdateAnswersTheStoredProfile) {
  auto before = stored_profile(
      "p", R"({"lock_type_set":true,"lock_type":{"type":"Timer","value":{"duration_seconds":60}}})");
  daemon.script("GetProfile", Reply::message(response(before)));
  daemon.script("UpdateProfile", Reply::message(response(before)));  // the daemon kept its lock
  auto answer = invoke("update_profile_command",
                       {{"data", {{"id", "p"}, {"lock", {{"type", "none"}}}, {"name", "Renamed"}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["lock"].dump(), R"({"type":"timer","duration_seconds":60})")
      << "the page's lock record in its field order";
  auto sent = last<pb::UpdateProfileRequest>("UpdateProfile");
  EXPECT_EQ(sent.profile().name(), "Renamed");
  EXPECT_EQ(sent.profile().lock().lock_type_case(), pb::Lock::kNone);
  EXPECT_TRUE(emitter->wait_for(1)) << "the watch is restarted";
}

TEST_F(ProfileCommandsTest, UpdateWithALockThatWouldBeNoLockIsAnErrorAndSendsNothing) {
  daemon.script("GetProfile", Reply::message(response(stored_profile("p"))));
  EXPECT_EQ(invoke("update_profile_command",
                   {{"data", {{"id", "p"}, {"lock", {{"type", "time-range"}, {"start_time", "9:00"}}}}}}),
            Answer::error("A time-range lock needs its start and end"));
  EXPECT_EQ(daemon.calls("UpdateProfile"), 0u);
}

TEST_F(ProfileCommandsTest, TheStoredPasswordNeverReachesThePageAndARedactedEditKeepsIt) {
  auto locked = stored_profile(
      "p", R"({"lock_type_set":true,"lock_type":{"type":"Password","value":{"password":"s3cret"}}})");
  daemon.script("GetProfile", Reply::message(response(locked)));
  daemon.script("UpdateProfile", Reply::message(response(locked)));
  auto shown = invoke("get_profile_command", {{"id", "p"}});
  ASSERT_TRUE(shown.ok);
  EXPECT_EQ(shown.value.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.value["lock"].dump(), R"({"type":"password","password_set":true})");

  auto answer = invoke("update_profile_command",
                       {{"data", {{"id", "p"}, {"name", "n"}, {"lock", shown.value["lock"]}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(last<pb::UpdateProfileRequest>("UpdateProfile").profile().lock().password().password(), "s3cret");
  EXPECT_EQ(answer.value.dump().find("s3cret"), std::string::npos);
}

TEST_F(ProfileCommandsTest, GetListAndDelete) {
  daemon.script("GetProfile", Reply::message(pb::ProfileResponse()));
  EXPECT_EQ(invoke("get_profile_command", {{"id", "p"}}), Answer::error("No profile in response"));
  daemon.script("GetProfile", Reply::error(grpc::StatusCode::NOT_FOUND, "no profile p"));
  EXPECT_EQ(
      invoke("get_profile_command", {{"id", "p"}}),
      Answer::error("gRPC error: status: 'Some requested entity was not found', self: \"no profile p\""));

  pb::ListProfilesResponse list;
  *list.add_profiles() = stored_profile("a");
  *list.add_profiles() = stored_profile("b");
  daemon.script("ListProfiles", Reply::message(list));
  auto listed = invoke("list_profiles_command");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[1]["id"], "b");

  pb::DeleteProfileResponse deleted;
  daemon.script("DeleteProfile", Reply::message(deleted));
  EXPECT_EQ(invoke("delete_profile_command", {{"id", "a"}}), Answer::success(false));
}

TEST_F(ProfileCommandsTest, SwitchingPausingAndSessions) {
  pb::SetProfileEnabledResponse enabled;
  enabled.set_enabled(false);  // the daemon's state, not the request
  daemon.script("SetProfileEnabled", Reply::message(enabled));
  EXPECT_EQ(invoke("set_profile_enabled_command", {{"id", "p"}, {"enabled", true}}), Answer::success(false));
  ASSERT_TRUE(emitter->wait_for(1)) << "profile_toggled restarts the watch";

  EXPECT_EQ(
      invoke("temporarily_disable_profile_command",
             {{"id", "p"}, {"durationSeconds", 60}, {"unlockData", {{"variant", "hold"}, {"value", "30s"}}}}),
      Answer::error("Invalid hold length: \"30s\""));
  EXPECT_EQ(daemon.calls("TemporarilyDisableProfile"), 0u);
  daemon.script("TemporarilyDisableProfile", Reply::message(pb::TemporarilyDisableProfileResponse()));
  EXPECT_EQ(invoke("temporarily_disable_profile_command",
                   {{"id", "p"}, {"durationSeconds", 60}, {"unlockData", {"hold", " 30 "}}}),
            Answer::success(false));
  EXPECT_EQ(last<pb::TemporarilyDisableProfileRequest>("TemporarilyDisableProfile")
                .unlock_data()
                .hold()
                .held_seconds(),
            30u);

  pb::StartProfileSessionResponse refused;
  refused.set_success(false);
  refused.set_message("A session is already running");
  daemon.script("StartProfileSession", Reply::message(refused));
  pb::StartProfileSessionResponse started;
  started.set_success(true);
  started.set_started_at_unix(100);
  started.set_until_unix(1600);
  daemon.script("StartProfileSession", Reply::message(started));
  json args = {{"id", "p"}, {"durationSeconds", 1500}, {"commit", true}};
  EXPECT_EQ(invoke("start_profile_session_command", args), Answer::error("A session is already running"));
  args["pomodoro"] = {{"cycles", 2}, {"workSeconds", 1500}, {"restSeconds", 300}};
  EXPECT_EQ(invoke("start_profile_session_command", args),
            Answer::success({{"started_at_unix", 100}, {"until_unix", 1600}}));
  auto sent = last<pb::StartProfileSessionRequest>("StartProfileSession");
  EXPECT_EQ(sent.duration_seconds(), 0u) << "a plan replaces the duration";
  EXPECT_EQ(sent.pomodoro().rhythm().rest_seconds(), 300u);

  pb::EndProfileSessionResponse ended;
  daemon.script("EndProfileSession", Reply::message(ended));
  EXPECT_EQ(invoke("end_profile_session_command", {{"id", "p"}}), Answer::success(false));
}

TEST_F(ProfileCommandsTest, UnlockAndAttempts) {
  pb::UnlockProfileResponse ok;
  ok.set_success(true);
  daemon.script("UnlockProfile", Reply::message(ok));
  EXPECT_EQ(
      invoke("unlock_profile_command",
             {{"id", "p"}, {"unlockData", {{"variant", "password"}, {"value", " pw "}}}, {"forEdit", true}}),
      Answer::success(true));
  EXPECT_EQ(last<pb::UnlockProfileRequest>("UnlockProfile").unlock_data().password().password(), " pw ");
  EXPECT_EQ(invoke("unlock_profile_command",
                   {{"id", "p"}, {"unlockData", {{"variant", "Password"}, {"value", "x"}}}}),
            Answer::error("Invalid unlock data variant: Password"));

  EXPECT_EQ(invoke("begin_unlock_attempt_command", {{"profileId", "p"}, {"purpose", "Edit"}}),
            Answer::error("Unknown unlock attempt purpose: Edit"));
  daemon.script("GetUnlockAttempt", Reply::error(grpc::StatusCode::NOT_FOUND, "gone"));
  daemon.script("GetUnlockAttempt", Reply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  EXPECT_EQ(invoke("get_unlock_attempt_command", {{"attemptId", "a1"}}),
            Answer::success(grpc_client::expired_attempt_payload("a1")));
  EXPECT_EQ(invoke("get_unlock_attempt_command", {{"attemptId", "a1"}}), Answer::error("gRPC error: busy"));

  pb::UnlockAttemptState done;
  done.set_attempt_id("a1");
  done.set_unlocked(true);
  daemon.script("SubmitUnlockGroup", Reply::message(done));
  auto submitted =
      invoke("submit_unlock_group_command", {{"profileId", "p"}, {"attemptId", "a1"}, {"text", "ABCD"}});
  ASSERT_TRUE(submitted.ok);
  EXPECT_TRUE(emitter->wait_for(1)) << "profile_unlocked_by_attempt restarts the watch";

  daemon.script("TakeEmergencyBreak",
                Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "request_id is required"));
  EXPECT_EQ(invoke("take_emergency_break_command", {{"profileId", "p"}, {"requestId", ""}}),
            Answer::error("request_id is required"));
  pb::RestockHoldEmergencyResponse restock;
  restock.set_remaining(2);
  daemon.script("RestockHoldEmergency", Reply::message(restock));
  EXPECT_EQ(invoke("restock_hold_emergency_command",
                   {{"profileId", "p"}, {"heldSeconds", 30}, {"begunGeneration", 1}}),
            Answer::success({{"remaining", 2}, {"refilled", false}, {"restockGeneration", 0}}));
}

TEST_F(ProfileCommandsTest, BlockLists) {
  daemon.script("ListBlockLists", Reply::message(pb::ListBlockListsResponse()));
  EXPECT_EQ(invoke("list_block_lists_command"), Answer::success(json::array()));
  daemon.script("GetBlockList", Reply::message(pb::BlockListResponse()));
  EXPECT_EQ(invoke("get_block_list_command", {{"id", "b"}}), Answer::error("No block list in response"));
  pb::BlockListResponse created;
  created.mutable_list()->set_id("b1");
  created.mutable_list()->set_kind(static_cast<pb::BlockListKind>(7));
  daemon.script("CreateBlockList", Reply::message(created));
  EXPECT_EQ(invoke("create_block_list_command", {{"name", "n"}, {"kind", 1}, {"entries", {"a", "a"}}}),
            Answer::success({{"id", "b1"}, {"name", ""}, {"kind", 7}, {"entries", json::array()}}));
  EXPECT_EQ(last<pb::CreateBlockListRequest>("CreateBlockList").entries_size(), 2);
  EXPECT_EQ(
      invoke("update_block_list_command",
             {{"data", {{"id", "b"}, {"name", "n"}, {"entries", json::array()}}}}),
      Answer::error("invalid args `data` for command `update_block_list_command`: missing field `kind`"));
}

}  // namespace
}  // namespace vantrel_ui_commands
