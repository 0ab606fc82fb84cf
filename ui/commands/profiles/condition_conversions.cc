// The activation-condition tree between the page's JSON and the protocol: the page's two forms of
// a tree read strictly (depth capped), and a stored tree written back as the page shows it.
#include "core/app_icon.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "ui/commands/profiles/conversions.h"
#include "ui/commands/profiles/record_reading.h"

namespace vantrel_ui_commands::conversions {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace rt = vantrel_runtime;
using record_reading::member;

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

}  // namespace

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

}  // namespace vantrel_ui_commands::conversions
