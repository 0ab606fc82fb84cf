#include "bridge/frames/codec.h"

#include <algorithm>
#include <array>

#include "shared/runtime/base64.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_bridge_frames::codec {

namespace {
constexpr std::string_view kTarget = "vantrel_bridge_frames::codec";
using json = nlohmann::json;

std::uint64_t uint_field(const json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::optional<bool> opt_bool(const json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

const std::string* str(const json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool private_tab_report(const json& frame, std::string_view kind) {
  if (opt_bool(frame, "incognito").value_or(false)) {
    VLOG_DEBUG(kTarget, "dropped a report frame from a private tab", {"subsystem", "bridge"},
               {"direction", "a2d"}, {"event", "frame_recv"}, {"frame_kind", kind});
    return true;
  }
  return false;
}

json parsed_or(std::string_view text, json fallback) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return fallback;
  return v;
}

json list(const google::protobuf::RepeatedPtrField<std::string>& items) {
  json a = json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

json base_frame(std::string_view msg_type, std::uint64_t epoch, std::uint64_t instance_id,
                std::string_view remaps, const pb::MergedSettings* merged) {
  json f = json::object();
  if (!msg_type.empty()) f["msgType"] = msg_type;
  f["epoch"] = epoch;
  f["instanceId"] = instance_id;
  f["urlRemaps"] = remaps.empty() ? json::object() : parsed_or(remaps, json::object());
  append_merged_fields(f, merged);
  return f;
}

// SyncAck and CheckUrlDecision: the header frame, whole with its rules when it fits.
std::vector<std::string> header_with_rules(json header, bool has_rules, const pb::BrowserRules& rules,
                                           std::uint64_t epoch, std::uint64_t instance_id,
                                           std::string_view remaps, const pb::MergedSettings* merged,
                                           std::size_t limit) {
  if (!has_rules) return {dump(header)};
  json whole = header;
  whole["rules"] = rules_json(rules);
  std::string text = dump(whole);
  if (text.size() <= limit) return {std::move(text)};
  std::vector<std::string> out{dump(header)};
  auto delivery = rules_frames(epoch, instance_id, rules, remaps, merged, limit);
  out.insert(out.end(), std::make_move_iterator(delivery.begin()), std::make_move_iterator(delivery.end()));
  return out;
}
}  // namespace

std::string dump(const json& frame) {
  return frame.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The SAX reader behind frame_shape: counts depth, remembers two top-level strings, keeps nothing
// else, and ends the parse once the depth limit is passed.
class ShapeReader final : public nlohmann::json_sax<json> {
 public:
  explicit ShapeReader(FrameShape& shape) : shape_(shape) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& v) override {
    if (depth_ == 1 && key_ == Key::Type) shape_.type = v;
    if (depth_ == 1 && key_ == Key::MsgType) shape_.msg_type = v;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // A later member of the same name replaces an earlier one, as in the parsed form.
    key_ = Key::Other;
    if (depth_ != 1) return true;
    if (k == "type") {
      key_ = Key::Type;
      shape_.type.reset();
    } else if (k == "msgType") {
      key_ = Key::MsgType;
      shape_.msg_type.reset();
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Key { Other, Type, MsgType };
  bool open(bool object) {
    if (depth_ == 0) shape_.object = object;
    key_ = Key::Other;
    if (++depth_ > kMaxInboundFrameDepth) {
      shape_.too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    key_ = Key::Other;
    return true;
  }

  FrameShape& shape_;
  std::size_t depth_ = 0;
  Key key_ = Key::Other;
};

}  // namespace

// Every top-level member client_event_from_json reads.
constexpr std::array<std::string_view, 13> kReadMembers = {"browserKey",
                                                           "focusedWindowIncognito",
                                                           "host",
                                                           "incognito",
                                                           "incognitoAccessAllowed",
                                                           "is_incognito_enabled",
                                                           "knownEpoch",
                                                           "knownInstanceId",
                                                           "msgType",
                                                           "occurredAtMs",
                                                           "pngBase64",
                                                           "requestId",
                                                           "url"};

FrameShape frame_shape(std::string_view text) {
  FrameShape shape;
  ShapeReader reader(shape);
  shape.json =
      json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true) && !shape.too_deep;
  if (!shape.json && !shape.too_deep) {
    shape.object = false;
    shape.type.reset();
    shape.msg_type.reset();
  }
  return shape;
}

std::string_view frame_kind(const FrameShape& shape) {
  if (shape.object && shape.msg_type) {
    for (std::string_view k :
         {"sync", "siteIcon", "blockInfo", "safariHealth", "blockOccurred", "activeBrowserUrl"})
      if (*shape.msg_type == k) return k;
  }
  return "checkUrl";
}

std::optional<pb::ClientEvent> client_event_from_json(std::string_view text) {
  // Checked before anything is parsed into memory: the parsed form of a large frame is many times
  // its size, and nesting costs memory at every level.
  const char* refused = text.size() > kMaxInboundFrameJsonBytes ? "frame too large"
                        : frame_shape(text).too_deep            ? "frame nested too deeply"
                                                                : nullptr;
  if (refused) {
    VLOG_WARN(kTarget, "invalid JSON frame from extension", {"subsystem", "bridge"}, {"direction", "a2d"},
              {"event", "protocol_error"}, {"frame_bytes", text.size()}, {"error", refused});
    return std::nullopt;
  }
  // Only the top-level members the protocol reads are kept: nested values and other members are
  // read past without being stored.
  bool top_object = false;
  auto keep = [&top_object](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0) {
      if (event == json::parse_event_t::object_start) top_object = true;
      return true;
    }
    if (!top_object || event == json::parse_event_t::object_start ||
        event == json::parse_event_t::array_start)
      return false;
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      return std::find(kReadMembers.begin(), kReadMembers.end(), k) != kReadMembers.end();
    }
    return true;
  };
  json frame = json::parse(text, keep, false);
  if (frame.is_discarded()) {
    // The parser's message quotes the text around the fault, which may be a visited URL.
    VLOG_WARN(kTarget, "invalid JSON frame from extension", {"subsystem", "bridge"}, {"direction", "a2d"},
              {"event", "protocol_error"}, {"frame_bytes", text.size()}, {"error", "not a JSON value"});
    return std::nullopt;
  }
  if (!frame.is_object()) frame = json::object();
  const std::string* type = str(frame, "msgType");
  std::string_view kind = type ? std::string_view(*type) : std::string_view();
  pb::ClientEvent out;
  if (kind == "sync") {
    auto* e = out.mutable_sync();
    e->set_browser_key(string_field(frame));
    e->set_known_epoch(uint_field(frame, "knownEpoch"));
    e->set_known_instance_id(uint_field(frame, "knownInstanceId"));
    if (auto b = opt_bool(frame, "incognitoAccessAllowed")) e->set_incognito_access_allowed(*b);
    if (auto b = opt_bool(frame, "focusedWindowIncognito")) e->set_focused_window_incognito(*b);
    return out;
  }
  if (kind == "activeBrowserUrl") {
    auto* e = out.mutable_active_browser_url();
    e->set_browser_key(string_field(frame));
    if (const auto* u = str(frame, "url")) e->set_url(*u);
    if (auto b = opt_bool(frame, "incognitoAccessAllowed")) e->set_incognito_access_allowed(*b);
    if (auto b = opt_bool(frame, "focusedWindowIncognito")) e->set_focused_window_incognito(*b);
    return out;
  }
  if (kind == "safariHealth") {
    auto enabled = opt_bool(frame, "is_incognito_enabled");
    if (!enabled) return std::nullopt;
    auto* e = out.mutable_safari_health();
    e->set_browser_key(string_field(frame));
    e->set_is_incognito_enabled(*enabled);
    return out;
  }
  if (kind == "siteIcon") {
    if (private_tab_report(frame, kind)) return std::nullopt;
    const auto* host = str(frame, "host");
    const auto* png = str(frame, "pngBase64");
    if (!host || !png) return std::nullopt;
    auto bytes = vantrel_runtime::base64_decode_string(*png);
    if (!bytes) return std::nullopt;
    auto* e = out.mutable_site_icon();
    e->set_browser_key(string_field(frame));
    e->set_host(*host);
    e->set_png(std::move(*bytes));
    return out;
  }
  if (kind == "blockInfo") {
    if (private_tab_report(frame, kind)) return std::nullopt;
    const auto* id = str(frame, "requestId");
    const auto* url = str(frame, "url");
    if (!id || !url) return std::nullopt;
    auto* e = out.mutable_block_info();
    e->set_request_id(*id);
    e->set_url(*url);
    return out;
  }
  if (kind == "blockOccurred") {
    if (private_tab_report(frame, kind)) return std::nullopt;
    const auto* url = str(frame, "url");
    if (!url) return std::nullopt;
    auto* e = out.mutable_block_occurred();
    e->set_browser_key(string_field(frame));
    e->set_url(*url);
    e->set_occurred_at_ms(uint_field(frame, "occurredAtMs"));
    return out;
  }
  const auto* id = str(frame, "requestId");
  const auto* url = str(frame, "url");
  if (!id || !url) return std::nullopt;
  auto* e = out.mutable_check_url();
  e->set_request_id(*id);
  e->set_url(*url);
  e->set_known_epoch(uint_field(frame, "knownEpoch"));
  e->set_known_instance_id(uint_field(frame, "knownInstanceId"));
  return out;
}

json rules_json(const pb::BrowserRules& r) {
  json o = json::object();
  o["domainLiterals"] = list(r.domain_literals());
  o["urlLiterals"] = list(r.url_literals());
  o["priorityDomainLiterals"] = list(r.priority_domain_literals());
  o["regexFragments"] = list(r.regex_fragments());
  o["exceptionDomainLiterals"] = list(r.exception_domain_literals());
  o["exceptionUrlLiterals"] = list(r.exception_url_literals());
  o["exceptionRegexFragments"] = list(r.exception_regex_fragments());
  return o;
}

void append_merged_fields(json& frame, const pb::MergedSettings* merged) {
  if (!merged) return;
  if (merged->has_rys_json()) frame["rys"] = parsed_or(merged->rys_json(), nullptr);
  if (merged->has_dfr_json()) frame["dfr"] = parsed_or(merged->dfr_json(), nullptr);
  if (merged->has_gram_json()) frame["gram"] = parsed_or(merged->gram_json(), nullptr);
  if (merged->has_yt_channels_json()) {
    const auto& t = merged->yt_channels_json();
    VLOG_INFO(kTarget, "codec emitting ytChannels frame key to addon", {"subsystem", "blocking"},
              {"event", "rules_apply"}, {"bytes", t.size()},
              {"cleared", vantrel_runtime::trim_white_space(t) == "null"});
    frame["ytChannels"] = parsed_or(t, nullptr);
  }
}

std::string string_field(const json& frame) {
  if (!frame.is_object()) return {};
  const auto* s = str(frame, "browserKey");
  return s ? *s : std::string();
}

std::string_view frame_kind(const json& frame) {
  if (frame.is_object()) {
    if (const auto* t = str(frame, "msgType")) {
      for (std::string_view k :
           {"sync", "siteIcon", "blockInfo", "safariHealth", "blockOccurred", "activeBrowserUrl"}) {
        if (*t == k) return k;
      }
    }
  }
  return "checkUrl";
}

std::vector<std::string> rules_frames(std::uint64_t epoch, std::uint64_t instance_id,
                                      const pb::BrowserRules& rules, std::string_view remaps,
                                      const pb::MergedSettings* merged, std::size_t limit) {
  json single = base_frame("rules", epoch, instance_id, remaps, merged);
  single["rules"] = rules_json(rules);
  std::string text = dump(single);
  if (text.size() <= limit) return {std::move(text)};

  const std::size_t budget = std::max<std::size_t>(limit > 256 ? limit - 256 : 0, 1024);
  const auto& domains = rules.domain_literals();
  std::vector<std::pair<int, int>> chunks;  // [first, end) of each chunk
  std::size_t sum = 0;
  int first = 0;
  for (int i = 0; i < domains.size(); ++i) {
    std::size_t cost = domains[i].size() + 3;
    if (sum + cost > budget && i > first) {
      chunks.emplace_back(first, i);
      first = i;
      sum = 0;
    }
    sum += cost;
  }
  if (first < domains.size()) chunks.emplace_back(first, domains.size());

  std::vector<std::string> out;
  out.reserve(chunks.size() + 2);
  json start = base_frame("rulesChunkStart", epoch, instance_id, remaps, merged);
  start["totalDomains"] = static_cast<std::uint64_t>(domains.size());
  start["chunkCount"] = static_cast<std::uint64_t>(chunks.size());
  start["urlLiterals"] = list(rules.url_literals());
  start["priorityDomainLiterals"] = list(rules.priority_domain_literals());
  start["regexFragments"] = list(rules.regex_fragments());
  start["exceptionDomainLiterals"] = list(rules.exception_domain_literals());
  start["exceptionUrlLiterals"] = list(rules.exception_url_literals());
  start["exceptionRegexFragments"] = list(rules.exception_regex_fragments());
  out.push_back(dump(start));
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    json slice = json::array();
    for (int i = chunks[c].first; i < chunks[c].second; ++i) slice.push_back(domains[i]);
    out.push_back(dump(json{
        {"msgType", "rulesChunk"}, {"epoch", epoch}, {"index", c}, {"domainLiterals", std::move(slice)}}));
  }
  out.push_back(dump(json{{"msgType", "rulesChunkEnd"}, {"epoch", epoch}}));
  VLOG_DEBUG(kTarget, "chunked oversized rules delivery", {"subsystem", "bridge"}, {"direction", "d2a"},
             {"event", "rules_compile"}, {"epoch", epoch},
             {"rule_count", static_cast<std::uint64_t>(domains.size())}, {"chunk_count", chunks.size()});
  return out;
}

std::vector<std::string> server_event_to_json_frames(const pb::ServerEvent& event, std::size_t limit) {
  switch (event.event_case()) {
    case pb::ServerEvent::EVENT_NOT_SET:
    case pb::ServerEvent::kPing:
      return {};
    case pb::ServerEvent::kDaemonHeartbeat:
      return {dump(json{{"msgType", "daemonHeartbeat"},
                        {"sentAtMs", event.daemon_heartbeat().sent_at_ms()},
                        {"instanceId", event.daemon_heartbeat().instance_id()}})};
    case pb::ServerEvent::kBlockInfoResponse: {
      const auto& r = event.block_info_response();
      return {dump(json{{"msgType", "blockInfoResponse"},
                        {"requestId", r.request_id()},
                        {"profileNames", list(r.profile_names())},
                        {"countToday", r.count_today()},
                        {"siteSecondsToday", r.site_seconds_today()},
                        {"totalSecondsToday", r.total_seconds_today()}})};
    }
    case pb::ServerEvent::kOpenExtensionSettings:
      return {dump(json{{"msgType", "openExtensionSettings"}})};
    case pb::ServerEvent::kRules: {
      const auto& s = event.rules();
      return rules_frames(s.epoch(), s.instance_id(), s.rules(), s.url_remaps_json(),
                          s.has_merged() ? &s.merged() : nullptr, limit);
    }
    case pb::ServerEvent::kSyncAck: {
      const auto& a = event.sync_ack();
      const auto* merged = a.has_merged() ? &a.merged() : nullptr;
      json header = base_frame("syncAck", a.epoch(), a.instance_id(), a.url_remaps_json(), merged);
      return header_with_rules(std::move(header), a.has_rules(), a.rules(), a.epoch(), a.instance_id(),
                               a.url_remaps_json(), merged, limit);
    }
    case pb::ServerEvent::kCheckUrlDecision: {
      const auto& d = event.check_url_decision();
      const auto* merged = d.has_merged() ? &d.merged() : nullptr;
      json header = base_frame("", d.epoch(), d.instance_id(), d.url_remaps_json(), merged);
      header["requestId"] = d.request_id();
      header["decision"] = d.decision();
      return header_with_rules(std::move(header), d.has_rules(), d.rules(), d.epoch(), d.instance_id(),
                               d.url_remaps_json(), merged, limit);
    }
  }
  return {};
}

std::string_view event_kind(const pb::ClientEvent& e) {
  switch (e.event_case()) {
    case pb::ClientEvent::kSync:
      return "sync";
    case pb::ClientEvent::kActiveBrowserUrl:
      return "activeBrowserUrl";
    case pb::ClientEvent::kSafariHealth:
      return "safariHealth";
    case pb::ClientEvent::kCheckUrl:
      return "checkUrl";
    case pb::ClientEvent::kPong:
      return "pong";
    case pb::ClientEvent::kBlockOccurred:
      return "blockOccurred";
    case pb::ClientEvent::kBlockInfo:
      return "blockInfo";
    case pb::ClientEvent::kSiteIcon:
      return "siteIcon";
    case pb::ClientEvent::EVENT_NOT_SET:
      return "empty";
  }
  return "empty";
}

std::string_view event_kind(const pb::ServerEvent& e) {
  switch (e.event_case()) {
    case pb::ServerEvent::kSyncAck:
      return "syncAck";
    case pb::ServerEvent::kRules:
      return "rules";
    case pb::ServerEvent::kCheckUrlDecision:
      return "checkUrlDecision";
    case pb::ServerEvent::kPing:
      return "ping";
    case pb::ServerEvent::kDaemonHeartbeat:
      return "daemonHeartbeat";
    case pb::ServerEvent::kBlockInfoResponse:
      return "blockInfoResponse";
    case pb::ServerEvent::kOpenExtensionSettings:
      return "openExtensionSettings";
    case pb::ServerEvent::EVENT_NOT_SET:
      return "empty";
  }
  return "empty";
}

}  // namespace vantrel_bridge_frames::codec
