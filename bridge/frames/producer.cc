#include "bridge/frames/producer.h"

#include <chrono>

#include "bridge/frames/url.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_bridge_frames::producer {

namespace {
constexpr std::string_view kTarget = "vantrel_bridge_frames::producer";

std::string json_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> text_for_client(const MergedSetting& setting, std::uint64_t client_known_epoch) {
  auto value = setting.for_client(client_known_epoch);
  if (!value) return std::nullopt;
  return json_text(*value);
}
}  // namespace

KnownBrowser known_browser_from_key(std::string_view key) {
  std::string word(vantrel_runtime::trim_white_space(key.substr(0, key.find('@'))));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "chrome" || word == "chromium" || word == "edge" || word == "brave" || word == "opera" ||
      word == "vivaldi" || word == "zen") {
    return KnownBrowser::Chromium;
  }
  if (word == "firefox") return KnownBrowser::Firefox;
  if (word == "safari") return KnownBrowser::Safari;
  if (word == "vantrelbrowser") return KnownBrowser::VantrelBrowser;
  return KnownBrowser::Unknown;
}

std::optional<nlohmann::json> merged_for_client(const std::optional<nlohmann::json>& value,
                                                std::uint64_t cleared_at_epoch,
                                                std::uint64_t client_known_epoch) {
  if (value) return *value;
  if (client_known_epoch < cleared_at_epoch) return nlohmann::json(nullptr);
  return std::nullopt;
}

std::optional<nlohmann::json> MergedSetting::for_client(std::uint64_t client_known_epoch) const {
  return producer::merged_for_client(value, cleared_at_epoch, client_known_epoch);
}

pb::MergedSettings BridgeRules::merged_for_client(std::uint64_t client_known_epoch) const {
  pb::MergedSettings out;
  if (auto t = text_for_client(rys, client_known_epoch)) out.set_rys_json(*t);
  if (auto t = text_for_client(dfr, client_known_epoch)) out.set_dfr_json(*t);
  if (auto t = text_for_client(gram, client_known_epoch)) out.set_gram_json(*t);
  if (auto t = text_for_client(yt_channels, client_known_epoch)) {
    VLOG_INFO(kTarget, "bridge including yt_channels in client frame", {"subsystem", "blocking"},
              {"event", "rules_apply"}, {"snapshot_epoch", epoch}, {"client_known_epoch", client_known_epoch},
              {"bytes", t->size()});
    out.set_yt_channels_json(*t);
  }
  return out;
}

bool FrameProducer::client_is_behind(const BridgeRules& rules, std::uint64_t known_epoch,
                                     std::uint64_t known_instance_id) const {
  return rules.epoch != 0 && (known_epoch < rules.epoch || known_instance_id != instance_id_);
}

void FrameProducer::note_key(std::string_view key) {
  auto family = known_browser_from_key(key);
  if (family != KnownBrowser::Unknown) browser_ = family;
}

Received FrameProducer::receive(const pb::ClientEvent& event, BridgeHost& host) {
  Received out;
  switch (event.event_case()) {
    case pb::ClientEvent::EVENT_NOT_SET:
      out.empty = true;
      break;
    case pb::ClientEvent::kSync: {
      const auto& e = event.sync();
      note_key(e.browser_key());
      client_known_epoch_ = e.known_epoch();
      BridgeRules rules = host.rules();
      bool carry = client_is_behind(rules, e.known_epoch(), e.known_instance_id());
      pb::ServerEvent reply;
      auto* ack = reply.mutable_sync_ack();
      ack->set_epoch(rules.epoch);
      ack->set_url_remaps_json(rules.url_remaps_json);
      if (carry) *ack->mutable_rules() = rules.rules;
      *ack->mutable_merged() = rules.merged_for_client(e.known_epoch());
      ack->set_instance_id(instance_id_);
      if (carry) client_known_epoch_ = rules.epoch;
      out.reply = std::move(reply);
      record::Sync r{e.browser_key(), std::nullopt, e.known_epoch(), std::nullopt, std::nullopt};
      if (e.has_install_id()) r.install_id = e.install_id();
      if (e.has_incognito_access_allowed()) r.incognito_access_allowed = e.incognito_access_allowed();
      if (e.has_focused_window_incognito()) r.focused_window_incognito = e.focused_window_incognito();
      out.record = std::move(r);
      break;
    }
    case pb::ClientEvent::kActiveBrowserUrl: {
      const auto& e = event.active_browser_url();
      note_key(e.browser_key());
      record::ActiveBrowserUrl r;
      r.browser_key = e.browser_key();
      if (e.has_install_id()) r.install_id = e.install_id();
      if (e.has_incognito_access_allowed()) r.incognito_access_allowed = e.incognito_access_allowed();
      if (e.has_focused_window_incognito()) r.focused_window_incognito = e.focused_window_incognito();
      bool private_own_browser = known_browser_from_key(e.browser_key()) == KnownBrowser::VantrelBrowser &&
                                 r.focused_window_incognito.value_or(false);
      if (e.has_url() && !e.url().empty() && !private_own_browser) r.url = e.url();
      out.record = std::move(r);
      break;
    }
    case pb::ClientEvent::kSafariHealth: {
      const auto& e = event.safari_health();
      note_key(e.browser_key());
      out.record = record::SafariHealth{e.browser_key(), e.is_incognito_enabled()};
      break;
    }
    case pb::ClientEvent::kCheckUrl: {
      const auto& e = event.check_url();
      client_known_epoch_ = e.known_epoch();
      bool blocked = host.is_blocked(e.url());
      if (blocked) out.record = record::Blocked{std::nullopt, std::string(url::host_or_url(e.url()))};
      BridgeRules rules = host.rules();
      bool carry = client_is_behind(rules, e.known_epoch(), e.known_instance_id());
      pb::ServerEvent reply;
      auto* d = reply.mutable_check_url_decision();
      d->set_request_id(e.request_id());
      d->set_decision(blocked ? "block" : "allow");
      d->set_epoch(rules.epoch);
      if (carry) *d->mutable_rules() = rules.rules;
      d->set_url_remaps_json(rules.url_remaps_json);
      *d->mutable_merged() = rules.merged_for_client(e.known_epoch());
      d->set_instance_id(instance_id_);
      if (carry) client_known_epoch_ = rules.epoch;
      out.reply = std::move(reply);
      break;
    }
    case pb::ClientEvent::kPong:
      out.record = record::Pong{event.pong().nonce()};
      break;
    case pb::ClientEvent::kBlockOccurred: {
      const auto& e = event.block_occurred();
      note_key(e.browser_key());
      out.record = record::Blocked{e.occurred_at_ms(), std::string(url::host_or_url(e.url()))};
      break;
    }
    case pb::ClientEvent::kBlockInfo: {
      const auto& e = event.block_info();
      BlockInfo info = host.block_info(url::host_or_url(e.url()));
      pb::ServerEvent reply;
      auto* r = reply.mutable_block_info_response();
      r->set_request_id(e.request_id());
      for (auto& n : info.profile_names) r->add_profile_names(std::move(n));
      r->set_count_today(info.count_today);
      r->set_site_seconds_today(info.site_seconds_today);
      r->set_total_seconds_today(info.total_seconds_today);
      out.reply = std::move(reply);
      break;
    }
    case pb::ClientEvent::kSiteIcon: {
      const auto& e = event.site_icon();
      note_key(e.browser_key());
      out.record = record::SiteIcon{e.browser_key(), e.host(), e.png()};
      break;
    }
  }
  return out;
}

pb::ServerEvent FrameProducer::rules_changed(const BridgeRules& rules) {
  pb::ServerEvent out;
  auto* s = out.mutable_rules();
  s->set_epoch(rules.epoch);
  *s->mutable_rules() = rules.rules;
  s->set_url_remaps_json(rules.url_remaps_json);
  *s->mutable_merged() = rules.merged_for_client(client_known_epoch_);
  s->set_instance_id(instance_id_);
  client_known_epoch_ = rules.epoch;
  return out;
}

std::uint64_t clamp_instance_id(std::int64_t unix_ms) {
  if (unix_ms < 1) return 1;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(unix_ms), kMaxInstanceId);
}

std::uint64_t mint_instance_id() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return clamp_instance_id(now.count());
}

}  // namespace vantrel_bridge_frames::producer
