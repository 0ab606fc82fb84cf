// The preference handlers on a whole server over a private instance directory, with the test
// executor: what a set answers, and that the slot, the file, the browser enforcer and the executor
// agree after every call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "daemon/backend/alerts/notification_prefs.h"
#include "daemon/backend/storage/block_strictness.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/server/tests/server_fixture.h"

namespace vantrel_daemon_server {
namespace {

namespace fs = std::filesystem;
namespace strictness = vantrel_daemon_backend::block_strictness;
using Prefs = strictness::BlockStrictnessPreferences;
using vantrel_core::domain::PasswordLock;
using vantrel_core::domain::Profile;
using vantrel_core::domain::TimerLock;
using vantrel_daemon_executor::test_executor::TestExecutor;

constexpr const char* kRefusal =
    "A profile is locked, so block strictness settings can only be made stricter until it is unlocked. This "
    "change would loosen: ";

using testing::InstanceDir;

class ServerHarness {
 public:
  ServerHarness()
      : fixture_("prefs-test",
                 [](ServerEnv& env) {
                   auto resolver = std::make_shared<vantrel_platform::resolver::FakeResolverControl>();
                   resolver->set_services({{"eth0", {"192.0.2.53"}}});
                   env.resolver = resolver;
                 }),
        server_(&fixture_.server()),
        executor_(&fixture_.executor()) {}

  VantrelDaemonServer& server() { return *server_; }

  Reply<pb::SetBlockStrictnessPreferencesResponse> set(const std::optional<Prefs>& p) {
    pb::SetBlockStrictnessPreferencesRequest q;
    if (p) {
      auto* m = q.mutable_preferences();
      m->set_block_unsupported_browsers(p->block_unsupported_browsers);
      m->set_extension_reenable_seconds(p->extension_reenable_seconds);
      m->set_block_embedded_content(p->block_embedded_content);
      m->set_require_incognito_access(p->require_incognito_access);
    }
    return fixture_.run(server_->set_block_strictness_preferences({std::move(q), {}}));
  }
  Prefs get() {
    auto r = fixture_.run(server_->get_block_strictness_preferences({{}, {}}));
    const auto& m = r->preferences();
    return Prefs{m.block_unsupported_browsers(), m.extension_reenable_seconds(), m.block_embedded_content(),
                 m.require_incognito_access()};
  }
  Reply<pb::NotificationPreferencesResponse> set_notifications(std::optional<bool> show) {
    pb::SetNotificationPreferencesRequest q;
    if (show) q.mutable_preferences()->set_show_app_blocked(*show);
    return fixture_.run(server_->set_notification_preferences({std::move(q), {}}));
  }
  Reply<pb::SetControlDnsResponse> set_control_dns(bool enabled) {
    pb::SetControlDnsRequest q;
    q.set_enabled(enabled);
    return fixture_.run(server_->set_control_dns({std::move(q), {}}));
  }
  Reply<pb::NotificationPreferencesResponse> get_notifications() {
    return fixture_.run(server_->get_notification_preferences({{}, {}}));
  }
  // The last value the executor was given for embedded-content blocking.
  std::optional<bool> executor_embedded() const {
    std::optional<bool> last;
    for (const auto& c : executor_->call_list())
      if (const auto* e =
              std::get_if<vantrel_daemon_executor::test_executor::call::SetBlockEmbeddedContent>(&c))
        last = e->active;
    return last;
  }
  std::size_t executor_embedded_calls() const {
    std::size_t n = 0;
    for (const auto& c : executor_->call_list())
      n += std::holds_alternative<vantrel_daemon_executor::test_executor::call::SetBlockEmbeddedContent>(c);
    return n;
  }
  void commit_a_session() {
    Profile p;
    p.id = "committed";
    p.name = "Committed";
    p.enabled = true;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    p.session = vantrel_core::domain::Session{now - 5, now + 3600, true, {}};
    ASSERT_TRUE(server_->backend().register_profile(p));
  }
  void lock_a_profile(std::optional<vantrel_core::domain::LockType> lock = PasswordLock{"pw"},
                      bool on = true) {
    Profile p;
    p.id = "locked";
    p.name = "Locked";
    p.enabled = on;
    p.lock = std::move(lock);
    ASSERT_TRUE(server_->backend().register_profile(p));
  }

 private:
  testing::ServerFixture fixture_;
  VantrelDaemonServer* server_;
  TestExecutor* executor_;
};

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(StrictnessPreferences, WhileAProfileIsRestrictedOnlyStricterChangesApply) {
  const Prefs defaults{};
  const Prefs strict{true, 30, true, true};
  enum class Lock { OnAndLocked, None, LapsedTimer, LockedButOff, CommittedSession };
  struct Case {
    const char* name;
    Prefs current;
    Prefs wanted;
    Lock lock;
    const char* loosened;  // null: applied
    std::uint32_t answered_grace = 0;
  };
  const Case cases[] = {
      {"embedded content off",
       strict,
       {true, 30, false, true},
       Lock::OnAndLocked,
       "blocking embedded content"},
      {"two settings, in the list's order",
       strict,
       {false, 30, true, false},
       Lock::OnAndLocked,
       "closing browsers that don't have the Vantrel extension, requiring the extension in private windows"},
      {"all four",
       strict,
       {false, 31, false, false},
       Lock::OnAndLocked,
       "closing browsers that don't have the Vantrel extension, requiring the extension in private windows, "
       "blocking embedded content, the extension grace period (it may only get shorter)"},
      {"grace 30 to 90",
       strict,
       {true, 90, true, true},
       Lock::OnAndLocked,
       "the extension grace period (it may only get shorter)"},
      {"grace 30 to 31",
       strict,
       {true, 31, true, true},
       Lock::OnAndLocked,
       "the extension grace period (it may only get shorter)"},
      {"grace 0 means 60, longer than 30",
       strict,
       {true, 0, true, true},
       Lock::OnAndLocked,
       "the extension grace period (it may only get shorter)"},
      {"grace 90 to 30", {true, 90, true, true}, strict, Lock::OnAndLocked, nullptr, 30},
      {"grace 90 to 0 means 60",
       {true, 90, true, true},
       {true, 0, true, true},
       Lock::OnAndLocked,
       nullptr,
       60},
      {"the same value again", strict, strict, Lock::OnAndLocked, nullptr, 30},
      {"stricter", defaults, strict, Lock::OnAndLocked, nullptr, 30},
      {"looser, nothing locked", strict, defaults, Lock::None, nullptr, 60},
      {"looser, a committed session without a lock",
       strict,
       {true, 30, false, true},
       Lock::CommittedSession,
       "blocking embedded content"},
      {"looser, the timer lock ran out", strict, defaults, Lock::LapsedTimer, nullptr, 60},
      {"looser, locked profile off with no session", strict, defaults, Lock::LockedButOff, nullptr, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceDir dir;
    ServerHarness h;
    ASSERT_TRUE(h.set(c.current));
    switch (c.lock) {
      case Lock::OnAndLocked:
        h.lock_a_profile();
        break;
      case Lock::None:
        break;
      case Lock::LapsedTimer:
        h.lock_a_profile(TimerLock{60, now_unix() - 1});
        break;
      case Lock::LockedButOff:
        h.lock_a_profile(PasswordLock{"pw"}, false);
        break;
      case Lock::CommittedSession:
        h.commit_a_session();
        break;
    }
    const std::size_t told = h.executor_embedded_calls();

    auto r = h.set(c.wanted);
    const Prefs in_force = h.get();
    auto stored = strictness::load_block_strictness_preferences();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, in_force);
    EXPECT_EQ(h.server().unsupported_browser_enforcer().preferences(), in_force);
    EXPECT_EQ(h.executor_embedded(), in_force.block_embedded_content);
    if (c.loosened) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(r.error().error_message(), std::string(kRefusal) + c.loosened + ".");
      EXPECT_EQ(in_force, c.current);
      EXPECT_EQ(h.executor_embedded_calls(), told);
    } else {
      ASSERT_TRUE(r) << r.error().error_message();
      EXPECT_TRUE(r->ok());
      EXPECT_EQ(r->preferences().extension_reenable_seconds(), c.answered_grace);
      EXPECT_EQ(in_force.extension_reenable_seconds, c.answered_grace);
      EXPECT_EQ(h.executor_embedded_calls(), told + 1);
    }
    if (c.lock == Lock::LapsedTimer) {
      EXPECT_FALSE(h.server().backend().get_profile("locked")->lock);
      EXPECT_TRUE(h.server().backend().is_local_dirty("locked"));
    }
  }
}

TEST(StrictnessPreferences, FailuresLeaveTheOldValuesInForce) {
  InstanceDir dir;
  ServerHarness h;
  const Prefs strict{true, 30, true, true};
  ASSERT_TRUE(h.set(strict));

  auto missing = h.set(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing.error().error_message(), "preferences is required");

  // The file's place is taken by a directory: the save cannot land.
  const fs::path file = dir.data("block_strictness.json");
  fs::remove(file);
  fs::create_directories(file / "blocker");
  const std::size_t told = h.executor_embedded_calls();
  auto failed = h.set(Prefs{true, 10, false, true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(failed.error().error_message().starts_with("persist failed: "))
      << failed.error().error_message();
  EXPECT_GT(failed.error().error_message().size(), std::string("persist failed: ").size());
  EXPECT_EQ(h.get(), strict);
  EXPECT_EQ(h.server().unsupported_browser_enforcer().preferences(), strict);
  EXPECT_EQ(h.executor_embedded_calls(), told);
}

// Sets from many threads at once: whichever lands last is the value in memory, on disk, in the
// enforcer and in the executor alike.
TEST(StrictnessPreferences, ConcurrentSetsApplyOneAtATime) {
  InstanceDir dir;
  ServerHarness h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const bool embedded = (t + i) % 2 == 0;
        ASSERT_TRUE(h.set(Prefs{embedded, static_cast<std::uint32_t>(1 + t * 100 + i), embedded, !embedded}));
      }
    });
  }
  for (auto& t : threads) t.join();
  const Prefs in_force = h.get();
  EXPECT_EQ(*strictness::load_block_strictness_preferences(), in_force);
  EXPECT_EQ(h.server().unsupported_browser_enforcer().preferences(), in_force);
  EXPECT_EQ(h.executor_embedded(), in_force.block_embedded_content);
}

TEST(StrictnessPreferences, AtStartUpAnUnreadableFileWhileLockedGivesTheStrictest) {
  InstanceDir dir;
  {
    ServerHarness h;
    ASSERT_TRUE(h.set(Prefs{}));
  }
  std::ofstream(dir.data("block_strictness.json"), std::ios::trunc) << "{ not json";
  {
    ServerHarness h;
    EXPECT_EQ(h.get(), Prefs{});
    h.lock_a_profile();
  }
  std::ofstream(dir.data("block_strictness.json"), std::ios::trunc) << "{ still not json";
  ServerHarness h;
  EXPECT_EQ(h.get(), strictness::strictest());
  EXPECT_EQ(h.server().unsupported_browser_enforcer().preferences(), strictness::strictest());
  EXPECT_EQ(h.executor_embedded(), true);
}

TEST(NotificationPreferences, ReadWriteAndFailures) {
  InstanceDir dir;
  ServerHarness h;
  auto fresh = h.get_notifications();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->preferences().show_app_blocked());

  auto set = h.set_notifications(false);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->preferences().show_app_blocked());
  EXPECT_FALSE(h.get_notifications()->preferences().show_app_blocked());

  auto missing = h.set_notifications(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing.error().error_message(), "preferences is required");
  EXPECT_FALSE(h.get_notifications()->preferences().show_app_blocked());

  std::ofstream(dir.data("notification_prefs.json"), std::ios::trunc) << "[1,";
  auto unreadable = h.get_notifications();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(unreadable.error().error_message().starts_with("load failed: "));

  fs::remove(dir.data("notification_prefs.json"));
  fs::create_directories(dir.data("notification_prefs.json") / "blocker");
  auto unsaved = h.set_notifications(true);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(unsaved.error().error_message().starts_with("persist failed: "));
}

// A committed session holds control DNS as a lock does: switching it off would hand the resolvers
// back while the user committed to blocking.
TEST(ControlDnsUnderACommitment, ACommittedSessionRefusesSwitchingControlDnsOff) {
  InstanceDir dir;
  ServerHarness h;
  auto on = h.set_control_dns(true);
  ASSERT_TRUE(on) << on.error().error_message();
  h.commit_a_session();
  auto refused = h.set_control_dns(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // Switching on stays open; here it finds the switch still on.
  auto again = h.set_control_dns(true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->enabled());
}

}  // namespace
}  // namespace vantrel_daemon_server
