#include "ui/commands/profiles/conversions.h"

#include <charconv>
#include <limits>
#include <span>

#include "core/app_icon.h"
#include "core/website_icon.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "shared/types/text_form/text_form.h"

namespace vantrel_ui_commands::conversions {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace rt = vantrel_runtime;

// ---- Record reading -------------------------------------------------------------------------------

enum class Kind { Text, U32, U64, I32, Bool, TextList, TextMap, Any, Record, RecordList };
enum class Missing {
  Required,  // "missing field `key`"
  Default,   // the kind's default (the all-default record for records)
  Absent,    // left out; JSON null counts as missing
  NullKept,  // left out when missing; JSON null kept (a request to clear)
};
using Reader = Outcome<json> (*)(const json&);

struct Field {
  std::string_view key;
  Kind kind;
  Missing missing;
  Reader reader = nullptr;
};

Outcome<json> check_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return std::unexpected(rt::invalid_value_text(v, expected));
    return v;
  }
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max) return v;
    return std::unexpected(rt::invalid_value_text(v, expected));
  }
  return std::unexpected(rt::invalid_type_text(v, expected));
}

Outcome<json> check_value(const Field& f, const json& v) {
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) return std::unexpected(rt::invalid_type_text(v, "a string"));
      return v;
    case Kind::U32:
      return check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case Kind::U64:
      return check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case Kind::I32:
      if (v.is_number_integer() || v.is_number_unsigned()) {
        auto n = v.is_number_unsigned() ? std::int64_t(-1) : v.get<std::int64_t>();
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max()))
          return v;
        if (!v.is_number_unsigned() && n >= std::numeric_limits<std::int32_t>::min() &&
            n <= std::numeric_limits<std::int32_t>::max())
          return v;
        return std::unexpected(rt::invalid_value_text(v, "i32"));
      }
      return std::unexpected(rt::invalid_type_text(v, "i32"));
    case Kind::Bool:
      if (!v.is_boolean()) return std::unexpected(rt::invalid_type_text(v, "a boolean"));
      return v;
    case Kind::TextList:
      if (!v.is_array()) return std::unexpected(rt::invalid_type_text(v, "a sequence"));
      for (const auto& e : v)
        if (!e.is_string()) return std::unexpected(rt::invalid_type_text(e, "a string"));
      return v;
    case Kind::TextMap:
      if (!v.is_object()) return std::unexpected(rt::invalid_type_text(v, "a map"));
      for (const auto& [_, e] : v.items())
        if (!e.is_string()) return std::unexpected(rt::invalid_type_text(e, "a string"));
      return v;
    case Kind::Any:
      return v;
    case Kind::Record:
      return f.reader(v);
    case Kind::RecordList: {
      if (!v.is_array()) return std::unexpected(rt::invalid_type_text(v, "a sequence"));
      json out = json::array();
      for (const auto& e : v) {
        auto r = f.reader(e);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return out;
    }
  }
  return v;
}

json default_of(const Field& f) {
  switch (f.kind) {
    case Kind::Text:
      return "";
    case Kind::U32:
    case Kind::U64:
    case Kind::I32:
      return 0;
    case Kind::Bool:
      return false;
    case Kind::TextList:
    case Kind::RecordList:
      return json::array();
    case Kind::TextMap:
      return json::object();
    case Kind::Record:
      return f.reader(json::object()).value_or(json::object());
    case Kind::Any:
      return nullptr;
  }
  return nullptr;
}

Outcome<json> read_record(const json& value, std::string_view name, std::span<const Field> fields) {
  const std::string expected = "struct " + std::string(name);
  json object = json::object();
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size() && i < fields.size(); ++i)
      object[std::string(fields[i].key)] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return std::unexpected(rt::invalid_type_text(value, expected));
  }
  json out = json::object();
  for (const auto& f : fields) {
    auto it = object.find(f.key);
    bool missing = it == object.end();
    if (!missing && it->is_null() && f.missing == Missing::NullKept) {
      out[std::string(f.key)] = nullptr;
      continue;
    }
    if (!missing && it->is_null() && (f.missing == Missing::Absent || f.kind == Kind::Any)) missing = true;
    if (missing) {
      switch (f.missing) {
        case Missing::Required:
          return std::unexpected(rt::missing_field_text(f.key));
        case Missing::Default:
          out[std::string(f.key)] = default_of(f);
          break;
        case Missing::Absent:
        case Missing::NullKept:
          break;
      }
      continue;
    }
    auto checked = check_value(f, *it);
    if (!checked) return checked;
    out[std::string(f.key)] = std::move(*checked);
  }
  return out;
}

Outcome<json> read_code_shape(const json& v);
Outcome<json> read_code_breaks(const json& v);
Outcome<json> read_code_emergency(const json& v);
Outcome<json> read_code_lock(const json& v);
Outcome<json> read_hold_lock(const json& v);
Outcome<json> read_origin(const json& v);
Outcome<json> read_app_icon(const json& v);
Outcome<json> read_website_icon(const json& v);

constexpr Field kCodeShape[] = {{"length", Kind::U32, Missing::Default},
                                {"group_size", Kind::U32, Missing::Default},
                                {"group_delay_seconds", Kind::U32, Missing::Default}};
Outcome<json> read_code_shape(const json& v) {
  return read_record(v, "CodeShapeData", kCodeShape);
}
constexpr Field kCodeBreaks[] = {{"enabled", Kind::Bool, Missing::Default},
                                 {"break_code", Kind::Record, Missing::Default, read_code_shape},
                                 {"break_seconds", Kind::U32, Missing::Default},
                                 {"cooldown_seconds", Kind::U32, Missing::Default},
                                 {"last_break_ended_unix", Kind::U64, Missing::Absent}};
Outcome<json> read_code_breaks(const json& v) {
  return read_record(v, "CodeLockBreaksData", kCodeBreaks);
}
constexpr Field kCodeEmergency[] = {{"count", Kind::U32, Missing::Default},
                                    {"emergency_seconds", Kind::U32, Missing::Default},
                                    {"restock_generation", Kind::U64, Missing::Default},
                                    {"spent_ids", Kind::TextList, Missing::Default}};
Outcome<json> read_code_emergency(const json& v) {
  return read_record(v, "CodeLockEmergencyData", kCodeEmergency);
}
constexpr Field kCodeLock[] = {{"unlock_code", Kind::Record, Missing::Default, read_code_shape},
                               {"ends_at_unix", Kind::U64, Missing::Absent},
                               {"breaks", Kind::Record, Missing::Default, read_code_breaks},
                               {"emergency", Kind::Record, Missing::Default, read_code_emergency}};
Outcome<json> read_code_lock(const json& v) {
  return read_record(v, "CodeLockData", kCodeLock);
}
constexpr Field kHoldLock[] = {{"hold_seconds", Kind::U32, Missing::Default},
                               {"relock_seconds", Kind::U32, Missing::Default},
                               {"off_hold_seconds", Kind::U32, Missing::Default},
                               {"emergency", Kind::Record, Missing::Absent, read_code_emergency}};
Outcome<json> read_hold_lock(const json& v) {
  return read_record(v, "HoldLockData", kHoldLock);
}
constexpr Field kLock[] = {{"type", Kind::Text, Missing::Required},
                           {"duration_seconds", Kind::U64, Missing::Absent},
                           {"expires_at_unix", Kind::U64, Missing::Absent},
                           {"start_hour", Kind::U32, Missing::Absent},
                           {"end_hour", Kind::U32, Missing::Absent},
                           {"start_time", Kind::Text, Missing::Absent},
                           {"end_time", Kind::Text, Missing::Absent},
                           {"delay_seconds", Kind::U64, Missing::Absent},
                           {"password", Kind::Text, Missing::Absent},
                           {"random_text_length", Kind::U32, Missing::Absent},
                           {"random_text_challenge", Kind::Text, Missing::Absent},
                           {"code", Kind::Record, Missing::Absent, read_code_lock},
                           {"hold", Kind::Record, Missing::Absent, read_hold_lock}};

constexpr Field kOrigin[] = {{"raw_app_id", Kind::Text, Missing::Required},
                             {"platform", Kind::Text, Missing::Default},
                             {"device_id", Kind::Text, Missing::Default}};
Outcome<json> read_origin(const json& v) {
  return read_record(v, "BlockedAppOriginData", kOrigin);
}
constexpr Field kAppIcon[] = {{"raw_app_id", Kind::Text, Missing::Required},
                              {"png", Kind::Text, Missing::Default}};
Outcome<json> read_app_icon(const json& v) {
  return read_record(v, "BlockedAppIconData", kAppIcon);
}
constexpr Field kWebsiteIcon[] = {{"host", Kind::Text, Missing::Required},
                                  {"png", Kind::Text, Missing::Default}};
Outcome<json> read_website_icon(const json& v) {
  return read_record(v, "WebsiteIconData", kWebsiteIcon);
}

constexpr Field kRules[] = {{"dns_remapping", Kind::TextMap, Missing::Required},
                            {"blocked_apps", Kind::TextList, Missing::Required},
                            {"blocked_websites", Kind::TextList, Missing::Required},
                            {"locked_files", Kind::TextList, Missing::Required},
                            {"internet_blocked", Kind::Bool, Missing::Required},
                            {"website_block_list_ids", Kind::TextList, Missing::Default},
                            {"app_block_list_ids", Kind::TextList, Missing::Default},
                            {"dns_blocked_domains", Kind::TextList, Missing::Default},
                            {"dns_block_list_ids", Kind::TextList, Missing::Default},
                            {"search_engine_url_safe", Kind::Bool, Missing::Default},
                            {"block_adult_content", Kind::Bool, Missing::Default},
                            {"productive_websites", Kind::TextList, Missing::Default},
                            {"productive_website_block_list_ids", Kind::TextList, Missing::Default},
                            {"blocked_services", Kind::TextList, Missing::Default},
                            {"service_block_list_ids", Kind::TextList, Missing::Default},
                            {"blocked_websites_exceptions", Kind::TextList, Missing::Default},
                            {"app_whitelist_mode", Kind::Bool, Missing::Default},
                            {"blocked_app_origins", Kind::RecordList, Missing::Default, read_origin},
                            {"blocked_app_icons", Kind::RecordList, Missing::Default, read_app_icon},
                            {"productive_apps", Kind::TextList, Missing::Default},
                            {"website_icons", Kind::RecordList, Missing::Default, read_website_icon}};

constexpr Field kIcon[] = {{"symbol", Kind::Text, Missing::Required},
                           {"color", Kind::Text, Missing::Default},
                           {"items", Kind::TextList, Missing::Default},
                           {"layout", Kind::Text, Missing::Default}};

Outcome<json> read_lock(const json& v) {
  return read_record(v, "LockData", kLock);
}
Outcome<json> read_rules(const json& v) {
  return read_rules_data(v);
}
Outcome<json> read_icon(const json& v) {
  return read_record(v, "IconData", kIcon);
}

constexpr Field kCreate[] = {{"name", Kind::Text, Missing::Required},
                             {"priority", Kind::U32, Missing::Required},
                             {"rules", Kind::Record, Missing::Absent, read_rules},
                             {"activation_condition", Kind::Text, Missing::Absent},
                             {"lock", Kind::Record, Missing::Absent, read_lock},
                             {"sync_device_ids", Kind::TextList, Missing::Required},
                             {"youtube_suggestions_settings", Kind::Any, Missing::Absent},
                             {"reddit_distraction_settings", Kind::Any, Missing::Absent},
                             {"instagram_distraction_settings", Kind::Any, Missing::Absent},
                             {"youtube_channel_rules", Kind::Any, Missing::Absent},
                             {"require_partner_approval", Kind::Bool, Missing::Default},
                             {"accountability_partner_user_ids", Kind::TextList, Missing::Default}};

constexpr Field kUpdate[] = {{"id", Kind::Text, Missing::Required},
                             {"name", Kind::Text, Missing::Absent},
                             {"priority", Kind::U32, Missing::Absent},
                             {"rules", Kind::Record, Missing::Absent, read_rules},
                             {"activation_condition", Kind::Text, Missing::NullKept},
                             {"lock", Kind::Record, Missing::Absent, read_lock},
                             {"sync_device_ids", Kind::TextList, Missing::Absent},
                             {"youtube_suggestions_settings", Kind::Any, Missing::Absent},
                             {"reddit_distraction_settings", Kind::Any, Missing::Absent},
                             {"instagram_distraction_settings", Kind::Any, Missing::Absent},
                             {"youtube_channel_rules", Kind::Any, Missing::Absent},
                             {"require_partner_approval", Kind::Bool, Missing::Absent},
                             {"accountability_partner_user_ids", Kind::TextList, Missing::Absent},
                             {"icon", Kind::Record, Missing::NullKept, read_icon}};

constexpr Field kBlockList[] = {{"id", Kind::Text, Missing::Required},
                                {"name", Kind::Text, Missing::Required},
                                {"kind", Kind::I32, Missing::Required},
                                {"entries", Kind::TextList, Missing::Required}};

// ---- Small readers --------------------------------------------------------------------------------

std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// ---- Conditions: writing --------------------------------------------------------------------------

std::string_view type_name(int n) {
  switch (n) {
    case 2:
      return "in_time_window";
    case 3:
      return "limit_reached";
    case 4:
      return "productive_time_reached";
    case 5:
      return "day_of_week";
    case 6:
      return "day_of_month";
    case 7:
      return "month";
    case 8:
      return "week_of_year";
    case 9:
      return "geofence";
    case 10:
      return "on_network";
    default:
      return "unspecified";
  }
}

json unreadable_branch_ui_value() {
  return json{{"condition", {{"config", {{"type", "unspecified"}}}, {"type", "unspecified"}}}};
}

template <class T>
json numbers(const google::protobuf::RepeatedField<T>& list) {
  json out = json::array();
  for (auto v : list) out.push_back(v);
  return out;
}

json condition_to_ui_value(const pb::Condition& c) {
  json config;
  switch (c.config_case()) {
    case pb::Condition::kTimeWindow:
      config = {{"type", "time_window"},
                {"startTime", c.time_window().start_time()},
                {"endTime", c.time_window().end_time()}};
      break;
    case pb::Condition::kLimit:
      config = {{"type", "limit"}, {"maxMinutes", c.limit().max_minutes()}};
      break;
    case pb::Condition::kProductiveTime:
      config = {{"type", "productive_time"}, {"minMinutes", c.productive_time().min_minutes()}};
      break;
    case pb::Condition::kDayOfWeek:
      config = {{"type", "day_of_week"}, {"days", numbers(c.day_of_week().days())}};
      break;
    case pb::Condition::kDayOfMonth:
      config = {{"type", "day_of_month"}, {"days", numbers(c.day_of_month().days())}};
      break;
    case pb::Condition::kMonth:
      config = {{"type", "month"}, {"months", numbers(c.month().months())}};
      break;
    case pb::Condition::kWeekOfYear:
      config = {{"type", "week_of_year"}, {"weeks", numbers(c.week_of_year().weeks())}};
      break;
    case pb::Condition::kGeofence: {
      const auto& g = c.geofence();
      config = {{"type", "geofence"},
                {"geofenceId", g.geofence_id()},
                {"leaderDeviceId", g.leader_device_id()},
                {"sealedBlob", rt::base64_encode(std::string_view(g.sealed_blob()))},
                {"whereUnsensable",
                 static_cast<int>(g.where_unsensable()) == 1 ? "deactivate_profile" : "keep_blocking"}};
      break;
    }
    case pb::Condition::kOnNetwork: {
      json hashes = json::array();
      for (const auto& h : c.on_network().bssid_hashes())
        hashes.push_back(rt::hex_encode(std::string_view(h)));
      config = {{"type", "on_network"},
                {"nickname", c.on_network().nickname()},
                {"hasBssidHashes", !hashes.empty()},
                {"bssidHashes", std::move(hashes)}};
      break;
    }
    default:
      config = {{"type", "unspecified"}};
  }
  return json{{"type", type_name(static_cast<int>(c.type()))}, {"config", std::move(config)}};
}

// ---- Conditions: reading --------------------------------------------------------------------------

Outcome<int> parse_ui_condition_type(const std::string& text) {
  std::string lower;
  for (char ch : text) lower.push_back(ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch);
  static const std::pair<std::string_view, int> spellings[] = {{"in_time_window", 2},
                                                               {"intimewindow", 2},
                                                               {"limit_reached", 3},
                                                               {"limitreached", 3},
                                                               {"productive_time_reached", 4},
                                                               {"productivetimereached", 4},
                                                               {"day_of_week", 5},
                                                               {"dayofweek", 5},
                                                               {"day_of_month", 6},
                                                               {"dayofmonth", 6},
                                                               {"month", 7},
                                                               {"week_of_year", 8},
                                                               {"weekofyear", 8},
                                                               {"week", 8},
                                                               {"geofence", 9},
                                                               {"on_network", 10},
                                                               {"onnetwork", 10}};
  for (auto [s, n] : spellings)
    if (lower == s) return n;
  return std::unexpected("Unsupported condition type: " + text);
}

Outcome<pb::Condition> parse_ui_condition(const json& leaf) {
  auto type_text = ui_str_field(leaf, "type");
  if (!type_text) return std::unexpected(std::string("Activation condition is missing condition.type"));
  auto type = parse_ui_condition_type(*type_text);
  if (!type) return std::unexpected(type.error());
  const json* config = member(leaf, "config");
  if (config == nullptr)
    return std::unexpected(std::string("Activation condition is missing condition.config"));
  pb::Condition out;
  out.set_type(static_cast<pb::ConditionType>(*type));
  const json& c = *config;
  switch (*type) {
    case 2: {
      auto* w = out.mutable_time_window();
      w->set_start_time(ui_str_field(c, "startTime", "start_time").value_or("00:00"));
      w->set_end_time(ui_str_field(c, "endTime", "end_time").value_or("23:59"));
      break;
    }
    case 3: {
      auto m = ui_u32_field(c, "maxMinutes", "max_minutes");
      if (!m || *m == 0) return std::unexpected(std::string("Usage limit must be at least 1 minute"));
      out.mutable_limit()->set_max_minutes(*m);
      break;
    }
    case 4: {
      auto m = ui_u32_field(c, "minMinutes", "min_minutes");
      if (!m || *m == 0) return std::unexpected(std::string("Productive time must be at least 1 minute"));
      out.mutable_productive_time()->set_min_minutes(*m);
      break;
    }
    case 5:
    case 6:
    case 7:
    case 8: {
      static const char* keys[] = {"days", "days", "months", "weeks"};
      static const char* messages[] = {"Day-of-week condition requires at least one day",
                                       "Day-of-month condition requires at least one date",
                                       "Month condition requires at least one month",
                                       "Week condition requires at least one week"};
      auto list = ui_u32_list(c, keys[*type - 5]);
      if (list.empty()) return std::unexpected(std::string(messages[*type - 5]));
      google::protobuf::RepeatedField<std::uint32_t>* target = nullptr;
      if (*type == 5) target = out.mutable_day_of_week()->mutable_days();
      if (*type == 6) target = out.mutable_day_of_month()->mutable_days();
      if (*type == 7) target = out.mutable_month()->mutable_months();
      if (*type == 8) target = out.mutable_week_of_year()->mutable_weeks();
      for (auto v : list) target->Add(v);
      break;
    }
    case 9: {
      auto id = ui_str_field(c, "geofenceId", "geofence_id");
      if (!id) return std::unexpected(std::string("Geofence condition requires a geofence id"));
      auto* g = out.mutable_geofence();
      g->set_geofence_id(*id);
      g->set_leader_device_id(ui_str_field(c, "leaderDeviceId", "leader_device_id").value_or(""));
      if (auto blob = ui_str_field(c, "sealedBlob", "sealed_blob")) {
        auto bytes = rt::base64_decode_string(*blob);
        if (!bytes)
          return std::unexpected("Geofence sealed blob is not valid base64: " + bytes.error().message);
        g->set_sealed_blob(std::move(*bytes));
      } else if (const json* sealed = member(c, "sealed");
                 sealed && sealed->is_boolean() && sealed->get<bool>()) {
        return std::unexpected(
            std::string("Geofence condition is missing its sealed definition; re-add the location"));
      }
      auto word = ui_str_field(c, "whereUnsensable", "where_unsensable");
      const bool deactivate = vantrel_core::profile_dict::where_unsensable_from_dict_word(
          word ? std::optional<std::string_view>(*word) : std::nullopt);
      g->set_where_unsensable(static_cast<pb::WhereUnsensable>(deactivate ? 1 : 0));
      break;
    }
    case 10: {
      auto* n = out.mutable_on_network();
      n->set_nickname(ui_str_field(c, "nickname").value_or(""));
      const json* hashes = member(c, "bssidHashes");
      if (hashes == nullptr) hashes = member(c, "bssid_hashes");
      if (hashes && hashes->is_array()) {
        for (const auto& e : *hashes) {
          if (!e.is_string())
            return std::unexpected(
                std::string("On-network condition has an invalid network token: not a string"));
          auto text = rt::trim_white_space(e.get_ref<const std::string&>());
          if (text.empty()) continue;
          auto bytes = rt::hex_decode(text);
          if (!bytes)
            return std::unexpected(
                std::string("On-network condition has an invalid network token: invalid hex string"));
          n->add_bssid_hashes(std::string(bytes->begin(), bytes->end()));
        }
      } else if (const json* has = member(c, "hasBssidHashes");
                 has && has->is_boolean() && has->get<bool>()) {
        return std::unexpected(
            std::string("On-network condition is missing its network token; re-add the network"));
      }
      break;
    }
  }
  return out;
}

Outcome<pb::ConditionExpression> parse_ui_expr_value(const json& v, int above);

Outcome<pb::Condition> parse_protobuf_condition_value(const json& value) {
  const json* type = member(value, "type");
  int number = 0;
  if (type && (type->is_number_integer() || type->is_number_unsigned())) {
    number = static_cast<int>(static_cast<std::uint32_t>(type->get<std::int64_t>()));
  } else if (type && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "InTimeWindow" || t == "IN_TIME_WINDOW")
      number = 2;
    else if (t == "LimitReached" || t == "LIMIT_REACHED")
      number = 3;
    else if (t == "ProductiveTimeReached" || t == "PRODUCTIVE_TIME_REACHED")
      number = 4;
    else {
      auto parsed = parse_ui_condition_type(t);
      if (!parsed) return std::unexpected(parsed.error());
      number = *parsed;
    }
  } else {
    return std::unexpected(std::string("Condition missing type"));
  }
  const json* config = member(value, "config");
  if (config == nullptr) return std::unexpected(std::string("Condition config missing"));
  json inner;
  if (const json* v = member(*config, "value"))
    inner = *v;
  else if (member(*config, "type"))
    inner = *config;
  else
    return std::unexpected(std::string("Condition config missing"));
  return parse_ui_condition(json{{"type", type_name(number)}, {"config", inner}});
}

const json& unwrap_expr(const json& v) {
  const json* e = member(v, "expr");
  if (!e) return v;
  const json* e2 = member(*e, "expr");
  return e2 ? *e2 : *e;
}

std::string too_deep() {
  return "Activation condition is nested too deeply (more than " + std::to_string(kMaxConditionDepth) +
         " levels)";
}

Outcome<pb::ConditionExpression> parse_operands(const json& list, pb::ConditionExpression& out, bool is_and,
                                                bool unwrap, int above) {
  if (above >= kMaxConditionDepth) return std::unexpected(too_deep());
  for (const auto& element : list) {
    auto operand = parse_ui_expr_value(unwrap ? unwrap_expr(element) : element, above + 1);
    if (!operand) return operand;
    *(is_and ? out.mutable_and_()->add_expressions() : out.mutable_or_()->add_expressions()) =
        std::move(*operand);
  }
  if (is_and)
    (void)out.mutable_and_();
  else
    (void)out.mutable_or_();
  return out;
}

// `above`: the and, or and not nodes above `v`; a node below kMaxConditionDepth others is refused.
Outcome<pb::ConditionExpression> parse_ui_expr_value(const json& v, int above) {
  pb::ConditionExpression out;
  if (const json* leaf = member(v, "condition")) {
    auto c = parse_ui_condition(*leaf);
    if (!c) return std::unexpected(c.error());
    *out.mutable_condition() = std::move(*c);
    return out;
  }
  for (bool is_and : {true, false}) {
    const json* node = member(v, is_and ? "and" : "or");
    if (!node) continue;
    const json* list = member(*node, "expressions");
    if (!list || !list->is_array())
      return std::unexpected(std::string(is_and ? "AND" : "OR") + " expression requires expressions array");
    if (is_and && list->empty()) return std::unexpected(std::string("AND expression cannot be empty"));
    return parse_operands(*list, out, is_and, false, above);
  }
  if (const json* node = member(v, "not")) {
    const json* operand = member(*node, "expression");
    if (!operand) return std::unexpected(std::string("NOT expression requires expression"));
    if (above >= kMaxConditionDepth) return std::unexpected(too_deep());
    auto inner = parse_ui_expr_value(*operand, above + 1);
    if (!inner) return inner;
    *out.mutable_not_()->mutable_expression() = std::move(*inner);
    return out;
  }
  if (const json* type = member(v, "type"); type && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "And" || t == "Or") {
      const json* value = member(v, "value");
      if (!value) return std::unexpected(t + " variant missing value");
      const json* list = member(*value, "expressions");
      if (!list || !list->is_array()) return std::unexpected(t + " variant missing expressions");
      return parse_operands(*list, out, t == "And", true, above);
    }
    if (t == "Not") {
      const json* value = member(v, "value");
      if (!value) return std::unexpected(std::string("Not variant missing value"));
      const json* operand = member(*value, "expression");
      if (!operand) return std::unexpected(std::string("Not variant missing expression"));
      const json* inner_value = member(*operand, "expr");
      if (above >= kMaxConditionDepth) return std::unexpected(too_deep());
      auto inner = parse_ui_expr_value(inner_value ? *inner_value : *operand, above + 1);
      if (!inner) return inner;
      *out.mutable_not_()->mutable_expression() = std::move(*inner);
      return out;
    }
    if (t == "Condition") {
      const json* value = member(v, "value");
      if (!value) return std::unexpected(std::string("Condition variant missing value"));
      auto c = parse_protobuf_condition_value(*value);
      if (!c) return std::unexpected(c.error());
      *out.mutable_condition() = std::move(*c);
      return out;
    }
  }
  if (member(v, "type") && member(v, "config")) {
    auto c = parse_ui_condition(v);
    if (!c) return std::unexpected(c.error());
    *out.mutable_condition() = std::move(*c);
    return out;
  }
  return std::unexpected(std::string("Invalid activation condition JSON"));
}

// ---- Locks ----------------------------------------------------------------------------------------

ordered_json shape_data(const pb::CodeShape* s) {
  return ordered_json{{"length", s ? s->length() : 0u},
                      {"group_size", s ? s->group_size() : 0u},
                      {"group_delay_seconds", s ? s->group_delay_seconds() : 0u}};
}

ordered_json emergency_data(const pb::CodeLockEmergency& e) {
  ordered_json ids = ordered_json::array();
  for (const auto& id : e.spent_ids()) ids.push_back(id);
  return ordered_json{{"count", e.count()},
                      {"emergency_seconds", e.emergency_seconds()},
                      {"restock_generation", e.restock_generation()},
                      {"spent_ids", std::move(ids)}};
}

void fill_shape(pb::CodeShape* s, const json& d) {
  s->set_length(d.value("length", 0u));
  s->set_group_size(d.value("group_size", 0u));
  s->set_group_delay_seconds(d.value("group_delay_seconds", 0u));
}

void fill_emergency(pb::CodeLockEmergency* e, const json& d) {
  e->set_count(d.value("count", 0u));
  e->set_emergency_seconds(d.value("emergency_seconds", 0u));
  e->set_restock_generation(d.value("restock_generation", std::uint64_t{0}));
  if (auto it = d.find("spent_ids"); it != d.end())
    for (const auto& id : *it) e->add_spent_ids(id.get<std::string>());
}

std::optional<std::string> opt_text(const json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
template <class T>
std::optional<T> opt_number(const json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

// ---- Icons ----------------------------------------------------------------------------------------

std::optional<std::string> icon_bytes(const std::string& png) {
  std::string_view text = png;
  if (auto at = text.find("base64,"); at != std::string_view::npos)
    text = text.substr(at + 7);
  else if (text.size() >= 5 && text.starts_with("data:"))
    return std::nullopt;
  auto bytes = rt::base64_decode_string(rt::trim_white_space(text));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

ordered_json list_of(const google::protobuf::RepeatedPtrField<std::string>& l) {
  ordered_json out = ordered_json::array();
  for (const auto& s : l) out.push_back(s);
  return out;
}

void set_list(google::protobuf::RepeatedPtrField<std::string>* target, const json& d, const char* key) {
  if (auto it = d.find(key); it != d.end())
    for (const auto& s : *it) target->Add(s.get<std::string>());
}

}  // namespace

// ---- Field readers --------------------------------------------------------------------------------

std::optional<std::string> ui_str_field(const json& value, std::string_view key, std::string_view second) {
  for (auto k : {key, second}) {
    if (k.empty()) break;
    const json* v = member(value, k);
    if (v && v->is_string()) {
      auto t = rt::trim_white_space(v->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ui_u32_field(const json& value, std::string_view key, std::string_view second) {
  for (auto k : {key, second}) {
    const json* v = member(value, k);
    if (!v) continue;
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint32_t>(v->get<std::int64_t>());
    if (v->is_string())
      if (auto n = decimal(v->get_ref<const std::string&>(), std::numeric_limits<std::uint32_t>::max()))
        return static_cast<std::uint32_t>(*n);
  }
  return std::nullopt;
}

std::vector<std::uint32_t> ui_u32_list(const json& value, std::string_view key) {
  std::vector<std::uint32_t> out;
  const json* list = member(value, key);
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (e.is_number_unsigned())
      out.push_back(static_cast<std::uint32_t>(e.get<std::uint64_t>()));
    else if (e.is_number_integer() && e.get<std::int64_t>() >= 0)
      out.push_back(static_cast<std::uint32_t>(e.get<std::int64_t>()));
    else if (e.is_string())
      if (auto n = decimal(e.get_ref<const std::string&>(), std::numeric_limits<std::uint64_t>::max()))
        out.push_back(static_cast<std::uint32_t>(*n));
  }
  return out;
}

std::optional<std::uint32_t> leading_hour(std::string_view time) {
  auto part = rt::trim_white_space(time.substr(0, time.find(':')));
  auto n = decimal(part, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// ---- Page records ---------------------------------------------------------------------------------

Outcome<json> read_rules_data(const json& value) {
  json v = value;
  if (v.is_object() && v.contains("dns_mapping")) {
    if (v.contains("dns_remapping")) return std::unexpected(rt::duplicate_field_text("dns_remapping"));
    v["dns_remapping"] = v["dns_mapping"];
    v.erase("dns_mapping");
  }
  return read_record(v, "RulesData", kRules);
}

Outcome<json> read_lock_data(const json& value) {
  return read_record(value, "LockData", kLock);
}
Outcome<json> read_icon_data(const json& value) {
  return read_record(value, "IconData", kIcon);
}
Outcome<json> read_create_profile_data(const json& value) {
  return read_record(value, "CreateProfileData", kCreate);
}
Outcome<json> read_update_profile_data(const json& value) {
  return read_record(value, "UpdateProfileData", kUpdate);
}
Outcome<json> read_update_block_list(const json& value) {
  return read_record(value, "UpdateBlockListPayload", kBlockList);
}

std::optional<std::string> value_to_opt_json_string(const json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::string text;
  try {
    text = value->dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  auto t = rt::trim_white_space(text);
  if (t.empty() || t == "null") return std::nullopt;
  return text;
}

// ---- Conditions -----------------------------------------------------------------------------------

json expr_to_ui_value(const pb::ConditionExpression& expr) {
  switch (expr.expr_case()) {
    case pb::ConditionExpression::kCondition:
      return json{{"condition", condition_to_ui_value(expr.condition())}};
    case pb::ConditionExpression::kAnd:
    case pb::ConditionExpression::kOr: {
      bool is_and = expr.expr_case() == pb::ConditionExpression::kAnd;
      const auto& operands = is_and ? expr.and_().expressions() : expr.or_().expressions();
      json list = json::array();
      for (const auto& e : operands)
        list.push_back(e.expr_case() == pb::ConditionExpression::EXPR_NOT_SET ? unreadable_branch_ui_value()
                                                                              : expr_to_ui_value(e));
      return json{{is_and ? "and" : "or", {{"expressions", std::move(list)}}}};
    }
    case pb::ConditionExpression::kNot: {
      const auto& n = expr.not_();
      bool readable =
          n.has_expression() && n.expression().expr_case() != pb::ConditionExpression::EXPR_NOT_SET;
      return json{
          {"not",
           {{"expression", readable ? expr_to_ui_value(n.expression()) : unreadable_branch_ui_value()}}}};
    }
    default:
      return unreadable_branch_ui_value();
  }
}

std::string expr_to_ui_json(const pb::ConditionExpression& expr) {
  return rt::dump_json(expr_to_ui_value(expr));
}

namespace {
// Reads the trimmed, non-blank text of a condition tree in either of the page's forms.
Outcome<pb::ConditionExpression> ui_json_to_expr(std::string_view text) {
  // The reader's own depth cap stays above ours, so a deep tree gets our sentence.
  // Its spelled-out variants take up to five levels a node.
  auto value = rt::parse_strict(text, {.max_depth = 6 * kMaxConditionDepth + 16});
  if (!value) return std::unexpected("Invalid activation condition JSON: " + value.error().logged());
  return parse_ui_expr_value(*value, 0);
}
}  // namespace

Outcome<std::optional<pb::ConditionExpression>> string_to_condition_expression(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<pb::ConditionExpression>();
  auto t = rt::trim_white_space(*text);
  if (t.empty()) return std::optional<pb::ConditionExpression>();
  auto expr = ui_json_to_expr(t);
  if (!expr) return std::unexpected(expr.error());
  return std::optional<pb::ConditionExpression>(std::move(*expr));
}

// ---- Locks ----------------------------------------------------------------------------------------

std::optional<ordered_json> proto_lock_to_data(const pb::Lock* lock) {
  if (lock == nullptr) return std::nullopt;
  ordered_json out;
  switch (lock->lock_type_case()) {
    case pb::Lock::LOCK_TYPE_NOT_SET:
      if (!lock->lock_type_set()) return std::nullopt;
      return ordered_json{{"type", "unrecognised"}};
    case pb::Lock::kNone:
    case pb::Lock::kRestart:
      return ordered_json{{"type", "none"}};
    case pb::Lock::kTimer:
      out = {{"type", "timer"}, {"duration_seconds", lock->timer().duration_seconds()}};
      if (lock->timer().has_expires_at_unix()) out["expires_at_unix"] = lock->timer().expires_at_unix();
      return out;
    case pb::Lock::kTimeRange: {
      const auto& r = lock->time_range();
      out = {{"type", "time-range"}};
      if (auto h = leading_hour(r.start_time())) out["start_hour"] = *h;
      if (auto h = leading_hour(r.end_time())) out["end_hour"] = *h;
      out["start_time"] = r.start_time();
      out["end_time"] = r.end_time();
      return out;
    }
    case pb::Lock::kRandomText:
      out = {{"type", "random-text"}, {"random_text_length", lock->random_text().length()}};
      if (!lock->random_text().challenge().empty())
        out["random_text_challenge"] = lock->random_text().challenge();
      return out;
    case pb::Lock::kPassword:
      // The page learns that a password is set, never the password.
      return ordered_json{{"type", "password"}, {"password_set", !lock->password().password().empty()}};
    case pb::Lock::kCode: {
      const auto& c = lock->code();
      ordered_json code{{"unlock_code", shape_data(c.has_unlock_code() ? &c.unlock_code() : nullptr)}};
      if (c.has_ends_at_unix() && c.ends_at_unix() != 0) code["ends_at_unix"] = c.ends_at_unix();
      ordered_json breaks{
          {"enabled", c.has_breaks() && c.breaks().enabled()},
          {"break_code",
           shape_data(c.has_breaks() && c.breaks().has_break_code() ? &c.breaks().break_code() : nullptr)},
          {"break_seconds", c.has_breaks() ? c.breaks().break_seconds() : 0u},
          {"cooldown_seconds", c.has_breaks() ? c.breaks().cooldown_seconds() : 0u}};
      if (c.has_breaks() && c.breaks().has_last_break_ended_unix() && c.breaks().last_break_ended_unix() != 0)
        breaks["last_break_ended_unix"] = c.breaks().last_break_ended_unix();
      code["breaks"] = std::move(breaks);
      code["emergency"] = emergency_data(c.emergency());
      return ordered_json{{"type", "code"}, {"code", std::move(code)}};
    }
    case pb::Lock::kHold: {
      const auto& h = lock->hold();
      ordered_json hold{{"hold_seconds", h.hold_seconds()},
                        {"relock_seconds", h.relock_seconds()},
                        {"off_hold_seconds", h.off_hold_seconds()}};
      const auto& e = h.emergency();
      bool empty = e.spent_ids().empty() && e.restock_generation() == 0 && e.count() == 0 &&
                   e.emergency_seconds() == 0;
      if (h.has_emergency() && !empty) hold["emergency"] = emergency_data(e);
      return ordered_json{{"type", "hold"}, {"hold", std::move(hold)}};
    }
  }
  return std::nullopt;
}

std::optional<std::string> time_range_point(const std::optional<std::string>& text,
                                            std::optional<std::uint32_t> hour) {
  if (text && !text->empty() && (!hour || leading_hour(*text) == hour)) return *text;
  if (hour) {
    auto digits = std::to_string(*hour);
    if (digits.size() < 2) digits.insert(0, "0");
    return digits + ":00";
  }
  return std::nullopt;
}

Outcome<pb::Lock> lock_data_to_lock(const json& d) {
  pb::Lock lock;
  lock.set_lock_type_set(true);
  const std::string type = d.value("type", std::string());
  if (type == "none") {
    lock.mutable_none();
  } else if (type == "timer") {
    auto duration = opt_number<std::uint64_t>(d, "duration_seconds");
    if (!duration) return std::unexpected(std::string("A timer lock needs its duration"));
    lock.mutable_timer()->set_duration_seconds(*duration);
    if (auto e = opt_number<std::uint64_t>(d, "expires_at_unix"))
      lock.mutable_timer()->set_expires_at_unix(*e);
  } else if (type == "password") {
    auto password = opt_text(d, "password");
    if (!password || password->empty())
      return std::unexpected(std::string("A password lock needs a password"));
    lock.mutable_password()->set_password(*password);
  } else if (type == "random-text") {
    lock.mutable_random_text()->set_length(opt_number<std::uint32_t>(d, "random_text_length").value_or(10));
    lock.mutable_random_text()->set_challenge(opt_text(d, "random_text_challenge").value_or(""));
  } else if (type == "time-range") {
    auto start = time_range_point(opt_text(d, "start_time"), opt_number<std::uint32_t>(d, "start_hour"));
    auto end = time_range_point(opt_text(d, "end_time"), opt_number<std::uint32_t>(d, "end_hour"));
    if (!start || !end) return std::unexpected(std::string("A time-range lock needs its start and end"));
    lock.mutable_time_range()->set_start_time(*start);
    lock.mutable_time_range()->set_end_time(*end);
  } else if (type == "code") {
    json c = d.contains("code") ? d["code"] : read_code_lock(json::object()).value();
    auto* code = lock.mutable_code();
    fill_shape(code->mutable_unlock_code(), c.value("unlock_code", json::object()));
    if (auto e = opt_number<std::uint64_t>(c, "ends_at_unix"); e && *e != 0) code->set_ends_at_unix(*e);
    json b = c.value("breaks", json::object());
    auto* breaks = code->mutable_breaks();
    breaks->set_enabled(b.value("enabled", false));
    fill_shape(breaks->mutable_break_code(), b.value("break_code", json::object()));
    breaks->set_break_seconds(b.value("break_seconds", 0u));
    breaks->set_cooldown_seconds(b.value("cooldown_seconds", 0u));
    if (auto l = opt_number<std::uint64_t>(b, "last_break_ended_unix"); l && *l != 0)
      breaks->set_last_break_ended_unix(*l);
    fill_emergency(code->mutable_emergency(), c.value("emergency", json::object()));
  } else if (type == "hold") {
    json h = d.value("hold", json::object());
    auto* hold = lock.mutable_hold();
    hold->set_hold_seconds(h.value("hold_seconds", 0u));
    hold->set_relock_seconds(h.value("relock_seconds", 0u));
    hold->set_off_hold_seconds(h.value("off_hold_seconds", 0u));
    if (auto e = h.find("emergency"); e != h.end() && e->is_object())
      fill_emergency(hold->mutable_emergency(), *e);
  } else if (type == "unrecognised") {
    // Kind left unset, lock_type_set true: the daemon keeps what it had.
  } else {
    return std::unexpected("Unknown lock type: " + rt::debug_quote(type));
  }
  return lock;
}

Outcome<std::string> lock_data_to_proto(const json& d) {
  auto lock = lock_data_to_lock(d);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto text = vantrel_types::text_form::to_json(*lock);
  if (!text) return std::unexpected(text.error().message);
  return text->dump();
}

json keep_stored_password(json d, const pb::Lock* stored) {
  if (d.value("type", std::string()) != "password" || d.contains("password")) return d;
  if (stored && stored->lock_type_case() == pb::Lock::kPassword)
    d["password"] = stored->password().password();
  return d;
}

// ---- Rules and profiles ---------------------------------------------------------------------------

ordered_json rules_to_data(const pb::Rules& r) {
  ordered_json origins = ordered_json::array();
  for (const auto& o : r.blocked_app_origins())
    origins.push_back(ordered_json{
        {"raw_app_id", o.raw_app_id()}, {"platform", o.platform()}, {"device_id", o.device_id()}});
  ordered_json app_icons = ordered_json::array();
  for (const auto& i : r.blocked_app_icons())
    app_icons.push_back(
        ordered_json{{"raw_app_id", i.raw_app_id()}, {"png", rt::base64_encode(std::string_view(i.png()))}});
  ordered_json site_icons = ordered_json::array();
  for (const auto& i : r.website_icons())
    site_icons.push_back(
        ordered_json{{"host", i.host()}, {"png", rt::base64_encode(std::string_view(i.png()))}});
  ordered_json remap = ordered_json::object();
  for (const auto& [k, v] : r.dns_remapping()) remap[k] = v;
  return ordered_json{{"dns_remapping", std::move(remap)},
                      {"blocked_apps", list_of(r.blocked_apps())},
                      {"blocked_websites", list_of(r.blocked_websites())},
                      {"locked_files", list_of(r.locked_files())},
                      {"internet_blocked", r.block_internet()},
                      {"website_block_list_ids", list_of(r.website_block_list_ids())},
                      {"app_block_list_ids", list_of(r.app_block_list_ids())},
                      {"dns_blocked_domains", list_of(r.dns_blocked_domains())},
                      {"dns_block_list_ids", list_of(r.dns_block_list_ids())},
                      {"search_engine_url_safe", r.search_engine_url_safe()},
                      {"block_adult_content", r.block_adult_content()},
                      {"productive_websites", list_of(r.productive_websites())},
                      {"productive_website_block_list_ids", list_of(r.productive_website_block_list_ids())},
                      {"blocked_services", list_of(r.blocked_services())},
                      {"service_block_list_ids", list_of(r.service_block_list_ids())},
                      {"blocked_websites_exceptions", list_of(r.blocked_websites_exceptions())},
                      {"app_whitelist_mode", r.app_whitelist_mode()},
                      {"blocked_app_origins", std::move(origins)},
                      {"blocked_app_icons", std::move(app_icons)},
                      {"productive_apps", list_of(r.productive_apps())},
                      {"website_icons", std::move(site_icons)}};
}

pb::Rules rules_data_to_proto(const json& d) {
  pb::Rules r;
  set_list(r.mutable_blocked_apps(), d, "blocked_apps");
  set_list(r.mutable_blocked_websites(), d, "blocked_websites");
  set_list(r.mutable_locked_files(), d, "locked_files");
  if (auto it = d.find("dns_remapping"); it != d.end())
    for (const auto& [k, v] : it->items()) (*r.mutable_dns_remapping())[k] = v.get<std::string>();
  r.set_block_internet(d.value("internet_blocked", false));
  set_list(r.mutable_website_block_list_ids(), d, "website_block_list_ids");
  set_list(r.mutable_app_block_list_ids(), d, "app_block_list_ids");
  set_list(r.mutable_dns_blocked_domains(), d, "dns_blocked_domains");
  set_list(r.mutable_dns_block_list_ids(), d, "dns_block_list_ids");
  r.set_search_engine_url_safe(d.value("search_engine_url_safe", false));
  set_list(r.mutable_productive_websites(), d, "productive_websites");
  set_list(r.mutable_productive_website_block_list_ids(), d, "productive_website_block_list_ids");
  set_list(r.mutable_blocked_services(), d, "blocked_services");
  set_list(r.mutable_service_block_list_ids(), d, "service_block_list_ids");
  set_list(r.mutable_blocked_websites_exceptions(), d, "blocked_websites_exceptions");
  set_list(r.mutable_productive_apps(), d, "productive_apps");
  r.set_app_whitelist_mode(d.value("app_whitelist_mode", false));
  r.set_block_adult_content(d.value("block_adult_content", false));
  if (auto it = d.find("blocked_app_origins"); it != d.end())
    for (const auto& o : *it) {
      auto id = o.value("raw_app_id", std::string());
      if (id.empty()) continue;
      auto* out = r.add_blocked_app_origins();
      out->set_raw_app_id(id);
      out->set_platform(o.value("platform", std::string()));
      out->set_device_id(o.value("device_id", std::string()));
    }
  if (auto it = d.find("blocked_app_icons"); it != d.end())
    for (const auto& i : *it) {
      auto bytes = icon_bytes(i.value("png", std::string()));
      if (!bytes) continue;
      vantrel_core::domain::BlockedAppIcon icon{i.value("raw_app_id", std::string()), std::move(*bytes)};
      if (!vantrel_core::app_icon::is_carriable(icon)) continue;
      auto* out = r.add_blocked_app_icons();
      out->set_raw_app_id(std::move(icon.raw_app_id));
      out->set_png(std::move(icon.png));
    }
  if (auto it = d.find("website_icons"); it != d.end())
    for (const auto& i : *it) {
      auto bytes = icon_bytes(i.value("png", std::string()));
      if (!bytes) continue;
      vantrel_core::domain::WebsiteIcon icon{
          vantrel_core::website_icon::site_icon_key(i.value("host", std::string())), std::move(*bytes)};
      if (!vantrel_core::website_icon::is_carriable(icon)) continue;
      auto* out = r.add_website_icons();
      out->set_host(std::move(icon.host));
      out->set_png(std::move(icon.png));
    }
  return r;
}

ordered_json profile_to_data(const pb::Profile& p) {
  ordered_json out{{"id", p.id()},
                   {"name", p.name()},
                   {"enabled", p.enabled()},
                   {"priority", p.priority()},
                   {"rules", rules_to_data(p.rules())},
                   {"sync_device_ids", list_of(p.sync_device_ids())}};
  if (p.has_activation_condition() &&
      p.activation_condition().expr_case() != pb::ConditionExpression::EXPR_NOT_SET)
    out["activation_condition"] = expr_to_ui_json(p.activation_condition());
  if (auto lock = proto_lock_to_data(p.has_lock() ? &p.lock() : nullptr)) out["lock"] = std::move(*lock);
  auto setting = [&](const char* key, bool has, const std::string& text) {
    if (!has) return;
    auto t = rt::trim_white_space(text);
    if (t.empty()) return;
    auto parsed = rt::parse_strict(t);
    if (parsed) out[key] = std::move(*parsed);
  };
  setting("youtube_suggestions_settings", p.has_youtube_suggestions_settings_json(),
          p.youtube_suggestions_settings_json());
  setting("reddit_distraction_settings", p.has_reddit_distraction_settings_json(),
          p.reddit_distraction_settings_json());
  setting("instagram_distraction_settings", p.has_instagram_distraction_settings_json(),
          p.instagram_distraction_settings_json());
  setting("youtube_channel_rules", p.has_youtube_channel_rules_json(), p.youtube_channel_rules_json());
  out["require_partner_approval"] = p.require_partner_approval();
  out["accountability_partner_user_ids"] = list_of(p.accountability_partner_user_ids());
  if (p.has_disabled_until_unix() && p.disabled_until_unix() != 0)
    out["disabled_until_unix"] = p.disabled_until_unix();
  if (p.has_session() && p.session().until_unix() != 0) {
    const auto& s = p.session();
    ordered_json rhythm{{"type", "continuous"}};
    if (s.has_rhythm() && s.rhythm().has_pomodoro())
      rhythm = {{"type", "pomodoro"},
                {"work_seconds", s.rhythm().pomodoro().work_seconds()},
                {"rest_seconds", s.rhythm().pomodoro().rest_seconds()}};
    out["session"] = ordered_json{{"started_at_unix", s.started_at_unix()},
                                  {"until_unix", s.until_unix()},
                                  {"locked", s.locked()},
                                  {"rhythm", std::move(rhythm)}};
  }
  if (p.has_icon() && !p.icon().symbol().empty()) {
    ordered_json icon{{"symbol", p.icon().symbol()}, {"color", p.icon().color()}};
    if (!p.icon().items().empty()) icon["items"] = list_of(p.icon().items());
    if (!p.icon().layout().empty()) icon["layout"] = p.icon().layout();
    out["icon"] = std::move(icon);
  }
  return out;
}

}  // namespace vantrel_ui_commands::conversions
