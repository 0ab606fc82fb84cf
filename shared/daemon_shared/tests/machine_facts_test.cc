#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "shared/daemon_shared/app_removal.h"
#include "shared/daemon_shared/focus_health.h"
#include "shared/daemon_shared/installed_apps.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempHome {
  fs::path path;
  TempHome() {
    char t[] = "/tmp/vantrel-home-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempHome() { fs::remove_all(path); }
  void entry(const fs::path& dir, const std::string& id, const std::string& name) {
    fs::create_directories(dir);
    std::ofstream(dir / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=/bin/true %U\n";
  }
};

TEST(InstalledApps, TheUsersEntryWinsAndTheListIsSortedByLowerCasedName) {
  TempHome h;
  const fs::path user = h.path / ".local/share/applications", system = h.path / "system/applications";
  h.entry(user, "org.example.Chat", "chat (mine)");
  h.entry(system, "org.example.Chat", "Chat");
  h.entry(system, "org.example.Alarm", "Alarm");
  h.entry(system, "org.example.Zed", "zed");
  std::map<std::string, std::string> env = {{"HOME", h.path.string()},
                                            {"XDG_DATA_DIRS", (h.path / "system").string()}};
  auto getenv = [&](const char* k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto apps = vantrel_daemon_shared::installed_apps::discover_installed_apps(getenv);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ((*apps)[0].name, "Alarm");
  EXPECT_EQ((*apps)[1].name, "chat (mine)");
  EXPECT_EQ((*apps)[1].bundle_id, "org.example.Chat");
  EXPECT_EQ((*apps)[2].name, "zed");
  env.erase("HOME");
  EXPECT_FALSE(vantrel_daemon_shared::installed_apps::discover_installed_apps(getenv));
}

TEST(Processes, ThisProcessIsListedWithItsExecutable) {
  namespace p = vantrel_daemon_shared::process;
  auto pids = p::list_pids();
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), ::getpid()));
  EXPECT_EQ(p::executable_path(::getpid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(p::executable_path(0), std::nullopt);
  EXPECT_TRUE(p::list_pids("/no/such/proc").empty());
}

TEST(GenericExeNames, SetupNamesAndNumberedUninstallers) {
  using vantrel_daemon_shared::windows_exe_names::is_generic_exe_name;
  EXPECT_TRUE(is_generic_exe_name("  SETUP.EXE "));
  EXPECT_TRUE(is_generic_exe_name("unins000.exe"));
  EXPECT_FALSE(is_generic_exe_name("firefox.exe"));
  EXPECT_FALSE(is_generic_exe_name("unins000.dll"));
}

TEST(AppRemoval, RecordsPathsAndTrashes) {
  namespace r = vantrel_daemon_shared::app_removal;
  EXPECT_EQ(r::recorded_app("/opt/vantrel/vantrel\r\nsecond"), "/opt/vantrel/vantrel");
  EXPECT_EQ(r::recorded_app("/opt/vantrel  \n"), "/opt/vantrel");
  EXPECT_EQ(r::recorded_app("opt/vantrel"), std::nullopt);
  EXPECT_EQ(r::recorded_app(" /opt/vantrel"), std::nullopt);
  EXPECT_EQ(r::recorded_app(""), std::nullopt);
  EXPECT_EQ(r::recorded_app(std::nullopt), std::nullopt);
  EXPECT_TRUE(r::is_the_standard_copy("/home/u/.local/share/vantrel/bin/vantrel-daemon-server", "/home/u"));
  EXPECT_TRUE(r::is_the_standard_copy("/home/u/.local/share/vantrel//bin/vantrel-daemon-server", "/home/u"));
  EXPECT_FALSE(r::is_the_standard_copy("/home/u/.local/share/vantrel/bin/vantrel-daemon-server2", "/home/u"));
  EXPECT_EQ(r::app_location_record("/home/u"), fs::path("/home/u/.local/share/vantrel/bin/source-app"));
  EXPECT_FALSE(r::outside_every_trash("/media/usb/.Trashes/501/vantrel"));
  EXPECT_FALSE(r::outside_every_trash("/media/usb/.Trash-1000/files/vantrel"));
  EXPECT_FALSE(r::outside_every_trash("/home/u/.local/share/Trash/files/vantrel"));
  EXPECT_TRUE(r::outside_every_trash("/home/u/Trash/vantrel"));
  EXPECT_EQ(r::what_vantrel_keeps_in("/h").front(), fs::path("/h/.local/share/vantrel"));
}

TEST(AppRemoval, MissingForTwentySecondsOnBothSides) {
  vantrel_daemon_shared::app_removal::MissingClock clock;
  EXPECT_FALSE(clock.observe(true, 1000ms));
  EXPECT_FALSE(clock.observe(true, 20999ms));
  EXPECT_TRUE(clock.observe(true, 21000ms));
  EXPECT_FALSE(clock.observe(true, 500ms)) << "a reading from before the first";
  EXPECT_FALSE(clock.observe(false, 22000ms));
  EXPECT_FALSE(clock.observe(true, 23000ms));
}

TEST(FocusHealth, BlindAfterNinetySecondsOnBothSides) {
  auto h = vantrel_daemon_shared::focus_health::FocusTrackingHealth::shared();
  const std::uint64_t t = 1'700'000'000'000;
  for (int i = 0; i < 3; ++i) h->record_subscribe_failure(t + i * 1000);
  EXPECT_EQ(h->blind_for_ms(t + 10), 10u);
  EXPECT_EQ(h->enforcement_outage_reason(t + 89999, true), std::nullopt);
  auto reason = h->enforcement_outage_reason(t + 90000, true);
  ASSERT_TRUE(reason);
  EXPECT_EQ(
      reason->rfind("Website blocking is active but the desktop focus feed has been unavailable for 90s (3 "
                    "failed attempts)",
                    0),
      0u);
  EXPECT_EQ(h->enforcement_outage_reason(t + 90000, false), std::nullopt);
  h->record_subscribed();
  EXPECT_TRUE(h->is_subscribed());
  EXPECT_EQ(h->consecutive_failures(), 0u);
  EXPECT_EQ(h->blind_for_ms(t + 100000), std::nullopt);
}

}  // namespace
