#include "shared/daemon_shared/browser_inventory.h"

#include <gtest/gtest.h>

#include "shared/daemon_shared/tests/temp_dir.h"

namespace {

namespace bi = vantrel_daemon_shared::browser_inventory;
namespace fs = std::filesystem;
using vantrel_daemon_shared::testing::TempDir;
using vantrel_daemon_shared::testing::write_text;

TEST(BrowserInventory, ExtensionFamiliesAndTheAddonPage) {
  struct Case {
    std::string_view id;
    std::optional<std::string> family;
  } cases[] = {
      {"com.google.Chrome", "chrome"},
      {"com.google.Chrome.canary", "chrome"},   // a further dotted part
      {"com.google.chromecast", std::nullopt},  // the letters without a dot after them
      {"  Firefox ", "firefox"},
      {"firefox-esr", "firefox"},
      {"firefoxy", std::nullopt},
      {"org.mozilla.firefox", "firefox"},
      {"app.zen_browser.zen", "firefox"},
      {"google-chrome-beta", "chrome"},
      {"brave_brave", "chrome"},
      {"com.operasoftware.Opera", "chrome"},
      {"com.operasoftware.OperaGX", std::nullopt},
      {"com.operasoftware.OperaGX.beta", std::nullopt},
      {"com.apple.Safari", "safari"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bi::extension_family(c.id), c.family) << c.id;
  EXPECT_EQ(bi::addon_page_url("chrome"), "https://vantrel.app/extension?browser=chrome");
  EXPECT_EQ(bi::addon_page_url("a b&c"), "https://vantrel.app/extension?browser=a b&c");
  EXPECT_TRUE(bi::is_browser_picker(" re.sonny.Junction "));
  EXPECT_FALSE(bi::is_browser_picker("re.sonny.junctionx"));
}

TEST(BrowserInventory, WebLinkHandlersNeedASchemeAndHtml) {
  struct Case {
    std::vector<std::string> mime;
    bool handles;
  } cases[] = {
      {{"text/html", "x-scheme-handler/http"}, true},
      {{"X-Scheme-Handler/HTTPS", "application/xhtml+xml"}, true},
      {{"x-scheme-handler/http"}, false},
      {{"text/html"}, false},
      {{"x-scheme-handler/ftp", "text/html"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bi::handles_web_links(c.mime), c.handles) << c.mime.size();
}

// A desktop with entries in a user folder, a system folder and a flatpak export folder, programs
// under bin/ and opt/, and a process list the test sets.
class Desktop {
 public:
  Desktop() {
    for (auto d : {"home/applications", "usr/applications", "flatpak/exports/share/applications", "bin",
                   "lib/firefox", "opt/google/chrome", "opt/chromium-copy", "Downloads/zen"}) {
      fs::create_directories(dir / d);
    }
    sources.application_dirs = {dir / "home/applications", dir / "usr/applications",
                                dir / "flatpak/exports/share/applications"};
    sources.search_path = (dir / "bin").string();
    sources.running_executables = [this] { return processes; };
  }
  fs::path program(const std::string& rel) {
    auto p = dir / rel;
    write_text(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
    return fs::canonical(p);
  }
  void entry(const std::string& folder, const std::string& id, const std::string& name,
             const std::string& exec, const std::string& mime) {
    write_text(dir / folder / (id + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + name +
                                                     "\nExec=" + exec + " %U\nMimeType=" + mime + "\n");
  }
  std::string path(const std::string& rel) const { return (fs::canonical(dir.path()) / rel).string(); }

  TempDir dir;
  bi::Sources sources;
  std::vector<std::string> processes;
};

constexpr const char* kWeb = "text/html;x-scheme-handler/http;x-scheme-handler/https;";

TEST(BrowserInventory, InstalledAndRunningBrowsersFromEntriesAndProcesses) {
  Desktop d;
  // Firefox: the entry runs a link to the real program, which is what the process runs (here after
  // an update replaced it).
  d.program("lib/firefox/firefox");
  fs::create_symlink(d.dir / "lib/firefox/firefox", d.dir / "bin/firefox");
  d.entry("home/applications", "firefox", "Firefox", "firefox", kWeb);
  // Chrome: the entry runs a wrapper script beside the real program.
  d.program("opt/google/chrome/chrome");
  d.entry("usr/applications", "google-chrome", "Google Chrome", d.program("opt/google/chrome/google-chrome"),
          kWeb);
  // Chromium installed, and a second copy of it running from elsewhere.
  d.entry("usr/applications", "chromium", "Chromium", d.program("bin/chromium"), kWeb);
  d.program("opt/chromium-copy/chromium");
  // A sandboxed Firefox, installed and running inside its sandbox.
  d.entry("flatpak/exports/share/applications", "org.mozilla.firefox", "Firefox (sandboxed)",
          d.program("bin/flatpak").string() + " run org.mozilla.firefox", kWeb);
  // Not browsers: a link router, a mail program that takes only http links, a stale entry.
  d.entry("home/applications", "re.sonny.Junction", "Junction", d.program("bin/junction"), kWeb);
  d.entry("home/applications", "mail-linker", "Mail Linker", d.program("bin/mail-linker"),
          "x-scheme-handler/http;");
  d.entry("home/applications", "gone-browser", "Gone", "/nonexistent/browser", kWeb);
  // Brave declares only the scheme, yet has a family; a browser without a family that handles links.
  d.entry("usr/applications", "brave-browser", "Brave", d.program("bin/brave-browser"),
          "x-scheme-handler/https;");
  d.entry("usr/applications", "com.operasoftware.OperaGX", "Opera GX\xff", d.program("bin/operagx"), kWeb);
  d.program("Downloads/zen/zen");
  // An entry that starts its browser through env: a running env is not that browser.
  d.entry("usr/applications", "org.example.Wrapped", "Wrapped",
          d.program("bin/env").string() + " X=1 wrapped", kWeb);

  d.processes = {
      d.path("lib/firefox/firefox") + " (deleted)",
      d.path("opt/google/chrome/chrome"),
      d.path("opt/google/chrome/chrome"),  // a second process of the same browser
      d.path("opt/chromium-copy/chromium"),
      "/app/lib/firefox/firefox",
      d.path("bin/junction"),
      d.path("Downloads/zen/zen"),
      d.path("bin/env"),
      "/usr/bin/python3",
  };
  auto rows = bi::detect_browsers(d.sources);

  using B = bi::DetectedBrowser;
  std::vector<B> want = {
      B{"brave-browser", "Brave", d.path("bin"), "chrome", false},
      B{"chromium", "Chromium", d.path("opt/chromium-copy"), "chrome", true},
      B{"firefox", "Firefox", d.path("lib/firefox"), "firefox", true},
      B{"org.mozilla.firefox", "Firefox (sandboxed)", "xdg-portal", "firefox", true},
      B{"google-chrome", "Google Chrome", d.path("opt/google/chrome"), "chrome", true},
      B{"com.operasoftware.OperaGX", "Opera GX\uFFFD", d.path("bin"), std::nullopt, false},
      B{"org.example.Wrapped", "Wrapped", d.path("bin"), std::nullopt, false},
      B{"zen", "Zen Browser", d.path("Downloads/zen"), "firefox", true},
  };
  EXPECT_EQ(rows, want);
}

TEST(BrowserInventory, OneRowPerIdRunningFirstAndNamesSortedWithoutCase) {
  std::vector<bi::BrowserCandidate> installed = {
      {"vivaldi-stable", "vivaldi", "/opt/vivaldi", true, "/opt/vivaldi/vivaldi-bin"},
      {"Firefox", "Firefox", "/usr/lib/firefox", true, "/usr/lib/firefox/firefox"},
      {"some-viewer", "Viewer", "/usr/bin", false, "/usr/bin/viewer"},
  };
  std::vector<bi::BrowserCandidate> running = {
      {"VIVALDI-stable", "Vivaldi", "/home/u/vivaldi", true, "/home/u/vivaldi/vivaldi-bin"},
      {"firefox", "firefox", "/usr/lib/firefox", true, "/usr/lib/firefox/firefox"},
  };
  auto rows = bi::classify(installed, running);
  ASSERT_EQ(rows.size(), 2u);
  // Running copies win over installed ones with the same id; equal names keep the visiting order.
  EXPECT_EQ(rows[0].bundle_id, "firefox");
  EXPECT_TRUE(rows[0].running);
  EXPECT_EQ(rows[1].bundle_id, "VIVALDI-stable");
  EXPECT_EQ(rows[1].install_id, "/home/u/vivaldi");

  // Names differing only in case stay in visiting order: running before installed.
  rows = bi::classify({{"b-web", "WEB", "/b", true, "/b/web"}}, {{"a-web", "web", "/a", true, "/a/web"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bundle_id, "a-web");
  EXPECT_EQ(rows[1].bundle_id, "b-web");
}

TEST(BrowserInventory, NothingInstalledAndNothingReadableGivesAnEmptyList) {
  bi::Sources s;
  s.application_dirs = {"/nonexistent/applications"};
  s.running_executables = [] { return std::vector<std::string>{"", "/usr/bin/bash"}; };
  EXPECT_TRUE(bi::detect_browsers(s).empty());
}

}  // namespace
