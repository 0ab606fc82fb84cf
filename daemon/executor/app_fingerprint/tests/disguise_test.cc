#include "daemon/executor/app_fingerprint/disguise.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel_daemon_executor::app_fingerprint::disguise {
namespace {

using K = FingerprintKind;

TEST(Disguise, ComponentsAndVersionFolders) {
  EXPECT_EQ(components("  /Applications/./Chat.APP//Contents/../x "),
            (std::vector<std::string>{"applications", "chat.app", "contents", "..", "x"}));
  EXPECT_EQ(components("\\\\?\\UNC\\Server\\Share\\A.exe"),
            (std::vector<std::string>{"server", "share", "a.exe"}));
  EXPECT_EQ(components("\\\\?\\C:\\Apps\\A.exe"), (std::vector<std::string>{"c:", "apps", "a.exe"}));
  EXPECT_EQ(components("C:/x\\Y"), (std::vector<std::string>{"c:", "x", "y"}));
  // A backslash is part of a name in a path of this system's form.
  EXPECT_EQ(components("/home/u/a\\b"), (std::vector<std::string>{"home", "u", "a\\b"}));
  EXPECT_EQ(components("/ÉTÉ/x"), (std::vector<std::string>{"été", "x"}));

  struct Case {
    const char* name;
    bool version;
  };
  for (const Case& c : {Case{"app-1.0.9", true}, Case{"App-2", true}, Case{"app-x1", false},
                        Case{"app-", false}, Case{"ap-1", false}}) {
    EXPECT_EQ(is_squirrel_version_dir(c.name), c.version) << c.name;
  }
}

TEST(Disguise, RealAppName) {
  struct Case {
    K kind;
    const char* source;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {K::MachoUuid, "/Applications/Chat.app/Contents/MacOS/Chat", "Chat"},
      {K::ElfBuildId, "/usr/lib/chat/chat-bin", "chat-bin"},
      {K::ElectronPackage, "C:\\Users\\u\\AppData\\Local\\chat\\app-4.1\\resources\\app.asar", "chat"},
      {K::ElectronPackage, "/opt/Chat/resources/app.asar", "Chat"},
      {K::ElectronPackage, "/opt/Chat/app.asar", std::nullopt},          // no "resources"
      {K::ElectronPackage, "resources/app.asar", std::nullopt},          // "resources" is the first piece
      {K::ElectronPackage, "app-1.2/resources/app.asar", std::nullopt},  // nothing before the version
      {K::MachoUuid, "/x/ .hidden.app/Contents/MacOS/x", std::nullopt},
      {K::ElfBuildId, "/x/Tool.exe.app/y", "Tool"},
      {K::ElfBuildId, "/x/Tool.app.exe", "Tool.app"},
      {K::ElfBuildId, "/x/.app/tool", "tool"},  // ".app" alone names no bundle
      {K::ElfBuildId, "/x/dir/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(real_app_name(c.kind, c.source), c.name) << c.source;
}

TEST(Disguise, OwnInstall) {
  struct Case {
    K kind;
    const char* running;
    const char* source;
    bool own;
  };
  const std::vector<Case> cases = {
      {K::MachoUuid, "/Applications/Chat.app/Contents/MacOS/Chat",
       "/Applications/Chat.app/Contents/Frameworks/Kit.framework/Kit", true},
      {K::MachoUuid, "/Users/me/Downloads/Notes.app/Contents/MacOS/Chat",
       "/Applications/Chat.app/Contents/MacOS/Chat", false},
      {K::MachoUuid, "/APPLICATIONS/chat.APP/Contents/MacOS/Chat",
       "/Applications/Chat.app/Contents/MacOS/Chat", true},
      {K::ElectronPackage, "C:\\Users\\u\\AppData\\Local\\chat\\app-4.2\\chat.exe",
       "C:\\Users\\u\\AppData\\Local\\chat\\app-4.1\\resources\\app.asar", true},
      {K::ElectronPackage, "/opt/Chat/chat", "/opt/Chat/resources/app.asar", true},
      {K::ElectronPackage, "/home/u/Downloads/Chat/chat", "/opt/Chat/resources/app.asar", false},
      {K::ElectronPackage, "/opt/Chat/chat", "/opt/Chat/app.asar", false},  // no "resources"
      // A build fingerprint outside any bundle is its own install only on the very same path.
      {K::MachoUuid, "/usr/bin/chat", "/usr/bin/chat-helper", false},
      {K::ElfBuildId, "/usr/lib/chat/chat", "/usr/lib/chat/chat", true},
      {K::ElfBuildId, "/home/u/.local/bin/notes", "/usr/lib/chat/chat", false},
      {K::CodeSigningIdentity, "/opt/tools/a", "/opt/tools/b", true},
      {K::MachoUuid, "/Applications/Chat.app/x", "/usr/bin/chat",
       false},  // only the running side in a bundle
      {K::ElfBuildId, "", "/usr/bin/chat", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_install(c.kind, c.running, c.source), c.own) << c.running;
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_fingerprint::disguise
