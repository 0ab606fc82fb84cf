// The small helpers: exec-gate activation outcomes and the helper refresh decision.
#include <gtest/gtest.h>

#include <thread>

#include "ui/commands/installer/exec_gate_activation.h"
#include "ui/commands/installer/helper_refresh.h"

namespace vantrel_ui_commands {
namespace {

namespace eg = exec_gate_activation;
namespace hr = helper_refresh;
using nlohmann::json;

TEST(ExecGateOutcomes, SystemErrorCodesAndTheirJson) {
  const std::pair<std::int64_t, const char*> codes[] = {{1, "other"},
                                                        {2, "notEntitled"},
                                                        {3, "notInApplications"},
                                                        {4, "notInThisBuild"},
                                                        {5, "notInThisBuild"},
                                                        {6, "other"},
                                                        {8, "notEntitled"},
                                                        {10, "forbiddenByPolicy"},
                                                        {11, "cancelled"},
                                                        {12, "cancelled"},
                                                        {13, "other"}};
  for (auto [code, name] : codes)
    EXPECT_EQ(eg::to_json(eg::outcome_for_error("OSSystemExtensionErrorDomain", code, "d"))["failure"], name)
        << code;
  EXPECT_EQ(eg::to_json(eg::outcome_for_error("NSCocoaErrorDomain", 10, "")).dump(),
            R"({"kind":"failed","failure":"other","message":""})")
      << "the kind first, on the text";
  EXPECT_EQ(eg::to_json({eg::ActivationOutcome::Kind::AfterRestart}).dump(), R"({"kind":"afterRestart"})");
  EXPECT_EQ(eg::to_json(eg::unavailable_here())["failure"], "notInThisBuild");
}

// A submitter that records what it was asked and answers as the test says, from another thread.
struct ScriptedSubmitter : eg::ActivationSubmitter {
  std::vector<std::string> labels;
  std::optional<eg::ActivationOutcome> refuse;
  std::vector<eg::ActivationOutcome> answers;
  std::vector<std::thread> threads;
  ~ScriptedSubmitter() override {
    for (auto& t : threads) t.join();
  }
  std::optional<eg::ActivationOutcome> submit(std::string_view label,
                                              std::shared_ptr<eg::Reply> reply) override {
    labels.emplace_back(label);
    if (refuse) return refuse;
    if (reply)
      threads.emplace_back([reply, answers = answers] {
        for (const auto& a : answers) reply->answer(a);
      });
    return std::nullopt;
  }
};

TEST(ExecGateActivation, TheFirstAnswerCountsAndNoAnswerIsAFailure) {
  using K = eg::ActivationOutcome::Kind;
  {
    ScriptedSubmitter s;
    s.answers = {{K::NeedsApproval}, {K::Activated}};
    EXPECT_EQ(eg::request_exec_gate_activation(s, "button").kind, K::NeedsApproval);
  }
  {
    ScriptedSubmitter s;
    auto o = eg::request_exec_gate_activation(s, "button", std::chrono::milliseconds(30));
    EXPECT_EQ(eg::to_json(o).dump(),
              R"({"kind":"failed","failure":"other","message":"the system did not answer the request."})");
  }
  // This system's submitter refuses at once, without waiting.
  auto here = eg::this_systems_submitter();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(eg::to_json(eg::request_exec_gate_activation(*here, "button"))["failure"], "notInThisBuild");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));

  ScriptedSubmitter s;
  for (const char* state :
       {"EXEC_GATE_STATE_NOT_SET_UP", "EXEC_GATE_STATE_NOT_TURNED_ON", "EXEC_GATE_STATE_WAITING_FOR_APPROVAL",
        "EXEC_GATE_STATE_OS_TOO_OLD", "EXEC_GATE_STATE_NOT_RUNNING"})
    eg::reactivate_approved_exec_gate(s, std::string(state));
  eg::reactivate_approved_exec_gate(s, std::nullopt);
  EXPECT_TRUE(s.labels.empty());
  for (const char* state :
       {"EXEC_GATE_STATE_ENABLED", "EXEC_GATE_STATE_NOT_ENTITLED", "EXEC_GATE_STATE_NO_FULL_DISK_ACCESS"})
    eg::reactivate_approved_exec_gate(s, std::string(state));
  EXPECT_EQ(s.labels, std::vector<std::string>(3, "app launch, already approved"));
}

TEST(HelperRefresh, VersionsAndDecisions) {
  auto v = [](const char* s, const char* b) { return hr::HelperVersion::parse(s, b); };
  using D = hr::RefreshDecision;
  EXPECT_EQ(hr::refresh_decision(false, v("1.4", "7"), v("1.4.0", "7"), 2), D::UpToDate);
  EXPECT_EQ(hr::refresh_decision(false, v("1.4.9", "1"), v("1.5", "1"), 0), D::Refresh);
  EXPECT_EQ(hr::refresh_decision(true, v("1.4.9", "1"), v("1.5", "1"), 1), D::UnsignedBuild);
  EXPECT_EQ(hr::refresh_decision(false, v("1.4.9", "1"), v("1.5", "1"), 1), D::Refresh);
  EXPECT_EQ(hr::refresh_decision(false, v("1.4.9", "1"), v("1.5", "1"), 2), D::AppCopyUntrusted);
  EXPECT_EQ(hr::refresh_decision(false, v("2.0", "1"), v("1.5", "1"), 0), D::InstalledIsNewer);
  EXPECT_EQ(hr::refresh_decision(false, std::nullopt, v("1.5", "1"), 0), D::Refresh);
  EXPECT_EQ(hr::refresh_decision(false, v("1", "1"), v("3-beta", "1"), 0), D::AppCopyVersionUnreadable);
  EXPECT_FALSE(
      v("1."
        "1234567890123456789",
        "1"));
  EXPECT_TRUE(v("1.123456789012345678", "1"));
  EXPECT_FALSE(hr::root_copy_waits_for_a_reinstall(false, std::nullopt, v("1", "1")));
  EXPECT_TRUE(hr::root_copy_waits_for_a_reinstall(true, v("0.9", "1"), v("1", "1")));
  EXPECT_FALSE(hr::root_copy_waits_for_a_reinstall(true, v("1", "1"), v("1", "1")));
}

TEST(HelperRefresh, PlistTeamsAndRequirements) {
  const char* plist =
      "<dict><key>CFBundleShortVersionString</key>\n  <string> 1.2.3 </string>"
      "<key>CFBundleVersion</key><string>45</string></dict>";
  auto version = hr::HelperVersion::from_info_plist(plist);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->short_version, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(hr::plist_string("<key>CFBundleVersion</key><integer>4</integer>", "CFBundleVersion"));
  EXPECT_EQ(hr::team_requirement("com.vantrel.daemon", "AB12CD"),
            "anchor apple generic and identifier \"com.vantrel.daemon\" and certificate leaf[subject.OU] = "
            "\"AB12CD\"");
  EXPECT_FALSE(hr::team_requirement("com.vantrel.daemon", "AB-12"));
  EXPECT_EQ(hr::team_identifier_in("Executable=/x\r\nTeamIdentifier=AB12CD\r\n"), "AB12CD");
  EXPECT_FALSE(hr::team_identifier_in("TeamIdentifier=not set\n"));
}

}  // namespace
}  // namespace vantrel_ui_commands

#include <fstream>

#include "ui/commands/system/installed_apps.h"

namespace vantrel_ui_commands {
namespace {

namespace fc = installed_apps;

// A data folder with two entries, one with a themed PNG icon and one whose icon is missing.
TEST(InstalledApps, EntriesWithThemeIconsAsDataUrls) {
  char pattern[] = "/tmp/vantrel-apps-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fc::fs::path root(pattern);
  auto apps_dir = root / "share" / "applications";
  auto icon_dir = root / "share" / "icons" / "hicolor" / "128x128" / "apps";
  fc::fs::create_directories(apps_dir);
  fc::fs::create_directories(icon_dir);
  std::ofstream(apps_dir / "org.example.Chat.desktop")
      << "[Desktop Entry]\nType=Application\nName=chat\nExec=/bin/true\nIcon=org.example.Chat\n";
  std::ofstream(apps_dir / "zed.desktop")
      << "[Desktop Entry]\nType=Application\nName=Zed\nExec=/bin/false\nIcon=nope\n";
  std::ofstream(icon_dir / "org.example.Chat.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\nrest", 12);
  fc::Sources sources{{apps_dir}, {root / "share"}, "/usr/bin:/bin"};
  auto rows = fc::list_with_icons(root / "cache", sources);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["packageName"], "org.example.Chat") << "sorted by name without regard to case";
  EXPECT_EQ(
      rows[0].dump(),
      R"({"packageName":"org.example.Chat","name":"chat","iconUrl":"data:image/png;base64,iVBORw0KGgpyZXN0"})")
      << "the row's keys in the record's order";
  EXPECT_FALSE(rows[1].contains("iconUrl"));
  EXPECT_TRUE(fc::fs::exists(root / "cache" / "org_example_Chat@128.png"))
      << "icons are kept in the cache folder";
  auto icons =
      fc::icons_for_bundle_ids({"org.example.Chat", "org.example.Chat", "unknown"}, root / "cache", sources);
  EXPECT_EQ(icons.size(), 1u);
  EXPECT_TRUE(fc::icons_for_exe_paths({}, root / "cache", sources).empty());
  fc::fs::remove_all(root);
}

// The cache file is replaced whole: a link planted at its name is replaced, and what it pointed at
// keeps its contents.
TEST(InstalledApps, TheIconCacheIsReplacedNeverWrittenThroughALink) {
  char pattern[] = "/tmp/vantrel-apps-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fc::fs::path root(pattern);
  auto apps_dir = root / "share" / "applications";
  auto icon_dir = root / "share" / "icons" / "hicolor" / "128x128" / "apps";
  fc::fs::create_directories(apps_dir);
  fc::fs::create_directories(icon_dir);
  fc::fs::create_directories(root / "cache");
  std::ofstream(apps_dir / "org.example.Linked.desktop")
      << "[Desktop Entry]\nType=Application\nName=Linked\nExec=/bin/true\nIcon=org.example.Linked\n";
  std::ofstream(icon_dir / "org.example.Linked.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\nrest", 12);
  std::ofstream(root / "precious") << "not an icon";
  fc::fs::create_symlink(root / "precious", root / "cache" / "org_example_Linked@128.png");
  fc::Sources sources{{apps_dir}, {root / "share"}, "/usr/bin:/bin"};
  auto rows = fc::list_with_icons(root / "cache", sources);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["iconUrl"], "data:image/png;base64,iVBORw0KGgpyZXN0");
  std::ifstream precious(root / "precious");
  std::string kept((std::istreambuf_iterator<char>(precious)), {});
  EXPECT_EQ(kept, "not an icon");
  EXPECT_FALSE(fc::fs::is_symlink(root / "cache" / "org_example_Linked@128.png"));
  int files = 0;
  for (const auto& e : fc::fs::directory_iterator(root / "cache")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1) << "no staged file is left behind";
  fc::fs::remove_all(root);
}

}  // namespace
}  // namespace vantrel_ui_commands
