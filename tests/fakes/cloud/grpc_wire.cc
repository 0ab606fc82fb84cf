#include "tests/fakes/cloud/grpc_wire.h"

namespace vantrel_test::fake_cloud::grpc_wire {

std::string prefix(std::uint32_t length, bool compressed) {
  std::string out(5, '\0');
  out[0] = compressed ? 1 : 0;
  out[1] = static_cast<char>((length >> 24) & 0xFF);
  out[2] = static_cast<char>((length >> 16) & 0xFF);
  out[3] = static_cast<char>((length >> 8) & 0xFF);
  out[4] = static_cast<char>(length & 0xFF);
  return out;
}

std::string frame(std::string_view message) {
  std::string out = prefix(static_cast<std::uint32_t>(message.size()));
  out.append(message);
  return out;
}

std::optional<std::vector<std::string>> parse_frames(std::string_view body, std::string* error) {
  std::vector<std::string> out;
  while (!body.empty()) {
    if (body.size() < 5) {
      *error = "a message prefix is cut short";
      return std::nullopt;
    }
    const auto flag = static_cast<unsigned char>(body[0]);
    const std::uint32_t length = (static_cast<std::uint32_t>(static_cast<unsigned char>(body[1])) << 24) |
                                 (static_cast<std::uint32_t>(static_cast<unsigned char>(body[2])) << 16) |
                                 (static_cast<std::uint32_t>(static_cast<unsigned char>(body[3])) << 8) |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(body[4]));
    if (flag > 1) {
      *error = "a message prefix has flags other than compression";
      return std::nullopt;
    }
    if (flag == 1) {
      *error = "a compressed message (the fake cloud reads uncompressed messages only)";
      return std::nullopt;
    }
    if (body.size() - 5 < length) {
      *error = "a message is shorter than its prefix says";
      return std::nullopt;
    }
    out.emplace_back(body.substr(5, length));
    body.remove_prefix(5 + length);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Headers response_headers(std::string_view accept_encoding, const Headers& extra) {
  Headers h = {{":status", "200"}, {"content-type", "application/grpc"}};
  if (!accept_encoding.empty()) h.emplace_back("grpc-accept-encoding", std::string(accept_encoding));
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

Headers status_fields(int code, std::string_view message, const Headers& extra) {
  Headers h = {{"grpc-status", std::to_string(code)}};
  if (!message.empty()) h.emplace_back("grpc-message", percent_encode(message));
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

}  // namespace vantrel_test::fake_cloud::grpc_wire
