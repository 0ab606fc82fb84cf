#include "shared/daemon_shared/addon_health.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_shared::addon_health {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_shared::addon_health";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint64_t age(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}
}  // namespace

std::optional<std::string> normalize_browser_key(std::string_view key) {
  std::string word = ascii_lower(vantrel_runtime::trim_white_space(key.substr(0, key.find('@'))));
  for (std::string_view chrome : {"chrome", "chromium", "edge", "brave", "opera", "vivaldi", "zen"}) {
    if (word == chrome) return std::string("chrome");
  }
  if (word == "firefox" || word == "safari") return word;
  return std::nullopt;
}

std::string canonical_key(std::string_view raw) {
  auto [family_part, install_part] = split_health_key(raw);
  std::string_view trimmed = vantrel_runtime::trim_white_space(family_part);
  if (trimmed.empty()) return {};
  std::string family = normalize_browser_key(trimmed).value_or(ascii_lower(trimmed));
  std::string_view install = vantrel_runtime::trim_white_space(install_part);
  if (install.empty()) return family;
  return family + "@" + std::string(install);
}

std::pair<std::string_view, std::string_view> split_health_key(std::string_view key) {
  auto at = key.find('@');
  if (at == std::string_view::npos) return {key, {}};
  return {key.substr(0, at), key.substr(at + 1)};
}

std::string install_scoped_key(std::string_view browser_key, std::string_view install_id) {
  std::string key = canonical_key(browser_key.substr(0, browser_key.find('@')));
  std::string_view install = vantrel_runtime::trim_white_space(install_id);
  if (install.empty()) return key;
  return key + "@" + std::string(install);
}

std::string browser_install_id(std::string_view executable_path) {
  std::string_view path = vantrel_runtime::trim_white_space(executable_path);
  if (path.empty()) return {};
  if (auto at = path.find(".app/"); at != std::string_view::npos) return std::string(path.substr(0, at + 4));
  if (path.ends_with(".app")) return std::string(path);
  std::filesystem::path p{std::string(path)};
  if (!p.has_parent_path()) return {};
  if (p == p.root_path()) return std::string(path);
  return vantrel_runtime::sanitize_utf8(p.parent_path().string());
}

bool is_confined_browser_path(std::string_view path) {
  std::string_view p = vantrel_runtime::trim_white_space(path);
  return p.starts_with("/snap/") || p.starts_with("/var/lib/snapd/snap/") || p.starts_with("/app/") ||
         p.find("/flatpak/app/") != std::string_view::npos;
}

std::string health_install_id(std::string_view path) {
  if (is_confined_browser_path(path)) return "xdg-portal";
  return browser_install_id(path);
}

namespace {

// A browser as Linux names it, with the family of its add-on ("" for one no add-on serves).
struct BrowserName {
  std::string_view name;
  std::string_view family;
};

// Names are compared whole after `browser_name_form`: window classes (WM_CLASS), desktop-file ids
// (native, Flatpak and Snap), executable and process names, and the names accessibility gives.
// A name that merely contains a browser's ("zenity", "hedgewars", "ledger live") is no browser.
constexpr BrowserName kBrowserNames[] = {
    // Chrome and the browsers built on Chromium share the Chrome add-on.
    {"google-chrome", "chrome"},
    {"google-chrome-stable", "chrome"},
    {"google-chrome-beta", "chrome"},
    {"google-chrome-unstable", "chrome"},
    {"com.google.chrome", "chrome"},
    {"chrome", "chrome"},
    {"chromium", "chrome"},
    {"chromium-browser", "chrome"},
    {"chromium-freeworld", "chrome"},
    {"ungoogled-chromium", "chrome"},
    {"org.chromium.chromium", "chrome"},
    {"io.github.ungoogled_software.ungoogled_chromium", "chrome"},
    {"chromium_chromium", "chrome"},
    {"brave", "chrome"},
    {"brave-browser", "chrome"},
    {"brave-browser-stable", "chrome"},
    {"brave-browser-beta", "chrome"},
    {"brave-browser-nightly", "chrome"},
    {"com.brave.browser", "chrome"},
    {"brave_brave", "chrome"},
    {"microsoft-edge", "chrome"},
    {"microsoft-edge-stable", "chrome"},
    {"microsoft-edge-beta", "chrome"},
    {"microsoft-edge-dev", "chrome"},
    {"com.microsoft.edge", "chrome"},
    {"msedge", "chrome"},
    {"vivaldi", "chrome"},
    {"vivaldi-stable", "chrome"},
    {"vivaldi-snapshot", "chrome"},
    {"vivaldi-bin", "chrome"},
    {"com.vivaldi.vivaldi", "chrome"},
    {"opera", "chrome"},
    {"opera-beta", "chrome"},
    {"opera-developer", "chrome"},
    {"com.opera.opera", "chrome"},
    {"opera_opera", "chrome"},
    // Zen's add-on reports itself in the Chrome family (see `normalize_browser_key`).
    {"zen", "chrome"},
    {"zen-bin", "chrome"},
    {"zen-browser", "chrome"},
    {"zen-alpha", "chrome"},
    {"app.zen_browser.zen", "chrome"},
    {"io.github.zen_browser.zen", "chrome"},
    // Firefox and the browsers built on it share the Firefox add-on.
    {"firefox", "firefox"},
    {"firefox-esr", "firefox"},
    {"firefox-bin", "firefox"},
    {"firefox-beta", "firefox"},
    {"firefox-nightly", "firefox"},
    {"firefox-developer-edition", "firefox"},
    {"firefox-devedition", "firefox"},
    {"mozilla-firefox", "firefox"},
    {"org.mozilla.firefox", "firefox"},
    {"firefox_firefox", "firefox"},
    {"librewolf", "firefox"},
    {"io.gitlab.librewolf-community", "firefox"},
    {"waterfox", "firefox"},
    {"floorp", "firefox"},
    {"one.ablaze.floorp", "firefox"},
    {"safari", "safari"},
    // GNOME Web, the WebKit browser of Linux desktops: a browser, but no add-on serves it.
    {"epiphany", ""},
    {"org.gnome.epiphany", ""},
};

// Linux keeps the first 15 bytes of a process's name.
constexpr std::size_t kProcessNameBytes = 15;

// The form names are compared in: trimmed, ASCII lower case, the last component of a path, without
// a ".desktop" suffix, spaces as "-" (accessibility says "Google Chrome" where the class says
// "Google-chrome").
std::string browser_name_form(std::string_view raw) {
  std::string_view name = vantrel_runtime::trim_white_space(raw);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out = ascii_lower(name);
  if (out.ends_with(".desktop")) out.resize(out.size() - 8);
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

const BrowserName* browser_named(std::string_view raw) {
  const std::string name = browser_name_form(raw);
  if (name.empty()) return nullptr;
  for (const auto& b : kBrowserNames)
    if (b.name == name) return &b;
  // A process name cut by the kernel ("chromium-browse") is the whole name it was cut from.
  if (name.size() == kProcessNameBytes) {
    for (const auto& b : kBrowserNames)
      if (b.name.size() > kProcessNameBytes && b.name.starts_with(name)) return &b;
  }
  return nullptr;
}

}  // namespace

bool is_browser_name(std::string_view name) {
  return browser_named(name) != nullptr;
}

std::optional<std::string> browser_key_from_process_name(std::string_view name) {
  const BrowserName* b = browser_named(name);
  if (!b || b->family.empty()) return std::nullopt;
  return std::string(b->family);
}

std::optional<std::string> host_browser_install() {
  pid_t parent = getppid();
  if (parent <= 1) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string file = vantrel_runtime::sanitize_utf8(exe.filename().string());
  if (file.starts_with("xdg-desktop-portal")) return "xdg-portal";
  if (!browser_key_from_process_name(file)) return std::nullopt;
  std::string id = health_install_id(vantrel_runtime::sanitize_utf8(exe.string()));
  if (id.empty()) return std::nullopt;
  return id;
}

std::uint64_t cold_start_grace_ms(std::string_view) {
  return 5000;
}

std::uint64_t disconnect_grace_ms(std::string_view browser_key) {
  return split_health_key(canonical_key(browser_key)).first == "safari" ? 4000 : 3000;
}

bool BrowserAddonHealth::is_stale_at(std::uint64_t now_ms) const {
  return !ws_connected || last_heartbeat_ms() == 0 || age(now_ms, last_heartbeat_ms()) > kHeartbeatSlackMs;
}

std::uint64_t AddonHealthRegistry::now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

BrowserAddonHealth& AddonHealthRegistry::entry(std::string_view raw_key, std::string& key_out) {
  key_out = canonical_key(raw_key);
  return map_[key_out];
}

void AddonHealthRegistry::note_connected(std::string_view raw_key) {
  std::string key;
  auto& e = entry(raw_key, key);
  auto now = this->now();
  e.ws_connected = true;
  e.ws_disconnected_at_ms = 0;
  if (e.ws_connected_at_ms == 0) e.ws_connected_at_ms = now;
  if (e.last_sync_ms == 0) e.last_sync_ms = now;
  VLOG_INFO(kTarget, "[unsupported_browser] addon WebSocket connected", {"browser_key", key},
            {"raw_browser_key", raw_key}, {"ws_connected", true},
            {"ws_connected_at_ms", e.ws_connected_at_ms}, {"last_sync_ms", e.last_sync_ms},
            {"last_active_url_ms", e.last_active_url_ms});
}

void AddonHealthRegistry::note_sync(std::string_view raw_key) {
  std::string key;
  auto& e = entry(raw_key, key);
  auto now = this->now();
  e.last_sync_ms = now;
  e.ws_connected = true;
  e.ws_disconnected_at_ms = 0;
  VLOG_INFO(kTarget, "[unsupported_browser] addon heartbeat sync", {"browser_key", key},
            {"raw_browser_key", raw_key}, {"last_sync_ms", e.last_sync_ms}, {"stale", e.is_stale_at(now)});
}

void AddonHealthRegistry::note_active_url(std::string_view raw_key) {
  std::string key;
  auto& e = entry(raw_key, key);
  auto now = this->now();
  e.last_active_url_ms = now;
  e.ws_connected = true;
  e.ws_disconnected_at_ms = 0;
  VLOG_INFO(kTarget, "[unsupported_browser] addon heartbeat activeBrowserUrl", {"browser_key", key},
            {"raw_browser_key", raw_key}, {"last_active_url_ms", e.last_active_url_ms},
            {"stale", e.is_stale_at(now)});
}

void AddonHealthRegistry::note_disconnected(std::string_view raw_key) {
  std::string key = canonical_key(raw_key);
  auto it = map_.find(key);
  if (it == map_.end()) return;
  auto& e = it->second;
  e.ws_connected = false;
  e.last_pong_ms = 0;
  e.ws_connected_at_ms = 0;
  e.incognito_access_allowed.reset();
  e.focused_window_incognito.reset();
  if (split_health_key(key).first == "safari") e.is_incognito_enabled.reset();
  if (e.ws_disconnected_at_ms == 0) e.ws_disconnected_at_ms = now();
  VLOG_INFO(kTarget, "[unsupported_browser] addon WebSocket disconnected", {"browser_key", key},
            {"raw_browser_key", raw_key}, {"ws_disconnected_at_ms", e.ws_disconnected_at_ms},
            {"last_sync_ms", e.last_sync_ms}, {"last_active_url_ms", e.last_active_url_ms});
}

void AddonHealthRegistry::note_incognito_access(std::string_view raw_key, bool allowed) {
  std::string key;
  auto& e = entry(raw_key, key);
  if (e.incognito_access_allowed != allowed) {
    VLOG_INFO(kTarget, "[unsupported_browser] addon incognito access updated", {"browser_key", key},
              {"raw_browser_key", raw_key}, {"incognito_access_allowed", allowed});
  }
  e.incognito_access_allowed = allowed;
}

void AddonHealthRegistry::note_focused_window_incognito(std::string_view raw_key, bool incognito) {
  std::string key;
  auto& e = entry(raw_key, key);
  if (e.focused_window_incognito != incognito) {
    VLOG_INFO(kTarget, "[unsupported_browser] addon focused window incognito updated", {"browser_key", key},
              {"raw_browser_key", raw_key}, {"focused_window_incognito", incognito});
  }
  e.focused_window_incognito = incognito;
}

void AddonHealthRegistry::note_safari_pong() {
  auto& e = map_["safari"];
  auto now = this->now();
  e.ws_connected = true;
  e.ws_disconnected_at_ms = 0;
  e.last_pong_ms = now;
  if (e.ws_connected_at_ms == 0) e.ws_connected_at_ms = now;
  VLOG_DEBUG(kTarget, "[unsupported_browser] safari pong", {"last_pong_ms", now});
}

void AddonHealthRegistry::note_safari_health(bool is_incognito_enabled) {
  auto& e = map_["safari"];
  if (e.is_incognito_enabled != is_incognito_enabled) {
    VLOG_INFO(kTarget, "[unsupported_browser] safari health push",
              {"is_incognito_enabled", is_incognito_enabled});
  }
  e.is_incognito_enabled = is_incognito_enabled;
}

std::string AddonHealthRegistry::resolve_key(std::string_view raw_key) const {
  std::string key = canonical_key(raw_key);
  if (map_.contains(key)) return key;
  auto [family, install] = split_health_key(key);
  if (!install.empty() && map_.contains(std::string(family))) {
    VLOG_DEBUG(
        kTarget,
        "[unsupported_browser] no install-scoped health entry; using family-wide entry (legacy nm-host)",
        {"requested", key}, {"fallback", family});
    return std::string(family);
  }
  return key;
}

BrowserAddonHealth AddonHealthRegistry::health_for(std::string_view raw_key) const {
  auto it = map_.find(resolve_key(raw_key));
  return it == map_.end() ? BrowserAddonHealth{} : it->second;
}

bool AddonHealthRegistry::is_never_seen(std::string_view raw_key) const {
  auto it = map_.find(canonical_key(raw_key));
  if (it == map_.end()) return true;
  return !it->second.ws_connected && it->second.last_sync_ms == 0 && it->second.last_active_url_ms == 0;
}

std::optional<std::uint64_t> AddonHealthRegistry::heartbeat_lost_at_ms(std::string_view raw_key) const {
  auto h = health_for(raw_key);
  if (!h.ws_connected && h.ws_disconnected_at_ms != 0) return h.ws_disconnected_at_ms;
  return std::nullopt;
}

bool AddonHealthRegistry::has_live_bridge_connection(std::string_view raw_key) const {
  return health_for(raw_key).ws_connected;
}

bool AddonHealthRegistry::is_stale_for_browser(std::string_view raw_key, std::uint64_t now_ms) const {
  return health_for(raw_key).is_stale_at(now_ms);
}

std::string AddonHealthRegistry::stale_reason_for_browser(std::string_view raw_key,
                                                          std::uint64_t now_ms) const {
  const auto h = health_for(raw_key);
  if (!h.ws_connected) return "ws_disconnected";
  if (h.last_heartbeat_ms() == 0) return "never_seen";
  const auto a = age(now_ms, h.last_heartbeat_ms());
  if (a > kHeartbeatSlackMs)
    return "heartbeat_age_ms=" + std::to_string(a) + " > slack=" + std::to_string(kHeartbeatSlackMs);
  return "fresh heartbeat_age_ms=" + std::to_string(a);
}

bool AddonHealthRegistry::is_incognito_access_denied(std::string_view raw_key) const {
  return health_for(raw_key).incognito_access_allowed == false;
}

bool AddonHealthRegistry::is_focused_private_without_incognito_access(std::string_view raw_key) const {
  const auto h = health_for(raw_key);
  return h.focused_window_incognito == true && h.incognito_access_allowed != true;
}

bool AddonHealthRegistry::is_addon_session_unprotected(std::string_view raw_key) const {
  const auto h = health_for(raw_key);
  return !(h.ws_connected && (h.last_sync_ms != 0 || h.last_active_url_ms != 0));
}

bool AddonHealthRegistry::is_unprotected_for_enforcer(std::string_view raw_key) const {
  return is_incognito_access_denied(raw_key) || is_focused_private_without_incognito_access(raw_key) ||
         is_addon_session_unprotected(raw_key);
}

std::string AddonHealthRegistry::enforcer_protection_reason(std::string_view raw_key,
                                                            std::uint64_t now_ms) const {
  if (is_incognito_access_denied(raw_key)) return "unprotected incognito_access_disabled";
  if (is_focused_private_without_incognito_access(raw_key)) return "unprotected focused_private_window";
  const auto h = health_for(raw_key);
  if (h.ws_connected && (h.last_sync_ms != 0 || h.last_active_url_ms != 0))
    return "protected (" + stale_reason_for_browser(raw_key, now_ms) + ")";
  if (h.ws_connected) return "unprotected never_seen";
  return "unprotected ws_disconnected";
}

AddonHealthRegistry::SafariVerdict AddonHealthRegistry::safari_should_kill(std::uint64_t now_ms) const {
  const auto h = health_for("safari");
  if (h.is_incognito_enabled == false || h.incognito_access_allowed == false)
    return {true, "safari_is_incognito_enabled_false"};
  if (h.last_pong_ms != 0) {
    if (age(now_ms, h.last_pong_ms) <= kSafariPongTimeoutMs) return {false, "safari_protected"};
    return {true, "safari_pong_timeout"};
  }
  if (h.ws_connected && h.ws_connected_at_ms != 0 &&
      age(now_ms, h.ws_connected_at_ms) <= kSafariFirstPongWindowMs)
    return {false, "safari_protected"};
  return {true, "safari_no_pong"};
}

std::vector<std::pair<std::string, BrowserAddonHealth>> AddonHealthRegistry::entries() const {
  std::vector<std::pair<std::string, BrowserAddonHealth>> out(map_.begin(), map_.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace vantrel_daemon_shared::addon_health
