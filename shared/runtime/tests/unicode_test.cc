#include "shared/runtime/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace vantrel_runtime {
namespace {

TEST(Unicode, FullLowerCasing) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC", "abc"},
      {"\xC4\xB0", "i\xCC\x87"},     // İ -> i + combining dot above (full mapping)
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // ẞ -> ß
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                // Été
      {"", ""},
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // ill-formed byte replaced
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_full(in), out) << in;
  EXPECT_EQ(to_upper_full("stra\xC3\x9F"
                          "e"),
            "STRASSE");
}

TEST(Unicode, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(trim_white_space("\xC2\x85x\xE2\x80\xA8"), "x");  // U+0085, U+2028
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"),
            "\xE2\x80\x8Bx\xEF\xBB\xBF");  // U+200B, U+FEFF stay
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_start_white_space("  a "), "a ");
  EXPECT_EQ(trim_end_white_space("  a "), "  a");
  // A stray continuation byte at the end is not white space and must not be stepped over.
  EXPECT_EQ(trim_white_space("a\x80"), "a\x80");
}

TEST(Unicode, Classes) {
  EXPECT_TRUE(is_alphanumeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'\u00E9'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic three (Nd)
  EXPECT_TRUE(is_alphanumeric(U'\u2167'));  // Roman numeral eight (Nl)
  EXPECT_TRUE(is_alphanumeric(U'\u00BD'));  // one half (No)
  EXPECT_TRUE(is_alphanumeric(U'\u4E2D'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U' '));
  EXPECT_FALSE(is_alphanumeric(U'\u00B7'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
}

TEST(Unicode, ValidatesAndSanitises) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two maximal subparts
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one subpart
      {"\xF0\x9F\x98"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(sanitize_utf8(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(in)));
  }
  std::string s;
  append_utf8(s, U'\U0001F600');
  append_utf8(s, static_cast<char32_t>(0xD800));
  EXPECT_EQ(s, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// Well-formed UTF-8 worked out from code points (not byte ranges): each sequence decodes to a scalar
// value that is not a surrogate, not above U+10FFFF and not written longer than it needs.
bool reference_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The word-at-a-time ASCII scan gives the verdicts of a plain decode: a non-ASCII byte (good or bad,
// lead or trail) at every offset of texts around the word size, then random texts.
TEST(Unicode, ValidityMatchesAPlainDecode) {
  const std::string pieces[] = {"\x7F",
                                "\x80",
                                "\xBF",
                                "\xC0\x80",
                                "\xC1\xBF",
                                "\xC2",
                                "\xC2\x80",
                                "\xDF\xBF",
                                "\xE0\x9F\x80",
                                "\xE0\xA0\x80",
                                "\xED\x9F\xBF",
                                "\xED\xA0\x80",
                                "\xEF\xBF\xBF",
                                "\xEF\xBF",
                                "\xF0\x8F\xBF\xBF",
                                "\xF0\x90\x80\x80",
                                "\xF4\x8F\xBF\xBF",
                                "\xF4\x90\x80\x80",
                                "\xF5\x80\x80\x80",
                                "\xFF"};
  int valid = 0, checked = 0;
  for (const auto& piece : pieces) {
    for (std::size_t size = 0; size <= 24; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        std::string text(size, 'a');
        text.insert(at, piece);
        ASSERT_EQ(is_valid_utf8(text), reference_valid_utf8(text)) << testing::PrintToString(text);
        valid += reference_valid_utf8(text) ? 1 : 0;
        ++checked;
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_LT(valid, checked);

  std::mt19937 rng(47);
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const std::size_t size = rng() % 40;
    const unsigned mode = rng() % 4;  // how often a byte is not ASCII
    while (text.size() < size) {
      const unsigned pick = rng() % 16;
      if (pick < 12 - 3 * mode) {
        text += static_cast<char>('a' + rng() % 26);
      } else if (pick % 2 == 0) {
        append_utf8(text, static_cast<char32_t>(rng() % 0x110000));
      } else {
        text += static_cast<char>(pick % 4 == 1 ? edges[rng() % std::size(edges)] : rng() % 256);
      }
    }
    ASSERT_EQ(is_valid_utf8(text), reference_valid_utf8(text)) << testing::PrintToString(text);
    ASSERT_EQ(is_valid_utf8(text), sanitize_utf8(text) == text) << testing::PrintToString(text);
  }
}

}  // namespace
// Clipping keeps valid UTF-8 and never exceeds its bound: a text that fits comes back as it is, one
// byte more is cut before a whole code point and marked with U+2026.
TEST(Unicode, ClipsOnCodePointBoundaries) {
  const std::string smiley = "\xF0\x9F\x98\x80";  // four bytes
  EXPECT_EQ(clip_utf8("abcdef", 6), "abcdef");
  EXPECT_EQ(clip_utf8("abcdefg", 6), "abc\xE2\x80\xA6");
  EXPECT_EQ(clip_utf8("a" + smiley + "bcdefg", 7), "a\xE2\x80\xA6");  // the smiley does not fit
  EXPECT_EQ(clip_utf8("a" + smiley + "bcdefg", 8), "a" + smiley + "\xE2\x80\xA6");
  EXPECT_EQ(clip_utf8("ab\xFF", 16), "ab\xEF\xBF\xBD");
  const std::string long_text = std::string(5000, 'a') + smiley + std::string(5000, 'z');
  for (std::size_t max : {16u, 17u, 18u, 19u, 100u, 1024u}) {
    const auto head = clip_utf8(long_text, max);
    EXPECT_LE(head.size(), max);
    EXPECT_TRUE(is_valid_utf8(head));
    const auto middle = clip_utf8_middle(long_text, max);
    EXPECT_LE(middle.size(), max) << max;
    EXPECT_TRUE(is_valid_utf8(middle)) << max;
    EXPECT_TRUE(middle.starts_with("a")) << max;
    EXPECT_TRUE(middle.ends_with("z")) << max;
    EXPECT_NE(middle.find(" \xE2\x80\xA6 "), std::string::npos) << max;
  }
  EXPECT_EQ(clip_utf8_middle("short", 16), "short");
}

}  // namespace vantrel_runtime
