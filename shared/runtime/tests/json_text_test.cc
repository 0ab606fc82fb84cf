#include "shared/runtime/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/runtime/json_text_reader.h"

namespace vantrel_runtime {
namespace {

TEST(JsonText, EscapesControlsQuotesAndRepairsUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"b\xC3\xA4r \xE2\x82\xAC \xF0\x9F\x98\x80", "\"b\xC3\xA4r \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays
      {"a\xff\xfe"
       "b",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\""},                                                       // one per stray byte
      {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},                            // a cut sequence: one
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

// The fast writer gives the dump's text byte for byte, whatever the value holds; the UTF-8 walk
// agrees with the strict dump on which values it can write.
TEST(JsonValueText, WritesWhatTheDumpWritesAndTheWalkAgreesWithTheStrictDump) {
  using Ordered = nlohmann::ordered_json;
  const std::string strings[] = {
      "",
      "plain",
      "q\"b\\s/",
      "\n\r\t\b\f",
      std::string("\x01\x1f\x7f", 3),
      std::string("nul\0x", 5),
      "b\xC3\xA4r \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xEF\xBF\xBD",
      "a\xff\xfe"
      "b",
      "\xE2\x82z",
      "\xED\xA0\x80",      // an encoded surrogate
      "\xC0\xAF",          // an overlong slash
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "tail\xF0\x9F\x98",  // cut at the end
      "<img src=x onerror=alert(1)>",
  };
  std::vector<Ordered> values = {nullptr,
                                 true,
                                 false,
                                 0,
                                 -1,
                                 std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::uint64_t>::max(),
                                 0.1,
                                 1.0,
                                 -2.5e300,
                                 1e-7,
                                 Ordered::array(),
                                 Ordered::object(),
                                 Ordered::binary({1, 2, 3})};
  for (const auto& text : strings) {
    values.emplace_back(text);
    values.push_back(Ordered{{text, text}, {"n", 1}});
  }
  Ordered nested = Ordered::array();
  for (const auto& v : values) nested.push_back(Ordered{{"z", v}, {"a", Ordered::array({v, v})}});
  values.push_back(nested);
  for (const auto& v : values) {
    EXPECT_EQ(json_value_text(v), v.dump(-1, ' ', false, Ordered::error_handler_t::replace))
        << v.dump(-1, ' ', true, Ordered::error_handler_t::replace);
    const nlohmann::json plain(v);
    EXPECT_EQ(json_value_text(plain), plain.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    bool strict = true;
    try {
      (void)v.dump();
    } catch (const nlohmann::json::exception&) {
      strict = false;
    }
    EXPECT_EQ(json_strings_valid_utf8(v), strict) << v.dump(-1, ' ', true, Ordered::error_handler_t::replace);
  }
}

TEST(JsonTextReader, LooksAheadAtAnArrayOfStringsWithoutReadingIt) {
  struct Case {
    std::string text;
    bool plain;
    std::size_t count, bytes;
  };
  const Case cases[] = {
      {"[]", true, 0, 0},
      {" [ ] ", true, 0, 0},
      {R"(["a.example", "", "bc"])", true, 3, 11},
      {R"(["q\"uote", "\\"])", true, 2, 9},  // escapes counted as written: at most the bytes read
      {"[\"a\",\n  \"b\"\n]", true, 2, 2},
      {R"(["a", 1])", false, 0, 0},
      {R"(["a")", false, 0, 0},
      {R"(["a\")", false, 0, 0},
      {R"({"a": 1})", false, 0, 0},
  };
  for (const Case& c : cases) {
    JsonTextReader t(c.text, 8);
    std::size_t count = 99, bytes = 99;
    ASSERT_EQ(t.string_array_size(count, bytes), c.plain) << c.text;
    if (c.plain) {
      EXPECT_EQ(count, c.count) << c.text;
      EXPECT_EQ(bytes, c.bytes) << c.text;
      // Nothing was read: the array is read whole after the look.
      std::vector<std::string> read;
      ASSERT_TRUE(t.strings(read)) << c.text;
      EXPECT_EQ(read.size(), c.count) << c.text;
      EXPECT_TRUE(t.at_end()) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantrel_runtime
