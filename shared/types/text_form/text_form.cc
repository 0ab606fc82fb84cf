#include "shared/types/text_form/text_form.h"

#include <google/protobuf/descriptor.pb.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "shared/runtime/unicode.h"

namespace vantrel_types::text_form {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// A rendered value before layout: the one-line and the multi-line layouts are two walks over it.
struct NamedNode;
struct NodeEntry;

struct Node {
  enum class Kind { Leaf, Struct, Seq, Map, Wrap } kind = Kind::Leaf;
  std::string text;  // leaf text, struct name or wrapper name
  std::vector<NamedNode> fields;
  std::vector<Node> items;
  std::vector<NodeEntry> entries;

  static Node leaf(std::string t);
  static Node wrap(std::string name, Node inner);
};

// Named pairs rather than std::pair: a pair of an incomplete type cannot be declared portably.
struct NamedNode {
  std::string first;
  Node second;
};
struct NodeEntry {
  Node first;
  Node second;
};

Node Node::leaf(std::string t) {
  Node n;
  n.text = std::move(t);
  return n;
}

Node Node::wrap(std::string name, Node inner) {
  Node n;
  n.kind = Kind::Wrap;
  n.text = std::move(name);
  n.items.push_back(std::move(inner));
  return n;
}

// Field names whose text or bytes are secrets wherever they appear.
bool secret_name(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {
      "password",         "challenge",   "jwt",       "token",    "secret",
      "invite_code",      "sealed_blob", "plaintext", "envelope", "wrapped_vault_key",
      "precision_demand", "private_key"};
  if (kNames.contains(name)) return true;
  for (std::string_view suffix : {"_token", "_password", "_jwt", "_secret"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// Fields whose plain names are common but whose values here are typed unlock texts or sealed payloads.
bool secret_qualified(std::string_view full_name) {
  static const std::unordered_set<std::string_view> kFields = {
      "vantrel_daemon_protobuf.RandomTextUnlockData.text",
      "vantrel_daemon_protobuf.SubmitUnlockGroupRequest.text",
      "vantrel_daemon_protobuf.UnlockAttemptState.group_text",
      "vantrel_daemon_protobuf.SealedRelay.payload",
  };
  return kFields.contains(full_name);
}

// Fields that carry a whole profile text (a partner's proposed edit): the text is shown with the
// secrets inside it redacted.
bool holds_profile_text(const FieldDescriptor* f) {
  static const std::unordered_set<std::string_view> kFields = {
      "vantrel_daemon_protobuf.ProposedEdit.draft",
      "vantrel_daemon_protobuf.ProposedEdit.base",
  };
  return kFields.contains(f->full_name());
}

constexpr int kMaxProfileTextDepth = 128;

void redact_json(nlohmann::ordered_json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (secret_name(key)) {
        member = std::string(kRedacted);
      } else {
        redact_json(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redact_json(element);
  }
}

// A profile text with every member under a secret key (a lock's password, a random-text challenge, a
// sealed geofence) replaced by "[redacted]". A text that does not parse as JSON could hold anything,
// so it is redacted whole.
std::string redact_profile_text(const std::string& text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(
        text, [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
          if (depth > kMaxProfileTextDepth) throw std::runtime_error("profile text nested too deeply");
          return true;
        });
  } catch (const std::exception&) {
    return std::string(kRedacted);
  }
  redact_json(doc);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string format_double(double v, bool is_float) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = is_float
                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and decimal exponent.
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (v == 0) return sign + "0.0";
  if (exp < -4 || exp >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp);
  }
  std::string out;
  if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
          digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return sign + out;
}

// Decodes one code point; ill-formed input gives U+FFFD and advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t n = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t cp = b & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += n;
  return cp;
}

bool printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(cp)) {
          vantrel_runtime::append_utf8(out, cp);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
  }
  out += "\"";
  return out;
}

std::string upper_snake(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0) {
      const char prev = camel[i - 1];
      const bool prev_lower_or_digit = (prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9');
      const bool next_lower = i + 1 < camel.size() && camel[i + 1] >= 'a' && camel[i + 1] <= 'z';
      const bool prev_upper = prev >= 'A' && prev <= 'Z';
      if (prev_lower_or_digit || (prev_upper && next_lower)) out.push_back('_');
    }
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  return out;
}

Node message_node(const Message& m);

Node bytes_node(const std::string& bytes) {
  Node n{Node::Kind::Seq, {}, {}, {}, {}};
  for (unsigned char b : bytes) n.items.push_back(Node::leaf(std::to_string(b)));
  return n;
}

// One value of a field: the element of a repeated field (index >= 0) or the singular value.
Node value_node(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return Node::leaf(std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case FieldDescriptor::CPPTYPE_INT64:
      return Node::leaf(std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
    case FieldDescriptor::CPPTYPE_UINT32:
      return Node::leaf(std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
    case FieldDescriptor::CPPTYPE_UINT64:
      return Node::leaf(std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Node::leaf(format_double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), false));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Node::leaf(format_double(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), true));
    case FieldDescriptor::CPPTYPE_BOOL:
      return Node::leaf((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
    case FieldDescriptor::CPPTYPE_ENUM:
      return Node::leaf(
          enum_text_form(f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES) return bytes_node(s);
      return Node::leaf(quote(holds_profile_text(f) ? redact_profile_text(s) : s));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return message_node(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return Node::leaf("?");
}

Node field_node(const Message& m, const FieldDescriptor* f) {
  if (is_secret_field(f)) return Node::leaf(std::string(kRedacted));
  const Reflection* r = m.GetReflection();
  if (f->is_map()) {
    Node n{Node::Kind::Map, {}, {}, {}, {}};
    const int size = r->FieldSize(m, f);
    for (int i = 0; i < size; ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, i);
      const Descriptor* d = entry.GetDescriptor();
      n.entries.emplace_back(field_node(entry, d->map_key()), field_node(entry, d->map_value()));
    }
    return n;
  }
  if (f->is_repeated()) {
    Node n{Node::Kind::Seq, {}, {}, {}, {}};
    const int size = r->FieldSize(m, f);
    for (int i = 0; i < size; ++i) n.items.push_back(value_node(m, f, i));
    return n;
  }
  // Inside a map entry, keys and values are plain values.
  if (m.GetDescriptor()->options().map_entry()) return value_node(m, f, -1);
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || f->has_optional_keyword()) {
    if (!r->HasField(m, f)) return Node::leaf("None");
    return Node::wrap("Some", value_node(m, f, -1));
  }
  return value_node(m, f, -1);
}

Node oneof_node(const Message& m, const OneofDescriptor* o) {
  const FieldDescriptor* member = m.GetReflection()->GetOneofFieldDescriptor(m, o);
  if (member == nullptr) return Node::leaf("None");
  Node value = is_secret_field(member) ? Node::leaf(std::string(kRedacted)) : value_node(m, member, -1);
  return Node::wrap("Some", Node::wrap(upper_camel(member->name()), std::move(value)));
}

Node message_node(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  Node n{Node::Kind::Struct, d->name(), {}, {}, {}};
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() != nullptr) continue;
    n.fields.emplace_back(f->name(), field_node(m, f));
  }
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const OneofDescriptor* o = d->oneof_decl(i);
    if (o->is_synthetic()) continue;
    n.fields.emplace_back(o->name(), oneof_node(m, o));
  }
  return n;
}

void render_line(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::Leaf:
      out += n.text;
      return;
    case Node::Kind::Struct:
      out += n.text;
      if (n.fields.empty()) return;
      out += " { ";
      for (std::size_t i = 0; i < n.fields.size(); ++i) {
        if (i) out += ", ";
        out += n.fields[i].first;
        out += ": ";
        render_line(n.fields[i].second, out);
      }
      out += " }";
      return;
    case Node::Kind::Seq:
      out += "[";
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ", ";
        render_line(n.items[i], out);
      }
      out += "]";
      return;
    case Node::Kind::Map:
      out += "{";
      for (std::size_t i = 0; i < n.entries.size(); ++i) {
        if (i) out += ", ";
        render_line(n.entries[i].first, out);
        out += ": ";
        render_line(n.entries[i].second, out);
      }
      out += "}";
      return;
    case Node::Kind::Wrap:
      out += n.text;
      out += "(";
      render_line(n.items[0], out);
      out += ")";
      return;
  }
}

void render_pretty(const Node& n, std::size_t indent, std::string& out) {
  const std::string inner(indent + 4, ' ');
  const std::string outer(indent, ' ');
  switch (n.kind) {
    case Node::Kind::Leaf:
      out += n.text;
      return;
    case Node::Kind::Struct:
      out += n.text;
      if (n.fields.empty()) return;
      out += " {\n";
      for (const auto& [name, value] : n.fields) {
        out += inner + name + ": ";
        render_pretty(value, indent + 4, out);
        out += ",\n";
      }
      out += outer + "}";
      return;
    case Node::Kind::Seq:
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (const Node& item : n.items) {
        out += inner;
        render_pretty(item, indent + 4, out);
        out += ",\n";
      }
      out += outer + "]";
      return;
    case Node::Kind::Map:
      if (n.entries.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (const auto& [key, value] : n.entries) {
        out += inner;
        render_pretty(key, indent + 4, out);
        out += ": ";
        render_pretty(value, indent + 4, out);
        out += ",\n";
      }
      out += outer + "}";
      return;
    case Node::Kind::Wrap:
      out += n.text + "(\n" + inner;
      render_pretty(n.items[0], indent + 4, out);
      out += ",\n" + outer + ")";
      return;
  }
}

}  // namespace

bool is_secret_field(const FieldDescriptor* f) {
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return false;
  return secret_name(f->name()) || secret_qualified(f->full_name());
}

std::string upper_camel(std::string_view snake) {
  std::string out;
  bool start = true;
  for (char c : snake) {
    if (c == '_') {
      start = true;
      continue;
    }
    if (start) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    start = false;
  }
  return out;
}

std::string enum_value_text_name(const EnumValueDescriptor* value) {
  std::string_view name = value->name();
  const std::string prefix = upper_snake(value->type()->name()) + "_";
  if (name.starts_with(prefix) && name.size() > prefix.size()) name.remove_prefix(prefix.size());
  return upper_camel(name);
}

std::string enum_text_form(const EnumDescriptor* type, int number) {
  const EnumValueDescriptor* v = type->FindValueByNumber(number);
  return v ? enum_value_text_name(v) : std::to_string(number);
}

std::string text_form(const Message& message) {
  std::string out;
  render_line(message_node(message), out);
  return out;
}

std::string text_form_pretty(const Message& message) {
  std::string out;
  render_pretty(message_node(message), 0, out);
  return out;
}

std::string field_text_form(const Message& message, const FieldDescriptor* field) {
  std::string out;
  if (const OneofDescriptor* o = field->real_containing_oneof()) {
    render_line(oneof_node(message, o), out);
  } else {
    render_line(field_node(message, field), out);
  }
  return out;
}

void clear(Message& message) {
  message.Clear();
}

std::optional<int> from_str_name(const EnumDescriptor* type, std::string_view name) {
  const EnumValueDescriptor* v = type->FindValueByName(std::string(name));
  if (v == nullptr) return std::nullopt;
  return v->number();
}

}  // namespace vantrel_types::text_form
