// The web browsers of this machine, installed or running from anywhere, and for each the add-on
// family that protects it and where its add-on page is. Nothing is stored: every scan reads the
// desktop's application entries and the process list afresh, and skips what it cannot read.
//
// On this system a browser is named by its desktop entry's file id ("firefox", "google-chrome",
// "org.mozilla.firefox" for a sandboxed one), which stands where other systems put an application
// bundle identifier. Its install id has the form the add-on health registry uses: the folder of its
// executable, or "xdg-portal" for a sandboxed (flatpak or snap) browser.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_daemon_shared::browser_inventory {

namespace fs = std::filesystem;

// One application that was read: a desktop entry, or a running browser that has none.
struct BrowserCandidate {
  std::string bundle_id;  // the desktop entry's file id
  std::string name;
  std::string install_id;
  bool handles_web_links = false;
  // The resolved executable a process of this entry runs; empty for a sandboxed entry, whose
  // processes run a path of the sandbox.
  std::string executable;
  bool operator==(const BrowserCandidate&) const = default;
};

// One row of the result.
struct DetectedBrowser {
  std::string bundle_id;
  std::string name;
  std::string install_id;
  std::optional<std::string> extension_family;  // "chrome", "firefox" or "safari"
  bool running = false;
  bool operator==(const DetectedBrowser&) const = default;
};

// The add-on family of a browser id: trimmed and ASCII lower-cased, it matches a known id exactly or
// followed by ".". Opera GX has none; every unknown id has none.
std::optional<std::string> extension_family(std::string_view bundle_id);
// Link-routing applications that declare themselves web-link handlers but are not browsers.
bool is_browser_picker(std::string_view bundle_id);
// The product's add-on page for `browser` (a family), given unchanged after "?browser=".
std::string addon_page_url(std::string_view browser);
// Whether a desktop entry's MimeType list makes it a web-link handler: an http or https scheme
// handler that also opens HTML documents (compared without ASCII case).
bool handles_web_links(const std::vector<std::string>& mime_types);

// Where a scan looks: the application folders in lookup order, the PATH that Exec lines resolve
// through, and the executables of the running processes (one a process, in any order).
struct Sources {
  std::vector<fs::path> application_dirs;
  std::string search_path;
  std::function<std::vector<std::string>()> running_executables;
  // The XDG application folders, $PATH and /proc.
  static Sources from_environment();
};

// The desktop entries of the application folders, first folder winning for each file id, in scan
// order. An entry whose program cannot be found is not an installed browser and is left out.
std::vector<BrowserCandidate> installed_candidates(const Sources& sources);
// The candidates behind the running `executables`: an installed entry whose executable a process
// runs, or for a process of a known browser executable ("firefox", "chrome", "msedge"...) the
// installed entry of that install or id, else a candidate made from the executable alone. Each
// candidate is given once; other processes are passed over.
std::vector<BrowserCandidate> running_candidates(const std::vector<BrowserCandidate>& installed,
                                                 const std::vector<std::string>& executables);
// The rows: running candidates first, then installed ones; pickers, and non-handlers without a
// family, skipped; one row per id (lower-cased); sorted by lower-cased name, stable.
std::vector<DetectedBrowser> classify(const std::vector<BrowserCandidate>& installed,
                                      const std::vector<BrowserCandidate>& running);

// installed_candidates, running_candidates, classify. Never fails; the list may be empty.
std::vector<DetectedBrowser> detect_browsers(const Sources& sources);
std::vector<DetectedBrowser> detect_browsers();

}  // namespace vantrel_daemon_shared::browser_inventory
