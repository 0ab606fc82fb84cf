#include "shared/runtime/base64.h"

#include <array>

namespace vantrel_runtime {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

std::string encode(const std::uint8_t* data, std::size_t n, Base64Variant variant) {
  std::string_view alphabet = variant.alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = n - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (variant.padded) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (variant.padded) out += "=";
  }
  return out;
}

template <class Out>
vantrel_runtime::Result<Out> decode(std::string_view text, Base64Variant variant) {
  const auto& table = variant.alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  // Split off the padding and check it is what the length implies.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  std::size_t pad = text.size() - body;
  for (std::size_t i = 0; i < body; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (table[c] < 0) {
      return vantrel_runtime::fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) +
                                   ".");
    }
  }
  std::size_t rem = body % 4;
  if (rem == 1) return vantrel_runtime::fail("Invalid input length.");
  if (variant.padded) {
    std::size_t want = rem == 0 ? 0 : 4 - rem;
    if (pad != want) return vantrel_runtime::fail("Invalid padding");
  } else if (pad != 0) {
    return vantrel_runtime::fail("Invalid padding");
  }
  Out out;
  out.reserve(body / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    std::uint32_t v = (std::uint32_t(table[static_cast<unsigned char>(text[i])]) << 18) |
                      (std::uint32_t(table[static_cast<unsigned char>(text[i + 1])]) << 12) |
                      (std::uint32_t(table[static_cast<unsigned char>(text[i + 2])]) << 6) |
                      std::uint32_t(table[static_cast<unsigned char>(text[i + 3])]);
    out.push_back(static_cast<typename Out::value_type>(v >> 16));
    out.push_back(static_cast<typename Out::value_type>((v >> 8) & 0xFF));
    out.push_back(static_cast<typename Out::value_type>(v & 0xFF));
  }
  if (rem >= 2) {
    std::uint32_t a = std::uint32_t(table[static_cast<unsigned char>(text[i])]);
    std::uint32_t b = std::uint32_t(table[static_cast<unsigned char>(text[i + 1])]);
    std::size_t last = i + rem - 1;
    if (rem == 2) {
      if ((b & 0x0F) != 0) {
        return vantrel_runtime::fail("Invalid last symbol " +
                                     std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                                     std::to_string(last) + ".");
      }
      out.push_back(static_cast<typename Out::value_type>((a << 2) | (b >> 4)));
    } else {
      std::uint32_t c = std::uint32_t(table[static_cast<unsigned char>(text[i + 2])]);
      if ((c & 0x03) != 0) {
        return vantrel_runtime::fail("Invalid last symbol " +
                                     std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                                     std::to_string(last) + ".");
      }
      out.push_back(static_cast<typename Out::value_type>((a << 2) | (b >> 4)));
      out.push_back(static_cast<typename Out::value_type>(((b & 0x0F) << 4) | (c >> 2)));
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  return encode(bytes.data(), bytes.size(), variant);
}

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), variant);
}

vantrel_runtime::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                                 Base64Variant variant) {
  return decode<std::vector<std::uint8_t>>(text, variant);
}

vantrel_runtime::Result<std::string> base64_decode_string(std::string_view text, Base64Variant variant) {
  return decode<std::string>(text, variant);
}

}  // namespace vantrel_runtime
