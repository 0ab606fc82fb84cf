#include "shared/types/messages/codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/stringpiece.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/runtime/unicode.h"

namespace vantrel_types::protobuf_types {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using WireFormatLite = google::protobuf::internal::WireFormatLite;

constexpr auto kGrpcInternal = vantrel_runtime::ErrorCode::Internal;

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

const char* wire_type_name(int wire_type) {
  switch (wire_type) {
    case kVarint:
      return "Varint";
    case kFixed64:
      return "SixtyFourBit";
    case kLengthDelimited:
      return "LengthDelimited";
    case kStartGroup:
      return "StartGroup";
    case kEndGroup:
      return "EndGroup";
    case kFixed32:
      return "ThirtyTwoBit";
  }
  return "unknown";
}

int wire_type_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// A base-128 varint of at most ten bytes; the tenth may only carry the 64th bit.
// The longest key the protobuf runtime reads (a 32-bit varint).
constexpr std::ptrdiff_t kMaxKeyBytes = 5;

bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
  if (p != end && *p < 0x80) {  // most keys and short lengths
    value = *p++;
    return true;
  }
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    if (i == 9 && byte > 1) return false;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Walks the wire form against the descriptor and stops at the first fault, collecting the path of
// fields it was in (innermost first) on the way out.
class Checker {
 public:
  bool message(const std::uint8_t* p, const std::uint8_t* end, const Descriptor& type, int levels_left) {
    // The field last seen, looked up once: a repeated field is mostly sent as one long run of it.
    Field last;
    while (p < end) {
      int wire_type = 0;
      std::uint32_t number = 0;
      if (!key(p, end, wire_type, number)) return false;
      if (number != last.number) last = Field(number, type.FindFieldByNumber(static_cast<int>(number)));
      if (last.descriptor == nullptr) {
        saw_unknown_ = true;
        if (!skip(p, end, wire_type, number, levels_left)) return false;
        continue;
      }
      if (!known(p, end, last, wire_type, levels_left)) {
        const FieldDescriptor* field = last.descriptor;
        const auto* oneof = field->real_containing_oneof();
        path_.push_back(type.name() + "." + (oneof != nullptr ? oneof->name() : field->name()));
        return false;
      }
    }
    return true;
  }

  bool saw_unknown() const { return saw_unknown_; }

  std::string text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& step : path_) out += step + ": ";
    out += cause_;
    return out;
  }

 private:
  bool fail(std::string cause) {
    cause_ = std::move(cause);
    return false;
  }

  bool key(const std::uint8_t*& p, const std::uint8_t* end, int& wire_type, std::uint32_t& number) {
    std::uint64_t value = 0;
    const std::uint8_t* const start = p;
    if (!read_varint(p, end, value)) return fail("invalid varint");
    // The protobuf runtime reads a key in at most 5 bytes and refuses a longer one, however small its
    // value: so must we, or a message it refuses would pass here.
    if (p - start > kMaxKeyBytes) return fail("invalid key: written in more than 5 bytes");
    if (value > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(value));
    wire_type = static_cast<int>(value & 7);
    if (wire_type > kFixed32) return fail("invalid wire type value: " + std::to_string(wire_type));
    number = static_cast<std::uint32_t>(value >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool fixed(const std::uint8_t*& p, const std::uint8_t* end, std::size_t width) {
    if (static_cast<std::size_t>(end - p) < width) return fail("buffer underflow");
    p += width;
    return true;
  }

  bool delimited(const std::uint8_t*& p, const std::uint8_t* end, const std::uint8_t*& body,
                 std::size_t& len) {
    std::uint64_t value = 0;
    const std::uint8_t* start = p;
    if (!read_varint(p, end, value)) return fail("invalid varint");
    // The runtime reads a length as it reads a key, in at most 5 bytes, and refuses a longer one.
    if (p - start > kMaxKeyBytes) return fail("invalid length: written in more than 5 bytes");
    if (value > static_cast<std::uint64_t>(end - p)) return fail("buffer underflow");
    body = p;
    len = static_cast<std::size_t>(value);
    p += len;
    return true;
  }

  bool skip(const std::uint8_t*& p, const std::uint8_t* end, int wire_type, std::uint32_t number,
            int levels_left) {
    if (levels_left <= 0) return fail("recursion limit reached");
    std::uint64_t ignored = 0;
    const std::uint8_t* body = nullptr;
    std::size_t len = 0;
    switch (wire_type) {
      case kVarint:
        return read_varint(p, end, ignored) || fail("invalid varint");
      case kFixed64:
        return fixed(p, end, 8);
      case kFixed32:
        return fixed(p, end, 4);
      case kLengthDelimited:
        return delimited(p, end, body, len);
      case kStartGroup:
        for (;;) {
          if (p == end) return fail("buffer underflow");
          int inner_type = 0;
          std::uint32_t inner_number = 0;
          if (!key(p, end, inner_type, inner_number)) return false;
          if (inner_type == kEndGroup) {
            return inner_number == number || fail("unexpected end group tag");
          }
          if (!skip(p, end, inner_type, inner_number, levels_left - 1)) return false;
        }
      default:
        return fail("unexpected end group tag");
    }
  }

  // What the walk asks of a field's descriptor, worked out once per run of the field.
  struct Field {
    Field() = default;
    Field(std::uint32_t n, const FieldDescriptor* d)
        : number(n),
          descriptor(d),
          expected(d != nullptr ? wire_type_of(*d) : kVarint),
          packed(d != nullptr && d->is_repeated() && d->is_packable()),
          type(d != nullptr ? d->type() : FieldDescriptor::TYPE_INT32) {}
    std::uint32_t number = 0;  // 0: none yet (no field has it)
    const FieldDescriptor* descriptor = nullptr;
    int expected = kVarint;
    bool packed = false;
    FieldDescriptor::Type type = FieldDescriptor::TYPE_INT32;
  };

  bool known(const std::uint8_t*& p, const std::uint8_t* end, const Field& info, int wire_type,
             int levels_left) {
    const FieldDescriptor& field = *info.descriptor;
    const int expected = info.expected;
    if (info.packed && wire_type == kLengthDelimited) {
      const std::uint8_t* body = nullptr;
      std::size_t len = 0;
      if (!delimited(p, end, body, len)) return false;
      if (expected == kVarint) {
        const std::uint8_t* q = body;
        std::uint64_t ignored = 0;
        while (q < body + len) {
          if (!read_varint(q, body + len, ignored)) return fail("invalid varint");
        }
        return true;
      }
      const std::size_t width = expected == kFixed64 ? 8 : 4;
      return len % width == 0 || fail("invalid packed length");
    }
    if (wire_type != expected) {
      return fail(std::string("invalid wire type: ") + wire_type_name(wire_type) + " (expected " +
                  wire_type_name(expected) + ")");
    }
    std::uint64_t ignored = 0;
    switch (wire_type) {
      case kVarint:
        return read_varint(p, end, ignored) || fail("invalid varint");
      case kFixed64:
        return fixed(p, end, 8);
      case kFixed32:
        return fixed(p, end, 4);
      case kLengthDelimited:
        break;
      default:
        return fail("groups are not supported");
    }
    const std::uint8_t* body = nullptr;
    std::size_t len = 0;
    if (!delimited(p, end, body, len)) return false;
    switch (info.type) {
      case FieldDescriptor::TYPE_STRING:
        return vantrel_runtime::is_valid_utf8({reinterpret_cast<const char*>(body), len}) ||
               fail("invalid string value: data is not UTF-8 encoded");
      case FieldDescriptor::TYPE_BYTES:
        return true;
      default:
        break;
    }
    if (levels_left <= 0) return fail("recursion limit reached");
    if (message(body, body + len, *field.message_type(), levels_left - 1)) return true;
    // A map entry is not a message of the schema: its own step stays out of the path.
    if (field.is_map() && !path_.empty()) path_.pop_back();
    return false;
  }

  std::string cause_;
  std::vector<std::string> path_;
  bool saw_unknown_ = false;
};

// ---- encoding --------------------------------------------------------------------------------

using Routes = std::vector<const FieldDescriptor*>;

// The map routes of every type asked about so far, worked out on first use.
const Routes& find_map_routes(const Descriptor* root) {
  static std::mutex mutex;
  static std::unordered_map<const Descriptor*, Routes> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(root); it != known.end()) return it->second;
  // Every type reachable from the root, then the ones that reach a map, grown to a fixed point so
  // that cycles (an expression holding expressions) come out right.
  std::vector<const Descriptor*> types{root};
  std::unordered_map<const Descriptor*, bool> reaches{{root, false}};
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (int f = 0; f < types[i]->field_count(); ++f) {
      const FieldDescriptor* field = types[i]->field(f);
      if (field->is_map()) reaches[types[i]] = true;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
          reaches.emplace(field->message_type(), false).second) {
        types.push_back(field->message_type());
      }
    }
  }
  auto leads_to_map = [&](const FieldDescriptor* field) {
    return field->is_map() ||
           (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && reaches[field->message_type()]);
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const Descriptor* type : types) {
      if (reaches[type]) continue;
      for (int f = 0; f < type->field_count() && !reaches[type]; ++f) {
        if (leads_to_map(type->field(f))) reaches[type] = grew = true;
      }
    }
  }
  Routes routes;
  for (int f = 0; f < root->field_count(); ++f) {
    if (leads_to_map(root->field(f))) routes.push_back(root->field(f));
  }
  return known.emplace(root, std::move(routes)).first->second;
}

// The fields of a message type through which a map can be reached: map fields themselves, and
// message fields whose type can hold a map further down. Empty for most types.
//
// Every encode asks this of every message it writes, so a type this thread has asked about before
// is answered from a small cache of its own, without the shared table's lock. Descriptors and the
// table's entries live as long as the process, so a cached pointer never dangles.
const Routes& map_routes(const Descriptor* root) {
  struct Slot {
    const Descriptor* type = nullptr;
    const Routes* routes = nullptr;
  };
  constexpr std::size_t kSlots = 64;
  thread_local Slot slots[kSlots];
  Slot& slot = slots[(reinterpret_cast<std::uintptr_t>(root) >> 4) % kSlots];
  if (slot.type != root) slot = {root, &find_map_routes(root)};
  return *slot.routes;
}

bool empty_part(const Message& entry, const FieldDescriptor& field);

// Whether `m` holds, anywhere below it, a map entry with an empty key or value. Only such messages
// need the reflective encoder: the runtime writes every other message exactly as our rules say, but
// it writes an empty key or value inside a map entry, which our form leaves out.
bool needs_reflective(const Message& m) {
  const auto& routes = map_routes(m.GetDescriptor());
  if (routes.empty()) return false;
  const Reflection& r = *m.GetReflection();
  for (const FieldDescriptor* field : routes) {
    if (field->is_map()) {
      const int count = r.FieldSize(m, field);
      for (int i = 0; i < count; ++i) {
        const Message& entry = r.GetRepeatedMessage(m, field, i);
        const Descriptor& type = *entry.GetDescriptor();
        if (empty_part(entry, *type.map_key()) || empty_part(entry, *type.map_value())) return true;
        if (type.map_value()->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
            needs_reflective(entry.GetReflection()->GetMessage(entry, type.map_value()))) {
          return true;
        }
      }
    } else if (field->is_repeated()) {
      const int count = r.FieldSize(m, field);
      for (int i = 0; i < count; ++i) {
        if (needs_reflective(r.GetRepeatedMessage(m, field, i))) return true;
      }
    } else if (r.HasField(m, field) && needs_reflective(r.GetMessage(m, field))) {
      return true;
    }
  }
  return false;
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_fixed(std::string& out, std::uint64_t bits, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

std::uint64_t tag(const FieldDescriptor& field, int wire_type) {
  return (static_cast<std::uint64_t>(field.number()) << 3) | static_cast<std::uint64_t>(wire_type);
}

// The value of a varint or fixed-width scalar as the bits that go on the wire. `index` < 0 reads a
// singular field.
std::uint64_t scalar_bits(const Message& m, const FieldDescriptor& f, int index) {
  const Reflection& r = *m.GetReflection();
  const bool rep = index >= 0;
  switch (f.type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32: {
      const std::int32_t v = rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f);
      return f.type() == FieldDescriptor::TYPE_INT32
                 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
                 : static_cast<std::uint32_t>(v);
    }
    case FieldDescriptor::TYPE_SINT32:
      return WireFormatLite::ZigZagEncode32(rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return static_cast<std::uint64_t>(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
    case FieldDescriptor::TYPE_SINT64:
      return WireFormatLite::ZigZagEncode64(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f);
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f);
    case FieldDescriptor::TYPE_BOOL:
      return (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? 1 : 0;
    case FieldDescriptor::TYPE_ENUM: {
      const int v = rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    case FieldDescriptor::TYPE_FLOAT: {
      const float v = rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    case FieldDescriptor::TYPE_DOUBLE: {
      const double v = rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f);
      std::uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    default:
      return 0;
  }
}

std::size_t scalar_size(const FieldDescriptor& f, std::uint64_t bits) {
  switch (wire_type_of(f)) {
    case kFixed64:
      return 8;
    case kFixed32:
      return 4;
    default:
      return varint_size(bits);
  }
}

void put_scalar(std::string& out, const FieldDescriptor& f, std::uint64_t bits) {
  switch (wire_type_of(f)) {
    case kFixed64:
      put_fixed(out, bits, 8);
      break;
    case kFixed32:
      put_fixed(out, bits, 4);
      break;
    default:
      put_varint(out, bits);
      break;
  }
}

const std::string& text_of(const Message& m, const FieldDescriptor& f, int index, std::string& scratch) {
  const Reflection& r = *m.GetReflection();
  return index >= 0 ? r.GetRepeatedStringReference(m, &f, index, &scratch)
                    : r.GetStringReference(m, &f, &scratch);
}

bool is_text(const FieldDescriptor& f) {
  return f.cpp_type() == FieldDescriptor::CPPTYPE_STRING;
}
bool is_message(const FieldDescriptor& f) {
  return f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
}

std::size_t length_of(const Message& m);
void write(const Message& m, std::string& out);

// A map entry: key as field 1 and value as field 2, each left out when it is empty.
std::size_t entry_length(const Message& entry) {
  const Descriptor& type = *entry.GetDescriptor();
  std::size_t n = 0;
  std::string scratch;
  for (const FieldDescriptor* f : {type.map_key(), type.map_value()}) {
    if (is_message(*f)) {
      const std::size_t sub = length_of(entry.GetReflection()->GetMessage(entry, f));
      n += varint_size(tag(*f, kLengthDelimited)) + varint_size(sub) + sub;
    } else if (is_text(*f)) {
      const std::size_t len = text_of(entry, *f, -1, scratch).size();
      if (len != 0) n += varint_size(tag(*f, kLengthDelimited)) + varint_size(len) + len;
    } else {
      const std::uint64_t bits = scalar_bits(entry, *f, -1);
      if (bits != 0) n += varint_size(tag(*f, wire_type_of(*f))) + scalar_size(*f, bits);
    }
  }
  return n;
}

void write_entry(const Message& entry, std::string& out) {
  const Descriptor& type = *entry.GetDescriptor();
  std::string scratch;
  for (const FieldDescriptor* f : {type.map_key(), type.map_value()}) {
    if (is_message(*f)) {
      const Message& sub = entry.GetReflection()->GetMessage(entry, f);
      put_varint(out, tag(*f, kLengthDelimited));
      put_varint(out, length_of(sub));
      write(sub, out);
    } else if (is_text(*f)) {
      const std::string& value = text_of(entry, *f, -1, scratch);
      if (value.empty()) continue;
      put_varint(out, tag(*f, kLengthDelimited));
      put_varint(out, value.size());
      out += value;
    } else {
      const std::uint64_t bits = scalar_bits(entry, *f, -1);
      if (bits == 0) continue;
      put_varint(out, tag(*f, wire_type_of(*f)));
      put_scalar(out, *f, bits);
    }
  }
}

std::size_t packed_payload(const Message& m, const FieldDescriptor& f, int count) {
  std::size_t n = 0;
  for (int i = 0; i < count; ++i) n += scalar_size(f, scalar_bits(m, f, i));
  return n;
}

// Fields come from ListFields: the set ones, in field-number order, which is exactly what our form
// writes (non-default plain scalars, set optionals, present messages, the set one-of member,
// non-empty lists and maps).
std::size_t reflective_length(const Message& m) {
  const Reflection& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r.ListFields(m, &fields);
  std::size_t n = 0;
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    if (!f->is_repeated()) {
      if (is_message(*f)) {
        const std::size_t sub = length_of(r.GetMessage(m, f));
        n += varint_size(tag(*f, kLengthDelimited)) + varint_size(sub) + sub;
      } else if (is_text(*f)) {
        const std::size_t len = text_of(m, *f, -1, scratch).size();
        n += varint_size(tag(*f, kLengthDelimited)) + varint_size(len) + len;
      } else {
        n += varint_size(tag(*f, wire_type_of(*f))) + scalar_size(*f, scalar_bits(m, *f, -1));
      }
      continue;
    }
    const int count = r.FieldSize(m, f);
    if (f->is_packable()) {
      const std::size_t payload = packed_payload(m, *f, count);
      n += varint_size(tag(*f, kLengthDelimited)) + varint_size(payload) + payload;
      continue;
    }
    const std::size_t key_size = varint_size(tag(*f, kLengthDelimited));
    for (int i = 0; i < count; ++i) {
      std::size_t len = 0;
      if (f->is_map()) {
        len = entry_length(r.GetRepeatedMessage(m, f, i));
      } else if (is_message(*f)) {
        len = length_of(r.GetRepeatedMessage(m, f, i));
      } else {
        len = text_of(m, *f, i, scratch).size();
      }
      n += key_size + varint_size(len) + len;
    }
  }
  return n;
}

void reflective_write(const Message& m, std::string& out) {
  const Reflection& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r.ListFields(m, &fields);
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    if (!f->is_repeated()) {
      if (is_message(*f)) {
        const Message& sub = r.GetMessage(m, f);
        put_varint(out, tag(*f, kLengthDelimited));
        put_varint(out, length_of(sub));
        write(sub, out);
      } else if (is_text(*f)) {
        const std::string& value = text_of(m, *f, -1, scratch);
        put_varint(out, tag(*f, kLengthDelimited));
        put_varint(out, value.size());
        out += value;
      } else {
        put_varint(out, tag(*f, wire_type_of(*f)));
        put_scalar(out, *f, scalar_bits(m, *f, -1));
      }
      continue;
    }
    const int count = r.FieldSize(m, f);
    if (f->is_packable()) {
      put_varint(out, tag(*f, kLengthDelimited));
      put_varint(out, packed_payload(m, *f, count));
      for (int i = 0; i < count; ++i) put_scalar(out, *f, scalar_bits(m, *f, i));
      continue;
    }
    for (int i = 0; i < count; ++i) {
      put_varint(out, tag(*f, kLengthDelimited));
      if (f->is_map()) {
        const Message& entry = r.GetRepeatedMessage(m, f, i);
        put_varint(out, entry_length(entry));
        write_entry(entry, out);
      } else if (is_message(*f)) {
        const Message& sub = r.GetRepeatedMessage(m, f, i);
        put_varint(out, length_of(sub));
        write(sub, out);
      } else {
        const std::string& value = text_of(m, *f, i, scratch);
        put_varint(out, value.size());
        out += value;
      }
    }
  }
}

bool empty_part(const Message& entry, const FieldDescriptor& field) {
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return false;  // always written
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    std::string scratch;
    return text_of(entry, field, -1, scratch).empty();
  }
  return scalar_bits(entry, field, -1) == 0;
}

std::size_t length_of(const Message& m) {
  return needs_reflective(m) ? reflective_length(m) : m.ByteSizeLong();
}

void write(const Message& m, std::string& out) {
  if (needs_reflective(m)) {
    reflective_write(m, out);
  } else {
    m.AppendToString(&out);
  }
}

}  // namespace

vantrel_runtime::Result<void> validate(std::string_view bytes, const Descriptor& type) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Checker checker;
  if (!checker.message(p, p + bytes.size(), type, kRecursionLimit)) {
    return vantrel_runtime::fail(checker.text(), kGrpcInternal);
  }
  return {};
}

vantrel_runtime::Result<void> check_decodable(std::string_view bytes, const Descriptor& type) {
  if (auto valid = validate(bytes, type); !valid) return valid;
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return vantrel_runtime::fail("failed to decode Protobuf message: message too large", kGrpcInternal);
  }
  return {};
}

vantrel_runtime::Result<void> merge(std::string_view bytes, Message& into) {
  return merge(bytes, into, kRecursionLimit);
}

namespace {

// The strict check, then `parse` (which builds `into` from the bytes the check passed), then the
// unknown fields dropped.
template <class Parse>
vantrel_runtime::Result<void> checked_merge(std::string_view bytes, Message& into, int recursion_limit,
                                            Parse parse) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Checker checker;
  if (!checker.message(p, p + bytes.size(), *into.GetDescriptor(), recursion_limit)) {
    return vantrel_runtime::fail(checker.text(), kGrpcInternal);
  }
  // The bytes passed the stricter check, so the runtime's parser accepts them.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return vantrel_runtime::fail("failed to decode Protobuf message: message too large", kGrpcInternal);
  }
  if (!parse()) {
    return vantrel_runtime::fail(
        "failed to decode Protobuf message: " + into.GetDescriptor()->name() + ": rejected by the runtime",
        kGrpcInternal);
  }
  if (checker.saw_unknown()) into.DiscardUnknownFields();
  return {};
}

// The bytes in pieces, each read once: handing out a piece tells `read_past` that everything before it
// is behind the decoder (a piece handed out before holds only until the next one is).
class ReadOnceStream final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  ReadOnceStream(std::string_view bytes, const std::function<void(std::size_t)>& read_past)
      : bytes_(bytes), read_past_(read_past) {}
  bool Next(const void** data, int* size) override {
    if (at_ >= bytes_.size()) return false;
    if (at_ > 0 && read_past_) read_past_(at_);
    const std::size_t n = std::min(kPiece, bytes_.size() - at_);
    *data = bytes_.data() + at_;
    *size = static_cast<int>(n);
    at_ += n;
    return true;
  }
  void BackUp(int count) override { at_ -= static_cast<std::size_t>(count); }
  bool Skip(int count) override {
    const auto n = static_cast<std::size_t>(count);
    if (n > bytes_.size() - at_) {
      at_ = bytes_.size();
      return false;
    }
    at_ += n;
    return true;
  }
  std::int64_t ByteCount() const override { return static_cast<std::int64_t>(at_); }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string_view bytes_;
  const std::function<void(std::size_t)>& read_past_;
  std::size_t at_ = 0;
};

}  // namespace

vantrel_runtime::Result<void> merge(std::string_view bytes, Message& into, int recursion_limit) {
  return checked_merge(bytes, into, recursion_limit, [&] {
    if (recursion_limit <= kRecursionLimit) {
      // The flat-array parser reads the one buffer in place and stops at the runtime's 100 levels.
      return into.ParseFrom<Message::kMerge>(google::protobuf::StringPiece(bytes.data(), bytes.size()));
    }
    // Only a coded stream takes another budget.
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    in.SetRecursionLimit(recursion_limit);
    return into.MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
  });
}

vantrel_runtime::Result<void> merge_reading_once(std::string_view bytes, Message& into, int recursion_limit,
                                                 const std::function<void(std::size_t)>& read_past) {
  return checked_merge(bytes, into, recursion_limit, [&] {
    ReadOnceStream pieces(bytes, read_past);
    google::protobuf::io::CodedInputStream in(&pieces);
    in.SetRecursionLimit(recursion_limit);
    return into.MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
  });
}

std::size_t encoded_length(const Message& message) {
  return length_of(message);
}

void encode(const Message& message, std::string& out) {
  // The runtime sizes the string itself, exactly, before it writes.
  if (!needs_reflective(message)) {
    message.AppendToString(&out);
    return;
  }
  out.reserve(out.size() + reflective_length(message));
  reflective_write(message, out);
}

std::string encode(const Message& message) {
  std::string out;
  encode(message, out);
  return out;
}

}  // namespace vantrel_types::protobuf_types
