#include "privileged/dns_proxy/dns_message.h"

#include <string_view>
#include <utility>

#include "shared/runtime/unicode.h"

namespace vantrel_privileged::dns_message {
namespace dp = vantrel_core::dns_packet;

namespace {

constexpr size_t kMinQuestion = 5;  // root name + type + class
constexpr size_t kMinRecord = 11;   // root name + 10 fixed bytes

std::optional<size_t> read_records(ByteView m, size_t pos, size_t count, std::vector<Record>& out,
                                   const char*& why) {
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto owner = dp::read_name(m, pos);
    if (!owner) return (why = "record owner name is malformed", std::nullopt);
    size_t fixed = owner->end;
    if (fixed + 10 > m.size()) return (why = "record runs past the end of the message", std::nullopt);
    Record r;
    r.owner = std::move(owner->text);
    r.type = dp::be16(m, fixed);
    r.klass = dp::be16(m, fixed + 2);
    r.ttl = (std::uint32_t{m[fixed + 4]} << 24) | (std::uint32_t{m[fixed + 5]} << 16) |
            (std::uint32_t{m[fixed + 6]} << 8) | m[fixed + 7];
    r.rdata_length = dp::be16(m, fixed + 8);
    r.rdata_offset = fixed + 10;
    size_t end = r.rdata_offset + r.rdata_length;
    if (end > m.size()) return (why = "record data runs past the end of the message", std::nullopt);
    if (r.type == dp::kTypeA || r.type == dp::kTypeAaaa) {
      size_t want = r.type == dp::kTypeA ? 4 : 16;
      if (r.rdata_length != want) return (why = "address record has the wrong data length", std::nullopt);
      std::array<unsigned char, 16> a{};
      for (size_t k = 0; k < want; ++k) a[k] = m[r.rdata_offset + k];
      r.address = a;
    } else if (r.type == dp::kTypeCname) {
      auto target = dp::read_name(m, r.rdata_offset);
      if (!target || target->end > end) return (why = "CNAME target is malformed", std::nullopt);
      r.target = std::move(target->text);
    }
    out.push_back(std::move(r));
    pos = end;
  }
  return pos;
}

// The text of the name at `pos` as read_name gives it (labels joined by dots, each one as valid
// UTF-8), into `text`, without building the name's wire form; the offset behind it, or none when
// read_name would refuse it. skip_name makes read_name's checks; the walk after it follows the
// labels and pointers it has checked.
std::optional<size_t> read_name_text(ByteView m, size_t pos, std::string& text) {
  auto end = dp::skip_name(m, pos);
  if (!end) return std::nullopt;
  text.clear();
  bool first = true;
  while (true) {
    const unsigned char b = m[pos];
    if (b == 0) return end;
    if (b >= 0xC0) {
      pos = (static_cast<size_t>(b & 0x3F) << 8) | m[pos + 1];
      continue;
    }
    std::string_view label(reinterpret_cast<const char*>(m.data() + pos + 1), b);
    if (!first) text.push_back('.');
    if (vantrel_runtime::is_valid_utf8(label))
      text.append(label);
    else
      text += vantrel_runtime::sanitize_utf8(label);
    first = false;
    pos += 1 + b;
  }
}

}  // namespace

vantrel_runtime::Result<Message> parse(ByteView m) {
  const char* why = "";
  auto fail = [](const char* text) { return vantrel_runtime::fail(text); };
  if (m.size() < dp::kHeaderSize) return fail("message is shorter than its 12-byte header");
  Message msg;
  msg.id = dp::be16(m, 0);
  msg.flags = dp::be16(m, 2);
  size_t qd = dp::be16(m, 4), an = dp::be16(m, 6), ns = dp::be16(m, 8), ar = dp::be16(m, 10);
  size_t remaining = m.size() - dp::kHeaderSize;
  // Counts come from outside: refuse ones the bytes cannot hold before reserving anything.
  if (qd * kMinQuestion + (an + ns + ar) * kMinRecord > remaining)
    return fail("section counts exceed the message length");
  size_t pos = dp::kHeaderSize;
  msg.questions.reserve(qd);
  for (size_t i = 0; i < qd; ++i) {
    auto name = dp::read_name(m, pos);
    if (!name) return fail("question name is malformed");
    if (name->end + 4 > m.size()) return fail("question runs past the end of the message");
    msg.questions.push_back(
        Question{std::move(name->text), dp::be16(m, name->end), dp::be16(m, name->end + 2)});
    pos = name->end + 4;
  }
  for (auto [count, section] :
       {std::pair{an, &msg.answers}, std::pair{ns, &msg.authority}, std::pair{ar, &msg.additional}}) {
    auto next = read_records(m, pos, count, *section, why);
    if (!next) return fail(why);
    pos = *next;
  }
  return msg;
}

vantrel_runtime::Result<Head> scan(ByteView m) {
  auto fail = [](const char* text) { return vantrel_runtime::fail(text); };
  if (m.size() < dp::kHeaderSize) return fail("message is shorter than its 12-byte header");
  Head head;
  head.id = dp::be16(m, 0);
  head.flags = dp::be16(m, 2);
  size_t qd = dp::be16(m, 4), an = dp::be16(m, 6), ns = dp::be16(m, 8), ar = dp::be16(m, 10);
  size_t remaining = m.size() - dp::kHeaderSize;
  if (qd * kMinQuestion + (an + ns + ar) * kMinRecord > remaining)
    return fail("section counts exceed the message length");
  size_t pos = dp::kHeaderSize;
  for (size_t i = 0; i < qd; ++i) {
    if (i == 0) {
      // The first question is the one kept: its name as text, the form the proxy decides on.
      Question q;
      auto end = read_name_text(m, pos, q.name);
      if (!end) return fail("question name is malformed");
      if (*end + 4 > m.size()) return fail("question runs past the end of the message");
      q.type = dp::be16(m, *end);
      q.klass = dp::be16(m, *end + 2);
      head.first = std::move(q);
      pos = *end + 4;
      continue;
    }
    auto end = dp::skip_name(m, pos);
    if (!end) return fail("question name is malformed");
    if (*end + 4 > m.size()) return fail("question runs past the end of the message");
    pos = *end + 4;
  }
  // The records are checked as parse checks them, without keeping them.
  for (size_t i = 0, count = an + ns + ar; i < count; ++i) {
    auto owner_end = dp::skip_name(m, pos);
    if (!owner_end) return fail("record owner name is malformed");
    size_t fixed = *owner_end;
    if (fixed + 10 > m.size()) return fail("record runs past the end of the message");
    std::uint16_t type = dp::be16(m, fixed);
    size_t rdata = fixed + 10;
    size_t end = rdata + dp::be16(m, fixed + 8);
    if (end > m.size()) return fail("record data runs past the end of the message");
    if (type == dp::kTypeA || type == dp::kTypeAaaa) {
      if (end - rdata != (type == dp::kTypeA ? 4u : 16u))
        return fail("address record has the wrong data length");
    } else if (type == dp::kTypeCname) {
      auto target_end = dp::skip_name(m, rdata);
      if (!target_end || *target_end > end) return fail("CNAME target is malformed");
    }
    pos = end;
  }
  return head;
}

std::optional<Bytes> build_query(const std::string& name, std::uint16_t type, std::uint16_t klass,
                                 std::uint16_t id) {
  auto wire = dp::write_name(name);
  if (!wire) return std::nullopt;
  Bytes out(dp::kHeaderSize, 0);
  dp::put_be16(out, 0, id);
  out[2] = 0x01;  // RD
  dp::put_be16(out, 4, 1);
  out.insert(out.end(), wire->begin(), wire->end());
  out.push_back(static_cast<unsigned char>(type >> 8));
  out.push_back(static_cast<unsigned char>(type & 0xFF));
  out.push_back(static_cast<unsigned char>(klass >> 8));
  out.push_back(static_cast<unsigned char>(klass & 0xFF));
  return out;
}

std::string type_text(std::uint16_t type) {
  switch (type) {
    case dp::kTypeA:
      return "A";
    case dp::kTypeAaaa:
      return "AAAA";
    case dp::kTypeCname:
      return "CNAME";
    default:
      return std::to_string(type);
  }
}

}  // namespace vantrel_privileged::dns_message
