// The real window answers whatever the page posts to its message handler: a message of the wrong
// shape gets an error, and the window goes on answering the calls after it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ui/shell/tests/child_process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vantrel_ui_shell::testing::bin;
using vantrel_ui_shell::testing::Display;
using vantrel_ui_shell::testing::spawn;
using vantrel_ui_shell::testing::start_webdriver;
using vantrel_ui_shell::testing::which;

TEST(WindowMessages, AMalformedMessageIsAnsweredWithAnErrorAndTheWindowLivesOn) {
  auto* display = Display::get();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
  auto driver_path = which("WebKitWebDriver");
  if (!driver_path)
    GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";
  auto driver = start_webdriver(*driver_path, {"DISPLAY=" + display->name}, {"WAYLAND_DISPLAY"});
  ASSERT_TRUE(driver.child) << "WebKitWebDriver did not come up";
  httplib::Client client("127.0.0.1", driver.port);
  client.set_read_timeout(60, 0);
  json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", bin("vantrel")}, {"args", {"--automation"}}}}}}}}};
  auto created = client.Post("/session", caps.dump(), "application/json");
  ASSERT_TRUE(created) << "driver unreachable";
  auto session = json::parse(created->body, nullptr, false);
  ASSERT_TRUE(session.contains("value") && session["value"].contains("sessionId")) << created->body;
  const std::string base = "/session/" + session["value"]["sessionId"].get<std::string>();

  // Each message goes to the handler as the page's own bridge would send it, then a well-formed call
  // shows the window still answers.
  auto posted = client.Post(base + "/execute/async",
                            json{{"script", R"(const done = arguments[arguments.length - 1];
    const handler = window.webkit.messageHandlers.vantrel;
    const messages = [
      { module: "yes", cmd: "window.get_size", args: {} },
      { module: 1, cmd: "window.get_size" },
      { cmd: "cancel_oidc_login_command", args: "not an object" },
      { cmd: "cancel_oidc_login_command", args: [1, 2] },
      { cmd: 7 },
      { args: {} },
      "not an object",
      null,
    ];
    (async () => {
      const out = [];
      for (const m of messages) {
        const raw = await handler.postMessage(JSON.stringify(m));
        out.push(JSON.parse(raw));
      }
      out.push(JSON.parse(await handler.postMessage(42)));
      out.push(await window.vantrel.invoke("cancel_oidc_login_command", {}));
      return out;
    })().then(done, (e) => done({ failed: String(e) }));)"},
                                 {"args", json::array()}}
                                .dump(),
                            "application/json");
  ASSERT_TRUE(posted) << "the window stopped answering";
  auto answers = json::parse(posted->body, nullptr, false)["value"];
  ASSERT_TRUE(answers.is_array()) << posted->body;
  ASSERT_EQ(answers.size(), 10u) << answers.dump();
  for (std::size_t i = 0; i + 1 < answers.size(); ++i)
    EXPECT_EQ(answers[i], json({{"ok", false}, {"value", "malformed call"}})) << "message " << i;
  EXPECT_EQ(answers.back(), nullptr) << "the well-formed call after them";
  client.Delete(base);
}

}  // namespace
