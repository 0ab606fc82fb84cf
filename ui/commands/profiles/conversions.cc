// The page's profile records read strictly field by field, the page's JSON field readers, the
// icons, and the rules and whole profiles between the page and the protocol. The activation
// conditions are in condition_conversions.cc, the locks in lock_conversions.cc.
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
#include "ui/commands/profiles/record_reading.h"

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

namespace record_reading {

const json* member(const json& v, std::string_view key) {
  return conversions::member(v, key);
}

Outcome<json> read_code_lock(const json& v) {
  return conversions::read_code_lock(v);
}

}  // namespace record_reading

}  // namespace vantrel_ui_commands::conversions
