// JSON form of the subset of messages that programs exchange as JSON (the lock settings of the
// desktop application's command layer among them), by reflection over the descriptors.
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/runtime/strict_json.h"
#include "shared/types/text_form/lock_json.h"
#include "shared/types/text_form/text_form.h"

namespace vantrel_types::text_form {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

const std::unordered_set<std::string_view>& subset() {
  static const std::unordered_set<std::string_view> kNames = {
#include "shared/runtime/try.h"
#include "shared/types/text_form/json_subset.inc"
  };
  return kNames;
}

std::string type_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + j.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + j.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + j.dump() + "`";
    case Json::value_t::string:
      return "string " + j.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

vantrel_runtime::Error invalid(const Json& got, std::string_view expected) {
  return vantrel_runtime::Error("invalid type: " + type_name(got) + ", expected " + std::string(expected));
}

OJson scalar_json(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      return std::isfinite(v) ? OJson(v) : OJson(nullptr);
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      return std::isfinite(v) ? OJson(static_cast<double>(v)) : OJson(nullptr);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        OJson arr = OJson::array();
        for (unsigned char b : s) arr.push_back(b);
        return arr;
      }
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return nullptr;
}

vantrel_runtime::Result<OJson> message_json(const Message& m);

vantrel_runtime::Result<OJson> value_json(const Message& m, const FieldDescriptor* f, int index) {
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    const Reflection* r = m.GetReflection();
    return message_json(index >= 0 ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return scalar_json(m, f, index);
}

std::string map_key_text(const Message& entry, const FieldDescriptor* key) {
  OJson k = scalar_json(entry, key, -1);
  return k.is_string() ? k.get<std::string>() : k.dump();
}

vantrel_runtime::Result<OJson> field_json(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  if (f->is_map()) {
    OJson obj = OJson::object();
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, i);
      const Descriptor* d = entry.GetDescriptor();
      auto v = value_json(entry, d->map_value(), -1);
      if (!v) return v;
      obj[map_key_text(entry, d->map_key())] = std::move(*v);
    }
    return obj;
  }
  if (f->is_repeated()) {
    OJson arr = OJson::array();
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      auto v = value_json(m, f, i);
      if (!v) return v;
      arr.push_back(std::move(*v));
    }
    return arr;
  }
  if ((f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || f->has_optional_keyword()) &&
      !r->HasField(m, f)) {
    return OJson(nullptr);
  }
  return value_json(m, f, -1);
}

vantrel_runtime::Result<OJson> message_json(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  if (!has_json_form(d)) return vantrel_runtime::fail("no JSON form for " + d->name());
  OJson obj = OJson::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() != nullptr) continue;
    auto v = field_json(m, f);
    if (!v) return v;
    obj[f->name()] = std::move(*v);
  }
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const OneofDescriptor* o = d->oneof_decl(i);
    if (o->is_synthetic()) continue;
    const FieldDescriptor* member = m.GetReflection()->GetOneofFieldDescriptor(m, o);
    if (member == nullptr) {
      obj[o->name()] = nullptr;
      continue;
    }
    auto v = value_json(m, member, -1);
    if (!v) return v;
    OJson tagged = OJson::object();
    tagged["type"] = upper_camel(member->name());
    tagged["value"] = std::move(*v);
    obj[o->name()] = std::move(tagged);
  }
  return obj;
}

// ---- reading ----

template <class T>
vantrel_runtime::Result<T> integer(const Json& j, std::string_view expected) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    return vantrel_runtime::fail("invalid value: integer `" + j.dump() + "`, expected " +
                                 std::string(expected));
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    } else {
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
    return vantrel_runtime::fail("invalid value: integer `" + j.dump() + "`, expected " +
                                 std::string(expected));
  }
  return std::unexpected(invalid(j, expected));
}

vantrel_runtime::Result<void> read_message(const Json& j, Message& m);

vantrel_runtime::Result<void> read_value(const Json& j, Message& m, const FieldDescriptor* f, bool add) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v = VANTREL_TRY(integer<std::int32_t>(j, "i32"));
      add ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = VANTREL_TRY(integer<std::int64_t>(j, "i64"));
      add ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = VANTREL_TRY(integer<std::uint32_t>(j, "u32"));
      add ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = VANTREL_TRY(integer<std::uint64_t>(j, "u64"));
      add ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      auto v = VANTREL_TRY(integer<std::int32_t>(j, "i32"));
      add ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      if (!j.is_number()) return std::unexpected(invalid(j, "f64"));
      const double v = j.get<double>();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        add ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
      } else {
        add ? r->AddFloat(&m, f, static_cast<float>(v)) : r->SetFloat(&m, f, static_cast<float>(v));
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!j.is_boolean()) return std::unexpected(invalid(j, "a boolean"));
      add ? r->AddBool(&m, f, j.get<bool>()) : r->SetBool(&m, f, j.get<bool>());
      return {};
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s;
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        if (!j.is_array()) return std::unexpected(invalid(j, "a sequence"));
        for (const Json& b : j) {
          auto v = VANTREL_TRY(integer<std::uint8_t>(b, "u8"));
          s.push_back(static_cast<char>(v));
        }
      } else {
        if (!j.is_string()) return std::unexpected(invalid(j, "a string"));
        s = j.get<std::string>();
      }
      add ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      return read_message(j, *sub);
    }
  }
  return {};
}

vantrel_runtime::Result<void> read_field(const Json& j, Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  if (f->is_map()) {
    if (!j.is_object()) return std::unexpected(invalid(j, "a map"));
    for (const auto& [key, value] : j.items()) {
      Message* entry = r->AddMessage(&m, f);
      const Descriptor* d = entry->GetDescriptor();
      const FieldDescriptor* kf = d->map_key();
      Json key_json;
      if (kf->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        key_json = key;
      } else if (kf->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
        key_json = key == "true";
      } else {
        key_json = Json::parse(key, nullptr, false);
      }
      if (auto k = read_value(key_json, *entry, kf, false); !k) return k;
      if (auto v = read_value(value, *entry, d->map_value(), false); !v) return v;
    }
    return {};
  }
  if (f->is_repeated()) {
    if (!j.is_array()) return std::unexpected(invalid(j, "a sequence"));
    for (const Json& item : j) {
      if (auto v = read_value(item, m, f, true); !v) return v;
    }
    return {};
  }
  if (j.is_null() && (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || f->has_optional_keyword()))
    return {};
  return read_value(j, m, f, false);
}

vantrel_runtime::Result<void> read_message(const Json& j, Message& m) {
  const Descriptor* d = m.GetDescriptor();
  if (!has_json_form(d)) return vantrel_runtime::fail("no JSON form for " + d->name());
  if (!j.is_object()) return std::unexpected(invalid(j, "struct " + d->name()));
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() != nullptr) continue;
    auto it = j.find(f->name());
    if (it == j.end()) continue;
    if (auto r = read_field(*it, m, f); !r) return r;
  }
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const OneofDescriptor* o = d->oneof_decl(i);
    if (o->is_synthetic()) continue;
    auto it = j.find(o->name());
    if (it == j.end() || it->is_null()) continue;
    const std::string expected = "adjacently tagged enum " + upper_camel(o->name());
    if (!it->is_object() || !it->contains("type") || !(*it)["type"].is_string()) {
      return std::unexpected(invalid(*it, expected));
    }
    const std::string tag = (*it)["type"].get<std::string>();
    const FieldDescriptor* member = nullptr;
    for (int k = 0; k < o->field_count(); ++k) {
      if (upper_camel(o->field(k)->name()) == tag) member = o->field(k);
    }
    if (member == nullptr)
      return vantrel_runtime::fail("unknown variant `" + tag + "`, expected variant identifier");
    auto value = it->find("value");
    if (value == it->end()) return vantrel_runtime::fail("missing field `value`, expected " + expected);
    if (auto r = read_value(*value, m, member, false); !r) return r;
  }
  return {};
}

// ---- The lock messages' own reading rules ----

// The keys of each lock message in their order: the order of the array form too.
const std::vector<std::string_view>* lock_keys(std::string_view message) {
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> kKeys = {
      {"Lock", {"lock_type_set", "lock_type"}},
      {"TimerLock", {"duration_seconds", "expires_at_unix"}},
      {"TimeRangeLock", {"start_time", "end_time"}},
      {"RandomTextLock", {"length", "challenge"}},
      {"PasswordLock", {"password"}},
      {"CodeShape", {"length", "group_size", "group_delay_seconds"}},
      {"CodeLockBreaks",
       {"enabled", "break_code", "break_seconds", "cooldown_seconds", "last_break_ended_unix"}},
      {"CodeLockEmergency", {"count", "emergency_seconds", "restock_generation", "spent_ids"}},
      {"CodeLock", {"unlock_code", "ends_at_unix", "breaks", "emergency"}},
      {"HoldLock", {"hold_seconds", "relock_seconds", "off_hold_seconds", "emergency"}},
      {"NoneLock", {}},
      {"RestartLock", {}},
  };
  auto it = kKeys.find(message);
  return it == kKeys.end() ? nullptr : &it->second;
}

vantrel_runtime::Result<void> read_lock_message(const Json& j, Message& m);

vantrel_runtime::Result<void> read_lock_type(const Json& v, Message& m, const OneofDescriptor* o) {
  const std::string expected = "adjacently tagged enum " + upper_camel(o->name());
  const Json* type = nullptr;
  const Json* value = nullptr;
  if (v.is_array()) {
    if (v.size() != 2)
      return vantrel_runtime::fail("invalid length " + std::to_string(v.size()) + ", expected " + expected);
    type = &v[0];
    value = &v[1];
  } else if (v.is_object()) {
    // Either order: the value is read once the type is known.
    auto t = v.find("type");
    if (t == v.end()) return vantrel_runtime::fail("missing field `type`");
    auto val = v.find("value");
    if (val == v.end()) return vantrel_runtime::fail("missing field `value`");
    type = &*t;
    value = &*val;
  } else {
    return std::unexpected(invalid(v, expected));
  }
  if (!type->is_string()) return std::unexpected(invalid(*type, "variant identifier"));
  const std::string tag = type->get<std::string>();
  const FieldDescriptor* member = nullptr;
  std::string names;
  for (int k = 0; k < o->field_count(); ++k) {
    const std::string name = upper_camel(o->field(k)->name());
    if (name == tag) member = o->field(k);
    names += (k == 0 ? "`" : ", `") + name + "`";
  }
  if (member == nullptr)
    return vantrel_runtime::fail("unknown variant `" + tag + "`, expected one of " + names);
  return read_lock_message(*value, *m.GetReflection()->MutableMessage(&m, member));
}

// One key of a lock message, present in the input.
vantrel_runtime::Result<void> read_lock_key(const Json& v, Message& m, std::string_view key) {
  const Descriptor* d = m.GetDescriptor();
  if (const OneofDescriptor* o = d->FindOneofByName(std::string(key))) {
    if (v.is_null()) return {};
    return read_lock_type(v, m, o);
  }
  const FieldDescriptor* f = d->FindFieldByName(std::string(key));
  if (f == nullptr) return vantrel_runtime::fail("no field `" + std::string(key) + "` in " + d->name());
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (v.is_null()) return {};
    return read_lock_message(v, *m.GetReflection()->MutableMessage(&m, f));
  }
  return read_field(v, m, f);
}

// Whether a key may be missing: the optional fields, the messages and the lock-type choice.
bool lock_key_optional(const Descriptor* d, std::string_view key) {
  if (d->FindOneofByName(std::string(key)) != nullptr) return true;
  const FieldDescriptor* f = d->FindFieldByName(std::string(key));
  return f != nullptr && (f->has_optional_keyword() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE);
}

vantrel_runtime::Result<void> read_lock_message(const Json& j, Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const auto* keys = lock_keys(d->name());
  if (keys == nullptr) return vantrel_runtime::fail("no lock form for " + d->name());
  const std::string expected = "struct " + d->name();
  if (j.is_array()) {
    if (j.size() < keys->size())
      return vantrel_runtime::fail("invalid length " + std::to_string(j.size()) + ", expected " + expected +
                                   " with " + std::to_string(keys->size()) + " elements");
    if (j.size() > keys->size())
      return vantrel_runtime::fail("invalid length " + std::to_string(j.size()) +
                                   ", expected fewer elements in "
                                   "array");
    for (std::size_t i = 0; i < keys->size(); ++i) VANTREL_TRY_VOID(read_lock_key(j[i], m, (*keys)[i]));
    return {};
  }
  if (!j.is_object()) return std::unexpected(invalid(j, expected));
  // Keys that are not fields are skipped; a duplicate never reaches here (the strict reader refuses it).
  for (const auto key : *keys) {
    auto it = j.find(std::string(key));
    if (it == j.end()) {
      if (lock_key_optional(d, key)) continue;
      return vantrel_runtime::fail("missing field `" + std::string(key) + "`");
    }
    VANTREL_TRY_VOID(read_lock_key(*it, m, key));
  }
  return {};
}

const std::unordered_set<std::string_view>& enum_subset() {
  static const std::unordered_set<std::string_view> kNames = {
      "BlockListKind", "ConditionScope", "ConditionType", "PushPlatform", "WhereUnsensable"};
  return kNames;
}

}  // namespace

bool has_json_form(const Descriptor* type) {
  return type->file()->package() == "vantrel_daemon_protobuf" && subset().contains(type->name());
}

bool has_json_form(const EnumDescriptor* type) {
  return type->file()->package() == "vantrel_daemon_protobuf" && enum_subset().contains(type->name());
}

vantrel_runtime::Result<nlohmann::ordered_json> to_json(const Message& message) {
  return message_json(message);
}

vantrel_runtime::Result<void> from_json(const nlohmann::json& json, Message& message) {
  message.Clear();
  auto r = read_message(json, message);
  if (!r) message.Clear();
  return r;
}

vantrel_runtime::Result<void> lock_from_json_text(std::string_view text, Message& lock) {
  lock.Clear();
  if (lock.GetDescriptor()->name() != "Lock") return vantrel_runtime::fail("not a Lock message");
  auto json = vantrel_runtime::parse_strict(text);
  if (!json) return std::unexpected(std::move(json.error()));
  auto r = read_lock_message(*json, lock);
  if (!r) lock.Clear();
  return r;
}

vantrel_runtime::Result<nlohmann::ordered_json> enum_to_json(const EnumDescriptor* type, int number) {
  if (!has_json_form(type)) return vantrel_runtime::fail("no JSON form for " + type->name());
  const auto* v = type->FindValueByNumber(number);
  if (v == nullptr)
    return vantrel_runtime::fail("no value " + std::to_string(number) + " in enum " + type->name());
  return nlohmann::ordered_json(enum_value_text_name(v));
}

vantrel_runtime::Result<int> enum_from_json(const nlohmann::json& json, const EnumDescriptor* type) {
  if (!has_json_form(type)) return vantrel_runtime::fail("no JSON form for " + type->name());
  if (!json.is_string()) return std::unexpected(invalid(json, "enum " + type->name()));
  const std::string name = json.get<std::string>();
  for (int i = 0; i < type->value_count(); ++i) {
    if (enum_value_text_name(type->value(i)) == name) return type->value(i)->number();
  }
  return vantrel_runtime::fail("unknown variant `" + name + "`, expected variant identifier");
}

}  // namespace vantrel_types::text_form
