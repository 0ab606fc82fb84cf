// What a daemon at rest has mapped: without a display it never opens the desktop's libraries (X11,
// xcb, the screen saver extension, AT-SPI, libnotify), and until it first speaks HTTP it has not
// opened libcurl. With a display named, the display's libraries are opened when the focus watch
// first asks for it. Once quiet, it serves from the code it handed back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/daemon/daemon_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using vantrel_tests::DaemonProcess;
using vantrel_tests::with_deadline;

// The file names of what is mapped into `pid` ("libX11.so.6.4.0", "vantrel-daemon-server", ...).
std::set<std::string> mapped_libraries(pid_t pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    out.insert(line.substr(slash + 1));
  }
  return out;
}

bool maps_one_of(const std::set<std::string>& libraries, const std::string& prefix) {
  for (const auto& name : libraries)
    if (name.starts_with(prefix)) return true;
  return false;
}

// Waits (on the daemon's own log) until the desktop tracker has chosen its focus source, which it
// does once the daemon serves; then makes a round trip so that the daemon has served a call.
void wait_until_at_rest(DaemonProcess& daemon) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (daemon.output().find("using the X11 focus source") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(daemon.output().find("using the X11 focus source"), std::string::npos) << daemon.output();
  auto client = daemon.client();
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::ListProfilesResponse r;
  ASSERT_TRUE(client->ListProfiles(&ctx, {}, &r).ok());
}

// The desktop's and HTTP's libraries, by the prefix of their file names.
const char* const kOpenedOnFirstUse[] = {"libX11.so",   "libxcb.so",    "libxcb-ewmh.so", "libXss.so",
                                         "libatspi.so", "libnotify.so", "libcurl.so"};

TEST(RestingDaemon, WithoutADisplayItHasOpenedNoDesktopOrHttpLibrary) {
  DaemonProcess daemon;
  daemon.unset_env("DISPLAY");
  daemon.unset_env("WAYLAND_DISPLAY");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  wait_until_at_rest(daemon);
  const auto libraries = mapped_libraries(daemon.pid());
  // The daemon's own libraries are listed, so an empty list is no pass.
  ASSERT_TRUE(maps_one_of(libraries, "libgrpc")) << "no libraries read from /proc/<pid>/maps";
  for (const char* prefix : kOpenedOnFirstUse) EXPECT_FALSE(maps_one_of(libraries, prefix)) << prefix;
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(RestingDaemon, ANamedDisplayOpensTheDisplayLibrariesOnlyThen) {
  DaemonProcess daemon;
  // A display no server answers: the focus watch opens xcb to try it and reports it unavailable.
  daemon.set_env("DISPLAY", ":1999");
  daemon.unset_env("WAYLAND_DISPLAY");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  wait_until_at_rest(daemon);
  const auto libraries = mapped_libraries(daemon.pid());
  EXPECT_TRUE(maps_one_of(libraries, "libxcb.so"));
  EXPECT_TRUE(maps_one_of(libraries, "libxcb-ewmh.so"));
  for (const char* prefix : {"libatspi.so", "libnotify.so", "libcurl.so"})
    EXPECT_FALSE(maps_one_of(libraries, prefix)) << prefix;
  EXPECT_EQ(daemon.terminate(), 0);
}

// Once quiet after it serves, the daemon hands back the pages of its own code that starting touched;
// it then serves every call, and stops cleanly, from code that comes back from its file.
TEST(RestingDaemon, ServesAndStopsAfterHandingBackItsStartUpCode) {
  DaemonProcess daemon;
  daemon.unset_env("DISPLAY");
  daemon.unset_env("WAYLAND_DISPLAY");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (daemon.output().find("handed back the start-up's code") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(daemon.output().find("handed back the start-up's code"), std::string::npos) << daemon.output();
  auto client = daemon.client();
  pb::ProfileResponse created;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("after the hand-back");
    q.mutable_rules()->add_blocked_websites("example.com");
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &created).ok());
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::GetProfileRequest q;
    q.set_id(created.profile().id());
    pb::ProfileResponse read;
    ASSERT_TRUE(client->GetProfile(&ctx, q, &read).ok());
    EXPECT_EQ(read.profile().name(), "after the hand-back");
    ASSERT_EQ(read.profile().rules().blocked_websites_size(), 1);
    EXPECT_EQ(read.profile().rules().blocked_websites(0), "example.com");
  }
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

}  // namespace
