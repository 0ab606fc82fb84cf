#include "shared/daemon_shared/browser_inventory.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <utility>

#include "platform/applications/applications.h"
#include "shared/daemon_shared/addon_health.h"
#include "shared/daemon_shared/installed_apps.h"
#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::browser_inventory {
namespace {

namespace pa = vantrel_platform::applications;
namespace ah = addon_health;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalized_id(std::string_view id) {
  return ascii_lower(vantrel_runtime::trim_white_space(id));
}

// `id` is `known` or `known` followed by "." and more.
bool id_matches(std::string_view id, std::string_view known) {
  if (!id.starts_with(known)) return false;
  return id.size() == known.size() || id[known.size()] == '.';
}

struct FamilyRow {
  std::string_view id;
  std::string_view family;
};

// The other system's bundle identifiers (some of which are also the sandboxed builds' ids here:
// com.google.Chrome, org.chromium.Chromium, com.brave.Browser, com.vivaldi.Vivaldi,
// org.mozilla.firefox), then the desktop file ids that distribution packages, snaps and flatpaks of
// the same browsers install.
constexpr std::array kFamilies = {
    FamilyRow{"com.google.chrome", "chrome"},
    FamilyRow{"org.chromium.chromium", "chrome"},
    FamilyRow{"com.microsoft.edgemac", "chrome"},
    FamilyRow{"com.brave.browser", "chrome"},
    FamilyRow{"com.vivaldi.vivaldi", "chrome"},
    FamilyRow{"com.operasoftware.opera", "chrome"},
    FamilyRow{"org.mozilla.firefox", "firefox"},
    FamilyRow{"org.mozilla.firefoxdeveloperedition", "firefox"},
    FamilyRow{"org.mozilla.nightly", "firefox"},
    FamilyRow{"app.zen-browser.zen", "firefox"},
    FamilyRow{"com.apple.safari", "safari"},
    FamilyRow{"com.apple.safaritechnologypreview", "safari"},
    // Desktop file ids of this system.
    FamilyRow{"google-chrome", "chrome"},
    FamilyRow{"google-chrome-stable", "chrome"},
    FamilyRow{"google-chrome-beta", "chrome"},
    FamilyRow{"google-chrome-unstable", "chrome"},
    FamilyRow{"com.google.chromedev", "chrome"},
    FamilyRow{"chromium", "chrome"},
    FamilyRow{"chromium-browser", "chrome"},
    FamilyRow{"chromium_chromium", "chrome"},
    FamilyRow{"microsoft-edge", "chrome"},
    FamilyRow{"microsoft-edge-beta", "chrome"},
    FamilyRow{"microsoft-edge-dev", "chrome"},
    FamilyRow{"com.microsoft.edge", "chrome"},
    FamilyRow{"brave-browser", "chrome"},
    FamilyRow{"brave-browser-beta", "chrome"},
    FamilyRow{"brave-browser-nightly", "chrome"},
    FamilyRow{"brave_brave", "chrome"},
    FamilyRow{"vivaldi-stable", "chrome"},
    FamilyRow{"vivaldi-snapshot", "chrome"},
    FamilyRow{"opera", "chrome"},
    FamilyRow{"opera-beta", "chrome"},
    FamilyRow{"opera-developer", "chrome"},
    FamilyRow{"com.opera.opera", "chrome"},
    FamilyRow{"opera_opera", "chrome"},
    FamilyRow{"firefox", "firefox"},
    FamilyRow{"firefox-esr", "firefox"},
    FamilyRow{"firefox_firefox", "firefox"},
    FamilyRow{"firefox-developer-edition", "firefox"},
    FamilyRow{"firefox-nightly", "firefox"},
    FamilyRow{"zen", "firefox"},
    FamilyRow{"zen-browser", "firefox"},
    FamilyRow{"app.zen_browser.zen", "firefox"},
};

constexpr std::array<std::string_view, 6> kPickers = {
    "com.choosyosx.choosy", "com.browserosaurus",     "com.bumpr.bumpr",
    "net.kassett.finicky",  "com.sindresorhus.velja", "re.sonny.junction",
};

// Browsers known by the file name of their executable, for a process no entry accounts for (a
// browser unpacked into a download folder, a wrapper script whose real program lies elsewhere).
struct KnownExecutable {
  std::string_view file_name;
  std::string_view bundle_id;
  std::string_view name;
};
constexpr std::array kKnownExecutables = {
    KnownExecutable{"firefox", "firefox", "Firefox"},
    KnownExecutable{"firefox-bin", "firefox", "Firefox"},
    KnownExecutable{"firefox-esr", "firefox-esr", "Firefox ESR"},
    KnownExecutable{"chrome", "google-chrome", "Google Chrome"},
    KnownExecutable{"chromium", "chromium", "Chromium"},
    KnownExecutable{"chromium-browser", "chromium-browser", "Chromium"},
    KnownExecutable{"msedge", "microsoft-edge", "Microsoft Edge"},
    KnownExecutable{"brave", "brave-browser", "Brave"},
    KnownExecutable{"vivaldi-bin", "vivaldi-stable", "Vivaldi"},
    KnownExecutable{"opera", "opera", "Opera"},
    KnownExecutable{"zen", "zen", "Zen Browser"},
    KnownExecutable{"zen-bin", "zen", "Zen Browser"},
};

const KnownExecutable* known_executable(std::string_view path) {
  auto slash = path.rfind('/');
  auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& k : kKnownExecutables) {
    if (k.file_name == file) return &k;
  }
  return nullptr;
}

// Entries exported by a sandbox: their processes run a path inside it, which the registry names
// "xdg-portal".
bool is_sandbox_entry(const fs::path& entry) {
  const auto& p = entry.native();
  return p.find("/flatpak/exports/") != std::string::npos || p.find("/snapd/desktop/") != std::string::npos;
}

// Programs that only start another one: a process running one of them says nothing about the
// entry whose Exec line names it.
bool is_generic_launcher(std::string_view path) {
  constexpr std::array<std::string_view, 7> kLaunchers = {"env",     "sh",   "bash",      "dash",
                                                          "flatpak", "snap", "gtk-launch"};
  auto slash = path.rfind('/');
  auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::find(kLaunchers.begin(), kLaunchers.end(), file) != kLaunchers.end();
}

// A replaced executable (a browser updated while it runs) reads as "<path> (deleted)".
std::string without_deleted_mark(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool same_id(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

}  // namespace

std::optional<std::string> extension_family(std::string_view bundle_id) {
  const std::string id = normalized_id(bundle_id);
  if (id_matches(id, "com.operasoftware.operagx")) return std::nullopt;
  for (const auto& row : kFamilies) {
    if (id_matches(id, row.id)) return std::string(row.family);
  }
  return std::nullopt;
}

bool is_browser_picker(std::string_view bundle_id) {
  const std::string id = normalized_id(bundle_id);
  return std::any_of(kPickers.begin(), kPickers.end(), [&](std::string_view p) { return id_matches(id, p); });
}

std::string addon_page_url(std::string_view browser) {
  return "https://vantrel.app/extension?browser=" + std::string(browser);
}

bool handles_web_links(const std::vector<std::string>& mime_types) {
  bool scheme = false, html = false;
  for (const auto& m : mime_types) {
    const std::string t = ascii_lower(m);
    if (t == "x-scheme-handler/http" || t == "x-scheme-handler/https") scheme = true;
    if (t == "text/html" || t == "application/xhtml+xml") html = true;
  }
  return scheme && html;
}

Sources Sources::from_environment() {
  auto getenv = [](const char* k) -> std::optional<std::string> {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  Sources s;
  s.application_dirs = pa::application_dirs(getenv);
  s.search_path = getenv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  s.running_executables = [] {
    std::vector<std::string> out;
    for (pid_t pid : process::list_pids()) {
      if (auto exe = process::executable_path(pid)) out.push_back(std::move(*exe));
    }
    return out;
  };
  return s;
}

std::vector<BrowserCandidate> installed_candidates(const Sources& sources) {
  std::vector<BrowserCandidate> out;
  for (auto& app : pa::scan(sources.application_dirs, sources.search_path)) {
    if (app.exec.empty()) continue;  // a stale entry whose program is gone
    BrowserCandidate c;
    // Texts of the file system and of the entries, made valid Unicode (lossy) for the page.
    c.bundle_id = vantrel_runtime::sanitize_utf8(app.file_id);
    c.name = vantrel_runtime::sanitize_utf8(app.name);
    c.handles_web_links = handles_web_links(app.mime_types);
    if (is_sandbox_entry(app.entry) || ah::is_confined_browser_path(app.exec)) {
      c.install_id = "xdg-portal";
    } else {
      c.install_id = vantrel_runtime::sanitize_utf8(ah::browser_install_id(app.exec));
      if (!is_generic_launcher(app.exec)) c.executable = std::move(app.exec);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<BrowserCandidate> running_candidates(const std::vector<BrowserCandidate>& installed,
                                                 const std::vector<std::string>& executables) {
  std::vector<BrowserCandidate> out;
  std::set<std::pair<std::string, std::string>> given;  // (lower-cased id, install id)
  std::set<std::string> seen_paths;
  auto give = [&](BrowserCandidate c) {
    if (given.emplace(ascii_lower(c.bundle_id), c.install_id).second) out.push_back(std::move(c));
  };
  for (const auto& raw : executables) {
    std::string exe = without_deleted_mark(raw);
    if (exe.empty() || !seen_paths.insert(exe).second) continue;
    auto by_path = std::find_if(installed.begin(), installed.end(), [&](const BrowserCandidate& c) {
      return !c.executable.empty() && c.executable == exe;
    });
    if (by_path != installed.end()) {
      give(*by_path);
      continue;
    }
    const KnownExecutable* known = known_executable(exe);
    if (!known) continue;
    const std::string install_id = ah::health_install_id(exe);
    if (install_id.empty()) continue;
    const auto family = extension_family(known->bundle_id);
    // The entry of this very install: the same id first, then any entry of the same family.
    auto of_install = std::find_if(installed.begin(), installed.end(), [&](const BrowserCandidate& c) {
      return c.install_id == install_id && same_id(c.bundle_id, known->bundle_id);
    });
    if (of_install == installed.end()) {
      of_install = std::find_if(installed.begin(), installed.end(), [&](const BrowserCandidate& c) {
        return c.install_id == install_id && family && extension_family(c.bundle_id) == family;
      });
    }
    if (of_install != installed.end()) {
      give(*of_install);
      continue;
    }
    // Another copy of an installed browser: its entry's name, this copy's install.
    auto of_id = std::find_if(installed.begin(), installed.end(), [&](const BrowserCandidate& c) {
      return same_id(c.bundle_id, known->bundle_id);
    });
    BrowserCandidate c;
    if (of_id != installed.end()) {
      c = *of_id;
    } else {
      c.bundle_id = std::string(known->bundle_id);
      c.name = std::string(known->name);
      c.handles_web_links = true;
    }
    c.install_id = install_id;
    c.executable = exe;
    give(std::move(c));
  }
  return out;
}

std::vector<DetectedBrowser> classify(const std::vector<BrowserCandidate>& installed,
                                      const std::vector<BrowserCandidate>& running) {
  std::vector<DetectedBrowser> rows;
  std::set<std::string> taken;
  auto visit = [&](const BrowserCandidate& c, bool is_running) {
    if (is_browser_picker(c.bundle_id)) return;
    auto family = extension_family(c.bundle_id);
    if (!c.handles_web_links && !family) return;
    if (!taken.insert(ascii_lower(c.bundle_id)).second) return;
    rows.push_back(DetectedBrowser{c.bundle_id, c.name, c.install_id, std::move(family), is_running});
  };
  for (const auto& c : running) visit(c, true);
  for (const auto& c : installed) visit(c, false);
  std::vector<std::pair<std::string, DetectedBrowser>> keyed;
  keyed.reserve(rows.size());
  for (auto& r : rows) keyed.emplace_back(vantrel_runtime::to_lower_full(r.name), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DetectedBrowser> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

std::vector<DetectedBrowser> detect_browsers(const Sources& sources) {
  auto installed = installed_candidates(sources);
  std::vector<std::string> executables;
  if (sources.running_executables) executables = sources.running_executables();
  auto running = running_candidates(installed, executables);
  return classify(installed, running);
}

std::vector<DetectedBrowser> detect_browsers() {
  return detect_browsers(Sources::from_environment());
}

}  // namespace vantrel_daemon_shared::browser_inventory
