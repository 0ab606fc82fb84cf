// The Partners and groups screen in the real engine: WebKitWebDriver drives `vantrel --automation`
// under Xvfb, signed in as Ada against the fake cloud (a stored, unexpired sign-in), with a real
// daemon. Bob (the fake's model) owns a group whose name is markup and asks Ada, his partner, to
// switch a profile off; the page shows every name as text, and Ada's approval reaches the cloud
// through the real commands and issues Bob's approval token. Skips with the reason when Xvfb or the
// driver is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "ui/shell/tests/child_process.h"
#include "ui/shell/tests/webdriver.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using nlohmann::json;
using vantrel_ui_shell::testing::bin;
using vantrel_ui_shell::testing::Display;
using vantrel_ui_shell::testing::Driver;
using vantrel_ui_shell::testing::which;

constexpr char kEvil[] = "<img src=x onerror=\"window.__owned=1\">";

// Bob's group with Ada in it, a message of Bob's, and Bob's pending request to Ada, his partner.
void seed(fake::Social& s) {
  s.user("ada").display_name = "Ada";
  s.user("bob", "https://id.example|bob").display_name = kEvil;
  auto& g = s.groups["grp-1"];
  s.group_order.push_back("grp-1");
  g.group.set_id("grp-1");
  g.group.set_name(kEvil);
  g.group.set_owner_user_id("bob");
  g.group.set_member_cap(50);
  g.group.set_invite_code("gcode-1");
  for (auto [id, role] :
       {std::pair{"bob", pb::GROUP_MEMBER_ROLE_OWNER}, std::pair{"ada", pb::GROUP_MEMBER_ROLE_MEMBER}}) {
    auto* m = g.group.add_members();
    m->set_user_id(id);
    m->set_role(role);
    m->set_display_name(s.user(id).display_name);
  }
  pb::GroupMessage m;
  m.set_id("msg-1");
  m.set_group_id("grp-1");
  m.set_sender_user_id("bob");
  m.set_sender_display_name(kEvil);
  m.set_kind(pb::GROUP_MESSAGE_KIND_TEXT);
  m.set_body("<script>window.__owned=1</script>");
  m.set_seq(g.next_seq++);
  g.messages.push_back(m);
  pb::Partnership p;
  p.set_id("pship-1");
  p.set_owner_user_id("bob");
  p.set_owner_display_name(kEvil);
  p.set_partner_user_id("ada");
  p.set_partner_display_name("Ada");
  p.set_status(pb::PARTNERSHIP_STATUS_ACCEPTED);
  s.partnerships.push_back(p);
  fake::SocialRequest r;
  r.request.set_id("ureq-1");
  r.request.set_owner_user_id("bob");
  r.request.set_owner_display_name(kEvil);
  r.request.set_profile_id("work");
  r.request.set_profile_name("Deep work");
  r.request.set_message("<u>please</u>");
  r.request.set_status(pb::UNLOCK_REQUEST_STATUS_PENDING);
  r.request.set_kind(pb::UNLOCK_REQUEST_KIND_UNLOCK);
  s.requests.push_back(r);
}

// `vantrel --automation` under WebKitWebDriver against `daemon`, signed in to `cloud` as `subject` of
// `issuer` (a stored, unexpired sign-in in the window's folder).
struct SignedInWindow {
  std::unique_ptr<vantrel_ui_shell::testing::Child> driver_process;
  std::unique_ptr<Driver> driver;

  static std::unique_ptr<SignedInWindow> open(const std::string& driver_path, const Display& display,
                                              vantrel_tests::DaemonProcess& daemon, fake::FakeCloud& cloud,
                                              const std::string& issuer, const std::string& subject) {
    const auto home = daemon.root()->path() / "home";
    const auto config = home / ".config";
    const auto app_dir = config / "com.vantrel.vantrelui";
    std::filesystem::create_directories(app_dir);
    ::chmod(app_dir.c_str(), 0700);
    std::ofstream(app_dir / "vantrel_oidc_access_token.jwt")
        << fake::make_test_token(issuer, subject, 4'000'000'000);
    ::chmod((app_dir / "vantrel_oidc_access_token.jwt").c_str(), 0600);
    auto started = vantrel_ui_shell::testing::start_webdriver(
        driver_path,
        {"DISPLAY=" + display.name, "VANTREL_DAEMON_SOCK=" + daemon.socket_path().string(),
         "XDG_RUNTIME_DIR=" + (daemon.root()->path() / "run").string(), "HOME=" + home.string(),
         "XDG_CONFIG_HOME=" + config.string(), "VANTREL_SYNC_URI=" + cloud.endpoint(), "VANTREL_OTEL=0",
         "VANTREL_ERROR_REPORTS=0"},
        {"WAYLAND_DISPLAY"});
    if (!started.child) return nullptr;
    auto w = std::make_unique<SignedInWindow>();
    w->driver_process = std::move(started.child);
    w->driver = std::make_unique<Driver>(started.port);
    if (!w->driver->wait_up() || w->driver->start(bin("vantrel")) != "") return nullptr;
    if (w->driver->wait_for("document.body.dataset.ready === 'true'") != true) return nullptr;
    return w;
  }
};

TEST(PagePartners, OthersTextIsShownAsTextAndAnApprovalReachesTheCloud) {
  auto* display = Display::get();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
  auto driver_path = which("WebKitWebDriver");
  if (!driver_path)
    GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";

  fake::FakeCloud cloud;
  cloud.with_social([](fake::Social& s) { seed(s); });
  vantrel_tests::DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto window = SignedInWindow::open(*driver_path, *display, daemon, cloud, "https://id.example", "ada");
  ASSERT_TRUE(window) << "the window did not come up";
  Driver& d = *window->driver;
  const auto text = [&] {
    return d.run("const done = arguments[arguments.length - 1]; done(document.body.innerText);").dump();
  };

  d.go("#/partners");
  const std::string evil = json(kEvil).dump();
  ASSERT_EQ(
      d.wait_for("[...document.querySelectorAll('#groups .group-name')].some((e) => e.textContent === " +
                 evil + ")"),
      true)
      << text();
  ASSERT_TRUE(d.click("#groups button"));
  ASSERT_EQ(
      d.wait_for("[...document.querySelectorAll('#group-messages .body')].some((e) => e.textContent === "
                 "'<script>window.__owned=1</script>')"),
      true)
      << text();
  ASSERT_EQ(d.wait_for("!!document.querySelector('#pending-requests')"), true) << text();
  EXPECT_EQ(d.run("const done = arguments[arguments.length - 1]; "
                  "done(document.querySelectorAll('main img, main script, main u').length + ':' + "
                  "String(window.__owned));"),
            "0:undefined");
  // Under the build tree, beside its bin/, wherever the test runs from.
  const auto shots =
      std::filesystem::path(vantrel_tests::daemon_binary_dir()).parent_path() / "page-screenshots" / "webkit";
  std::filesystem::create_directories(shots);
  d.screenshot(shots / "partners.png");

  // Ada approves Bob's request through the real command; the cloud issues Bob's approval token.
  d.run(
      "const done = arguments[arguments.length - 1]; [...document.querySelectorAll('#pending-requests "
      "button')]"
      ".find((b) => b.textContent.startsWith('Approve')).click(); done(null);");
  ASSERT_EQ(d.wait_for("document.body.innerText.includes('No requests wait for you.')"), true) << text();
  auto approved = cloud.with_social([](fake::Social& s) { return s.requests[0]; });
  EXPECT_EQ(approved.request.status(), pb::UNLOCK_REQUEST_STATUS_APPROVED);
  EXPECT_EQ(approved.request.decided_by_user_id(), "ada");
  EXPECT_EQ(approved.approval_token, "approval-ureq-1");
  auto calls = cloud.calls("PartnerService/ApproveUnlockRequest");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].account, "https://id.example|ada");
}

// The Account screen, left open, shows a sync round that ran after it opened within 2 s of the
// round's end: a daemon signed in to the fake cloud pushes a profile made over its socket.
TEST(PageAccount, ARoundIsShownWithinTwoSecondsWithoutReopening) {
  auto* display = Display::get();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
  auto driver_path = which("WebKitWebDriver");
  if (!driver_path)
    GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";
  using namespace std::chrono_literals;

  fake::FakeCloud cloud;
  vantrel_tests::DaemonProcess daemon;
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env("VANTREL_DEVICE_ID", "device-a");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto client = daemon.client();
  {
    pb::SetVantrelSyncJwtRequest q;
    q.set_jwt(fake::make_test_token("https://id.example", "ada", 4'000'000'000));
    q.set_interactive(true);
    pb::SetVantrelSyncJwtResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx, 30s);
    auto s = client->SetVantrelSyncJwt(&ctx, q, &r);
    ASSERT_TRUE(s.ok() && r.ok()) << s.error_message();
  }
  ASSERT_TRUE(cloud.wait_for_open_streams("SyncService/WatchSyncUpdates", 1, 60s));
  auto window = SignedInWindow::open(*driver_path, *display, daemon, cloud, "https://id.example", "ada");
  ASSERT_TRUE(window) << "the window did not come up";
  Driver& d = *window->driver;

  d.go("#/account");
  const std::string said = "(document.querySelector('#last-synced') || {textContent: ''}).textContent";
  ASSERT_EQ(d.wait_for(said + ".startsWith('Last synced')", 30s), true)
      << d.run("const done = arguments[arguments.length - 1]; done(document.body.innerText);");
  // The text names the second: the round below falls in a later one.
  std::this_thread::sleep_for(1100ms);
  const std::string before =
      d.run("const done = arguments[arguments.length - 1]; done(" + said + ");").get<std::string>();

  const auto last_success = [&] {
    pb::GetCloudSyncStatusRequest q;
    pb::GetCloudSyncStatusResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    return client->GetCloudSyncStatus(&ctx, q, &r).ok() ? r.last_success_unix_ms() : -1;
  };
  const auto pushes = cloud.calls("SyncService/PushChanges").size();
  const auto first = last_success();
  {
    pb::CreateProfileRequest q;
    q.set_name("pushed");
    q.mutable_rules()->add_blocked_websites("pushed.example");
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &r).ok());
  }
  // The screen's two seconds count from the round's end, as the daemon tells it: how long the
  // round itself takes is the sync's business, not the screen's.
  const auto round_deadline = std::chrono::steady_clock::now() + 30s;
  while (last_success() == first && std::chrono::steady_clock::now() < round_deadline)
    std::this_thread::sleep_for(5ms);
  const auto round_done = std::chrono::steady_clock::now();
  ASSERT_NE(last_success(), first) << "no round ran after the profile was made";
  ASSERT_EQ(d.wait_for(said + ".startsWith('Last synced') && " + said + " !== " + json(before).dump(), 10s),
            true)
      << before;
  const auto shown = std::chrono::steady_clock::now() - round_done;
  EXPECT_GT(cloud.calls("SyncService/PushChanges").size(), pushes) << "no round pushed the profile";
  EXPECT_LT(shown, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count() << " ms";
  std::printf("the round shown %lld ms after it ended\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()));
}

}  // namespace
