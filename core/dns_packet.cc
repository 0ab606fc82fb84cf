#include "core/dns_packet.h"

#include "core/dns_text.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::dns_packet {
namespace {

constexpr size_t kMaxSteps = 127;
constexpr size_t kMaxWire = 255;

// Offset behind the question section, or none when a question runs past the end.
std::optional<size_t> skip_questions(ByteView msg) {
  size_t pos = kHeaderSize;
  size_t count = be16(msg, 4);
  for (size_t i = 0; i < count; ++i) {
    auto name = read_name(msg, pos);
    if (!name || name->end + 4 > msg.size()) return std::nullopt;
    pos = name->end + 4;
  }
  return pos;
}

void append(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Rebuilt RDATA of a type whose RDATA embeds names, or none when its layout does not hold.
std::optional<Bytes> rebuild_rdata(ByteView msg, std::uint16_t type, size_t rdata, size_t rdata_end) {
  size_t prefix = 0, names = 1, suffix = 0;
  switch (type) {
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
    case kTypeDname:
      break;
    case kTypeSoa:
      names = 2;
      suffix = 20;
      break;
    case kTypeMx:
      prefix = 2;
      break;
    case kTypeSrv:
      prefix = 6;
      break;
    default:
      return std::nullopt;
  }
  Bytes out;
  size_t pos = rdata;
  if (pos + prefix > msg.size() || pos + prefix > rdata_end) return std::nullopt;
  append(out, msg.subspan(pos, prefix));
  pos += prefix;
  for (size_t i = 0; i < names; ++i) {
    auto name = read_name(msg, pos);
    if (!name || name->end > rdata_end) return std::nullopt;
    append(out, name->wire);
    pos = name->end;
  }
  if (pos + suffix > msg.size() || pos + suffix != rdata_end) return std::nullopt;
  append(out, msg.subspan(pos, suffix));
  return out;
}

}  // namespace

std::optional<WireName> read_name(ByteView msg, size_t offset) {
  WireName out;
  size_t pos = offset;
  size_t steps = 0;
  std::optional<size_t> pointer_end;
  bool first_label = true;
  while (true) {
    if (pos >= msg.size()) return std::nullopt;
    unsigned char b = msg[pos];
    if (b == 0) {
      out.wire.push_back(0);
      out.end = pointer_end ? *pointer_end : pos + 1;
      return out;
    }
    if (b >= 0xC0) {
      if (pos + 1 >= msg.size()) return std::nullopt;
      if (steps >= kMaxSteps) return std::nullopt;
      if (!pointer_end) pointer_end = pos + 2;
      pos = (static_cast<size_t>(b & 0x3F) << 8) | msg[pos + 1];
      ++steps;
      continue;
    }
    if (b >= 0x40) return std::nullopt;
    if (pos + 1 + b > msg.size()) return std::nullopt;
    if (out.wire.size() + 1 + b > kMaxWire - 1) return std::nullopt;
    ++steps;
    if (steps > kMaxSteps) return std::nullopt;
    ByteView label = msg.subspan(pos + 1, b);
    out.wire.push_back(b);
    append(out.wire, label);
    if (!first_label) out.text.push_back('.');
    out.text += vantrel_runtime::sanitize_utf8(
        std::string_view(reinterpret_cast<const char*>(label.data()), label.size()));
    first_label = false;
    pos += 1 + b;
  }
}

std::optional<size_t> skip_name(ByteView msg, size_t offset) {
  size_t pos = offset;
  size_t steps = 0;
  size_t wire = 0;
  std::optional<size_t> pointer_end;
  while (true) {
    if (pos >= msg.size()) return std::nullopt;
    unsigned char b = msg[pos];
    if (b == 0) return pointer_end ? *pointer_end : pos + 1;
    if (b >= 0xC0) {
      if (pos + 1 >= msg.size()) return std::nullopt;
      if (steps >= kMaxSteps) return std::nullopt;
      if (!pointer_end) pointer_end = pos + 2;
      pos = (static_cast<size_t>(b & 0x3F) << 8) | msg[pos + 1];
      ++steps;
      continue;
    }
    if (b >= 0x40) return std::nullopt;
    if (pos + 1 + b > msg.size()) return std::nullopt;
    if (wire + 1 + b > kMaxWire - 1) return std::nullopt;
    ++steps;
    if (steps > kMaxSteps) return std::nullopt;
    wire += 1 + b;
    pos += 1 + b;
  }
}

std::optional<Bytes> write_name(std::string_view dotted) {
  std::string_view rest = vantrel_runtime::trim_white_space(dotted);
  Bytes out;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    if (piece.empty()) continue;
    if (piece.size() > 63) return std::nullopt;
    out.push_back(static_cast<unsigned char>(piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
    if (out.size() + 1 > kMaxWire) return std::nullopt;
  }
  out.push_back(0);
  return out;
}

std::string normalize_name(std::string_view text) {
  return dns_text::ascii_lower(dns_text::strip_trailing_dots(vantrel_runtime::trim_white_space(text)));
}

std::optional<std::pair<Bytes, size_t>> reencode_records(ByteView msg, size_t start, size_t count,
                                                         const std::optional<OwnerRewrite>& rewrite) {
  Bytes out;
  size_t pos = start;
  for (size_t i = 0; i < count; ++i) {
    auto owner = read_name(msg, pos);
    if (!owner) return std::nullopt;
    size_t fixed = owner->end;
    if (fixed + 10 > msg.size()) return std::nullopt;
    std::uint16_t type = be16(msg, fixed);
    size_t rdlength = be16(msg, fixed + 8);
    size_t rdata = fixed + 10;
    size_t rdata_end = rdata + rdlength;
    if (rdata_end > msg.size()) return std::nullopt;

    if (type == kTypeOpt) {
      out.push_back(0);
    } else if (rewrite && normalize_name(owner->text) == rewrite->match) {
      append(out, rewrite->replacement);
    } else {
      append(out, owner->wire);
    }
    append(out, msg.subspan(fixed, 8));

    std::optional<Bytes> rebuilt = rebuild_rdata(msg, type, rdata, rdata_end);
    ByteView body = rebuilt ? ByteView(*rebuilt) : msg.subspan(rdata, rdlength);
    if (body.size() > 0xFFFF) return std::nullopt;
    out.push_back(static_cast<unsigned char>(body.size() >> 8));
    out.push_back(static_cast<unsigned char>(body.size() & 0xFF));
    append(out, body);
    pos = rdata_end;
  }
  return std::make_pair(std::move(out), pos);
}

std::optional<Bytes> rewrite_query_fqdn(ByteView query, std::string_view new_name) {
  if (query.size() < kHeaderSize + 1 || be16(query, 4) != 1) return std::nullopt;
  auto question = read_name(query, kHeaderSize);
  if (!question || question->end + 4 > query.size()) return std::nullopt;
  auto wire = write_name(new_name);
  if (!wire) return std::nullopt;
  Bytes out(query.begin(), query.begin() + kHeaderSize);
  append(out, *wire);
  append(out, query.subspan(question->end, 4));
  size_t behind_question = question->end + 4;
  size_t records = size_t{be16(query, 6)} + be16(query, 8) + be16(query, 10);
  if (auto re = reencode_records(query, behind_question, records, std::nullopt)) {
    append(out, re->first);
    append(out, query.subspan(re->second));
  } else {
    append(out, query.subspan(behind_question));
  }
  return out;
}

std::optional<Bytes> rewrite_response_fqdn(ByteView response, std::string_view client_name,
                                           std::string_view upstream_name) {
  if (response.size() < kHeaderSize) return std::nullopt;
  auto replacement = write_name(client_name);
  if (!replacement) return std::nullopt;
  OwnerRewrite rewrite{normalize_name(upstream_name), *replacement};
  Bytes out(response.begin(), response.begin() + kHeaderSize);
  size_t pos = kHeaderSize;
  size_t questions = be16(response, 4);
  for (size_t i = 0; i < questions; ++i) {
    auto name = read_name(response, pos);
    if (!name || name->end + 4 > response.size()) return std::nullopt;
    if (normalize_name(name->text) == rewrite.match)
      append(out, rewrite.replacement);
    else
      append(out, name->wire);
    append(out, response.subspan(name->end, 4));
    pos = name->end + 4;
  }
  size_t records = size_t{be16(response, 6)} + be16(response, 8) + be16(response, 10);
  auto re = reencode_records(response, pos, records, rewrite);
  if (!re) return std::nullopt;
  append(out, re->first);
  return out;
}

std::uint16_t udp_response_budget(ByteView query) {
  if (query.size() < kHeaderSize) return kMinUdpBudget;
  auto pos = skip_questions(query);
  if (!pos) return kMinUdpBudget;
  size_t records = size_t{be16(query, 6)} + be16(query, 8) + be16(query, 10);
  size_t at = *pos;
  for (size_t i = 0; i < records; ++i) {
    auto owner = read_name(query, at);
    if (!owner || owner->end + 10 > query.size()) return kMinUdpBudget;
    size_t fixed = owner->end;
    if (be16(query, fixed) == kTypeOpt) {
      std::uint16_t size = be16(query, fixed + 2);
      return size > kMinUdpBudget ? size : kMinUdpBudget;
    }
    size_t end = fixed + 10 + be16(query, fixed + 8);
    if (end > query.size()) return kMinUdpBudget;
    at = end;
  }
  return kMinUdpBudget;
}

std::optional<Bytes> build_error_response(ByteView query, std::uint8_t rcode) {
  if (query.size() < kHeaderSize) return std::nullopt;
  auto behind = skip_questions(query);
  if (!behind) return std::nullopt;
  Bytes out;
  if (be16(query, 6) == 0 && be16(query, 8) == 0) {
    out.assign(query.begin(), query.end());
  } else {
    out.assign(query.begin(), query.begin() + *behind);
    put_be16(out, 10, 0);
  }
  out[2] |= 0x80;
  out[3] = static_cast<unsigned char>((out[3] & 0xF0) | (rcode & 0x0F));
  put_be16(out, 6, 0);
  put_be16(out, 8, 0);
  return out;
}

std::optional<Bytes> build_nxdomain_response(ByteView query) {
  return build_error_response(query, kRcodeNxdomain);
}

std::optional<Bytes> build_servfail_response(ByteView query) {
  return build_error_response(query, kRcodeServfail);
}

std::optional<Bytes> build_truncated_response(ByteView response) {
  if (response.size() < kHeaderSize) return std::nullopt;
  auto behind = skip_questions(response);
  if (!behind) return std::nullopt;
  Bytes out(response.begin(), response.begin() + *behind);
  out[2] |= 0x02;
  put_be16(out, 6, 0);
  put_be16(out, 8, 0);
  put_be16(out, 10, 0);
  return out;
}

}  // namespace vantrel_core::dns_packet
