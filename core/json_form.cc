#include "core/json_form.h"

#include "core/proto_form.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/try.h"

namespace vantrel_core::domain {
void to_json(vantrel_runtime::Json& out, const EntryList& list) {
  out = vantrel_runtime::Json::array();
  out.get_ref<vantrel_runtime::Json::array_t&>().reserve(list.size());
  for (std::string_view e : list) out.push_back(std::string(e));
}
}  // namespace vantrel_core::domain

namespace vantrel_runtime {
Result<vantrel_core::domain::EntryList> JsonRead<vantrel_core::domain::EntryList>::read(const Json& value) {
  if (!value.is_array()) return vantrel_runtime::fail(invalid_type_text(value, "a sequence"));
  std::size_t bytes = 0;
  for (const Json& element : value)
    if (element.is_string()) bytes += element.get_ref<const std::string&>().size();
  vantrel_core::domain::EntryList out;
  out.reserve(value.size(), bytes);
  for (const Json& element : value) {
    if (!element.is_string()) {
      auto r = JsonRead<std::string>::read(element);
      if (!r) return std::unexpected(std::move(r).error());
      out.push_back(*r);
      continue;
    }
    out.push_back(element.get_ref<const std::string&>());
  }
  return out;
}
}  // namespace vantrel_runtime

namespace vantrel_core::json_form {
namespace {

using namespace domain;
using vantrel_runtime::ObjectReader;
template <class T>
using Result = vantrel_runtime::Result<T>;

constexpr std::string_view kConditionTypeNames[] = {
    "unspecified", "in_time_window", "limit_reached", "productive_time_reached",
    "day_of_week", "day_of_month",   "month",         "week_of_year",
    "geofence",    "on_network"};
constexpr ConditionType kConditionTypes[] = {
    ConditionType::Unspecified,  ConditionType::InTimeWindow,
    ConditionType::LimitReached, ConditionType::ProductiveTimeReached,
    ConditionType::DayOfWeek,    ConditionType::DayOfMonth,
    ConditionType::Month,        ConditionType::WeekOfYear,
    ConditionType::Geofence,     ConditionType::OnNetwork};
constexpr std::string_view kBlockListKinds[] = {"websites", "apps", "dns", "service"};

std::string_view condition_type_word(ConditionType t) {
  for (std::size_t i = 0; i < std::size(kConditionTypes); ++i) {
    if (kConditionTypes[i] == t) return kConditionTypeNames[i];
  }
  return "unspecified";
}

Json bytes_to_json(const std::string& b) {
  Json a = Json::array();
  for (unsigned char c : b) a.push_back(static_cast<unsigned>(c));
  return a;
}

Result<std::string> bytes_from_json(const Json& v) {
  auto r = VANTREL_TRY(vantrel_runtime::read_json<std::vector<std::uint8_t>>(v));
  return std::string(r.begin(), r.end());
}

template <class T, class F>
auto list_of(F read) {
  return
      [read](const Json& v) -> Result<std::vector<T>> { return vantrel_runtime::read_list_of<T>(v, read); };
}

Result<std::string> png_from_json(const Json& v) {
  if (!v.is_string()) return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(v, "a string"));
  return vantrel_runtime::base64_decode_string(v.get_ref<const std::string&>());
}

// ---- writers ----

Json shape_to_json(const CodeShape& s) {
  return Json{
      {"length", s.length}, {"group_size", s.group_size}, {"group_delay_seconds", s.group_delay_seconds}};
}

Json emergency_to_json(const CodeLockEmergency& e) {
  return Json{{"count", e.count},
              {"emergency_seconds", e.emergency_seconds},
              {"restock_generation", e.restock_generation},
              {"spent_ids", e.spent_ids}};
}

Json condition_to_json(const Condition& c) {
  Json cfg = std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TimeWindowCondition>) {
          return Json{{"type", "time_window"}, {"start_time", x.start_time}, {"end_time", x.end_time}};
        } else if constexpr (std::is_same_v<T, LimitCondition>) {
          return Json{{"type", "limit"}, {"max_minutes", x.max_minutes}};
        } else if constexpr (std::is_same_v<T, ProductiveTimeCondition>) {
          return Json{{"type", "productive_time"}, {"min_minutes", x.min_minutes}};
        } else if constexpr (std::is_same_v<T, DayOfWeekCondition>) {
          return Json{{"type", "day_of_week"}, {"days", x.days}};
        } else if constexpr (std::is_same_v<T, DayOfMonthCondition>) {
          return Json{{"type", "day_of_month"}, {"days", x.days}};
        } else if constexpr (std::is_same_v<T, MonthCondition>) {
          return Json{{"type", "month"}, {"months", x.months}};
        } else if constexpr (std::is_same_v<T, WeekOfYearCondition>) {
          return Json{{"type", "week_of_year"}, {"weeks", x.weeks}};
        } else if constexpr (std::is_same_v<T, GeofenceCondition>) {
          Json g{
              {"type", "geofence"}, {"geofence_id", x.geofence_id}, {"leader_device_id", x.leader_device_id}};
          if (!x.sealed_blob.empty()) g["sealed_blob"] = bytes_to_json(x.sealed_blob);
          if (x.where_unsensable == WhereUnsensable::DeactivateProfile)
            g["where_unsensable"] = "deactivate_profile";
          return g;
        } else {
          Json n{{"type", "on_network"}, {"nickname", x.nickname}};
          if (!x.bssid_hashes.empty()) {
            Json hs = Json::array();
            for (const auto& h : x.bssid_hashes) hs.push_back(bytes_to_json(h));
            n["bssid_hashes"] = std::move(hs);
          }
          return n;
        }
      },
      c.config);
  return Json{{"type", condition_type_word(c.type)}, {"config", std::move(cfg)}};
}

Json icon_list(const std::vector<WebsiteIcon>& icons) {
  Json a = Json::array();
  for (const auto& i : icons)
    a.push_back(Json{{"host", i.host}, {"png", vantrel_runtime::base64_encode(i.png)}});
  return a;
}

// ---- readers ----

Result<CodeShape> shape_from_json(const Json& v) {
  ObjectReader r(v, "struct CodeShape");
  CodeShape s;
  s.length = r.with_default<std::uint32_t>("length", 0);
  s.group_size = r.with_default<std::uint32_t>("group_size", 0);
  s.group_delay_seconds = r.with_default<std::uint32_t>("group_delay_seconds", 0);
  return r.finish(s);
}

Result<CodeLockBreaks> breaks_from_json(const Json& v) {
  ObjectReader r(v, "struct CodeLockBreaks");
  CodeLockBreaks b;
  b.enabled = r.with_default<bool>("enabled", false);
  b.break_code = r.with_default_with("break_code", shape_from_json, CodeShape{});
  b.break_seconds = r.with_default<std::uint32_t>("break_seconds", 0);
  b.cooldown_seconds = r.with_default<std::uint32_t>("cooldown_seconds", 0);
  b.last_break_ended_unix = r.maybe<std::uint64_t>("last_break_ended_unix");
  return r.finish(b);
}

Result<CodeLockEmergency> emergency_from_json(const Json& v) {
  ObjectReader r(v, "struct CodeLockEmergency");
  CodeLockEmergency e;
  e.count = r.with_default<std::uint32_t>("count", 0);
  e.emergency_seconds = r.with_default<std::uint32_t>("emergency_seconds", 0);
  e.restock_generation = r.with_default<std::uint64_t>("restock_generation", 0);
  e.spent_ids = r.with_default<std::vector<std::string>>("spent_ids");
  return r.finish(std::move(e));
}

Result<Rhythm> rhythm_from_json(const Json& v) {
  ObjectReader r(v, "internally tagged enum Rhythm");
  const std::size_t kind = r.required_variant("type", {"continuous", "pomodoro"});
  if (!r.ok()) return std::unexpected(*r.error());
  if (kind == 0) return Rhythm{Continuous{}};
  ObjectReader p(v, "struct variant Rhythm::Pomodoro");
  Pomodoro pom;
  pom.work_seconds = p.required<std::uint32_t>("work_seconds");
  pom.rest_seconds = p.required<std::uint32_t>("rest_seconds");
  return p.finish(Rhythm{pom});
}

Result<ConditionConfig> config_from_json(const Json& v) {
  ObjectReader r(v, "internally tagged enum ConditionConfig");
  const std::size_t kind =
      r.required_variant("type", {"time_window", "limit", "productive_time", "day_of_week", "day_of_month",
                                  "month", "week_of_year", "geofence", "on_network"});
  if (!r.ok()) return std::unexpected(*r.error());
  ConditionConfig out;
  switch (kind) {
    case 0:
      out = TimeWindowCondition{r.required<std::string>("start_time"), r.required<std::string>("end_time")};
      break;
    case 1:
      out = LimitCondition{r.required<std::uint32_t>("max_minutes")};
      break;
    case 2:
      out = ProductiveTimeCondition{r.required<std::uint32_t>("min_minutes")};
      break;
    case 3:
      out = DayOfWeekCondition{r.required<std::vector<std::uint32_t>>("days")};
      break;
    case 4:
      out = DayOfMonthCondition{r.required<std::vector<std::uint32_t>>("days")};
      break;
    case 5:
      out = MonthCondition{r.required<std::vector<std::uint32_t>>("months")};
      break;
    case 6:
      out = WeekOfYearCondition{r.required<std::vector<std::uint32_t>>("weeks")};
      break;
    case 7: {
      GeofenceCondition g;
      g.geofence_id = r.required<std::string>("geofence_id");
      g.leader_device_id = r.required<std::string>("leader_device_id");
      g.sealed_blob = r.with_default_with("sealed_blob", bytes_from_json, std::string{});
      if (r.find("where_unsensable") != nullptr) {
        const std::size_t w = r.required_variant("where_unsensable", {"keep_blocking", "deactivate_profile"});
        g.where_unsensable = w == 1 ? WhereUnsensable::DeactivateProfile : WhereUnsensable::KeepBlocking;
      }
      out = std::move(g);
      break;
    }
    default: {
      OnNetworkCondition n;
      n.nickname = r.required<std::string>("nickname");
      n.bssid_hashes = r.with_default_with("bssid_hashes", list_of<std::string>(bytes_from_json),
                                           std::vector<std::string>{});
      out = std::move(n);
      break;
    }
  }
  return r.finish(std::move(out));
}

Result<Condition> condition_from_json(const Json& v) {
  ObjectReader r(v, "struct Condition");
  const std::size_t t = r.required_variant("type", kConditionTypeNames);
  Condition c;
  c.type = kConditionTypes[t];
  auto cfg = r.required_with("config", config_from_json);
  c.config = std::move(cfg);
  return r.finish(std::move(c));
}

// `above`: the and, or and not nodes above `v`. Recursion is bounded by the system's one nesting
// limit even for trees built in memory, not only parsed ones.
Result<Expr> expr_at_depth(const Json& v, int above) {
  constexpr std::string_view kKinds[] = {"condition", "and", "or", "not"};
  if (!v.is_object()) return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(v, "enum Expr"));
  if (v.size() != 1)
    return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(v, "map with a single key"));
  const auto it = v.begin();
  std::size_t kind = std::size(kKinds);
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (it.key() == kKinds[i]) kind = i;
  }
  if (kind == std::size(kKinds))
    return vantrel_runtime::fail(vantrel_runtime::unknown_variant_text(it.key(), kKinds));
  if (kind != 0 && above >= kMaxConditionNesting) return vantrel_runtime::fail(condition_too_deep_text());
  const Json& body = it.value();
  if (kind == 0) {
    auto c = VANTREL_TRY(condition_from_json(body));
    return Expr(std::move(c));
  }
  if (kind == 3) {
    auto child = expr_at_depth(body, above + 1);
    if (!child) return child;
    return make_not(std::move(*child));
  }
  ObjectReader r(body, kind == 1 ? "struct AndExpression" : "struct OrExpression");
  const Json* list = r.find("expressions");
  if (!r.ok()) return std::unexpected(*r.error());
  if (list == nullptr) return vantrel_runtime::fail(vantrel_runtime::missing_field_text("expressions"));
  if (!list->is_array())
    return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(*list, "a sequence"));
  std::vector<Expr> children;
  children.reserve(list->size());
  for (const Json& e : *list) {
    auto child = expr_at_depth(e, above + 1);
    if (!child) return child;
    children.push_back(std::move(*child));
  }
  return kind == 1 ? make_and(std::move(children)) : make_or(std::move(children));
}

Result<ProfileIcon> icon_from_json(const Json& v) {
  ObjectReader r(v, "struct ProfileIcon");
  ProfileIcon i;
  i.symbol = r.required<std::string>("symbol");
  i.color = r.required<std::string>("color");
  i.items = r.with_default<std::vector<std::string>>("items");
  i.layout = r.with_default<std::string>("layout");
  return r.finish(std::move(i));
}

Result<WebsiteIcon> website_icon_from_json(const Json& v) {
  ObjectReader r(v, "struct WebsiteIcon");
  WebsiteIcon i;
  i.host = r.required<std::string>("host");
  i.png = r.with_default_with("png", png_from_json, std::string{});
  return r.finish(std::move(i));
}

Result<BlockedAppIcon> app_icon_from_json(const Json& v) {
  ObjectReader r(v, "struct BlockedAppIcon");
  BlockedAppIcon i;
  i.raw_app_id = r.required<std::string>("raw_app_id");
  i.png = r.with_default_with("png", png_from_json, std::string{});
  return r.finish(std::move(i));
}

Result<BlockedAppOrigin> origin_from_json(const Json& v) {
  ObjectReader r(v, "struct BlockedAppOrigin");
  BlockedAppOrigin o;
  o.raw_app_id = r.required<std::string>("raw_app_id");
  o.platform = r.with_default<std::string>("platform");
  o.device_id = r.with_default<std::string>("device_id");
  return r.finish(std::move(o));
}

Result<std::unordered_map<std::string, std::string>> remap_from_json(const Json& v) {
  auto m = VANTREL_TRY(vantrel_runtime::read_json<std::map<std::string, std::string>>(v));
  return std::unordered_map<std::string, std::string>(m.begin(), m.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Json rules_to_json(const Rules& r) {
  Json origins = Json::array();
  for (const auto& o : r.blocked_app_origins) {
    origins.push_back(
        Json{{"raw_app_id", o.raw_app_id}, {"platform", o.platform}, {"device_id", o.device_id}});
  }
  Json app_icons = Json::array();
  for (const auto& i : r.blocked_app_icons) {
    app_icons.push_back(Json{{"raw_app_id", i.raw_app_id}, {"png", vantrel_runtime::base64_encode(i.png)}});
  }
  Json remap = Json::object();
  for (const auto& [k, v] : r.dns_remapping) remap[k] = v;
  return Json{{"blocked_apps", r.blocked_apps},
              {"blocked_websites", r.blocked_websites},
              {"internet_blocked", r.internet_blocked},
              {"locked_files", r.locked_files},
              {"dns_remapping", std::move(remap)},
              {"website_block_list_ids", r.website_block_list_ids},
              {"app_block_list_ids", r.app_block_list_ids},
              {"dns_blocked_domains", r.dns_blocked_domains},
              {"dns_block_list_ids", r.dns_block_list_ids},
              {"app_whitelist_mode", r.app_whitelist_mode},
              {"search_engine_url_safe", r.search_engine_url_safe},
              {"productive_websites", r.productive_websites},
              {"productive_website_block_list_ids", r.productive_website_block_list_ids},
              {"productive_apps", r.productive_apps},
              {"blocked_services", r.blocked_services},
              {"service_block_list_ids", r.service_block_list_ids},
              {"blocked_websites_exceptions", r.blocked_websites_exceptions},
              {"blocked_app_origins", std::move(origins)},
              {"blocked_app_icons", std::move(app_icons)},
              {"website_icons", icon_list(r.website_icons)},
              {"block_adult_content", r.block_adult_content}};
}

Json expr_to_json(const Expr& e) {
  return std::visit(
      [](const auto& n) -> Json {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Condition>) {
          return Json{{"condition", condition_to_json(n)}};
        } else if constexpr (std::is_same_v<T, NotExpression>) {
          return Json{{"not", expr_to_json(*n.expression)}};
        } else {
          Json list = Json::array();
          for (const auto& c : n.expressions) list.push_back(expr_to_json(c));
          return Json{
              {std::is_same_v<T, AndExpression> ? "and" : "or", Json{{"expressions", std::move(list)}}}};
        }
      },
      e.kind);
}

Json lock_to_json(const LockType& lock) {
  return std::visit(
      [](const auto& l) -> Json {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, NoneLock>) {
          return Json{{"type", "none"}};
        } else if constexpr (std::is_same_v<T, TimerLock>) {
          Json j{{"type", "timer"}, {"duration_seconds", l.duration_seconds}};
          if (l.expires_at_unix) j["expires_at_unix"] = *l.expires_at_unix;
          return j;
        } else if constexpr (std::is_same_v<T, TimeRangeLock>) {
          return Json{{"type", "time_range"}, {"start_time", l.start_time}, {"end_time", l.end_time}};
        } else if constexpr (std::is_same_v<T, RandomTextLock>) {
          return Json{{"type", "random_text"}, {"length", l.length}, {"challenge", l.challenge}};
        } else if constexpr (std::is_same_v<T, PasswordLock>) {
          return Json{{"type", "password"}, {"password", l.password}};
        } else if constexpr (std::is_same_v<T, CodeLock>) {
          Json breaks{{"enabled", l.breaks.enabled},
                      {"break_code", shape_to_json(l.breaks.break_code)},
                      {"break_seconds", l.breaks.break_seconds},
                      {"cooldown_seconds", l.breaks.cooldown_seconds}};
          if (l.breaks.last_break_ended_unix)
            breaks["last_break_ended_unix"] = *l.breaks.last_break_ended_unix;
          Json j{{"type", "code"},
                 {"unlock_code", shape_to_json(l.unlock_code)},
                 {"breaks", std::move(breaks)},
                 {"emergency", emergency_to_json(l.emergency)}};
          if (l.ends_at_unix) j["ends_at_unix"] = *l.ends_at_unix;
          return j;
        } else if constexpr (std::is_same_v<T, HoldLock>) {
          return Json{{"type", "hold"},
                      {"hold_seconds", l.hold_seconds},
                      {"relock_seconds", l.relock_seconds},
                      {"off_hold_seconds", l.off_hold_seconds},
                      {"emergency", emergency_to_json(l.emergency)}};
        } else {
          return Json{{"type", "unrecognised"}};
        }
      },
      lock);
}

Json session_to_json(const Session& s) {
  Json rhythm = Json{{"type", "continuous"}};
  if (const auto* p = std::get_if<Pomodoro>(&s.rhythm)) {
    rhythm = Json{{"type", "pomodoro"}, {"work_seconds", p->work_seconds}, {"rest_seconds", p->rest_seconds}};
  }
  return Json{{"started_at_unix", s.started_at_unix},
              {"until_unix", s.until_unix},
              {"locked", s.locked},
              {"rhythm", std::move(rhythm)}};
}

Json served_break_to_json(const peer_clock::ServedBreak& b) {
  return Json{{"claimed_until_unix", b.claimed_until_unix}, {"served_until_unix", b.served_until_unix}};
}

Json profile_to_json(const Profile& p) {
  Json j{{"id", p.id},
         {"name", p.name},
         {"enabled", p.enabled},
         {"priority", p.priority},
         {"rules", rules_to_json(p.rules)},
         {"activation_condition", expr_to_json(p.activation_condition)},
         {"lock", p.lock ? lock_to_json(*p.lock) : Json(nullptr)},
         {"sync_device_ids", p.sync_device_ids},
         {"require_partner_approval", p.require_partner_approval},
         {"accountability_partner_user_ids", p.accountability_partner_user_ids}};
  if (p.youtube_suggestions_settings_json)
    j["youtube_suggestions_settings_json"] = *p.youtube_suggestions_settings_json;
  if (p.reddit_distraction_settings_json)
    j["reddit_distraction_settings_json"] = *p.reddit_distraction_settings_json;
  if (p.instagram_distraction_settings_json) {
    j["instagram_distraction_settings_json"] = *p.instagram_distraction_settings_json;
  }
  if (p.youtube_channel_rules_json) j["youtube_channel_rules_json"] = *p.youtube_channel_rules_json;
  if (p.disabled_until_unix) j["disabled_until_unix"] = *p.disabled_until_unix;
  if (p.session) j["session"] = session_to_json(*p.session);
  if (p.icon) {
    Json icon{{"symbol", p.icon->symbol}, {"color", p.icon->color}};
    if (!p.icon->items.empty()) icon["items"] = p.icon->items;
    if (!p.icon->layout.empty()) icon["layout"] = p.icon->layout;
    j["icon"] = std::move(icon);
  }
  if (p.lock_payment) {
    const auto& m = *p.lock_payment;
    j["lock_payment"] = Json{{"paid_for", m.paid_for == PaidFor::TurnOff ? "turn_off" : "edit"},
                             {"means", m.means},
                             {"paid_at_unix", m.paid_at_unix},
                             {"valid_until_unix", m.valid_until_unix},
                             {"lock_digest", m.lock_digest}};
    if (!m.profile_id.empty()) j["lock_payment"]["profile_id"] = m.profile_id;
  }
  return j;
}

std::string profile_to_string(const Profile& p) {
  return vantrel_runtime::dump_json(profile_to_json(p));
}

std::string block_list_to_string(const BlockList& b) {
  const auto kind = static_cast<std::size_t>(b.kind);
  const std::string_view word = kind >= 1 && kind <= 4 ? kBlockListKinds[kind - 1] : "websites";
  std::string out = "{\"id\":" + vantrel_runtime::dump_json(Json(b.id)) +
                    ",\"name\":" + vantrel_runtime::dump_json(Json(b.name)) + ",\"kind\":\"" +
                    std::string(word) + "\",\"entries\":" + vantrel_runtime::dump_json(Json(b.entries)) + "}";
  return out;
}

// ---------------------------------------------------------------------------------------------

Result<Rules> rules_from_json(const Json& v) {
  ObjectReader r(v, "struct Rules");
  Rules out;
  out.blocked_apps = r.required<EntryList>("blocked_apps");
  out.blocked_websites = r.required<EntryList>("blocked_websites");
  out.internet_blocked = r.required<bool>("internet_blocked");
  out.locked_files = r.required<EntryList>("locked_files");
  out.dns_remapping =
      r.required_with(vantrel_runtime::Key("dns_remapping", {"dns_mapping"}), remap_from_json);
  out.website_block_list_ids = r.with_default<std::vector<std::string>>("website_block_list_ids");
  out.app_block_list_ids = r.with_default<std::vector<std::string>>("app_block_list_ids");
  out.dns_blocked_domains = r.with_default<EntryList>("dns_blocked_domains");
  out.dns_block_list_ids = r.with_default<std::vector<std::string>>("dns_block_list_ids");
  out.app_whitelist_mode = r.with_default<bool>("app_whitelist_mode", false);
  out.search_engine_url_safe = r.with_default<bool>("search_engine_url_safe", false);
  out.productive_websites = r.with_default<EntryList>("productive_websites");
  out.productive_website_block_list_ids =
      r.with_default<std::vector<std::string>>("productive_website_block_list_ids");
  out.productive_apps = r.with_default<EntryList>("productive_apps");
  out.blocked_services = r.with_default<EntryList>("blocked_services");
  out.service_block_list_ids = r.with_default<std::vector<std::string>>("service_block_list_ids");
  out.blocked_websites_exceptions = r.with_default<EntryList>("blocked_websites_exceptions");
  out.blocked_app_origins = r.with_default_with(
      "blocked_app_origins", list_of<BlockedAppOrigin>(origin_from_json), std::vector<BlockedAppOrigin>{});
  out.blocked_app_icons = r.with_default_with(
      "blocked_app_icons", list_of<BlockedAppIcon>(app_icon_from_json), std::vector<BlockedAppIcon>{});
  out.website_icons = r.with_default_with("website_icons", list_of<WebsiteIcon>(website_icon_from_json),
                                          std::vector<WebsiteIcon>{});
  out.block_adult_content = r.with_default<bool>("block_adult_content", false);
  return r.finish(std::move(out));
}

Result<Expr> expr_from_json(const Json& v) {
  return expr_at_depth(v, 0);
}

Result<LockType> lock_from_json(const Json& v) {
  ObjectReader r(v, "internally tagged enum LockType");
  const std::size_t kind = r.required_variant(
      "type",
      {"none", "restart", "timer", "time_range", "random_text", "password", "code", "hold", "unrecognised"});
  if (!r.ok()) return std::unexpected(*r.error());
  switch (kind) {
    case 0:
    case 1:
      return LockType{NoneLock{}};
    case 2: {
      ObjectReader t(v, "struct TimerLock");
      TimerLock l{t.required<std::uint64_t>("duration_seconds"), t.maybe<std::uint64_t>("expires_at_unix")};
      return t.finish(LockType{l});
    }
    case 3: {
      ObjectReader t(v, "struct TimeRangeLock");
      TimeRangeLock l{t.required<std::string>("start_time"), t.required<std::string>("end_time")};
      return t.finish(LockType{std::move(l)});
    }
    case 4: {
      ObjectReader t(v, "struct RandomTextLock");
      RandomTextLock l{t.required<std::uint32_t>("length"), t.with_default<std::string>("challenge")};
      return t.finish(LockType{std::move(l)});
    }
    case 5: {
      ObjectReader t(v, "struct PasswordLock");
      PasswordLock l{t.required<std::string>("password")};
      return t.finish(LockType{std::move(l)});
    }
    case 6: {
      ObjectReader t(v, "struct CodeLock");
      CodeLock l;
      l.unlock_code = t.with_default_with("unlock_code", shape_from_json, CodeShape{});
      l.ends_at_unix = t.maybe<std::uint64_t>("ends_at_unix");
      l.breaks = t.with_default_with("breaks", breaks_from_json, CodeLockBreaks{});
      l.emergency = t.with_default_with("emergency", emergency_from_json, CodeLockEmergency{});
      return t.finish(LockType{std::move(l)});
    }
    case 7: {
      ObjectReader t(v, "struct HoldLock");
      HoldLock l;
      l.hold_seconds = t.with_default<std::uint32_t>("hold_seconds", 0);
      l.relock_seconds = t.with_default<std::uint32_t>("relock_seconds", 0);
      l.off_hold_seconds = t.with_default<std::uint32_t>("off_hold_seconds", 0);
      l.emergency = t.with_default_with("emergency", emergency_from_json, CodeLockEmergency{});
      return t.finish(LockType{std::move(l)});
    }
    default:
      return LockType{UnrecognisedLock{}};
  }
}

Result<Session> session_from_json(const Json& v) {
  ObjectReader r(v, "struct Session");
  Session s;
  s.started_at_unix = r.required<std::uint64_t>("started_at_unix");
  s.until_unix = r.required<std::uint64_t>("until_unix");
  s.locked = r.with_default<bool>("locked", false);
  s.rhythm = r.with_default_with("rhythm", rhythm_from_json, Rhythm{Continuous{}});
  return r.finish(std::move(s));
}

Result<peer_clock::ServedBreak> served_break_from_json(const Json& v) {
  ObjectReader r(v, "struct ServedBreak");
  peer_clock::ServedBreak b;
  b.claimed_until_unix = r.required<std::uint64_t>("claimed_until_unix");
  b.served_until_unix = r.required<std::uint64_t>("served_until_unix");
  return r.finish(b);
}

namespace {
Result<LockPayment> lock_payment_from_json(const Json& v) {
  ObjectReader r(v, "struct LockPayment");
  LockPayment m;
  m.paid_for = static_cast<PaidFor>(r.required_variant("paid_for", {"edit", "turn_off"}) + 1);
  m.means = r.required<std::string>("means");
  m.paid_at_unix = r.required<std::uint64_t>("paid_at_unix");
  m.valid_until_unix = r.required<std::uint64_t>("valid_until_unix");
  m.lock_digest = r.required<std::string>("lock_digest");
  m.profile_id = r.with_default<std::string>("profile_id");
  return r.finish(std::move(m));
}
}  // namespace

Result<Profile> profile_from_json(const Json& v) {
  ObjectReader r(v, "struct Profile");
  Profile p;
  p.id = r.required<std::string>("id");
  p.name = r.required<std::string>("name");
  p.enabled = r.required<bool>("enabled");
  p.priority = r.required<std::uint32_t>("priority");
  p.rules = r.required_with("rules", rules_from_json);
  p.activation_condition = r.required_with("activation_condition", expr_from_json);
  p.lock = r.maybe_with("lock", lock_from_json);
  p.sync_device_ids = r.required<std::vector<std::string>>("sync_device_ids");
  p.youtube_suggestions_settings_json = r.maybe<std::string>("youtube_suggestions_settings_json");
  p.reddit_distraction_settings_json = r.maybe<std::string>("reddit_distraction_settings_json");
  p.instagram_distraction_settings_json = r.maybe<std::string>("instagram_distraction_settings_json");
  p.youtube_channel_rules_json = r.maybe<std::string>("youtube_channel_rules_json");
  p.require_partner_approval = r.with_default<bool>("require_partner_approval", false);
  p.accountability_partner_user_ids =
      r.with_default<std::vector<std::string>>("accountability_partner_user_ids");
  p.disabled_until_unix = r.maybe<std::uint64_t>("disabled_until_unix");
  p.session = r.maybe_with("session", session_from_json);
  p.icon = r.maybe_with("icon", icon_from_json);
  p.lock_payment = r.maybe_with("lock_payment", lock_payment_from_json);
  return r.finish(std::move(p));
}

Result<BlockList> block_list_from_json(const Json& v) {
  ObjectReader r(v, "struct BlockList");
  BlockList b;
  b.id = r.required<std::string>("id");
  b.name = r.required<std::string>("name");
  const std::size_t kind = r.required_variant("kind", kBlockListKinds);
  b.kind = static_cast<BlockListKind>(kind + 1);
  b.entries = r.required<EntryList>("entries");
  return r.finish(std::move(b));
}

Result<Profile> parse_profile(std::string_view text) {
  auto v = VANTREL_TRY(vantrel_runtime::parse_strict(text, {.max_depth = kProfileJsonDepth}));
  return profile_from_json(v);
}

Result<BlockList> parse_block_list(std::string_view text) {
  auto v = VANTREL_TRY(vantrel_runtime::parse_strict(text));
  return block_list_from_json(v);
}

}  // namespace vantrel_core::json_form
