#include <gtest/gtest.h>

#include "shared/daemon_shared/addon_health.h"
#include "shared/daemon_shared/browser_tab_feed.h"
#include "shared/daemon_shared/site_icon_store.h"

namespace {

namespace ah = vantrel_daemon_shared::addon_health;
namespace icons = vantrel_daemon_shared::site_icon_store;
using vantrel_daemon_shared::browser_tab_feed::BrowserTabFeed;

std::uint64_t g_now = 1000;
std::uint64_t fake_now() {
  return g_now;
}

TEST(AddonHealthKeys, CanonicalKeysAndFamilies) {
  EXPECT_EQ(ah::canonical_key("  Brave @ /opt/Brave Browser "), "chrome@/opt/Brave Browser");
  EXPECT_EQ(ah::canonical_key("Arc"), "arc");
  EXPECT_EQ(ah::canonical_key("chrome@"), "chrome");
  EXPECT_EQ(ah::canonical_key("@/usr/bin"), "");
  EXPECT_EQ(ah::normalize_browser_key("Zen"), "chrome");
  EXPECT_EQ(ah::normalize_browser_key("msedge"), std::nullopt);
  EXPECT_EQ(ah::browser_key_from_process_name("msedge"), "chrome");
  EXPECT_EQ(ah::browser_key_from_process_name("Finder"), std::nullopt);
  EXPECT_EQ(ah::browser_install_id("/usr/lib/firefox/firefox"), "/usr/lib/firefox");
  EXPECT_EQ(ah::browser_install_id("firefox"), "");
  EXPECT_EQ(ah::health_install_id("/snap/chromium/123/usr/lib/chromium"), "xdg-portal");
  EXPECT_EQ(ah::install_scoped_key("chrome", "  "), "chrome");
  EXPECT_EQ(ah::install_scoped_key("Chrome", " /opt/google/chrome "), "chrome@/opt/google/chrome");
}

// Browsers as Linux names them (window classes, desktop-file ids, executables and their paths,
// process names as the kernel cuts them, accessible names) and programs whose names merely contain
// a browser's: these must never be taken for one, or the unsupported-browser rule closes them.
TEST(AddonHealthKeys, BrowsersAreKnownByTheirWholeLinuxNames) {
  struct Case {
    const char* name;
    std::optional<std::string> family;
    bool browser;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      // Window classes.
      {"Google-chrome", "chrome", true},
      {"Chromium", "chrome", true},
      {"Brave-browser", "chrome", true},
      {"Microsoft-edge", "chrome", true},
      {"Vivaldi-stable", "chrome", true},
      {"Opera", "chrome", true},
      {"firefox", "firefox", true},
      {"Firefox-esr", "firefox", true},
      {"LibreWolf", "firefox", true},
      // Desktop-file ids: native, Flatpak, Snap.
      {"google-chrome.desktop", "chrome", true},
      {"org.mozilla.firefox.desktop", "firefox", true},
      {"com.brave.Browser", "chrome", true},
      {"firefox_firefox.desktop", "firefox", true},
      {"org.gnome.Epiphany.desktop", none, true},
      // Executables, their paths, and process names (15 bytes at most).
      {"/opt/google/chrome/chrome", "chrome", true},
      {"/usr/lib/firefox-esr/firefox-esr", "firefox", true},
      {"msedge", "chrome", true},
      {"vivaldi-bin", "chrome", true},
      {"chromium-browse", "chrome", true},
      // Accessible application names.
      {"Google Chrome", "chrome", true},
      {"Mozilla Firefox", "firefox", true},
      // Not browsers, though their names contain one's.
      {"Zenity", none, false},
      {"zenity", none, false},
      {"Hedgewars", none, false},
      {"Ledger Live", none, false},
      {"ledger-live-desktop", none, false},
      {"Citizen", none, false},
      {"frozen-bubble", none, false},
      {"chrome-remote-desktop", none, false},
      {"chrome_crashpad_handler", none, false},
      {"/usr/bin/edgedb", none, false},
      {"operator", none, false},
      {"firefox-chrome-shim", none, false},
      // Not browsers at all.
      {"thunderbird", none, false},
      {"org.gnome.Nautilus.desktop", none, false},
      {"Code", none, false},
      {"gnome-terminal-server", none, false},
      {"chromium-browserx", none, false},  // 17 bytes: no cut process name
      {"", none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ah::is_browser_name(c.name), c.browser) << c.name;
    EXPECT_EQ(ah::browser_key_from_process_name(c.name), c.family) << c.name;
  }
}

TEST(AddonHealthRegistry, NotesAndTheFamilyWideFallback) {
  ah::AddonHealthRegistry r;
  r.set_clock_for_test(fake_now);
  g_now = 1000;
  r.note_disconnected("chrome");  // never noted: nothing is created
  EXPECT_TRUE(r.entries().empty());

  r.note_connected("chrome");
  r.note_incognito_access("chrome", false);
  EXPECT_EQ(r.health_for("chrome@/opt/google/chrome").incognito_access_allowed, false);
  EXPECT_TRUE(r.is_never_seen("chrome@/opt/google/chrome"));
  // Queries read the family-wide entry; the key they read is the one the enforcer asks for.
  EXPECT_EQ(r.resolve_key(" Brave@/opt/brave "), "chrome");
  EXPECT_EQ(r.entry_key_for(" Brave@/opt/brave "), "chrome");
  EXPECT_EQ(r.entry_key_for("firefox@/usr/lib/firefox"), "firefox@/usr/lib/firefox");

  g_now = 2000;
  r.note_disconnected("chrome");
  g_now = 3000;
  r.note_disconnected("chrome");
  auto h = r.health_for("chrome");
  EXPECT_FALSE(h.ws_connected);
  EXPECT_EQ(h.ws_disconnected_at_ms, 2000u);  // the first disconnection is kept
  EXPECT_EQ(h.incognito_access_allowed, std::nullopt);
  EXPECT_EQ(r.heartbeat_lost_at_ms("chrome"), 2000u);

  // Heartbeat slack: exactly 45000 ms is fresh, one more is stale.
  r.note_sync("firefox");
  auto f = r.health_for("firefox");
  EXPECT_FALSE(f.is_stale_at(3000 + 45000));
  EXPECT_TRUE(f.is_stale_at(3000 + 45001));

  r.note_safari_health(true);
  r.note_safari_pong();
  EXPECT_TRUE(r.has_live_bridge_connection("safari"));
  auto keys = r.entries();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].first, "chrome");
  EXPECT_EQ(keys[2].first, "safari");
}

TEST(AddonHealthRegistry, WhatTheEnforcerAsks) {
  ah::AddonHealthRegistry r;
  r.set_clock_for_test(fake_now);
  g_now = 10000;
  EXPECT_EQ(r.enforcer_protection_reason("chrome", g_now), "unprotected ws_disconnected");
  EXPECT_TRUE(r.is_unprotected_for_enforcer("chrome"));

  r.note_sync("chrome");
  EXPECT_FALSE(r.is_addon_session_unprotected("chrome"));
  EXPECT_EQ(r.enforcer_protection_reason("chrome", 10000 + 45000),
            "protected (fresh heartbeat_age_ms=45000)");
  // A stale heartbeat still reads as protected, with the stale reason inside.
  EXPECT_EQ(r.enforcer_protection_reason("chrome", 10000 + 45001),
            "protected (heartbeat_age_ms=45001 > slack=45000)");

  r.note_focused_window_incognito("chrome", true);
  EXPECT_TRUE(r.is_focused_private_without_incognito_access("chrome"));
  EXPECT_FALSE(r.is_addon_session_unprotected("chrome"));
  EXPECT_TRUE(r.is_unprotected_for_enforcer("chrome"));
  EXPECT_EQ(r.enforcer_protection_reason("chrome", g_now), "unprotected focused_private_window");
  r.note_incognito_access("chrome", false);
  EXPECT_TRUE(r.is_incognito_access_denied("chrome"));
  EXPECT_EQ(r.enforcer_protection_reason("chrome", g_now), "unprotected incognito_access_disabled");
  r.note_incognito_access("chrome", true);
  EXPECT_FALSE(r.is_unprotected_for_enforcer("chrome"));

  // Connected without any contact: a connection counts as the first heartbeat, so only a record
  // whose heartbeats were never set (a Safari pong) reads as never seen.
  EXPECT_EQ(ah::cold_start_grace_ms("firefox"), 5000u);
  EXPECT_EQ(ah::disconnect_grace_ms("Safari"), 4000u);
  EXPECT_EQ(ah::disconnect_grace_ms("chrome@/opt/google/chrome"), 3000u);
}

TEST(AddonHealthRegistry, SafariVerdictsAtTheirThresholds) {
  ah::AddonHealthRegistry r;
  r.set_clock_for_test(fake_now);
  EXPECT_TRUE(r.safari_should_kill(1000).kill);
  EXPECT_EQ(r.safari_should_kill(1000).reason, "safari_no_pong");
  g_now = 1000;
  r.note_connected("safari");  // connected, no pong yet: kept for 5000 ms
  EXPECT_EQ(r.safari_should_kill(6000).reason, "safari_protected");
  EXPECT_EQ(r.safari_should_kill(6001).reason, "safari_no_pong");

  struct Case {
    std::uint64_t pong_age;
    bool kill;
    std::string_view reason;
  };
  g_now = 20000;
  r.note_safari_pong();
  for (auto c : {Case{3000, false, "safari_protected"}, Case{3001, true, "safari_pong_timeout"}}) {
    auto v = r.safari_should_kill(20000 + c.pong_age);
    EXPECT_EQ(v.kill, c.kill) << c.pong_age;
    EXPECT_EQ(v.reason, c.reason) << c.pong_age;
  }
  r.note_safari_health(false);
  EXPECT_EQ(r.safari_should_kill(20000).reason, "safari_is_incognito_enabled_false");
  EXPECT_TRUE(r.safari_should_kill(20000).kill);
}

TEST(SiteIconStore, HostsAndBounds) {
  EXPECT_EQ(icons::normalize_host("  WWW.Example.COM:8443 "), "example.com");
  EXPECT_EQ(icons::normalize_host("www."), "");
  EXPECT_EQ(icons::normalize_host("abc"), "abc");
  EXPECT_EQ(icons::normalize_host("[::1]:80"), "[");

  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  icons::SiteIconStore s;
  EXPECT_TRUE(s.record("a.com", sig + "x"));                       // exactly 9 bytes
  EXPECT_FALSE(s.record("b.com", std::string(9, 'x')));            // no signature
  EXPECT_FALSE(s.record("b.com", sig + std::string(24569, 'x')));  // 24577 bytes
  EXPECT_TRUE(s.record("b.com", sig + std::string(24568, 'x')));   // 24576 bytes
  ASSERT_NE(s.get("www.a.com"), nullptr);
  for (int i = s.size(); i < 1024; ++i) EXPECT_TRUE(s.record("h" + std::to_string(i) + ".com", sig + "y"));
  EXPECT_FALSE(s.record("new.com", sig + "z"));
  EXPECT_TRUE(s.record("www.a.com", sig + "zz"));  // a known host is still replaced
  EXPECT_EQ(*s.get("a.com"), sig + "zz");
}

TEST(BrowserTabFeed, OneAddressPerFamily) {
  BrowserTabFeed feed;
  feed.set_active_url("Chrome@/opt/google/chrome", "https://a.example/");
  feed.set_active_url("chrome", "https://a.example/");  // same address: no second wake
  feed.set_active_url("arc", "https://b.example/");     // unknown family: ignored
  EXPECT_EQ(feed.active_url_for_process("google-chrome-stable"), "https://a.example/");
  EXPECT_EQ(feed.active_url_for_process("firefox"), std::nullopt);
  feed.set_active_url("firefox", std::nullopt);  // nothing to clear
  feed.set_active_url("brave", "");              // clears the chrome family
  EXPECT_EQ(feed.active_url_for_family("chrome"), std::nullopt);
}

}  // namespace
