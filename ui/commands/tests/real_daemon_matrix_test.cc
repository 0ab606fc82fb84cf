// The main paths of the page's daemon-backed commands through the real dispatch against the built
// daemon on a temporary instance: list and create, the activation watch reaching a recording
// emitter, an unlock code typed group by group, a block list edited, and the usage statistics with
// a block an add-on's URL check caused.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/core/session.h"
#include "shared/runtime/runtime.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/tests/real_daemon_fixture.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace gc = grpc_client;
namespace fs = std::filesystem;
using nlohmann::json;

class RealDaemonMatrix : public testing::RealDaemonFixture {};

json find_by_id(const json& list, const std::string& id) {
  for (const auto& item : list)
    if (item["id"] == id) return item;
  return nullptr;
}

TEST_F(RealDaemonMatrix, ListCreateAndWatchAProfile) {
  auto before = invoke("list_profiles_command");
  ASSERT_TRUE(before.ok) << before.value;
  ASSERT_TRUE(before.value.is_array());
  auto created = invoke("create_profile_command", {{"data",
                                                    {{"name", "Reading"},
                                                     {"priority", 2},
                                                     {"rules",
                                                      {{"dns_remapping", json::object()},
                                                       {"blocked_apps", json::array()},
                                                       {"blocked_websites", {"news.example"}},
                                                       {"locked_files", json::array()},
                                                       {"internet_blocked", false}}},
                                                     {"sync_device_ids", json::array()}}}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string id = created.value["id"];
  auto after = invoke("list_profiles_command");
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value.size(), before.value.size() + 1);
  EXPECT_EQ(find_by_id(after.value, id)["name"], "Reading");

  EXPECT_EQ(invoke("start_watch_activation_command", {{"profileId", id}}), Answer::success(nullptr));
  EXPECT_TRUE(activation_seen(id, false)) << "the snapshot reaches the emitter";
  EXPECT_EQ(invoke("set_profile_enabled_command",
                   {{"id", id}, {"enabled", true}, {"vnTraceId", "0123456789abcdef"}}),
            Answer::success(true));
  EXPECT_TRUE(activation_seen(id, true)) << "switching on reaches the emitter";
}

TEST_F(RealDaemonMatrix, AnUnlockCodeTypedGroupByGroup) {
  pb::CreateProfileRequest q;
  q.set_name("Locked");
  q.mutable_rules()->add_blocked_websites("news.example");
  auto* code = q.mutable_lock()->mutable_code()->mutable_unlock_code();
  code->set_length(8);
  code->set_group_size(4);
  code->set_group_delay_seconds(0);
  q.mutable_lock()->set_lock_type_set(true);
  pb::ProfileResponse r;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    ASSERT_TRUE(other->CreateProfile(&ctx, q, &r).ok());
  }
  const std::string id = r.profile().id();
  ASSERT_EQ(invoke("set_profile_enabled_command", {{"id", id}, {"enabled", true}}), Answer::success(true));
  auto refused = invoke("set_profile_enabled_command", {{"id", id}, {"enabled", false}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("self: \"Profile is locked\""), std::string::npos)
      << refused.value;

  auto state = invoke("begin_unlock_attempt_command", {{"profileId", id}, {"purpose", "unlock"}});
  ASSERT_TRUE(state.ok) << state.value;
  EXPECT_EQ(state.value["status"], "in_progress");
  EXPECT_EQ(state.value["purpose"], "unlock");
  EXPECT_EQ(state.value["groupCount"], 2);
  EXPECT_EQ(state.value["codeLength"], 8);
  const std::string attempt = state.value["attemptId"];
  std::string group = state.value["groupText"];
  ASSERT_EQ(group.size(), 4u);

  std::string wrong = group;
  wrong[0] = wrong[0] == 'X' ? 'Y' : 'X';
  auto mismatch =
      invoke("submit_unlock_group_command", {{"profileId", id}, {"attemptId", attempt}, {"text", wrong}});
  ASSERT_TRUE(mismatch.ok) << mismatch.value;
  EXPECT_EQ(mismatch.value["status"], "mismatch");
  EXPECT_EQ(mismatch.value["groupIndex"], 0);

  auto first =
      invoke("submit_unlock_group_command", {{"profileId", id}, {"attemptId", attempt}, {"text", group}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["groupIndex"], 1);
  EXPECT_EQ(first.value["unlocked"], false);
  auto read = invoke("get_unlock_attempt_command", {{"attemptId", attempt}});
  ASSERT_TRUE(read.ok) << read.value;
  EXPECT_EQ(read.value["status"], "in_progress");
  group = read.value["groupText"];
  ASSERT_EQ(group.size(), 4u);
  auto done =
      invoke("submit_unlock_group_command", {{"profileId", id}, {"attemptId", attempt}, {"text", group}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["status"], "completed");
  EXPECT_EQ(done.value["unlocked"], true);
  auto profile = invoke("get_profile_command", {{"id", id}});
  ASSERT_TRUE(profile.ok);
  EXPECT_EQ(profile.value["enabled"], false) << "the typed code switched the profile off";
  EXPECT_TRUE(activation_seen(id, false)) << "the completed attempt restarted the profile's watch";

  EXPECT_EQ(invoke("get_unlock_attempt_command", {{"attemptId", "no-such-attempt"}}),
            Answer::success(gc::expired_attempt_payload("no-such-attempt")))
      << "an attempt the daemon does not have reads as expired";
}

TEST_F(RealDaemonMatrix, ABlockListCreatedEditedListedAndDeleted) {
  auto created =
      invoke("create_block_list_command", {{"name", "Sites"}, {"kind", 1}, {"entries", {"a.example"}}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string id = created.value["id"];
  EXPECT_EQ(created.value["entries"], json({"a.example"}));
  auto updated = invoke(
      "update_block_list_command",
      {{"data", {{"id", id}, {"name", "More sites"}, {"kind", 1}, {"entries", {"a.example", "b.example"}}}}});
  ASSERT_TRUE(updated.ok) << updated.value;
  EXPECT_EQ(updated.value["name"], "More sites");
  auto read = invoke("get_block_list_command", {{"id", id}});
  EXPECT_EQ(read,
            Answer::success(
                {{"id", id}, {"name", "More sites"}, {"kind", 1}, {"entries", {"a.example", "b.example"}}}));
  auto listed = invoke("list_block_lists_command");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(find_by_id(listed.value, id), read.value);
  EXPECT_EQ(invoke("delete_block_list_command", {{"id", id}}), Answer::success(true));
  auto gone = invoke("get_block_list_command", {{"id", id}});
  ASSERT_FALSE(gone.ok);
  EXPECT_TRUE(gone.value.get<std::string>().starts_with("gRPC error: status: ")) << gone.value;
}

// A browser add-on's end of the daemon's browser bridge: it sends frames and keeps the answers.
struct AddOn final : vantrel_browser_bridge_core::session::BridgeDelegate {
  void on_frame_json(std::string frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(json::parse(frame, nullptr, false));
  }
  void on_connection_state(bool c) override { connected = c; }
  // The decision the daemon answered to check `request_id`, once it has.
  std::optional<std::string> decision(const std::string& request_id) {
    std::lock_guard lock(mutex);
    for (const auto& f : frames)
      if (f.is_object() && f.value("requestId", "") == request_id && f.contains("decision"))
        return f["decision"].get<std::string>();
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<json> frames;
  std::atomic<bool> connected{false};
};

std::string local_date(std::uint64_t unix_ms) {
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[11];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// An optional value the daemon did not send: the client writes it as null (one piece leaves the key
// out instead).
bool no_value(const json& object, const char* key) {
  return !object.contains(key) || object[key].is_null();
}

json find_by(const json& list, const char* key, const std::string& value) {
  for (const auto& item : list)
    if (item.value(key, "") == value) return item;
  return nullptr;
}

TEST_F(RealDaemonMatrix, UsageStatisticsReachThePageAsTheDaemonAnswers) {
  namespace bridge = vantrel_browser_bridge_core::session;
  auto created = invoke("create_profile_command", {{"data",
                                                    {{"name", "News"},
                                                     {"priority", 1},
                                                     {"rules",
                                                      {{"dns_remapping", json::object()},
                                                       {"blocked_apps", json::array()},
                                                       {"blocked_websites", {"news.example"}},
                                                       {"locked_files", json::array()},
                                                       {"internet_blocked", false}}},
                                                     {"sync_device_ids", json::array()}}}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string id = created.value["id"];
  ASSERT_EQ(invoke("set_profile_enabled_command", {{"id", id}, {"enabled", true}}), Answer::success(true));

  // The page's watch answers at once: nothing blocked yet, and no focus tracking on this system.
  auto usage_update = [&](const std::function<bool(const json&)>& match) {
    json found;
    wait_event([&](const testing::Event& e) {
      if (e.name != "desktop-usage-statistics-updated" || !match(e.payload)) return false;
      found = e.payload;
      return true;
    });
    return found;
  };
  ASSERT_EQ(invoke("start_watch_desktop_usage_statistics_command"), Answer::success(nullptr));
  const json first = usage_update([](const json&) { return true; });
  ASSERT_TRUE(first.is_object()) << daemon.output();
  EXPECT_EQ(first["recentBlocks"], json::array());

  // An add-on asks about a page of the blocked site; the daemon answers "block" and records it.
  const fs::path token_file = daemon.data_dir() / "browser-bridge.token";
  const fs::path sock = daemon.root()->path() / "run" / "vantrel" / "bridge.sock";
  for (int i = 0; i < 500 && !(fs::exists(token_file) && fs::exists(sock)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string token;
  std::getline(std::ifstream(token_file), token);
  vantrel_runtime::Runtime runtime({.name = "usage-addon", .worker_threads = 1, .blocking_threads = 1});
  bridge::BridgeConfig config;
  config.uds = sock;
  config.token.value = bridge::BridgeToken::Given{token};
  auto addon = std::make_shared<AddOn>();
  auto session = bridge::BridgeSession::start(runtime.executor(), config, addon);
  for (int i = 0; i < 500 && !addon->connected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(addon->connected) << daemon.output();
  // The add-on's first checks may come before the profile's rules reached the bridge: it asks
  // again after each "allow", never while a check is unanswered (a second block would be counted).
  std::optional<std::string> decided;
  for (int i = 0; i < 100 && decided != "block"; ++i) {
    const std::string request = "check-" + std::to_string(i);
    session.send_json(json{
        {"msgType", "checkUrl"},
        {"requestId", request},
        {"url", "https://news.example/today"},
        {"knownEpoch", 0}}.dump());
    decided.reset();
    for (int j = 0; j < 1000 && !decided; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      decided = addon->decision(request);
    }
    if (!decided) break;
  }
  ASSERT_EQ(decided, "block") << daemon.output();

  // The watch delivers a new answer with the block, and the page's read gives the same.
  const json updated = usage_update([](const json& p) { return !p["recentBlocks"].empty(); });
  ASSERT_TRUE(updated.is_object()) << daemon.output();
  auto read = invoke("get_desktop_usage_statistics_command");
  ASSERT_TRUE(read.ok) << read.value;
  const json& stats = read.value;
  EXPECT_EQ(updated["recentBlocks"], stats["recentBlocks"]);
  EXPECT_EQ(updated["days"], stats["days"]);

  ASSERT_EQ(stats["recentBlocks"].size(), 1u) << stats;
  const json& block = stats["recentBlocks"][0];
  EXPECT_EQ(block["kind"], "website");
  EXPECT_EQ(block["target"], "news.example");
  EXPECT_EQ(block["profileIds"], json::array({id}));
  EXPECT_TRUE(no_value(block, "bundleId"));
  const std::string today = local_date(block["unixMs"].get<std::uint64_t>());
  ASSERT_EQ(stats["days"].size(), 1u) << stats;
  const json& day = stats["days"][0];
  EXPECT_EQ(day["date"], today);
  EXPECT_EQ(day["windowTimes"], json::array());
  EXPECT_EQ(day["executableTimes"], json::array());
  EXPECT_EQ(day["websiteTimes"], json::array());
  ASSERT_EQ(day["blockTotals"].size(), 1u) << stats;
  EXPECT_EQ(day["blockTotals"][0]["target"], "news.example");
  EXPECT_EQ(day["blockTotals"][0]["kind"], "website");
  EXPECT_EQ(day["blockTotals"][0]["count"], 1);
  EXPECT_TRUE(no_value(day["blockTotals"][0], "bundleId"));

  const json run = find_by(stats["profileRuns"], "profileId", id);
  ASSERT_TRUE(run.is_object()) << stats;
  EXPECT_EQ(run["state"], "blocking");
  EXPECT_EQ(run["profileName"], "News");
  EXPECT_TRUE(no_value(run, "endUnixMs")) << "the run is open";
  const json totals = find_by(stats["profileTotals"], "profileId", id);
  ASSERT_TRUE(totals.is_object()) << stats;
  EXPECT_EQ(totals["currentState"], "blocking");
  EXPECT_EQ(totals["blockCountToday"], 1);
  EXPECT_EQ(totals["blockCountTotal"], 1);
  EXPECT_TRUE(totals["currentStreakSinceUnixMs"].is_number());
  ASSERT_FALSE(stats["profileDays"].empty()) << stats;
  EXPECT_EQ(stats["profileDays"][0]["date"], today);
  EXPECT_EQ(find_by(stats["profileDays"][0]["profiles"], "profileId", id)["blockCount"], 1);

  EXPECT_EQ(stats["probeStatus"],
            json({{"capability", "unavailable"}, {"missingPermission", "no_gui_session"}}));
  EXPECT_TRUE(stats["currentFocus"].is_null());
  EXPECT_EQ(stats["windowTimes"], json::array());

  // The day detail: this system keeps no tracked days yet; a malformed day is the daemon's refusal.
  EXPECT_EQ(invoke("get_desktop_usage_detail_command", {{"dates", {today}}, {"includeSpans", true}}),
            Answer::success({{"days", json::array()}}));
  EXPECT_EQ(
      invoke("get_desktop_usage_detail_command", {{"dates", {today, "2026-1-01"}}, {"includeSpans", false}}),
      Answer::error(gc::grpc_error_text(gc::CallStatus::of(3, "not a YYYY-MM-DD date: 2026-1-01"))));
  EXPECT_EQ(invoke("stop_watch_desktop_usage_statistics_command"), Answer::success(nullptr));
  session.shutdown();
  for (int i = 0; i < 500 && !session.finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  runtime.shutdown();
}

}  // namespace
}  // namespace vantrel_ui_commands
