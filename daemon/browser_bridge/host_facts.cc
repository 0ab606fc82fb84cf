#include "daemon/browser_bridge/host_facts.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "daemon/backend/activity/block_log.h"
#include "daemon/backend/activity/profile_activity.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_browser_bridge::host_facts {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_browser_bridge::host_facts";
namespace ah = vantrel_daemon_shared::addon_health;
namespace bl = vantrel_daemon_backend::block_log;

producer::MergedSetting slot_of(const browser_rules::MergedSlot& slot) {
  return producer::MergedSetting{slot.value, slot.cleared_at_epoch};
}

void copy_list(const std::vector<std::string>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& s : from) to->Add()->assign(s);
}

std::string trimmed(std::string_view s) {
  return std::string(vantrel_runtime::trim_white_space(s));
}
}  // namespace

std::string url_remaps_json(const browser_rules::BrowserRulesSnapshot& s) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["searchEngineSafeActive"] = s.remaps.search_engine_safe_active;
  doc["domainRemaps"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.remaps.domain_remaps) doc["domainRemaps"][k] = v;
  doc["urlLiteralRemaps"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.remaps.url_literal_remaps) doc["urlLiteralRemaps"][k] = v;
  doc["regexRemapRules"] = nlohmann::ordered_json::array();
  for (const auto& r : s.remaps.regex_remap_rules)
    doc["regexRemapRules"].push_back({{"pattern", r.pattern}, {"target", r.target}});
  if (s.block_embedded_content) doc["blockEmbeddedContent"] = true;
  try {
    return doc.dump();
  } catch (...) {
    return "{}";
  }
}

producer::BridgeRules SessionContext::rules() {
  return rules_hub->read([](const browser_rules::BrowserRulesSnapshot& s) {
    producer::BridgeRules out;
    copy_list(s.url_rules.domain_literals, out.rules.mutable_domain_literals());
    copy_list(s.url_rules.url_literals, out.rules.mutable_url_literals());
    copy_list(s.url_rules.priority_domain_literals, out.rules.mutable_priority_domain_literals());
    copy_list(s.url_rules.regex_fragments, out.rules.mutable_regex_fragments());
    copy_list(s.url_rules.exception_domain_literals, out.rules.mutable_exception_domain_literals());
    copy_list(s.url_rules.exception_url_literals, out.rules.mutable_exception_url_literals());
    copy_list(s.url_rules.exception_regex_fragments, out.rules.mutable_exception_regex_fragments());
    out.url_remaps_json = url_remaps_json(s);
    using M = browser_rules::MergedSetting;
    out.rys = slot_of(s.slot(M::YoutubeSuggestions));
    out.dfr = slot_of(s.slot(M::RedditDistraction));
    out.gram = slot_of(s.slot(M::InstagramDistraction));
    out.yt_channels = slot_of(s.slot(M::YoutubeChannels));
    out.epoch = s.epoch;
    return out;
  });
}

bool SessionContext::is_blocked(std::string_view url) {
  if (url.empty() || !is_blocked_fn) return false;
  return is_blocked_fn(url);
}

producer::BlockInfo SessionContext::block_info(std::string_view host) {
  producer::BlockInfo out;
  if (site_seconds_for_host)
    std::tie(out.site_seconds_today, out.total_seconds_today) = site_seconds_for_host(host);
  if (profile_names_for_host) out.profile_names = profile_names_for_host(host);
  if (block_log) {
    std::string date =
        today ? today()
              : vantrel_daemon_backend::profile_activity::local_iso_date(ah::AddonHealthRegistry::now_ms());
    auto days = block_log->day_stats();
    auto it = days.find(date);
    if (it != days.end()) {
      // Saturates: the wire field is 32-bit, and a sum of several entries could pass it.
      std::uint64_t sum = 0;
      for (const auto& stat : it->second) {
        if (stat.kind == bl::BlockKind::Website && stat.target == host) sum += stat.count;
      }
      out.count_today =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    }
  }
  return out;
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

void note_addon_heartbeat(ah::AddonHealthRegistry& registry, std::string_view key,
                          std::optional<bool> incognito_access, std::optional<bool> focused_private,
                          bool from_active_url) {
  registry.note_connected(key);
  if (from_active_url) {
    registry.note_active_url(key);
  } else if (ah::normalize_browser_key(key) != "safari") {
    registry.note_sync(key);
  }
  if (incognito_access) registry.note_incognito_access(key, *incognito_access);
  if (focused_private) registry.note_focused_window_incognito(key, *focused_private);
}

void apply_record(SessionContext& ctx, const producer::BridgeRecord& record, SessionValues& session,
                  std::uint64_t now_unix_ms) {
  namespace r = producer::record;
  const auto sid = session.session_id;
  if (const auto* s = std::get_if<r::Sync>(&record)) {
    std::string key = trimmed(s->browser_key);
    if (key.empty()) {
      VLOG_WARN(kTarget, "[unsupported_browser] sync missing browserKey", {"subsystem", "bridge"},
                {"direction", "a2d"}, {"event", "protocol_error"}, {"frame_kind", "sync"},
                {"session_id", sid});
      return;
    }
    std::string health = ah::install_scoped_key(key, s->install_id.value_or(""));
    session.browser_key = health;
    VLOG_INFO(kTarget, "[unsupported_browser] bridge handshake (sync)", {"subsystem", "bridge"},
              {"direction", "a2d"}, {"event", "handshake"}, {"session_id", sid}, {"peer_browser", key},
              {"health_key", health}, {"install_id", s->install_id.value_or("<unreported>")},
              {"known_epoch", s->known_epoch});
    if (ctx.addon_health) {
      std::unique_lock lock(ctx.addon_health->mutex);
      note_addon_heartbeat(ctx.addon_health->registry, health, s->incognito_access_allowed,
                           s->focused_window_incognito, false);
    }
  } else if (const auto* a = std::get_if<r::ActiveBrowserUrl>(&record)) {
    std::string key = trimmed(a->browser_key);
    if (!key.empty()) {
      std::string health = ah::install_scoped_key(key, a->install_id.value_or(""));
      session.browser_key = health;
      VLOG_DEBUG(kTarget, "[unsupported_browser] received activeBrowserUrl heartbeat",
                 {"subsystem", "bridge"}, {"direction", "a2d"}, {"event", "heartbeat"}, {"session_id", sid},
                 {"url", a->url ? cut_for_log(*a->url, 120) : std::string("<null>")});
      if (ctx.addon_health) {
        std::unique_lock lock(ctx.addon_health->mutex);
        note_addon_heartbeat(ctx.addon_health->registry, health, a->incognito_access_allowed,
                             a->focused_window_incognito, true);
      }
    } else {
      VLOG_WARN(kTarget, "[unsupported_browser] activeBrowserUrl missing browserKey", {"subsystem", "bridge"},
                {"direction", "a2d"}, {"event", "protocol_error"}, {"frame_kind", "activeBrowserUrl"},
                {"session_id", sid});
    }
    if (ctx.tab_feed) {
      std::unique_lock lock(ctx.tab_feed->mutex);
      ctx.tab_feed->feed.set_active_url(a->browser_key,
                                        a->url ? std::optional<std::string_view>(*a->url) : std::nullopt);
    }
  } else if (const auto* i = std::get_if<r::SiteIcon>(&record)) {
    if (!ctx.site_icons) return;
    bool stored;
    {
      std::unique_lock lock(ctx.site_icons->mutex);
      stored = ctx.site_icons->store.record(i->host, i->png);
    }
    VLOG_DEBUG(kTarget, "received siteIcon", {"session_id", sid}, {"host", i->host},
               {"png_bytes", i->png.size()}, {"stored", stored});
  } else if (const auto* h = std::get_if<r::SafariHealth>(&record)) {
    std::string key = trimmed(h->browser_key);
    if (key.empty()) {
      VLOG_WARN(kTarget, "[unsupported_browser] safariHealth missing browserKey", {"subsystem", "bridge"},
                {"direction", "a2d"}, {"event", "protocol_error"}, {"session_id", sid});
      return;
    }
    session.browser_key = key;
    VLOG_DEBUG(kTarget, "[unsupported_browser] received safariHealth", {"subsystem", "bridge"},
               {"direction", "a2d"}, {"event", "heartbeat"}, {"session_id", sid},
               {"incognito_enabled", h->is_incognito_enabled});
    if (ctx.addon_health) {
      std::unique_lock lock(ctx.addon_health->mutex);
      ctx.addon_health->registry.note_connected("safari");
      ctx.addon_health->registry.note_safari_health(h->is_incognito_enabled);
    }
  } else if (std::get_if<r::Pong>(&record)) {
    if (!session.browser_key || ah::normalize_browser_key(*session.browser_key) != "safari") return;
    if (ctx.addon_health) {
      std::unique_lock lock(ctx.addon_health->mutex);
      ctx.addon_health->registry.note_safari_pong();
    }
    session.ping_outstanding = false;
    VLOG_DEBUG(kTarget, "received safari pong", {"subsystem", "bridge"}, {"direction", "a2d"},
               {"event", "heartbeat"}, {"session_id", sid});
  } else if (const auto* b = std::get_if<r::Blocked>(&record)) {
    if (!ctx.block_log) return;
    ctx.block_log->record_event(bl::BlockKind::Website, b->host, std::nullopt,
                                b->occurred_at_ms.value_or(now_unix_ms), std::nullopt);
  }
}

}  // namespace vantrel_daemon_browser_bridge::host_facts
