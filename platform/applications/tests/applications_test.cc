#include "platform/applications/applications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace vantrel_platform::applications {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/vantrel-apps-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(DesktopEntries, ExecProgramUndoesQuoting) {
  struct Case {
    std::string_view exec;
    std::optional<std::string> program;
  } cases[] = {
      {"chat --new-window %U", "chat"},
      {"\"/opt/My App/run\" %f", "/opt/My App/run"},
      {"\"/opt/a\\\"b\"", "/opt/a\"b"},
      {"  /usr/bin/x", "/usr/bin/x"},
      {"\"/opt/unclosed", std::nullopt},
      {"\"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_program(c.exec), c.program) << c.exec;
}

TEST(DesktopEntries, ParsesOnlyVisibleApplications) {
  TempDir d;
  write(d.path / "bin/chat", "#!/bin/sh\n");
  fs::permissions(d.path / "bin/chat", fs::perms::owner_all);
  const std::string path = (d.path / "bin").string();
  auto app = parse_entry(
      "[Desktop Entry]\nType=Application\nName=Chat\nName[de]=Plaudern\nExec=chat %U\n[Desktop Action "
      "x]\nExec=other\n",
      "org.example.Chat", path);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "Chat");
  EXPECT_EQ(app->exec, fs::canonical(d.path / "bin/chat").string());
  EXPECT_FALSE(parse_entry("[Desktop Entry]\nType=Link\nName=x\nExec=chat\n", "a", path));
  EXPECT_FALSE(parse_entry("[Desktop Entry]\nType=Application\nName=x\nExec=chat\nHidden=true\n", "a", path));
  EXPECT_FALSE(parse_entry("[Desktop Entry]\nType=Application\nExec=chat\n", "a", path));
  // A program not on the search path is still an application, without an executable.
  auto missing = parse_entry("[Desktop Entry]\nType=Application\nName=x\nExec=nothere\n", "a", path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exec, "");
}

TEST(DesktopEntries, MimeTypesAreTheListItemsInOrder) {
  auto app = parse_entry(
      "[Desktop Entry]\nType=Application\nName=Web\nExec=web\nMimeType=text/html; "
      "x-scheme-handler/https;;x-scheme-handler/http\nMimeType=ignored/second\n",
      "web", "");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->mime_types,
            (std::vector<std::string>{"text/html", "x-scheme-handler/https", "x-scheme-handler/http"}));
  auto none = parse_entry("[Desktop Entry]\nType=Application\nName=x\nExec=x\n", "x", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->mime_types.empty());
}

TEST(DesktopEntries, ScanGivesFileIdsAndTheFirstFolderWins) {
  TempDir d;
  write(d.path / "bin/chat", "#!/bin/sh\n");
  fs::permissions(d.path / "bin/chat", fs::perms::owner_all);
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Chat\nExec=" + (d.path / "bin/chat").string() + "\n";
  write(d.path / "home/apps/org.example.Chat.desktop", entry);
  write(d.path / "sys/apps/org.example.Chat.desktop",
        "[Desktop Entry]\nType=Application\nName=Old\nExec=/x\n");
  write(d.path / "sys/apps/vendor/tool.desktop", entry);
  write(d.path / "sys/apps/notes.txt", entry);
  auto apps = scan({d.path / "home/apps", d.path / "sys/apps", d.path / "missing"}, "");
  ASSERT_EQ(apps.size(), 2u);
  std::sort(apps.begin(), apps.end(), [](auto& a, auto& b) { return a.file_id < b.file_id; });
  EXPECT_EQ(apps[0].file_id, "org.example.Chat");
  EXPECT_EQ(apps[0].name, "Chat");
  EXPECT_EQ(apps[1].file_id, "vendor-tool");
}

TEST(DesktopEntries, ApplicationDirsFollowTheEnvironment) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) -> std::optional<std::string> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(application_dirs(env({{"HOME", "/home/u"}})),
            (std::vector<fs::path>{"/home/u/.local/share/applications", "/usr/local/share/applications",
                                   "/usr/share/applications"}));
  EXPECT_EQ(application_dirs(env({{"HOME", "rel"}, {"XDG_DATA_HOME", "/d"}, {"XDG_DATA_DIRS", "/a:rel:/b"}})),
            (std::vector<fs::path>{"/d/applications", "/a/applications", "/b/applications"}));
}

}  // namespace
}  // namespace vantrel_platform::applications
