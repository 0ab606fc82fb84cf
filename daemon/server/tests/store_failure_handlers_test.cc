// The handlers that write a store, on a whole server whose data folder is a small file system of its
// own made read-only or full under it: no write that did not land is answered as done, and every
// refusal names the file it could not write.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/server/tests/server_fixture.h"

namespace vantrel_daemon_server {
namespace {

namespace fs = std::filesystem;
using testing::InstanceDir;

enum class Folder { ReadOnly, Full };

const char* folder_name(Folder f) {
  return f == Folder::ReadOnly ? "read-only" : "full";
}

// A tmpfs over the data folder, in a mount namespace this thread enters first. Threads started
// later (the server's) share it; nothing outside the test process sees the mount.
class DataFolderMount {
 public:
  explicit DataFolderMount(const InstanceDir& dir) : folder_(dir.data("probe").parent_path()) {
    if (::geteuid() != 0) {
      skip_ = "needs root to mount a file system of its own";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      skip_ = std::string("cannot mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~DataFolderMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  DataFolderMount(const DataFolderMount&) = delete;
  DataFolderMount& operator=(const DataFolderMount&) = delete;

  const std::string& skip_reason() const { return skip_; }

  // Makes every later write of the folder fail as the case says.
  void make(Folder f) {
    if (f == Folder::ReadOnly) {
      ASSERT_EQ(
          ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
          0)
          << std::strerror(errno);
      return;
    }
    // Fill it to the last block.
    std::ofstream filler(folder_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  void make_writable() {
    std::error_code ec;
    fs::remove(folder_ / "filler", ec);
    ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr);
  }

 private:
  fs::path folder_;
  std::string skip_;
  bool mounted_ = false;
};

grpc::StatusCode code_for(Folder f) {
  return f == Folder::ReadOnly ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::RESOURCE_EXHAUSTED;
}

// The names of the lists the user made (the shipped ones aside).
std::vector<std::string> user_lists(testing::ServerFixture& fixture) {
  std::vector<std::string> names;
  auto listed = fixture.run(fixture.server().list_block_lists({{}, {}}));
  EXPECT_TRUE(listed);
  if (!listed) return names;
  for (const auto& l : listed->lists())
    if (l.name() == "Feeds" || l.name() == "Lost") names.push_back(l.name());
  return names;
}

TEST(StoreFailure, ACreatedBlockListThatCouldNotBeStoredIsRefusedAndNotKept) {
  for (const Folder f : {Folder::ReadOnly, Folder::Full}) {
    SCOPED_TRACE(folder_name(f));
    InstanceDir dir;
    DataFolderMount mount(dir);
    if (!mount.skip_reason().empty()) GTEST_SKIP() << mount.skip_reason();
    {
      testing::ServerFixture fixture("store-failure");
      auto& server = fixture.server();
      pb::CreateBlockListRequest q;
      q.set_name("Feeds");
      q.set_kind(pb::WEBSITES);
      q.add_entries("feeds.example");
      ASSERT_TRUE(fixture.run(server.create_block_list({q, {}})));  // a writable folder keeps it

      mount.make(f);
      // Large enough to need room the earlier files do not free.
      q.set_name("Lost");
      for (int i = 0; i < 4000; ++i) q.add_entries("site-" + std::to_string(i) + ".example");
      auto refused = fixture.run(server.create_block_list({q, {}}));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().error_code(), code_for(f));
      EXPECT_TRUE(refused.error().error_message().starts_with("block_lists.json: "))
          << refused.error().error_message();
      EXPECT_EQ(user_lists(fixture), std::vector<std::string>{"Feeds"});
    }
    // Nor is it on disk for the next start.
    mount.make_writable();
    vantrel_daemon_backend::storage::reset_store_registries_for_test();
    testing::ServerFixture again("store-failure");
    EXPECT_EQ(user_lists(again), std::vector<std::string>{"Feeds"});
  }
}

// The preference and device-name writes keep the codes their handlers give every failed save, and
// say which file could not be written.
TEST(StoreFailure, PreferenceAndDeviceNameWritesNameTheFileTheyCouldNotWrite) {
  for (const Folder f : {Folder::ReadOnly, Folder::Full}) {
    SCOPED_TRACE(folder_name(f));
    InstanceDir dir;
    DataFolderMount mount(dir);
    if (!mount.skip_reason().empty()) GTEST_SKIP() << mount.skip_reason();
    testing::ServerFixture fixture("store-failure");
    auto& server = fixture.server();
    mount.make(f);

    pb::SetNotificationPreferencesRequest notifications;
    notifications.mutable_preferences()->set_show_app_blocked(false);
    auto n = fixture.run(server.set_notification_preferences({notifications, {}}));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(n.error().error_message().starts_with("persist failed: notification_prefs.json: "))
        << n.error().error_message();

    pb::SetBlockStrictnessPreferencesRequest strictness;
    strictness.mutable_preferences()->set_block_unsupported_browsers(true);
    strictness.mutable_preferences()->set_extension_reenable_seconds(30);
    auto s = fixture.run(server.set_block_strictness_preferences({strictness, {}}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(s.error().error_message().starts_with("persist failed: block_strictness.json: "))
        << s.error().error_message();

    pb::SetCloudSyncDeviceNameRequest name;
    name.set_device_name("Desk");
    auto d = fixture.run(server.set_cloud_sync_device_name({name, {}}));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(d.error().error_message().starts_with("sync state: vantrel_sync_state.json: "))
        << d.error().error_message();
  }
}

}  // namespace
}  // namespace vantrel_daemon_server
