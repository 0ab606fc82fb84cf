// Saves in the window never lose what another computer added: two real daemons of one account on the
// fake cloud, and WebKitWebDriver driving `vantrel --automation` on A under Xvfb. B adds an entry to a
// list and a site to a profile while A's window edits the same list and profile; A saves an edit of
// its own, and every device ends with both. A name changed on both sides is shown with both values
// and kept as the user chooses. Skips with the reason when Xvfb or the driver is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "ui/shell/tests/child_process.h"
#include "ui/shell/tests/webdriver.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_ui_shell::testing::bin;
using vantrel_ui_shell::testing::Display;
using vantrel_ui_shell::testing::Driver;
using vantrel_ui_shell::testing::which;

constexpr const char* kAccount = "https://id.test|owner";

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

std::set<std::string> set_of(const google::protobuf::RepeatedPtrField<std::string>& v) {
  return {v.begin(), v.end()};
}

class PageSyncMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = Display::get();
    if (display_ == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
    driver_path_ = which("WebKitWebDriver");
    if (!driver_path_)
      GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";
    const std::string token = fake::make_test_token(
        "https://id.test", "owner", static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600);
    for (auto [d, id] : {std::pair{&a_, "device-a"}, std::pair{&b_, "device-b"}}) {
      d->set_env("VANTREL_SYNC_URI", cloud_.endpoint());
      d->set_env("VANTREL_DEVICE_ID", id);
      d->unset_env("VANTREL_TEST_SYNC_JWT");
      ASSERT_TRUE(d->start()) << d->output();
      auto c = d->client();
      pb::SetVantrelSyncJwtRequest q;
      q.set_jwt(token);
      q.set_interactive(true);
      pb::SetVantrelSyncJwtResponse r;
      grpc::ClientContext ctx;
      vantrel_tests::with_deadline(ctx, 30s);
      auto s = c->SetVantrelSyncJwt(&ctx, q, &r);
      ASSERT_TRUE(s.ok() && r.ok()) << s.error_message();
    }
    ca_ = a_.client();
    cb_ = b_.client();
    ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 2, 60s));

    const auto home = a_.root()->path() / "home";
    std::filesystem::create_directories(home / ".config");
    auto driver = vantrel_ui_shell::testing::start_webdriver(
        *driver_path_,
        {"DISPLAY=" + display_->name, "VANTREL_DAEMON_SOCK=" + a_.socket_path().string(),
         "XDG_RUNTIME_DIR=" + (a_.root()->path() / "run").string(), "HOME=" + home.string(),
         "XDG_CONFIG_HOME=" + (home / ".config").string(), "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"},
        {"WAYLAND_DISPLAY"});
    ASSERT_TRUE(driver.child) << "WebKitWebDriver did not come up";
    driver_process_ = std::move(driver.child);
    d_ = std::make_unique<Driver>(driver.port);
    ASSERT_TRUE(d_->wait_up());
    ASSERT_EQ(d_->start(bin("vantrel")), "");
    ASSERT_EQ(d_->wait_for("document.body.dataset.ready === 'true'"), true);
  }
  void TearDown() override {
    d_.reset();
    for (auto* d : {&a_, &b_})
      if (d->running()) d->terminate();
  }

  std::optional<pb::BlockList> list_on(pb::ProfileService::Stub& c, const std::string& id) {
    pb::GetBlockListRequest q;
    q.set_id(id);
    pb::BlockListResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    if (!c.GetBlockList(&ctx, q, &r).ok()) return std::nullopt;
    return r.list();
  }
  std::optional<pb::Profile> profile_on(pb::ProfileService::Stub& c, const std::string& id) {
    pb::GetProfileRequest q;
    q.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    if (!c.GetProfile(&ctx, q, &r).ok()) return std::nullopt;
    return r.profile();
  }
  void update_on_b(const pb::Profile& p) {
    pb::UpdateProfileRequest q;
    *q.mutable_profile() = p;
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    auto s = cb_->UpdateProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  std::string page_says() {
    return d_
        ->run(
            "const done = arguments[arguments.length - 1]; done({hash: location.hash, "
            "text: document.querySelector('main') && document.querySelector('main').innerText});")
        .dump();
  }

  fake::FakeCloud cloud_;
  vantrel_tests::DaemonProcess a_, b_;
  std::unique_ptr<pb::ProfileService::Stub> ca_, cb_;
  std::unique_ptr<Driver> d_;

 private:
  Display* display_ = nullptr;
  std::optional<std::string> driver_path_;
  std::unique_ptr<vantrel_ui_shell::testing::Child> driver_process_;
};

TEST_F(PageSyncMerge, AListSavedInTheWindowKeepsTheEntryAnotherComputerAdded) {
  pb::CreateBlockListRequest q;
  q.set_name("w-list");
  q.set_kind(pb::WEBSITES);
  q.add_entries("a.example");
  pb::BlockListResponse made;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    ASSERT_TRUE(ca_->CreateBlockList(&ctx, q, &made).ok());
  }
  const std::string id = made.list().id();
  ASSERT_TRUE(eventually([&] { return list_on(*cb_, id).has_value(); })) << b_.output();

  // A's window opens the list and adds an entry of its own, not yet saved.
  d_->go("#/lists/" + id);
  ASSERT_EQ(d_->wait_for("document.querySelector('#list-name') && "
                         "document.querySelector('#list-name').value === 'w-list'"),
            true)
      << page_says();
  ASSERT_TRUE(d_->type("#list-paste", "mine.example"));
  ASSERT_TRUE(d_->click("#list-paste + button"));

  // Meanwhile B adds one, and A's daemon has it.
  auto on_b = *list_on(*cb_, id);
  on_b.add_entries("from-B.example");
  {
    pb::UpdateBlockListRequest u;
    *u.mutable_list() = on_b;
    pb::BlockListResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    ASSERT_TRUE(cb_->UpdateBlockList(&ctx, u, &r).ok());
  }
  ASSERT_TRUE(eventually([&] {
    auto l = list_on(*ca_, id);
    return l && set_of(l->entries()).contains("from-B.example");
  })) << a_.output();

  // The window follows: B's entry shows under the unsaved one of A.
  EXPECT_EQ(d_->wait_for("document.querySelector('#entries') && "
                         "['from-B.example', 'mine.example'].every((e) => "
                         "document.querySelector('#entries').textContent.includes(e))"),
            true)
      << page_says();
  ASSERT_TRUE(d_->click(".list-editor .actions button.primary"));
  const std::set<std::string> both{"a.example", "from-B.example", "mine.example"};
  auto has_both = [&](pb::ProfileService::Stub& c) {
    auto l = list_on(c, id);
    return l && set_of(l->entries()) == both;
  };
  EXPECT_TRUE(eventually([&] { return has_both(*ca_); })) << page_says();
  EXPECT_TRUE(eventually([&] { return has_both(*cb_); })) << b_.output();
  EXPECT_TRUE(eventually([&] {
    return cloud_.with_account(kAccount, [&](fake::Account& acc) {
      auto row = acc.lists.find(id);
      return row != acc.lists.end() && set_of(row->second.list.entries()) == both;
    });
  }));
  // The window shows all three.
  EXPECT_EQ(d_->wait_for("document.querySelector('#entries') && "
                         "['a.example', 'from-B.example', 'mine.example'].every((e) => "
                         "document.querySelector('#entries').textContent.includes(e))"),
            true)
      << page_says();
}

TEST_F(PageSyncMerge, AProfileSavedInTheWindowKeepsWhatAnotherComputerAddedAndAsksAboutANameBothChanged) {
  pb::CreateProfileRequest q;
  q.set_name("shared");
  q.mutable_rules()->add_blocked_websites("a.example");
  pb::ProfileResponse made;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    ASSERT_TRUE(ca_->CreateProfile(&ctx, q, &made).ok());
  }
  const std::string id = made.profile().id();
  ASSERT_TRUE(eventually([&] { return profile_on(*cb_, id).has_value(); })) << b_.output();

  // A renames it in the window; meanwhile B adds a site, which reaches A's daemon.
  d_->go("#/profiles/" + id);
  ASSERT_EQ(d_->wait_for("document.querySelector('#profile-name') && "
                         "document.querySelector('#profile-name').value === 'shared'"),
            true)
      << page_says();
  ASSERT_TRUE(d_->type("#profile-name", "shared renamed"));
  auto on_b = *profile_on(*cb_, id);
  on_b.mutable_rules()->add_blocked_websites("from-b.example");
  update_on_b(on_b);
  ASSERT_TRUE(eventually([&] {
    auto p = profile_on(*ca_, id);
    return p && set_of(p->rules().blocked_websites()).contains("from-b.example");
  })) << a_.output();
  ASSERT_TRUE(d_->click("form.editor button[type='submit']"));
  ASSERT_EQ(d_->wait_for("location.hash === '#/profiles'"), true) << page_says();

  const std::set<std::string> sites{"a.example", "from-b.example"};
  auto holds = [&](pb::ProfileService::Stub& c, const std::string& name) {
    auto p = profile_on(c, id);
    return p && p->name() == name && set_of(p->rules().blocked_websites()) == sites;
  };
  EXPECT_TRUE(eventually([&] { return holds(*ca_, "shared renamed"); })) << a_.output();
  EXPECT_TRUE(eventually([&] { return holds(*cb_, "shared renamed"); })) << b_.output();
  EXPECT_TRUE(eventually([&] {
    return cloud_.with_account(kAccount, [&](fake::Account& acc) {
      auto row = acc.profiles.find(id);
      return row != acc.profiles.end() && row->second.profile.name() == "shared renamed" &&
             set_of(row->second.profile.rules().blocked_websites()) == sites;
    });
  }));

  // Both rename it: A's save shows both names and saves nothing until the user chooses.
  ASSERT_TRUE(eventually([&] { return holds(*cb_, "shared renamed"); }));
  d_->go("#/profiles/" + id);
  ASSERT_EQ(d_->wait_for("document.querySelector('#profile-name') && "
                         "document.querySelector('#profile-name').value === 'shared renamed'"),
            true)
      << page_says();
  ASSERT_TRUE(d_->type("#profile-name", "name from A"));
  on_b = *profile_on(*cb_, id);
  on_b.set_name("name from B");
  update_on_b(on_b);
  ASSERT_TRUE(eventually([&] { return holds(*ca_, "name from B"); })) << a_.output();
  ASSERT_TRUE(d_->click("form.editor button[type='submit']"));
  ASSERT_EQ(d_->wait_for("!!document.querySelector('#save-conflicts')"), true) << page_says();
  auto shown = d_->run(
      "const done = arguments[arguments.length - 1]; "
      "done(document.querySelector('#save-conflicts').innerText);");
  ASSERT_TRUE(shown.is_string());
  EXPECT_NE(shown.get<std::string>().find("name from A"), std::string::npos) << shown;
  EXPECT_NE(shown.get<std::string>().find("name from B"), std::string::npos) << shown;
  EXPECT_EQ(d_->wait_for("location.hash"), "#/profiles/" + id);
  EXPECT_TRUE(holds(*ca_, "name from B")) << "nothing is saved before the choice";

  ASSERT_TRUE(d_->click("#save-conflicts .keep-mine"));
  ASSERT_TRUE(d_->click("form.editor button[type='submit']"));
  ASSERT_EQ(d_->wait_for("location.hash === '#/profiles'"), true) << page_says();
  EXPECT_TRUE(eventually([&] { return holds(*ca_, "name from A"); })) << a_.output();
  EXPECT_TRUE(eventually([&] { return holds(*cb_, "name from A"); })) << b_.output();
}

}  // namespace
