// The app-removal watch over a temporary home: the record, our units, the browsers' manifests, a
// real helper process started from the standard copies' folder, and a fake service manager.
#include "daemon/server/app_removal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "shared/daemon_shared/tests/temp_dir.h"

namespace fs = std::filesystem;
namespace rw = vantrel_daemon_server::app_removal_watch;
namespace sm = vantrel_platform::service_manager;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Home {
  vantrel_daemon_shared::testing::TempDir dir;
  rw::Places places;
  std::shared_ptr<sm::FakeServiceManager> units = std::make_shared<sm::FakeServiceManager>();
  std::vector<std::string> steps;
  std::optional<std::string> refusal;
  std::unique_ptr<rw::Watch> watch;
  fs::path outside;

  Home() {
    places.home = dir.path() / "home";
    places.data_dir = dir.path() / "moved-data/vantrel";
    places.root = dir.path() / "root";
    outside = dir.path() / "outside";
    write(outside, "not ours");
    write(places.record(), (dir.path() / "opt/vantrel/vantrel").string() + "\n");
    write(places.data_dir / "profiles.json", "{}");
    write(places.unit_dir() / sm::kDaemonUnit, "[Service]\n");
    write(places.unit_dir() / sm::kLocationAgentUnit, "[Service]\n");
    write(places.bin_dir() / "vantrel-daemon-server", "daemon");
    fs::create_symlink(outside, places.bin_dir() / "planted-link");
    write(places.home / ".config/google-chrome/NativeMessagingHosts" / rw::kManifestFile, "{}");
    write(places.home / ".config/vendor/browser/NativeMessagingHosts" / rw::kManifestFile, "{}");
    write(places.home / ".mozilla/native-messaging-hosts" / rw::kManifestFile, "{}");
    fs::create_directories(places.home / ".config/linked/NativeMessagingHosts");
    fs::create_symlink(outside, places.home / ".config/linked/NativeMessagingHosts" / rw::kManifestFile);
    write(places.home / ".config/vantrel/settings.json", "{}");
    rw::Deps d;
    d.places = places;
    d.user_units = units;
    d.refuse_teardown = [this] { return refusal; };
    d.end_process = [this](pid_t pid) {
      steps.push_back("end helper");
      ::kill(pid, SIGTERM);
    };
    d.flush_logs = [this] { steps.push_back("flush logs"); };
    d.exit_for_good = [this] { steps.push_back("exit"); };
    d.uid = ::getuid();
    watch = std::make_unique<rw::Watch>(std::move(d));
  }
  void app_present(bool present) {
    const fs::path app = dir.path() / "opt/vantrel/vantrel";
    if (present)
      write(app, "app");
    else
      fs::remove(app);
  }
  bool tick(milliseconds at) { return watch->tick(at); }
  bool untouched() const {
    return fs::exists(places.unit_dir() / sm::kDaemonUnit) && fs::exists(places.bin_dir()) &&
           fs::exists(places.data_dir / "profiles.json") && steps.empty();
  }
};

TEST(AppRemovalWatch, PresenceFollowsTheRecordedProgramAndOurDesktopEntries) {
  Home h;
  EXPECT_EQ(rw::look_for_the_app(h.places), rw::AppPresence::Missing);
  h.app_present(true);
  EXPECT_EQ(rw::look_for_the_app(h.places), rw::AppPresence::Present);
  h.app_present(false);
  for (const auto& entry : h.places.desktop_entries()) {
    write(entry, "[Desktop Entry]\n");
    EXPECT_EQ(rw::look_for_the_app(h.places), rw::AppPresence::Present) << entry;
    fs::remove(entry);
  }
  // Looks that cannot tell: no record, a record that names no absolute path, a record that cannot
  // be read, a recorded path the system cannot look at.
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"no record", [&] { fs::remove(h.places.record()); }},
      {"relative path", [&] { write(h.places.record(), "opt/vantrel\n"); }},
      {"empty record", [&] { write(h.places.record(), "\n"); }},
      {"unreadable record",
       [&] {
         fs::remove(h.places.record());
         fs::create_directories(h.places.record());
       }},
      {"a path too long to look at", [&] { write(h.places.record(), "/" + std::string(5000, 'a') + "\n"); }},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(h.places.record(), ec);
    c.arrange();
    EXPECT_EQ(rw::look_for_the_app(h.places), rw::AppPresence::Undetermined) << c.what;
  }
}

TEST(AppRemovalWatch, TwentySecondsOfMissingLooksThenTheTeardownInOrder) {
  Home h;
  // A helper of ours running from the standard copies' folder, and one of another program.
  const fs::path helper = h.places.bin_dir() / "vantrel-nm-host";
  fs::copy_file(VANTREL_TEST_SLEEPER, helper);
  const pid_t ours = ::fork();
  if (ours == 0) {
    ::execl(helper.c_str(), helper.c_str(), nullptr);
    ::_exit(127);
  }
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl(VANTREL_TEST_SLEEPER, VANTREL_TEST_SLEEPER, nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200 && rw::processes_running({helper}, ::getuid()).empty(); ++i) ::usleep(10000);
  ASSERT_EQ(rw::processes_running({helper}, ::getuid()), std::vector<pid_t>{ours});

  for (auto at :
       {milliseconds(0), milliseconds(5000), milliseconds(10000), milliseconds(15000), milliseconds(19999)})
    EXPECT_FALSE(h.tick(at)) << at.count();
  EXPECT_TRUE(h.untouched());
  EXPECT_TRUE(h.tick(milliseconds(20000)));

  EXPECT_EQ(h.units->calls(),
            (std::vector<std::string>{"disable-stop vantrel-location-agent.service", "daemon-reload",
                                      "disable-stop vantrel-daemon.service"}));
  EXPECT_EQ(h.steps, (std::vector<std::string>{"end helper", "flush logs", "exit"}));
  int status = 0;
  ASSERT_EQ(::waitpid(ours, &status, 0), ours);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "another program is left alone";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);

  for (const auto& gone :
       {h.places.unit_dir() / sm::kDaemonUnit, h.places.unit_dir() / sm::kLocationAgentUnit,
        h.places.bin_dir(), h.places.home / ".config/google-chrome/NativeMessagingHosts" / rw::kManifestFile,
        h.places.home / ".config/vendor/browser/NativeMessagingHosts" / rw::kManifestFile,
        h.places.home / ".mozilla/native-messaging-hosts" / rw::kManifestFile, h.places.data_dir,
        h.places.home / ".config/vantrel"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  // Links planted among our files went themselves; what they point at stays.
  EXPECT_TRUE(fs::exists(h.outside));
  EXPECT_TRUE(fs::exists(
      fs::symlink_status(h.places.home / ".config/linked/NativeMessagingHosts" / rw::kManifestFile)))
      << "a linked manifest is not ours to follow";
}

TEST(AppRemovalWatch, AFlapAFailedLookALockOrTheGuardRemovesNothing) {
  {
    Home h;  // seen again at 10 s: the 20 s start over from the next missing look
    EXPECT_FALSE(h.tick(seconds(0)));
    EXPECT_FALSE(h.tick(seconds(5)));
    h.app_present(true);
    EXPECT_FALSE(h.tick(seconds(10)));
    h.app_present(false);
    for (auto at : {15, 20, 25, 30}) EXPECT_FALSE(h.tick(seconds(at))) << at;
    EXPECT_TRUE(h.untouched());
    EXPECT_TRUE(h.tick(seconds(35)));
  }
  {
    Home h;  // a look that fails is no missing look
    EXPECT_FALSE(h.tick(seconds(0)));
    EXPECT_FALSE(h.tick(seconds(5)));
    fs::remove(h.places.record());
    fs::create_directories(h.places.record());
    EXPECT_FALSE(h.tick(seconds(10)));
    fs::remove(h.places.record());
    write(h.places.record(), (h.dir.path() / "opt/vantrel/vantrel").string() + "\n");
    for (auto at : {15, 20, 25, 30}) EXPECT_FALSE(h.tick(seconds(at))) << at;
    EXPECT_TRUE(h.untouched());
  }
  {
    Home h;  // a profile lock may be in force
    h.refusal = "locked";
    for (auto at : {0, 5, 10, 15, 20, 25, 30, 60}) EXPECT_FALSE(h.tick(seconds(at))) << at;
    EXPECT_TRUE(h.untouched());
    EXPECT_TRUE(h.units->calls().empty());
    h.refusal.reset();
    EXPECT_FALSE(h.tick(seconds(65))) << "the 20 s start over once the lock is gone";
    EXPECT_TRUE(h.tick(seconds(85)));
  }
  {
    Home h;  // the guarded tier: the root guard's to notice
    write(h.places.guard_unit(), "[Service]\n");
    for (auto at : {0, 5, 10, 15, 20, 25, 30}) EXPECT_FALSE(h.tick(seconds(at))) << at;
    EXPECT_TRUE(h.untouched());
  }
}

TEST(AppRemovalWatch, OnlyTheStandardCopyWatches) {
  rw::Places p;
  p.home = "/home/u";
  EXPECT_TRUE(rw::watches("/home/u/.local/lib/vantrel/vantrel-daemon-server", p));
  EXPECT_TRUE(rw::watches("/home/u//.local/lib/vantrel/vantrel-daemon-server", p));
  EXPECT_FALSE(rw::watches("/usr/lib/vantrel/guarded/vantrel-daemon-server", p));
  EXPECT_FALSE(rw::watches("/home/u/build/bin/vantrel-daemon-server", p));
}

}  // namespace
