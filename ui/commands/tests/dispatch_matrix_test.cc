// Every daemon-backed command of the page through the real dispatch table, with the arguments as
// the page sends them and the answers as the page receives them, against the fake daemon: the
// frame's argument errors (no daemon call), the daemon's refusals in each family's form, the
// connection text without a daemon, the expired attempt state, the watch restarts, and the
// installed applications of a fixture folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace gc = grpc_client;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

class DispatchMatrix : public testing::DaemonCommandsTest {
 protected:
  void SetUp() override {
    DaemonCommandsTest::SetUp();
    pb::ActivationState s;
    s.set_active(true);
    daemon.script("WatchActivation", Reply::stream({&s}, Reply::End::Hang));
  }
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : emitter->events()) n += e.name == name;
    return n;
  }
};

// The page's command, valid arguments, the daemon method it calls and how a refusal reads.
enum class Refusal { kFullStatus, kMessageAfterPrefix, kMessageAlone };
struct Call {
  std::string command;
  json args;
  std::string method;
  Refusal refusal = Refusal::kFullStatus;
};

const std::vector<Call>& daemon_calls() {
  static const std::vector<Call> calls = {
      {"list_profiles_command", json::object(), "ListProfiles"},
      {"get_profile_command", {{"id", "p"}}, "GetProfile"},
      {"create_profile_command",
       {{"data", {{"name", "W"}, {"priority", 1}, {"sync_device_ids", json::array()}}}},
       "CreateProfile"},
      {"update_profile_command", {{"data", {{"id", "p"}, {"name", "W2"}}}}, "UpdateProfile"},
      {"delete_profile_command", {{"id", "p"}}, "DeleteProfile"},
      {"set_profile_enabled_command", {{"id", "p"}, {"enabled", true}}, "SetProfileEnabled"},
      {"temporarily_disable_profile_command",
       {{"id", "p"}, {"durationSeconds", 60}},
       "TemporarilyDisableProfile"},
      {"start_profile_session_command",
       {{"id", "p"}, {"durationSeconds", 60}, {"commit", false}},
       "StartProfileSession"},
      {"end_profile_session_command", {{"id", "p"}}, "EndProfileSession"},
      {"take_emergency_break_command",
       {{"profileId", "p"}, {"requestId", "r"}},
       "TakeEmergencyBreak",
       Refusal::kMessageAlone},
      {"restock_hold_emergency_command",
       {{"profileId", "p"}, {"heldSeconds", 30}, {"begunGeneration", 1}},
       "RestockHoldEmergency",
       Refusal::kMessageAlone},
      {"unlock_profile_command", {{"id", "p"}}, "UnlockProfile"},
      {"begin_unlock_attempt_command",
       {{"profileId", "p"}, {"purpose", "unlock"}},
       "BeginUnlockAttempt",
       Refusal::kMessageAfterPrefix},
      {"get_unlock_attempt_command", {{"attemptId", "a"}}, "GetUnlockAttempt", Refusal::kMessageAfterPrefix},
      {"submit_unlock_group_command",
       {{"profileId", "p"}, {"attemptId", "a"}, {"text", "AB"}},
       "SubmitUnlockGroup",
       Refusal::kMessageAfterPrefix},
      {"cancel_unlock_attempt_command",
       {{"attemptId", "a"}},
       "CancelUnlockAttempt",
       Refusal::kMessageAfterPrefix},
      {"convert_unlock_attempt_to_break_command",
       {{"profileId", "p"}, {"attemptId", "a"}},
       "ConvertUnlockAttemptToBreak",
       Refusal::kMessageAlone},
      {"list_block_lists_command", json::object(), "ListBlockLists"},
      {"get_block_list_command", {{"id", "b"}}, "GetBlockList"},
      {"create_block_list_command",
       {{"name", "n"}, {"kind", 1}, {"entries", json::array()}},
       "CreateBlockList"},
      {"update_block_list_command",
       {{"data", {{"id", "b"}, {"name", "n"}, {"kind", 1}, {"entries", {"x"}}}}},
       "UpdateBlockList"},
      {"delete_block_list_command", {{"id", "b"}}, "DeleteBlockList"},
      {"get_desktop_usage_statistics_command", json::object(), "GetDesktopUsageStatistics"},
      {"get_desktop_usage_detail_command",
       {{"dates", json::array()}, {"includeSpans", false}},
       "GetDesktopUsageDetail"},
  };
  return calls;
}

// The watch commands answer null whatever the daemon does.
const std::vector<std::pair<std::string, json>> kWatchCommands = {
    {"start_watch_activation_command", {{"profileId", "p"}}},
    {"start_watch_profile_catalog_command", {{"vnTraceId", "0123456789abcdef"}}},
    {"start_watch_desktop_usage_statistics_command", json::object()},
    {"stop_watch_desktop_usage_statistics_command", json::object()},
};

TEST_F(DispatchMatrix, ArgumentErrorsComeFromTheFrameAndReachNoDaemon) {
  struct Case {
    std::string command;
    json args;
    std::string key;
    std::string reason;  // empty: the missing-key reason
  };
  const Case cases[] = {
      {"get_profile_command", json::object(), "id", ""},
      {"get_block_list_command", {{"ID", "b"}}, "id", ""},
      {"create_profile_command", json::object(), "data", ""},
      {"update_profile_command", {{"data", {{"name", "x"}}}}, "data", "missing field `id`"},
      {"update_profile_command", {{"data", "x"}}, "data", "invalid type: string \"x\", expected a map"},
      {"set_profile_enabled_command", {{"enabled", "true"}}, "id", ""},
      {"set_profile_enabled_command",
       {{"id", "p"}, {"enabled", "true"}},
       "enabled",
       "invalid type: string \"true\", expected a boolean"},
      {"temporarily_disable_profile_command",
       {{"id", "p"}, {"durationSeconds", -1}},
       "durationSeconds",
       "invalid value: integer `-1`, expected u64"},
      {"temporarily_disable_profile_command",
       {{"id", "p"}, {"durationSeconds", 60}, {"unlockData", {{"variant", "password"}}}},
       "unlockData",
       "missing field `value`"},
      {"start_profile_session_command", {{"id", "p"}, {"durationSeconds", 60}}, "commit", ""},
      {"start_profile_session_command",
       {{"id", "p"}, {"durationSeconds", 60}, {"commit", true}, {"pomodoro", {1, 2}}},
       "pomodoro",
       "missing field `restSeconds`"},
      {"take_emergency_break_command", {{"profileId", "p"}}, "requestId", ""},
      {"restock_hold_emergency_command",
       {{"profileId", "p"}, {"heldSeconds", 4294967296u}, {"begunGeneration", 1}},
       "heldSeconds",
       "invalid value: integer `4294967296`, expected u32"},
      {"restock_hold_emergency_command",
       {{"profileId", "p"}, {"heldSeconds", 1.5}, {"begunGeneration", 1}},
       "heldSeconds",
       "invalid type: floating point `1.5`, expected u32"},
      {"restock_hold_emergency_command",
       {{"profileId", "p"}, {"heldSeconds", -1}, {"begunGeneration", 1}},
       "heldSeconds",
       "invalid value: integer `-1`, expected u32"},
      {"begin_unlock_attempt_command", {{"purpose", "unlock"}}, "profileId", ""},
      {"submit_unlock_group_command", {{"profileId", "p"}, {"attemptId", "a"}}, "text", ""},
      {"unlock_profile_command",
       {{"id", "p"}, {"forEdit", "yes"}},
       "forEdit",
       "invalid type: string \"yes\", expected a boolean"},
      {"unlock_profile_command",
       {{"id", "p"}, {"unlockData", {"hold"}}},
       "unlockData",
       "missing field `value`"},
      {"create_block_list_command",
       {{"name", "n"}, {"kind", "1"}, {"entries", json::array()}},
       "kind",
       "invalid type: string \"1\", expected i32"},
      {"create_block_list_command",
       {{"name", "n"}, {"kind", 2147483648u}, {"entries", json::array()}},
       "kind",
       "invalid value: integer `2147483648`, expected i32"},
      {"create_block_list_command",
       {{"name", "n"}, {"kind", 1}, {"entries", {"a", 2}}},
       "entries",
       "invalid type: integer `2`, expected a string"},
      {"update_block_list_command",
       {{"data", {{"id", "b"}, {"name", "n"}, {"kind", 1}}}},
       "data",
       "missing field `entries`"},
      {"get_desktop_usage_detail_command",
       {{"dates", "2026-12-01"}, {"includeSpans", true}},
       "dates",
       "invalid type: string \"2026-12-01\", expected a sequence"},
      {"get_desktop_usage_detail_command",
       {{"dates", json::array()}, {"includeSpans", nullptr}},
       "includeSpans",
       "invalid type: null, expected a boolean"},
      {"get_desktop_usage_detail_command", {{"vnTraceId", 5}}, "dates", ""},
      {"start_watch_activation_command", json::object(), "profileId", ""},
      {"get_installed_app_icons_command", json::object(), "bundleIds", ""},
      {"get_app_icons_for_paths_command",
       {{"paths", "x"}},
       "paths",
       "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto reason = c.reason.empty() ? missing_key_reason(c.command, c.key) : c.reason;
    EXPECT_EQ(invoke(c.command, c.args), Answer::error(invalid_args(c.command, c.key, reason)))
        << c.command << " " << c.args;
  }
  EXPECT_EQ(invoke("get_profile_command"),
            Answer::error(
                "invalid args `id` for command `get_profile_command`: command get_profile_command missing "
                "required key id"))
      << "the whole text as the page reads it";
  for (const auto& call : daemon_calls()) EXPECT_EQ(daemon.calls(call.method), 0u) << call.method;
  EXPECT_EQ(daemon.calls("WatchActivation"), 0u);
  EXPECT_TRUE(emitter->events().empty());
}

TEST_F(DispatchMatrix, DaemonRefusalsReachThePageInTheirFamilysForm) {
  for (const auto& call : daemon_calls())
    daemon.script(call.method, Reply::error(grpc::StatusCode::FAILED_PRECONDITION, "Profile is locked"));
  // The update reads the profile first: that read succeeds, so the update's own refusal shows.
  pb::ProfileResponse stored;
  stored.mutable_profile()->set_id("p");
  daemon.script("GetProfile", Reply::message(stored));
  const std::string full = gc::grpc_error_text(gc::CallStatus::of(9, "Profile is locked"));
  for (const auto& call : daemon_calls()) {
    std::string expected = call.refusal == Refusal::kFullStatus           ? full
                           : call.refusal == Refusal::kMessageAfterPrefix ? "gRPC error: Profile is locked"
                                                                          : "Profile is locked";
    EXPECT_EQ(invoke(call.command, call.args), Answer::error(expected)) << call.command;
    EXPECT_EQ(daemon.calls(call.method), 1u) << call.command << " calls the daemon once";
  }
  EXPECT_EQ(daemon.calls("WatchActivation"), 0u) << "a refused change restarts no watch";

  // The watches answer null; the activation watch's snapshot reached the page before its answer.
  for (const auto& [command, args] : kWatchCommands)
    EXPECT_EQ(invoke(command, args), Answer::success(nullptr)) << command;
  EXPECT_GE(events_named("profile-activation-changed"), 1u);
}

TEST_F(DispatchMatrix, WithoutADaemonEveryCommandAnswersTheConnectionText) {
  daemon.stop();
  testing::run(gc::reset_grpc_client_cache());
  const std::string prefix =
      "Failed to connect to vantrel-daemon over local IPC (" + daemon.socket_path().string();
  for (const auto& call : daemon_calls()) {
    auto answer = invoke(call.command, call.args);
    ASSERT_FALSE(answer.ok) << call.command;
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(prefix)) << call.command << ": " << answer.value;
  }
  for (const auto& [command, args] : kWatchCommands)
    EXPECT_EQ(invoke(command, args), Answer::success(nullptr)) << command;
}

TEST_F(DispatchMatrix, ExpiredAttemptsAndWhenAWatchIsRestarted) {
  // NOT_FOUND and DEADLINE_EXCEEDED of a known attempt read as its expired state, and restart nothing.
  const std::pair<std::string, json> expiring[] = {
      {"get_unlock_attempt_command", {{"attemptId", "a7"}}},
      {"submit_unlock_group_command", {{"profileId", "p"}, {"attemptId", "a7"}, {"text", "AB"}}},
      {"convert_unlock_attempt_to_break_command", {{"profileId", "p"}, {"attemptId", "a7"}}},
  };
  const std::pair<std::string, std::string> methods[] = {
      {"get_unlock_attempt_command", "GetUnlockAttempt"},
      {"submit_unlock_group_command", "SubmitUnlockGroup"},
      {"convert_unlock_attempt_to_break_command", "ConvertUnlockAttemptToBreak"}};
  for (auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::DEADLINE_EXCEEDED})
    for (const auto& [command, args] : expiring) {
      for (const auto& [c, m] : methods)
        if (c == command)
          daemon.script(m, Reply::error(code, "the code expired; start again with a new one"));
      auto expired = invoke(command, args);
      EXPECT_EQ(expired, Answer::success(gc::expired_attempt_payload("a7"))) << command;
      EXPECT_EQ(expired.value["status"], "expired");
      EXPECT_TRUE(expired.value["purpose"].is_null());
    }
  daemon.script("BeginUnlockAttempt",
                Reply::error(grpc::StatusCode::NOT_FOUND, "Profile with id 'p' not found"));
  EXPECT_EQ(invoke("begin_unlock_attempt_command", {{"profileId", "p"}, {"purpose", "unlock"}}),
            Answer::error("gRPC error: Profile with id 'p' not found"))
      << "a new attempt has no expired state";
  EXPECT_EQ(invoke("begin_unlock_attempt_command", {{"profileId", "p"}, {"purpose", "Unlock"}}),
            Answer::error("Unknown unlock attempt purpose: Unlock"));
  EXPECT_EQ(daemon.calls("BeginUnlockAttempt"), 1u) << "an unknown purpose reaches no daemon";
  pb::CancelUnlockAttemptResponse nothing;
  daemon.script("CancelUnlockAttempt", Reply::message(nothing));
  EXPECT_EQ(invoke("cancel_unlock_attempt_command", {{"attemptId", "a7"}}), Answer::success(false));
  EXPECT_TRUE(emitter->events().empty());

  // A state that is not unlocked, or has no break, restarts nothing; a break does.
  pb::UnlockAttemptState typing;
  typing.set_attempt_id("a7");
  typing.set_status(static_cast<pb::UnlockAttemptStatus>(2));
  typing.set_purpose(static_cast<pb::UnlockPurpose>(2));
  daemon.script("SubmitUnlockGroup", Reply::message(typing));
  auto mismatch =
      invoke("submit_unlock_group_command", {{"profileId", "p"}, {"attemptId", "a7"}, {"text", "x"}});
  ASSERT_TRUE(mismatch.ok);
  EXPECT_EQ(mismatch.value["status"], "mismatch");
  EXPECT_EQ(mismatch.value["purpose"], "break");
  daemon.script("ConvertUnlockAttemptToBreak", Reply::message(typing));
  EXPECT_TRUE(
      invoke("convert_unlock_attempt_to_break_command", {{"profileId", "p"}, {"attemptId", "a7"}}).ok);
  EXPECT_TRUE(emitter->events().empty());
  pb::UnlockAttemptState on_break = typing;
  on_break.set_break_until_unix(1'900'000'000);
  daemon.script("ConvertUnlockAttemptToBreak", Reply::message(on_break));
  auto converted =
      invoke("convert_unlock_attempt_to_break_command", {{"profileId", "p"}, {"attemptId", "a7"}});
  EXPECT_EQ(converted.value["breakUntilUnix"], 1'900'000'000);
  ASSERT_GE(events_named("profile-activation-changed"), 1u)
      << "the restart's snapshot came before the answer";
  EXPECT_EQ(emitter->events()[0].payload["profile_id"], "p");
}

TEST_F(DispatchMatrix, UnlockDataHoldLengthsAndWhenAnUnlockRestarts) {
  pb::UnlockProfileResponse ok;
  ok.set_success(true);
  ok.set_message("not passed on");
  daemon.script("UnlockProfile", Reply::message(ok));
  EXPECT_EQ(
      invoke("unlock_profile_command",
             {{"id", "p"}, {"unlockData", {{"variant", "hold"}, {"value", " 30 "}}}, {"forEdit", true}}),
      Answer::success(true));
  EXPECT_EQ(last<pb::UnlockProfileRequest>("UnlockProfile").unlock_data().hold().held_seconds(), 30u);
  EXPECT_EQ(daemon.calls("WatchActivation"), 0u) << "an unlock for an edit restarts no watch";
  EXPECT_EQ(
      invoke("unlock_profile_command", {{"id", "p"}, {"unlockData", {"hold", "+5"}}, {"forEdit", nullptr}}),
      Answer::success(true));
  EXPECT_EQ(last<pb::UnlockProfileRequest>("UnlockProfile").unlock_data().hold().held_seconds(), 5u);
  EXPECT_GE(events_named("profile-activation-changed"), 1u) << "profile_turned_off restarts the watch";
  ASSERT_TRUE(daemon.wait_for_calls("WatchActivation", 2)) << "its snapshot and its new watch";
  const auto calls = daemon.calls("UnlockProfile");
  for (const char* bad : {"-1", "", "4294967296", "3 0"})
    EXPECT_EQ(invoke("unlock_profile_command",
                     {{"id", "p"}, {"unlockData", {{"variant", "hold"}, {"value", bad}}}}),
              Answer::error("Invalid hold length: \"" + std::string(bad) + "\""))
        << bad;
  EXPECT_EQ(
      invoke("unlock_profile_command", {{"id", "p"}, {"unlockData", {{"variant", "Hold"}, {"value", "1"}}}}),
      Answer::error("Invalid unlock data variant: Hold"));
  EXPECT_EQ(daemon.calls("UnlockProfile"), calls) << "unreadable unlock data reaches no daemon";

  pb::UnlockProfileResponse refused;
  daemon.script("UnlockProfile", Reply::message(refused));
  EXPECT_EQ(invoke("unlock_profile_command", {{"id", "p"}, {"vnTraceId", "0123456789ABCDEF"}}),
            Answer::success(false))
      << "an uppercase trace id is ignored and the unlock still runs";
  EXPECT_FALSE(last<pb::UnlockProfileRequest>("UnlockProfile").has_unlock_data());
  EXPECT_EQ(daemon.calls("WatchActivation"), 2u) << "a refused unlock restarts nothing";
}

TEST_F(DispatchMatrix, AnswersAsThePageReadsThem) {
  daemon.script("ListProfiles", Reply::message(pb::ListProfilesResponse()));
  EXPECT_EQ(invoke("list_profiles_command"), Answer::success(json::array()));
  daemon.script("ListBlockLists", Reply::message(pb::ListBlockListsResponse()));
  EXPECT_EQ(invoke("list_block_lists_command"), Answer::success(json::array()));
  daemon.script("DeleteBlockList", Reply::message(pb::DeleteBlockListResponse()));
  EXPECT_EQ(invoke("delete_block_list_command", {{"id", "b"}}), Answer::success(false))
      << "false, never null";

  // The kind is the daemon's to judge: 0 and 5 are sent as they are.
  daemon.script("CreateBlockList",
                Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "Unknown block list kind"));
  for (int kind : {0, 5}) {
    auto answer =
        invoke("create_block_list_command", {{"name", "n"}, {"kind", kind}, {"entries", json::array()}});
    EXPECT_EQ(answer, Answer::error(gc::grpc_error_text(gc::CallStatus::of(3, "Unknown block list kind"))));
    EXPECT_EQ(static_cast<int>(last<pb::CreateBlockListRequest>("CreateBlockList").kind()), kind);
  }
  pb::BlockListResponse stored;
  stored.mutable_list()->set_id("b");
  stored.mutable_list()->set_name("n");
  stored.mutable_list()->set_kind(static_cast<pb::BlockListKind>(2));
  daemon.script("UpdateBlockList", Reply::message(stored));
  EXPECT_EQ(invoke("update_block_list_command", {{"data", {"b", "n", 2, json::array()}}}),
            Answer::success({{"id", "b"}, {"name", "n"}, {"kind", 2}, {"entries", json::array()}}))
      << "the record as an array of its fields";
  EXPECT_EQ(last<pb::UpdateBlockListRequest>("UpdateBlockList").list().entries_size(), 0);

  // An empty day list still asks the daemon.
  daemon.script("GetDesktopUsageDetail", Reply::message(pb::GetDesktopUsageDetailResponse()));
  EXPECT_EQ(invoke("get_desktop_usage_detail_command", {{"dates", json::array()}, {"includeSpans", true}}),
            Answer::success({{"days", json::array()}}));
  EXPECT_EQ(last<pb::GetDesktopUsageDetailRequest>("GetDesktopUsageDetail").dates_size(), 0);
  EXPECT_TRUE(last<pb::GetDesktopUsageDetailRequest>("GetDesktopUsageDetail").include_spans());

  // The statistics answer and the watch's event carry the same object for the same daemon data.
  pb::GetDesktopUsageStatisticsResponse stats;
  auto* w = stats.add_window_times();
  w->set_bucket_key("editor");
  daemon.script("GetDesktopUsageStatistics", Reply::message(stats));
  daemon.script("WatchDesktopUsageStatistics", Reply::stream({&stats}, Reply::End::Hang));
  auto answer = invoke("get_desktop_usage_statistics_command", {{"vnTraceId", "0123456789abcdef"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value.size(), 11u);
  EXPECT_EQ(invoke("start_watch_desktop_usage_statistics_command"), Answer::success(nullptr));
  ASSERT_TRUE(emitter->wait_for(1));
  EXPECT_EQ(emitter->events()[0].name, "desktop-usage-statistics-updated");
  EXPECT_EQ(emitter->events()[0].payload, answer.value);
  // A second start replaces the loop: a later update reaches the page once.
  EXPECT_EQ(invoke("start_watch_desktop_usage_statistics_command"), Answer::success(nullptr));
  ASSERT_TRUE(emitter->wait_for(2)) << "the new loop's first snapshot";
  ASSERT_TRUE(daemon.wait_for_open_streams("WatchDesktopUsageStatistics", 1));
  w->set_bucket_key("browser");
  daemon.push("WatchDesktopUsageStatistics", stats);
  ASSERT_TRUE(emitter->wait_for(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events_named("desktop-usage-statistics-updated"), 3u);
  EXPECT_EQ(emitter->events().back().payload["windowTimes"][0]["bucketKey"], "browser");
  EXPECT_EQ(invoke("stop_watch_desktop_usage_statistics_command"), Answer::success(nullptr));
  EXPECT_EQ(invoke("stop_watch_desktop_usage_statistics_command"), Answer::success(nullptr));
}

// A fixture folder of desktop entries with themed icons, seen through the environment.
class InstalledAppsThroughTheDispatch : public DispatchMatrix {
 protected:
  void SetUp() override {
    DispatchMatrix::SetUp();
    char pattern[] = "/tmp/vantrel-matrix-apps-XXXXXX";
    root = ::mkdtemp(pattern);
    auto apps = root / "data" / "applications";
    auto icons = root / "data" / "icons" / "hicolor" / "128x128" / "apps";
    fs::create_directories(apps);
    fs::create_directories(icons);
    fs::create_directories(root / "bin");
    for (const char* exe : {"notes", "plain"}) {
      std::ofstream(root / "bin" / exe) << "#!/bin/sh\n";
      fs::permissions(root / "bin" / exe, fs::perms::owner_all);
    }
    std::ofstream(apps / "org.example.Notes.desktop")
        << "[Desktop Entry]\nType=Application\nName=Notes\nExec=" << (root / "bin" / "notes").string()
        << " %F\nIcon=org.example.Notes\n";
    std::ofstream(apps / "plain.desktop")
        << "[Desktop Entry]\nType=Application\nName=Plain\nExec=" << (root / "bin" / "plain").string()
        << "\n";
    std::ofstream(icons / "org.example.Notes.png", std::ios::binary)
        << std::string("\x89PNG\r\n\x1a\nnote", 12);
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME", "HOME"})
      if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME", "HOME"}) ::unsetenv(name);
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(root);
    DispatchMatrix::TearDown();
  }
  fs::path root;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(InstalledAppsThroughTheDispatch, NamesIdsAndPngDataUrlsAndNoIconWithoutOne) {
  const std::string notes_icon = "data:image/png;base64,iVBORw0KGgpub3Rl";
  auto list = invoke("list_installed_apps_command");
  ASSERT_TRUE(list.ok) << list.value;
  // The rows keep the record's key order: packageName, name, iconUrl.
  EXPECT_EQ(list.value.dump(),
            (nlohmann::ordered_json{
                 {{"packageName", "org.example.Notes"}, {"name", "Notes"}, {"iconUrl", notes_icon}},
                 {{"packageName", "plain"}, {"name", "Plain"}}})
                .dump());
  EXPECT_EQ(
      invoke("get_installed_app_icons_command", {{"bundleIds", {"org.example.Notes", "plain", "absent"}}}),
      Answer::success({{"org.example.Notes", notes_icon}}));
  EXPECT_EQ(invoke("get_installed_app_icons_command", {{"bundleIds", json::array()}}),
            Answer::success(json::object()));
  const auto notes = (root / "bin" / "notes").string();
  EXPECT_EQ(
      invoke("get_app_icons_for_paths_command", {{"paths", {notes, (root / "bin" / "plain").string()}}}),
      Answer::success({{notes, notes_icon}}));

  // Without a cache folder all three answer the same text, and no icon work starts.
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  const auto failed = Answer::error("cannot resolve the cache directory: HOME is not set");
  EXPECT_EQ(invoke("list_installed_apps_command"), failed);
  EXPECT_EQ(invoke("get_installed_app_icons_command", {{"bundleIds", {"plain"}}}), failed);
  EXPECT_EQ(invoke("get_app_icons_for_paths_command", {{"paths", json::array()}}), failed);
}

}  // namespace
}  // namespace vantrel_ui_commands
