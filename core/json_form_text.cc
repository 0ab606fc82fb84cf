// A profile read straight from its text, without the tree in between (json_form.h,
// profile_from_text). It takes only what it can read to exactly the value the tree's reader gives and
// leaves everything else to that reader: an unknown key, an older spelling, an escaped key, a null
// where a value has a default, any fault at all. So a text it reads is one parse_strict and
// profile_from_json accept, to the same profile; a text it gives up on costs one tree read as before.
#include "core/json_form.h"
#include "shared/runtime/json_text_reader.h"

namespace vantrel_core::json_form {
namespace {

using namespace domain;

using vantrel_runtime::JsonTextReader;
using vantrel_runtime::JsonTextSeen;

// A field with a default or an optional one whose value is null is left to the tree: there a null
// fails or reads as absent, by the field's kind.
bool maybe_string(JsonTextReader& t, std::optional<std::string>& out) {
  if (t.null()) {
    out.reset();
    return true;
  }
  out.emplace();
  return t.string(*out);
}

bool read_shape(JsonTextReader& t, CodeShape& s) {
  JsonTextSeen seen;
  return t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("length", 0, t.u32(s.length));
    VANTREL_JSON_TEXT_FIELD("group_size", 1, t.u32(s.group_size));
    VANTREL_JSON_TEXT_FIELD("group_delay_seconds", 2, t.u32(s.group_delay_seconds));
    return false;
  });
}

bool read_breaks(JsonTextReader& t, CodeLockBreaks& b) {
  JsonTextSeen seen;
  return t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("enabled", 0, t.boolean(b.enabled));
    VANTREL_JSON_TEXT_FIELD("break_code", 1, read_shape(t, b.break_code));
    VANTREL_JSON_TEXT_FIELD("break_seconds", 2, t.u32(b.break_seconds));
    VANTREL_JSON_TEXT_FIELD("cooldown_seconds", 3, t.u32(b.cooldown_seconds));
    VANTREL_JSON_TEXT_FIELD("last_break_ended_unix", 4, t.u64_or_null(b.last_break_ended_unix));
    return false;
  });
}

bool read_emergency(JsonTextReader& t, CodeLockEmergency& e) {
  JsonTextSeen seen;
  return t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("count", 0, t.u32(e.count));
    VANTREL_JSON_TEXT_FIELD("emergency_seconds", 1, t.u32(e.emergency_seconds));
    VANTREL_JSON_TEXT_FIELD("restock_generation", 2, t.u64(e.restock_generation));
    VANTREL_JSON_TEXT_FIELD("spent_ids", 3, t.strings(e.spent_ids));
    return false;
  });
}

constexpr std::string_view kLockWords[] = {"none",     "restart", "timer", "time_range",  "random_text",
                                           "password", "code",    "hold",  "unrecognised"};

// A lock's type comes after its fields in the writer's order, so every field a lock of any kind has is
// read first and the kind's own are taken from them. A key of another kind, or of none, is left to
// the tree (which would pass over it).
bool read_lock(JsonTextReader& t, LockType& out) {
  JsonTextSeen seen;
  std::string type;
  TimerLock timer;
  TimeRangeLock range;
  RandomTextLock random;
  PasswordLock password;
  CodeLock code;
  HoldLock hold;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("type", 0, t.string(type));
    VANTREL_JSON_TEXT_FIELD("duration_seconds", 1, t.u64(timer.duration_seconds));
    VANTREL_JSON_TEXT_FIELD("expires_at_unix", 2, t.u64_or_null(timer.expires_at_unix));
    VANTREL_JSON_TEXT_FIELD("start_time", 3, t.string(range.start_time));
    VANTREL_JSON_TEXT_FIELD("end_time", 4, t.string(range.end_time));
    VANTREL_JSON_TEXT_FIELD("length", 5, t.u32(random.length));
    VANTREL_JSON_TEXT_FIELD("challenge", 6, t.string(random.challenge));
    VANTREL_JSON_TEXT_FIELD("password", 7, t.string(password.password));
    VANTREL_JSON_TEXT_FIELD("unlock_code", 8, read_shape(t, code.unlock_code));
    VANTREL_JSON_TEXT_FIELD("ends_at_unix", 9, t.u64_or_null(code.ends_at_unix));
    VANTREL_JSON_TEXT_FIELD("breaks", 10, read_breaks(t, code.breaks));
    VANTREL_JSON_TEXT_FIELD("emergency", 11, read_emergency(t, code.emergency));
    VANTREL_JSON_TEXT_FIELD("hold_seconds", 12, t.u32(hold.hold_seconds));
    VANTREL_JSON_TEXT_FIELD("relock_seconds", 13, t.u32(hold.relock_seconds));
    VANTREL_JSON_TEXT_FIELD("off_hold_seconds", 14, t.u32(hold.off_hold_seconds));
    return false;
  });
  if (!read || !seen.has(0)) return false;
  std::size_t kind = std::size(kLockWords);
  for (std::size_t i = 0; i < std::size(kLockWords); ++i)
    if (type == kLockWords[i]) kind = i;
  // The fields each kind reads, as bits; any other one present is left to the tree.
  static constexpr std::uint32_t kOwn[] = {
      1U << 0,                                                        // none
      1U << 0,                                                        // restart
      (1U << 0) | (1U << 1) | (1U << 2),                              // timer
      (1U << 0) | (1U << 3) | (1U << 4),                              // time_range
      (1U << 0) | (1U << 5) | (1U << 6),                              // random_text
      (1U << 0) | (1U << 7),                                          // password
      (1U << 0) | (1U << 8) | (1U << 9) | (1U << 10) | (1U << 11),    // code
      (1U << 0) | (1U << 11) | (1U << 12) | (1U << 13) | (1U << 14),  // hold
      1U << 0,                                                        // unrecognised
  };
  if (kind == std::size(kLockWords)) return false;
  for (unsigned bit = 0; bit < 15; ++bit)
    if (seen.has(bit) && !((kOwn[kind] >> bit) & 1U)) return false;
  switch (kind) {
    case 0:
    case 1:
      out = NoneLock{};
      return true;
    case 2:
      if (!seen.has(1)) return false;
      out = timer;
      return true;
    case 3:
      if (!seen.has(3) || !seen.has(4)) return false;
      out = std::move(range);
      return true;
    case 4:
      if (!seen.has(5)) return false;
      out = std::move(random);
      return true;
    case 5:
      if (!seen.has(7)) return false;
      out = std::move(password);
      return true;
    case 6:
      out = std::move(code);
      return true;
    case 7:
      hold.emergency = std::move(code.emergency);
      out = std::move(hold);
      return true;
    default:
      out = UnrecognisedLock{};
      return true;
  }
}

constexpr std::string_view kConditionWords[] = {
    "unspecified", "in_time_window", "limit_reached", "productive_time_reached",
    "day_of_week", "day_of_month",   "month",         "week_of_year",
    "geofence",    "on_network"};
constexpr ConditionType kConditionKinds[] = {
    ConditionType::Unspecified,  ConditionType::InTimeWindow,
    ConditionType::LimitReached, ConditionType::ProductiveTimeReached,
    ConditionType::DayOfWeek,    ConditionType::DayOfMonth,
    ConditionType::Month,        ConditionType::WeekOfYear,
    ConditionType::Geofence,     ConditionType::OnNetwork};
constexpr std::string_view kConfigWords[] = {"time_window",  "limit",        "productive_time",
                                             "day_of_week",  "day_of_month", "month",
                                             "week_of_year", "geofence",     "on_network"};

bool read_config(JsonTextReader& t, ConditionConfig& out) {
  JsonTextSeen seen;
  std::string type, start, end, geofence_id, leader, nickname, where;
  std::uint32_t max_minutes = 0, min_minutes = 0;
  std::vector<std::uint32_t> days, months, weeks;
  std::string sealed;
  std::vector<std::string> hashes;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("type", 0, t.string(type));
    VANTREL_JSON_TEXT_FIELD("start_time", 1, t.string(start));
    VANTREL_JSON_TEXT_FIELD("end_time", 2, t.string(end));
    VANTREL_JSON_TEXT_FIELD("max_minutes", 3, t.u32(max_minutes));
    VANTREL_JSON_TEXT_FIELD("min_minutes", 4, t.u32(min_minutes));
    VANTREL_JSON_TEXT_FIELD("days", 5, t.u32s(days));
    VANTREL_JSON_TEXT_FIELD("months", 6, t.u32s(months));
    VANTREL_JSON_TEXT_FIELD("weeks", 7, t.u32s(weeks));
    VANTREL_JSON_TEXT_FIELD("geofence_id", 8, t.string(geofence_id));
    VANTREL_JSON_TEXT_FIELD("leader_device_id", 9, t.string(leader));
    VANTREL_JSON_TEXT_FIELD("sealed_blob", 10, t.bytes(sealed));
    VANTREL_JSON_TEXT_FIELD("where_unsensable", 11, t.string(where));
    VANTREL_JSON_TEXT_FIELD("nickname", 12, t.string(nickname));
    VANTREL_JSON_TEXT_FIELD("bssid_hashes", 13, t.array([&] {
      hashes.emplace_back();
      return t.bytes(hashes.back());
    }));
    return false;
  });
  if (!read || !seen.has(0)) return false;
  std::size_t kind = std::size(kConfigWords);
  for (std::size_t i = 0; i < std::size(kConfigWords); ++i)
    if (type == kConfigWords[i]) kind = i;
  static constexpr std::uint32_t kOwn[] = {
      (1U << 1) | (1U << 2),                            // time_window
      1U << 3,                                          // limit
      1U << 4,                                          // productive_time
      1U << 5,                                          // day_of_week
      1U << 5,                                          // day_of_month
      1U << 6,                                          // month
      1U << 7,                                          // week_of_year
      (1U << 8) | (1U << 9) | (1U << 10) | (1U << 11),  // geofence
      (1U << 12) | (1U << 13),                          // on_network
  };
  if (kind == std::size(kConfigWords)) return false;
  const std::uint32_t given = [&] {
    std::uint32_t g = 0;
    for (unsigned bit = 1; bit < 14; ++bit)
      if (seen.has(bit)) g |= 1U << bit;
    return g;
  }();
  if ((given & ~kOwn[kind]) != 0) return false;
  switch (kind) {
    case 0:
      if (!seen.has(1) || !seen.has(2)) return false;
      out = TimeWindowCondition{std::move(start), std::move(end)};
      return true;
    case 1:
      if (!seen.has(3)) return false;
      out = LimitCondition{max_minutes};
      return true;
    case 2:
      if (!seen.has(4)) return false;
      out = ProductiveTimeCondition{min_minutes};
      return true;
    case 3:
    case 4:
      if (!seen.has(5)) return false;
      if (kind == 3)
        out = DayOfWeekCondition{std::move(days)};
      else
        out = DayOfMonthCondition{std::move(days)};
      return true;
    case 5:
      if (!seen.has(6)) return false;
      out = MonthCondition{std::move(months)};
      return true;
    case 6:
      if (!seen.has(7)) return false;
      out = WeekOfYearCondition{std::move(weeks)};
      return true;
    case 7: {
      if (!seen.has(8) || !seen.has(9)) return false;
      GeofenceCondition g;
      g.geofence_id = std::move(geofence_id);
      g.leader_device_id = std::move(leader);
      g.sealed_blob = std::move(sealed);
      if (seen.has(11)) {
        if (where == "deactivate_profile")
          g.where_unsensable = WhereUnsensable::DeactivateProfile;
        else if (where != "keep_blocking")
          return false;
      }
      out = std::move(g);
      return true;
    }
    default: {
      if (!seen.has(12)) return false;
      OnNetworkCondition c;
      c.nickname = std::move(nickname);
      c.bssid_hashes = std::move(hashes);
      out = std::move(c);
      return true;
    }
  }
}

bool read_condition(JsonTextReader& t, Condition& out) {
  JsonTextSeen seen;
  std::string type;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("type", 0, t.string(type));
    VANTREL_JSON_TEXT_FIELD("config", 1, read_config(t, out.config));
    return false;
  });
  if (!read || !seen.has(0) || !seen.has(1)) return false;
  for (std::size_t i = 0; i < std::size(kConditionWords); ++i) {
    if (type == kConditionWords[i]) {
      out.type = kConditionKinds[i];
      return true;
    }
  }
  return false;
}

// `above`: the and, or and not nodes above this one.
bool read_expr(JsonTextReader& t, Expr& out, int above) {
  bool one = false;
  const bool read = t.object([&](std::string_view k) {
    if (one) return false;  // more than one key: the tree refuses it
    one = true;
    if (k == "condition") {
      Condition c;
      if (!read_condition(t, c)) return false;
      out = Expr(std::move(c));
      return true;
    }
    if (above >= kMaxConditionNesting) return false;
    if (k == "not") {
      Expr child;
      if (!read_expr(t, child, above + 1)) return false;
      out = make_not(std::move(child));
      return true;
    }
    if (k != "and" && k != "or") return false;
    std::vector<Expr> children;
    JsonTextSeen seen;
    const bool read = t.object([&](std::string_view inner) {
      if (inner != "expressions" || !seen.first(0)) return false;
      return t.array([&] {
        children.emplace_back();
        return read_expr(t, children.back(), above + 1);
      });
    });
    if (!read || !seen.has(0)) return false;
    out = k == "and" ? make_and(std::move(children)) : make_or(std::move(children));
    return true;
  });
  return read && one;  // an object of no key is no expression
}

bool read_origins(JsonTextReader& t, std::vector<BlockedAppOrigin>& out) {
  return t.array([&] {
    BlockedAppOrigin& o = out.emplace_back();
    JsonTextSeen seen;
    return t.object([&](std::string_view k) {
      VANTREL_JSON_TEXT_FIELD("raw_app_id", 0, t.string(o.raw_app_id));
      VANTREL_JSON_TEXT_FIELD("platform", 1, t.string(o.platform));
      VANTREL_JSON_TEXT_FIELD("device_id", 2, t.string(o.device_id));
      return false;
    }) && seen.has(0);
  });
}

bool read_app_icons(JsonTextReader& t, std::vector<BlockedAppIcon>& out) {
  return t.array([&] {
    BlockedAppIcon& i = out.emplace_back();
    JsonTextSeen seen;
    return t.object([&](std::string_view k) {
      VANTREL_JSON_TEXT_FIELD("raw_app_id", 0, t.string(i.raw_app_id));
      VANTREL_JSON_TEXT_FIELD("png", 1, t.png(i.png));
      return false;
    }) && seen.has(0);
  });
}

bool read_website_icons(JsonTextReader& t, std::vector<WebsiteIcon>& out) {
  return t.array([&] {
    WebsiteIcon& i = out.emplace_back();
    JsonTextSeen seen;
    return t.object([&](std::string_view k) {
      VANTREL_JSON_TEXT_FIELD("host", 0, t.string(i.host));
      VANTREL_JSON_TEXT_FIELD("png", 1, t.png(i.png));
      return false;
    }) && seen.has(0);
  });
}

bool read_remap(JsonTextReader& t, std::unordered_map<std::string, std::string>& out) {
  return t.object([&](std::string_view k) {
    std::string value;
    if (!t.string(value)) return false;
    return out.emplace(std::string(k), std::move(value)).second;
  });
}

// A list of entries, room made for it at once (escapes only make it shorter than looked for).
bool read_entries(JsonTextReader& t, EntryList& out) {
  out.clear();
  std::size_t count = 0, bytes = 0;
  if (t.string_array_size(count, bytes)) out.reserve(count, bytes);
  std::string one;
  const bool read = t.array([&] {
    if (!t.string(one)) return false;
    out.push_back(one);
    return true;
  });
  if (out.text().size() + 64 < bytes) out.shrink_to_fit();
  return read;
}

bool read_rules(JsonTextReader& t, Rules& r) {
  JsonTextSeen seen;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("blocked_apps", 0, read_entries(t, r.blocked_apps));
    VANTREL_JSON_TEXT_FIELD("blocked_websites", 1, read_entries(t, r.blocked_websites));
    VANTREL_JSON_TEXT_FIELD("internet_blocked", 2, t.boolean(r.internet_blocked));
    VANTREL_JSON_TEXT_FIELD("locked_files", 3, read_entries(t, r.locked_files));
    VANTREL_JSON_TEXT_FIELD("dns_remapping", 4, read_remap(t, r.dns_remapping));
    VANTREL_JSON_TEXT_FIELD("website_block_list_ids", 5, t.strings(r.website_block_list_ids));
    VANTREL_JSON_TEXT_FIELD("app_block_list_ids", 6, t.strings(r.app_block_list_ids));
    VANTREL_JSON_TEXT_FIELD("dns_blocked_domains", 7, read_entries(t, r.dns_blocked_domains));
    VANTREL_JSON_TEXT_FIELD("dns_block_list_ids", 8, t.strings(r.dns_block_list_ids));
    VANTREL_JSON_TEXT_FIELD("app_whitelist_mode", 9, t.boolean(r.app_whitelist_mode));
    VANTREL_JSON_TEXT_FIELD("search_engine_url_safe", 10, t.boolean(r.search_engine_url_safe));
    VANTREL_JSON_TEXT_FIELD("productive_websites", 11, read_entries(t, r.productive_websites));
    VANTREL_JSON_TEXT_FIELD("productive_website_block_list_ids", 12,
                            t.strings(r.productive_website_block_list_ids));
    VANTREL_JSON_TEXT_FIELD("productive_apps", 13, read_entries(t, r.productive_apps));
    VANTREL_JSON_TEXT_FIELD("blocked_services", 14, read_entries(t, r.blocked_services));
    VANTREL_JSON_TEXT_FIELD("service_block_list_ids", 15, t.strings(r.service_block_list_ids));
    VANTREL_JSON_TEXT_FIELD("blocked_websites_exceptions", 16,
                            read_entries(t, r.blocked_websites_exceptions));
    VANTREL_JSON_TEXT_FIELD("blocked_app_origins", 17, read_origins(t, r.blocked_app_origins));
    VANTREL_JSON_TEXT_FIELD("blocked_app_icons", 18, read_app_icons(t, r.blocked_app_icons));
    VANTREL_JSON_TEXT_FIELD("website_icons", 19, read_website_icons(t, r.website_icons));
    VANTREL_JSON_TEXT_FIELD("block_adult_content", 20, t.boolean(r.block_adult_content));
    return false;
  });
  return read && seen.has(0) && seen.has(1) && seen.has(2) && seen.has(3) && seen.has(4);
}

bool read_session(JsonTextReader& t, Session& s) {
  JsonTextSeen seen;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("started_at_unix", 0, t.u64(s.started_at_unix));
    VANTREL_JSON_TEXT_FIELD("until_unix", 1, t.u64(s.until_unix));
    VANTREL_JSON_TEXT_FIELD("locked", 2, t.boolean(s.locked));
    if (k == "rhythm") {
      if (!seen.first(3)) return false;
      JsonTextSeen in;
      std::string type;
      Pomodoro pom;
      const bool rhythm = t.object([&](std::string_view r) {
        if (r == "type") return in.first(0) && t.string(type);
        if (r == "work_seconds") return in.first(1) && t.u32(pom.work_seconds);
        if (r == "rest_seconds") return in.first(2) && t.u32(pom.rest_seconds);
        return false;
      });
      if (!rhythm || !in.has(0)) return false;
      if (type == "continuous") {
        if (in.has(1) || in.has(2)) return false;
        s.rhythm = Continuous{};
        return true;
      }
      if (type != "pomodoro" || !in.has(1) || !in.has(2)) return false;
      s.rhythm = pom;
      return true;
    }
    return false;
  });
  return read && seen.has(0) && seen.has(1);
}

bool read_icon(JsonTextReader& t, ProfileIcon& i) {
  JsonTextSeen seen;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("symbol", 0, t.string(i.symbol));
    VANTREL_JSON_TEXT_FIELD("color", 1, t.string(i.color));
    VANTREL_JSON_TEXT_FIELD("items", 2, t.strings(i.items));
    VANTREL_JSON_TEXT_FIELD("layout", 3, t.string(i.layout));
    return false;
  });
  return read && seen.has(0) && seen.has(1);
}

bool read_profile(JsonTextReader& t, Profile& p) {
  JsonTextSeen seen;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("id", 0, t.string(p.id));
    VANTREL_JSON_TEXT_FIELD("name", 1, t.string(p.name));
    VANTREL_JSON_TEXT_FIELD("enabled", 2, t.boolean(p.enabled));
    VANTREL_JSON_TEXT_FIELD("priority", 3, t.u32(p.priority));
    VANTREL_JSON_TEXT_FIELD("rules", 4, read_rules(t, p.rules));
    VANTREL_JSON_TEXT_FIELD("activation_condition", 5, read_expr(t, p.activation_condition, 0));
    if (k == "lock") {
      if (!seen.first(6)) return false;
      if (t.null()) return true;
      return read_lock(t, p.lock.emplace());
    }
    VANTREL_JSON_TEXT_FIELD("sync_device_ids", 7, t.strings(p.sync_device_ids));
    VANTREL_JSON_TEXT_FIELD("youtube_suggestions_settings_json", 8,
                            maybe_string(t, p.youtube_suggestions_settings_json));
    VANTREL_JSON_TEXT_FIELD("reddit_distraction_settings_json", 9,
                            maybe_string(t, p.reddit_distraction_settings_json));
    VANTREL_JSON_TEXT_FIELD("instagram_distraction_settings_json", 10,
                            maybe_string(t, p.instagram_distraction_settings_json));
    VANTREL_JSON_TEXT_FIELD("youtube_channel_rules_json", 11, maybe_string(t, p.youtube_channel_rules_json));
    VANTREL_JSON_TEXT_FIELD("require_partner_approval", 12, t.boolean(p.require_partner_approval));
    VANTREL_JSON_TEXT_FIELD("accountability_partner_user_ids", 13,
                            t.strings(p.accountability_partner_user_ids));
    VANTREL_JSON_TEXT_FIELD("disabled_until_unix", 14, t.u64_or_null(p.disabled_until_unix));
    if (k == "session") {
      if (!seen.first(15)) return false;
      if (t.null()) return true;
      return read_session(t, p.session.emplace());
    }
    if (k == "icon") {
      if (!seen.first(16)) return false;
      if (t.null()) return true;
      return read_icon(t, p.icon.emplace());
    }
    return false;
  });
  for (unsigned required : {0U, 1U, 2U, 3U, 4U, 5U, 7U})
    if (!seen.has(required)) return false;
  return read;
}

}  // namespace

std::optional<Profile> profile_from_text(std::string_view text, std::size_t max_depth) {
  JsonTextReader t(text, max_depth);
  Profile p;
  if (!read_profile(t, p) || !t.at_end()) return std::nullopt;
  return p;
}

}  // namespace vantrel_core::json_form
