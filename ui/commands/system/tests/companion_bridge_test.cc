// The companion's file-drop bridge against a stand-in companion thread in a temporary folder.
#include "ui/commands/system/companion_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shared/daemon_shared/tests/temp_dir.h"

namespace fs = std::filesystem;
namespace cb = vantrel_ui_commands::companion_bridge;
using nlohmann::json;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / (".tmp-" + name)) << text;
  fs::rename(dir / (".tmp-" + name), dir / name);
}

// Answers each new command once, after a stale and a malformed response.
struct Companion {
  fs::path dir;
  std::atomic<bool> stop{false};
  std::vector<json> commands;
  std::thread thread;
  explicit Companion(fs::path d) : dir(std::move(d)) {
    thread = std::thread([this] {
      std::string last;
      while (!stop) {
        std::error_code ec;
        if (fs::exists(dir / "command.json", ec)) {
          auto cmd = json::parse(read(dir / "command.json"), nullptr, false);
          if (!cmd.is_discarded() && cmd.value("requestId", "") != last) {
            last = cmd["requestId"];
            commands.push_back(cmd);
            put(dir, "response.json", R"({"requestId":"someone else","ok":true})");
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            put(dir, "response.json", "{not json");
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            put(dir, "response.json",
                json{{"requestId", last}, {"ok", true}, {"hasSelection", true}, {"appCount", 3}, {"extra", 1}}
                    .dump());
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Companion() {
    stop = true;
    thread.join();
  }
};

TEST(CompanionBridge, ACommandIsAnsweredOnlyByItsOwnResponse) {
  vantrel_daemon_shared::testing::TempDir tmp;
  const fs::path dir = cb::bridge_dir_of(tmp.path());
  fs::create_directories(dir);
  // An answer left from an earlier exchange is never taken for this one.
  std::ofstream(dir / "response.json") << R"({"requestId":"old","ok":false})";
  Companion companion(dir);
  auto bridge = cb::file_drop(dir, {std::chrono::milliseconds(20), std::chrono::seconds(20)});
  auto r = bridge->send_command("openAppPicker", std::string("p1"), true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->app_count, 3);
  ASSERT_EQ(companion.commands.size(), 1u);
  const auto& c = companion.commands[0];
  EXPECT_EQ(c["command"], "openAppPicker");
  EXPECT_EQ(c["profileId"], "p1");
  EXPECT_EQ(c["whitelistMode"], true);
  EXPECT_EQ(r->request_id, c["requestId"].get<std::string>());
  EXPECT_EQ(read(dir / "command.json")
                .rfind(R"({"command":"openAppPicker","profileId":"p1","whitelistMode":true,)", 0),
            0u)
      << "the keys in their order";
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".command")) << "no staged command is left";
}

TEST(CompanionBridge, OneExchangeAtATime) {
  vantrel_daemon_shared::testing::TempDir tmp;
  const fs::path dir = cb::bridge_dir_of(tmp.path());
  Companion companion(dir);
  auto bridge = cb::file_drop(dir, {std::chrono::milliseconds(20), std::chrono::seconds(20)});
  vantrel_runtime::Result<cb::BridgeResponse> a = vantrel_runtime::fail("not run"), b = a;
  std::thread first([&] { a = bridge->send_command("queryStatus", std::nullopt, std::nullopt); });
  std::thread second([&] { b = bridge->send_command("requestScreenTime", std::nullopt, std::nullopt); });
  first.join();
  second.join();
  // Without taking turns the second command would replace the first before it was answered.
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(a->request_id, b->request_id);
  EXPECT_EQ(companion.commands.size(), 2u);
}

TEST(CompanionBridge, NoAnswerTimesOutAndNoFolderMeansNoCompanion) {
  vantrel_daemon_shared::testing::TempDir tmp;
  auto bridge = cb::file_drop(cb::bridge_dir_of(tmp.path()),
                              {std::chrono::milliseconds(10), std::chrono::milliseconds(100)});
  auto r = bridge->send_command("queryStatus", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message,
      "timed out waiting for the screen-time companion's answer \u2014 the companion does not run on Linux");
  auto blocked = cb::file_drop(tmp.path() / "file/below",
                               {std::chrono::milliseconds(10), std::chrono::milliseconds(100)});
  std::ofstream(tmp.path() / "file") << "x";
  auto e = blocked->send_command("queryStatus", std::nullopt, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message.starts_with("create bridge dir: ")) << e.error().message;
}

}  // namespace
