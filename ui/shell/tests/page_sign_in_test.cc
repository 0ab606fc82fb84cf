// The page signs in through the fake identity provider: WebKitWebDriver drives `vantrel
// --automation` under Xvfb beside a daemon on a temporary instance, both syncing with the fake
// cloud; the system's browser is a script that plays the user (it follows the provider's page back
// to the sign-in's listener on 127.0.0.1:3000). The daemon then holds the account's token and its
// refresh credential, and the application's copy of that credential is gone. Binds port 3000 (the
// ctest resource lock "port3000").
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/idp/fake_idp.h"
#include "ui/shell/tests/child_process.h"
#include "ui/shell/tests/webdriver.h"

namespace {

using nlohmann::json;
using vantrel_ui_shell::testing::bin;
using vantrel_ui_shell::testing::Display;
using vantrel_ui_shell::testing::Driver;
using vantrel_ui_shell::testing::which;
namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;

std::string contents(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The daemon's answers about its sync token.
struct DaemonSync {
  grpc::Status status_call, token_call;
  pb::GetCloudSyncStatusResponse status;
  pb::GetVantrelSyncJwtResponse token;
};
DaemonSync ask(vantrel_tests::DaemonProcess& daemon) {
  DaemonSync out;
  auto client = daemon.client();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    out.status_call = client->GetCloudSyncStatus(&ctx, pb::GetCloudSyncStatusRequest(), &out.status);
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    out.token_call = client->GetVantrelSyncJwt(&ctx, pb::GetVantrelSyncJwtRequest(), &out.token);
  }
  return out;
}

// How the system opens the sign-in address: GIO's default handler (which starts the browser and
// returns), or, with no handler known, xdg-open running a browser that stays open in the foreground.
enum class Opener { GioHandler, XdgOpenStaysOpen };

void sign_in_through(Opener opener) {
  auto* display = Display::get();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed";
  auto driver_path = which("WebKitWebDriver");
  if (!driver_path) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (!which("curl")) GTEST_SKIP() << "curl is not installed";

  vantrel_test::fake_idp::FakeIdp provider;
  vantrel_test::fake_cloud::FakeCloud cloud;
  vantrel_tests::DaemonProcess daemon;
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  {
    auto before = ask(daemon);
    ASSERT_TRUE(before.token_call.ok()) << before.token_call.error_message();
    EXPECT_EQ(before.token.jwt(), "") << "nobody is signed in yet";
  }
  const fs::path home = daemon.root()->path() / "home";
  const fs::path config = home / ".config";
  const fs::path tools = daemon.root()->path() / "browser";
  fs::create_directories(config);
  fs::create_directories(tools);
  fs::create_directories(home / ".local/share/applications");

  // The user's browser: follows the authorization address to the provider and its redirect back;
  // the one run by xdg-open then stays open until the test ends (as a browser in the foreground).
  const fs::path browser = tools / "xdg-open";
  const fs::path still_open = tools / "browser-open";
  const fs::path followed = tools / "redirect-followed";
  std::ofstream(still_open) << "open\n";
  std::ofstream(browser) << "#!/bin/sh\n"
                            "echo 'fake browser: its own set-up text'; echo 'fake browser: more of it' >&2\n"
                            "loc=$(curl -s -o /dev/null --cacert '"
                         << provider.ca_file().string()
                         << "' -w '%{redirect_url}' \"$1\")\n"
                            "[ -n \"$loc\" ] && curl -s -o /dev/null --max-time 90 \"$loc\" && : > '"
                         << followed.string() << "'\n"
                         << (opener == Opener::XdgOpenStaysOpen
                                 ? "while [ -e '" + still_open.string() + "' ]; do sleep 0.2; done\n"
                                 : std::string());
  ::chmod(browser.c_str(), 0755);
  // GIO's default handler for https is the same script; or one whose program is not there, so that
  // GIO cannot start it and the sign-in falls back to xdg-open.
  std::ofstream(home / ".local/share/applications/fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec="
      << (opener == Opener::GioHandler ? browser.string() : (tools / "not-installed").string())
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
  struct StopBrowser {
    fs::path flag;
    ~StopBrowser() {
      std::error_code ec;
      fs::remove(flag, ec);
    }
  } stop_browser{still_open};

  const char* path = std::getenv("PATH");
  auto driver = vantrel_ui_shell::testing::start_webdriver(
      *driver_path,
      {"DISPLAY=" + display->name, "VANTREL_DAEMON_SOCK=" + daemon.socket_path().string(),
       "XDG_RUNTIME_DIR=" + (daemon.root()->path() / "run").string(), "HOME=" + home.string(),
       "XDG_CONFIG_HOME=" + config.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
       "PATH=" + tools.string() + ":" + (path ? path : "/usr/bin:/bin"), "VANTREL_OTEL=0",
       "VANTREL_ERROR_REPORTS=0", "VANTREL_OIDC_ISSUER=" + provider.issuer(),
       "SSL_CERT_FILE=" + provider.ca_file().string(), "VANTREL_SYNC_URI=" + cloud.endpoint()},
      {"WAYLAND_DISPLAY", "VANTREL_OIDC_CLIENT_ID", "VANTREL_OIDC_PROJECT_ID"});
  ASSERT_TRUE(driver.child) << "WebKitWebDriver did not come up";
  Driver d(driver.port);
  ASSERT_TRUE(d.wait_up());
  ASSERT_EQ(d.start(bin("vantrel")), "");
  ASSERT_EQ(d.wait_for("document.body.dataset.ready === 'true'"), true);

  d.go("#/account");
  ASSERT_EQ(d.wait_for("!!document.querySelector('#sign-in')"), true)
      << d.run("const done = arguments[arguments.length - 1]; done(document.body.innerText);").dump();
  ASSERT_TRUE(d.click("#sign-in"));
  auto name = d.wait_for(
      "document.querySelector('#account-name') && document.querySelector('#account-name').textContent");
  EXPECT_EQ(name, "Ada Lovelace")
      << d.run("const done = arguments[arguments.length - 1]; done(document.body.innerText);").dump();
  EXPECT_TRUE(fs::exists(followed)) << "the browser reached the sign-in's callback";
  // The window's terminal (the driver's, which started it) holds none of the browser's own text.
  const std::string terminal = driver.child->stderr_text();
  EXPECT_EQ(terminal.find("fake browser:"), std::string::npos) << terminal;
  if (opener == Opener::XdgOpenStaysOpen) {
    EXPECT_TRUE(fs::exists(still_open)) << "the sign-in ended while the browser was still open";
  }
  ASSERT_EQ(provider.token_requests().size(), 1u);
  EXPECT_TRUE(provider.token_requests()[0].pkce_passed);
  const fs::path folder = config / "com.vantrel.vantrelui";
  for (const char* file : {"vantrel_oidc_access_token.jwt", "vantrel_oidc_profile_name.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // The daemon took the account's token and keeps its refresh credential; the application's own
  // copy of the credential is gone once the daemon holds it.
  const std::string access_token = contents(folder / "vantrel_oidc_access_token.jwt");
  ASSERT_FALSE(access_token.empty());
  auto after = ask(daemon);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (after.token.jwt().empty() || fs::exists(folder / "vantrel_oidc_refresh_token.jwt")) &&
       std::chrono::steady_clock::now() < until;
       after = ask(daemon))
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(after.status_call.ok()) << after.status_call.error_message();
  EXPECT_EQ(after.status.hold(), pb::CLOUD_SYNC_HOLD_UNSPECIFIED) << "signed in: nothing holds sync";
  EXPECT_FALSE(after.status.update_required());
  ASSERT_TRUE(after.token_call.ok()) << after.token_call.error_message();
  EXPECT_EQ(after.token.jwt(), access_token) << daemon.output();
  EXPECT_TRUE(after.token.credential_held()) << daemon.output();
  EXPECT_FALSE(fs::exists(folder / "vantrel_oidc_refresh_token.jwt")) << "handed to the daemon";
}

TEST(PageSignIn, ThePageSignsInThroughTheProviderAndShowsTheAccountsName) {
  sign_in_through(Opener::GioHandler);
}

// The browser xdg-open starts stays open in the foreground: the sign-in completes meanwhile.
TEST(PageSignIn, SignInCompletesWhileTheBrowserXdgOpenStartedStaysOpen) {
  sign_in_through(Opener::XdgOpenStaysOpen);
}

}  // namespace
