// The profile handlers on a whole server over a private instance directory: a read does not wait for
// the writes in progress, and a deleted profile leaves the activity log with its history kept.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "daemon/backend/locks/lock_policy.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/server/tests/server_fixture.h"
#include "shared/types/messages/codec.h"

namespace vantrel_daemon_server {
namespace {

using namespace std::chrono_literals;
using testing::InstanceDir;

std::string create(testing::ServerFixture& f, const std::string& name) {
  pb::CreateProfileRequest q;
  q.set_name(name);
  q.mutable_rules()->add_blocked_websites(name + ".example");
  auto r = f.run(f.server().create_profile({std::move(q), {}}));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_message());
  return r ? r->profile().id() : std::string();
}

// A ListProfiles that waited behind the writes in progress stalled every request queued after it: a
// write batch held open stands for a write in progress.
TEST(ProfileHandlers, ListProfilesDoesNotWaitForTheWritesInProgress) {
  InstanceDir dir;
  testing::ServerFixture f("list-test");
  create(f, "one");
  std::optional<vantrel_daemon_backend::OwnWriteBatch> write_in_progress =
      vantrel_daemon_backend::OwnWriteBatch::open(f.server().backend());
  auto listed = std::async(std::launch::async, [&] { return f.run(f.server().list_profiles({{}, {}})); });
  const bool answered = listed.wait_for(5s) == std::future_status::ready;
  write_in_progress.reset();
  ASSERT_TRUE(answered) << "ListProfiles waited for a write in progress";
  auto r = listed.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->profiles_size(), 1);
}

// ListProfiles is sent in its binary form, encoded row by row: the bytes are those of the message the
// list answers, for no row, one, and rows long enough to need a two-byte length.
TEST(ProfileHandlers, TheEncodedListIsTheEncodingOfTheList) {
  InstanceDir dir;
  testing::ServerFixture f("encoded-list-test");
  auto same = [&](int rows) {
    auto message = f.run(f.server().list_profiles({{}, {}}));
    auto bytes = f.run(f.server().list_profiles_encoded({{}, {}}));
    ASSERT_TRUE(message.has_value() && bytes.has_value());
    EXPECT_EQ(message->profiles_size(), rows);
    EXPECT_EQ(*bytes, vantrel_types::protobuf_types::encode(*message));
  };
  same(0);
  create(f, "one");
  same(1);
  for (const char* name : {"two", "three-with-a-name-long-enough-for-its-row-to-pass-127-bytes"})
    create(f, name);
  same(3);
}

// A large catalog is encoded in parts on several threads: the parts join in id order, to the bytes of
// the whole list (2,500 rows: three parts, the last one shorter).
TEST(ProfileHandlers, ALargeListIsEncodedInPartsJoinedInOrder) {
  InstanceDir dir;
  vantrel_daemon_backend::storage::ProfileMap stored;
  for (int i = 0; i < 2500; ++i) {
    vantrel_core::domain::Profile p;
    p.id = "row-" + std::to_string(i);
    p.name = "Row " + std::to_string(i);
    p.rules.blocked_websites = {p.id + ".example"};
    stored.emplace(p.id, std::move(p));
  }
  ASSERT_TRUE(vantrel_daemon_backend::storage::save_profiles(stored));
  vantrel_daemon_backend::storage::reset_store_registries_for_test();
  testing::ServerFixture f("parts-test");
  auto message = f.run(f.server().list_profiles({{}, {}}));
  auto bytes = f.run(f.server().list_profiles_encoded({{}, {}}));
  ASSERT_TRUE(message.has_value() && bytes.has_value());
  ASSERT_EQ(message->profiles_size(), 2500);
  EXPECT_EQ(*bytes, vantrel_types::protobuf_types::encode(*message));
}

// The activity log forgets a deleted profile's live entry and totals (which it kept for ever, so the
// file grew with every profile ever created); its runs and day totals stay until they age out.
TEST(ProfileHandlers, ADeletedProfileLeavesTheActivityLogButNotItsHistory) {
  InstanceDir dir;
  testing::ServerFixture f("activity-test");
  const std::string kept = create(f, "kept");
  const std::string gone = create(f, "gone");
  pb::SetProfileEnabledRequest on;
  on.set_id(gone);
  on.set_enabled(true);
  ASSERT_TRUE(f.run(f.server().set_profile_enabled({on, {}})).has_value());
  {
    const auto inner = f.server().activity_log()->inner_copy();
    ASSERT_TRUE(inner.live.contains(gone));
    ASSERT_TRUE(inner.lifetime.contains(gone));
  }
  pb::DeleteProfileRequest q;
  q.set_id(gone);
  ASSERT_TRUE(f.run(f.server().delete_profile({q, {}})).has_value());

  const auto inner = f.server().activity_log()->inner_copy();
  EXPECT_FALSE(inner.live.contains(gone));
  EXPECT_FALSE(inner.lifetime.contains(gone));
  EXPECT_TRUE(inner.live.contains(kept));
  EXPECT_TRUE(inner.lifetime.contains(kept));
  // The run it had while on is kept, closed where the profile went.
  bool run_kept = false;
  for (const auto& run : inner.runs)
    if (run.profile_id == gone) run_kept = run_kept || run.end_unix_ms.has_value();
  EXPECT_TRUE(run_kept);
  // And the file says the same.
  f.server().activity_log()->flush();
  auto stored = vantrel_daemon_backend::profile_activity::ProfileActivityLog::decode([&] {
    std::ifstream in(dir.data("profile_activity.json"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }());
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->lifetime.contains(gone));
  EXPECT_TRUE(stored->lifetime.contains(kept));
}

// A profile created without an activation condition gets this one.
TEST(DefaultActivation, IsOneWindowFromMidnightTo2359) {
  auto expr = vantrel_daemon_backend::lock_policy::default_always_active_activation();
  const auto* c = std::get_if<vantrel_core::domain::Condition>(&expr.kind);
  ASSERT_NE(c, nullptr);
  const auto* w = std::get_if<vantrel_core::domain::TimeWindowCondition>(&c->config);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->start_time, "00:00");
  EXPECT_EQ(w->end_time, "23:59");
}

}  // namespace
}  // namespace vantrel_daemon_server
