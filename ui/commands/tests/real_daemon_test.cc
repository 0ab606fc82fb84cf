// The command library against the real daemon (a temporary instance started from the built
// vantrel-daemon-server): watches see changes made through another client, and the profile
// commands create, update, switch on, are refused switching a locked profile off, and unlock it.
#include <gtest/gtest.h>

#include <thread>

#include "ui/commands/daemon_client/watchers.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/tests/real_daemon_fixture.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
using nlohmann::json;

class RealDaemonTest : public testing::RealDaemonFixture {
 protected:
  // A profile created through the other client.
  pb::Profile create_elsewhere(const std::string& name) {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name(name);
    q.set_priority(3);
    q.mutable_rules()->add_blocked_websites("example.com");
    pb::ProfileResponse r;
    auto status = other->CreateProfile(&ctx, q, &r);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return r.profile();
  }
};

TEST_F(RealDaemonTest, TheActivationWatchDeliversAChangeMadeThroughAnotherClient) {
  auto p = create_elsewhere("Focus");
  ASSERT_EQ(invoke("start_watch_activation_command", {{"profileId", p.id()}}), Answer::success(nullptr));
  ASSERT_TRUE(wait_event([&](const testing::Event& e) {
    return e.name == "profile-activation-changed" && e.payload["profile_id"] == p.id() &&
           e.payload["enabled"] == false;
  }));
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::SetProfileEnabledRequest on;
  on.set_id(p.id());
  on.set_enabled(true);
  pb::SetProfileEnabledResponse r;
  ASSERT_TRUE(other->SetProfileEnabled(&ctx, on, &r).ok());
  EXPECT_TRUE(wait_event([&](const testing::Event& e) {
    return e.name == "profile-activation-changed" && e.payload["profile_id"] == p.id() &&
           e.payload["enabled"] == true;
  })) << "the change made elsewhere reaches the page";
}

TEST_F(RealDaemonTest, TheCatalogWatcherSeesACreateAndADelete) {
  std::atomic<bool> started{false};
  watchers::start_watch_profile_catalog_on(started, emitter, std::nullopt);
  auto doomed = create_elsewhere("Doomed");
  auto kept = create_elsewhere("Kept");
  // Give the watcher its stream before the delete.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::DeleteProfileRequest d;
  d.set_id(doomed.id());
  pb::DeleteProfileResponse r;
  ASSERT_TRUE(other->DeleteProfile(&ctx, d, &r).ok());
  EXPECT_TRUE(wait_event([](const testing::Event& e) {
    return e.name == "profile-catalog-changed" && e.payload["reason"] == "local_delete";
  }));
  // The relisting after the change watches the profile created meanwhile.
  EXPECT_TRUE(wait_event([&](const testing::Event& e) {
    return e.name == "profile-activation-changed" && e.payload["profile_id"] == kept.id();
  }));
}

TEST_F(RealDaemonTest, CreateUpdateSwitchOnRefuseSwitchingOffAndUnlockWithThePassword) {
  const json rules = {{"dns_remapping", json::object()},
                      {"blocked_apps", json::array()},
                      {"blocked_websites", {"news.example"}},
                      {"locked_files", json::array()},
                      {"internet_blocked", false}};
  auto created =
      invoke("create_profile_command", {{"data",
                                         {{"name", "Deep work"},
                                          {"priority", 1},
                                          {"rules", rules},
                                          {"lock", {{"type", "password"}, {"password", "correct horse"}}},
                                          {"sync_device_ids", json::array()}}}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string id = created.value["id"];
  EXPECT_EQ(created.value["lock"].dump(), R"({"type":"password","password_set":true})");
  EXPECT_EQ(created.value.dump().find("correct horse"), std::string::npos);

  auto updated = invoke("update_profile_command", {{"data", {{"id", id}, {"name", "Deeper work"}}}});
  ASSERT_TRUE(updated.ok) << updated.value;
  EXPECT_EQ(updated.value["name"], "Deeper work");
  EXPECT_EQ(updated.value["lock"]["type"], "password") << "the lock the daemon stored";

  EXPECT_EQ(invoke("set_profile_enabled_command", {{"id", id}, {"enabled", true}}), Answer::success(true));
  auto off = invoke("set_profile_enabled_command", {{"id", id}, {"enabled", false}});
  ASSERT_FALSE(off.ok);
  EXPECT_TRUE(off.value.get<std::string>().starts_with("gRPC error: status: '")) << off.value;
  EXPECT_NE(off.value.get<std::string>().find("self: \"Profile is locked\""), std::string::npos) << off.value;

  auto wrong = invoke("unlock_profile_command",
                      {{"id", id}, {"unlockData", {{"variant", "password"}, {"value", "nope"}}}});
  EXPECT_NE(wrong, Answer::success(true)) << "a wrong password does not unlock";
  auto right = invoke("unlock_profile_command",
                      {{"id", id}, {"unlockData", {{"variant", "password"}, {"value", "correct horse"}}}});
  EXPECT_EQ(right, Answer::success(true));
  auto after = invoke("get_profile_command", {{"id", id}});
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value["enabled"], false) << "unlocking switched the profile off";
  EXPECT_EQ(daemon.output().find("correct horse"), std::string::npos) << "the password reaches no log";
}

}  // namespace
}  // namespace vantrel_ui_commands
