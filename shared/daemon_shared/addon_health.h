// Whether the blocking add-on of each browser install is connected, alive and allowed in private
// windows, as the browser bridge sees it; and the key scheme every process uses to name a browser
// install (family keys, install ids, install-scoped health keys).
//
// In memory only: a restarted daemon starts with an empty registry. The registry has no lock of its
// own: the daemon keeps its one instance behind a reader-writer lock (write side for every note).
// The key helpers are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel_daemon_shared::addon_health {

// "chrome" (also chromium, edge, brave, opera, vivaldi, zen), "firefox", "safari", or none: the word
// before the first "@", trimmed and ASCII lower-cased, matched whole.
std::optional<std::string> normalize_browser_key(std::string_view key);
// The health key in canonical form: the family (or the trimmed lower-cased word of an unknown
// browser), then "@" and the trimmed install id when there is one. Empty when the word is empty.
std::string canonical_key(std::string_view raw);
// The text before the first "@" and the text after it (empty without "@"). Nothing is trimmed.
std::pair<std::string_view, std::string_view> split_health_key(std::string_view key);
std::string install_scoped_key(std::string_view browser_key, std::string_view install_id);
// The install id of a browser executable: the bundle up to ".app", else its directory.
std::string browser_install_id(std::string_view executable_path);
bool is_confined_browser_path(std::string_view path);
std::string health_install_id(std::string_view path);
// Whether a window class, desktop-file id, executable (or its path), process name or accessible
// application name is a web browser's. Names match whole (in any ASCII case, spaces as "-", without
// ".desktop"), or as the 15 bytes Linux keeps of a longer process name; containing a browser's name
// is not enough.
bool is_browser_name(std::string_view name);
// The add-on family of such a name: "firefox", "safari", "chrome", or none (not a browser, or one
// no add-on serves).
std::optional<std::string> browser_key_from_process_name(std::string_view name);
// The install id of the browser that started this process (its parent), or none.
std::optional<std::string> host_browser_install();

inline constexpr std::uint64_t kHeartbeatSlackMs = 45000;
inline constexpr std::uint64_t kSafariPongTimeoutMs = 3000;
inline constexpr std::uint64_t kSafariFirstPongWindowMs = 5000;

// How long the enforcer waits after it starts watching a browser before an unseen add-on counts as
// missing, and after an add-on's connection was lost before it acts on the loss.
std::uint64_t cold_start_grace_ms(std::string_view browser_key);
std::uint64_t disconnect_grace_ms(std::string_view browser_key);

struct BrowserAddonHealth {
  std::uint64_t last_sync_ms = 0;
  std::uint64_t last_active_url_ms = 0;
  bool ws_connected = false;
  std::uint64_t ws_connected_at_ms = 0;
  std::uint64_t ws_disconnected_at_ms = 0;
  std::uint64_t last_pong_ms = 0;
  std::optional<bool> incognito_access_allowed;
  std::optional<bool> is_incognito_enabled;
  std::optional<bool> focused_window_incognito;

  std::uint64_t last_heartbeat_ms() const { return std::max(last_sync_ms, last_active_url_ms); }
  bool is_stale_at(std::uint64_t now_ms) const;
  bool operator==(const BrowserAddonHealth&) const = default;
};

class AddonHealthRegistry {
 public:
  // Unix milliseconds; 0 before 1970.
  static std::uint64_t now_ms();

  void note_connected(std::string_view raw_key);
  void note_sync(std::string_view raw_key);
  void note_active_url(std::string_view raw_key);
  void note_disconnected(std::string_view raw_key);
  void note_incognito_access(std::string_view raw_key, bool allowed);
  void note_focused_window_incognito(std::string_view raw_key, bool incognito);
  void note_safari_pong();
  void note_safari_health(bool is_incognito_enabled);

  // The map key queries read: the canonical key, or its family-wide key when only that is known.
  std::string resolve_key(std::string_view raw_key) const;
  // The same key, under the name the unsupported-browser enforcer asks for it by.
  std::string entry_key_for(std::string_view raw_key) const { return resolve_key(raw_key); }
  BrowserAddonHealth health_for(std::string_view raw_key) const;
  bool is_never_seen(std::string_view raw_key) const;
  std::optional<std::uint64_t> heartbeat_lost_at_ms(std::string_view raw_key) const;
  bool has_live_bridge_connection(std::string_view raw_key) const;
  bool is_stale_for_browser(std::string_view raw_key, std::uint64_t now_ms) const;
  // "ws_disconnected", "never_seen", "heartbeat_age_ms=A > slack=S" or "fresh heartbeat_age_ms=A".
  std::string stale_reason_for_browser(std::string_view raw_key, std::uint64_t now_ms) const;
  // The add-on was refused access to private windows.
  bool is_incognito_access_denied(std::string_view raw_key) const;
  // The focused window is private and the add-on is not known to be allowed there.
  bool is_focused_private_without_incognito_access(std::string_view raw_key) const;
  // No connected add-on session with at least one contact.
  bool is_addon_session_unprotected(std::string_view raw_key) const;
  // Refused private windows, a private focused window without access, or no add-on session.
  bool is_unprotected_for_enforcer(std::string_view raw_key) const;
  // "unprotected incognito_access_disabled", "unprotected focused_private_window",
  // "protected (<stale reason>)", "unprotected never_seen" or "unprotected ws_disconnected".
  std::string enforcer_protection_reason(std::string_view raw_key, std::uint64_t now_ms) const;
  struct SafariVerdict {
    bool kill = false;
    std::string_view reason;
  };
  // On the entry "safari": "safari_is_incognito_enabled_false", "safari_pong_timeout" and
  // "safari_no_pong" kill; "safari_protected" keeps.
  SafariVerdict safari_should_kill(std::uint64_t now_ms) const;
  // Every entry, sorted by key.
  std::vector<std::pair<std::string, BrowserAddonHealth>> entries() const;

  // Tests set the clock the notes read.
  void set_clock_for_test(std::uint64_t (*now)()) { clock_ = now; }

 private:
  BrowserAddonHealth& entry(std::string_view raw_key, std::string& key_out);
  std::uint64_t now() const { return clock_ ? clock_() : now_ms(); }

  std::unordered_map<std::string, BrowserAddonHealth> map_;
  std::uint64_t (*clock_)() = nullptr;
};

// The daemon's one registry and the reader-writer lock it is kept behind.
struct SharedAddonHealth {
  std::shared_mutex mutex;
  AddonHealthRegistry registry;
};

}  // namespace vantrel_daemon_shared::addon_health
