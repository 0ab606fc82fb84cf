// The main paths of the page's daemon-backed commands through the real dispatch against the built
// daemon on a temporary instance: list and create, the activation watch reaching a recording
// emitter, an unlock code typed group by group, a block list edited, and the usage statistics.
#include <gtest/gtest.h>

#include "ui/commands/daemon_calls.h"
#include "ui/commands/tests/real_daemon_fixture.h"
#include "ui/commands/uicmd.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace gc = grpc_client;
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

TEST_F(RealDaemonMatrix, UsageStatisticsReachThePageAsTheDaemonAnswers) {
  // This daemon has no desktop tracker yet: its refusal reaches the page in the common form.
  EXPECT_EQ(invoke("get_desktop_usage_statistics_command"),
            Answer::error(gc::grpc_error_text(
                gc::CallStatus::of(12, "GetDesktopUsageStatistics is not served by this daemon yet"))));
  EXPECT_EQ(invoke("get_desktop_usage_detail_command", {{"dates", {"2026-12-28"}}, {"includeSpans", false}}),
            Answer::error(gc::grpc_error_text(
                gc::CallStatus::of(12, "GetDesktopUsageDetail is not served by this daemon yet"))));
  EXPECT_EQ(invoke("start_watch_desktop_usage_statistics_command"), Answer::success(nullptr));
  EXPECT_EQ(invoke("stop_watch_desktop_usage_statistics_command"), Answer::success(nullptr));
}

}  // namespace
}  // namespace vantrel_ui_commands
