#include "shared/runtime/strict_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/runtime/tests/small_stack.h"

namespace vantrel_runtime {
namespace {

struct ParseErrorCase {
  std::string input;
  std::string error;
};

TEST(StrictJsonParse, RefusesWithExactTexts) {
  const ParseErrorCase cases[] = {
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"a":{"b":1,"b":1}})", "duplicate field `b` at line 1 column 15"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"@", "expected value at line 1 column 1"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"ab\xe2\x82\"", "invalid unicode code point at line 1 column 4"},        // truncated sequence
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[-1e400]", "number out of range at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().logged(), c.error) << c.input;
    // The message is the bare text callers show; the position is only for logs.
    EXPECT_EQ(r.error().message.find(" at line "), std::string::npos) << c.input;
    EXPECT_TRUE(c.error.starts_with(r.error().message)) << c.input;
  }
}

TEST(StrictJsonParse, WithoutPositionAndWithLastDuplicateWinning) {
  ParseOptions bare;
  bare.with_position = false;
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})", bare).error().message, "duplicate field `a`");
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})", bare).error().where, "");

  ParseOptions lenient;
  lenient.reject_duplicate_keys = false;
  auto r = parse_strict(R"({"a":1,"a":2})", lenient);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["a"], 2);
}

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(StrictJsonParse, DepthCapIsExactAndNeverOverflowsTheStack) {
  EXPECT_TRUE(parse_strict(nested(128, '[', ']')).has_value());
  auto deep = parse_strict(nested(129, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().logged(), "recursion limit exceeded at line 1 column 129");

  // Objects count the same as arrays.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_strict(objects).error().logged(), "recursion limit exceeded at line 1 column 641");

  // Far deeper than any stack would take.
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '[')).has_value());

  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_strict("[[1]]", shallow).has_value());
  EXPECT_FALSE(parse_strict("[[[1]]]", shallow).has_value());
}

// At the ceiling every depth is read or refused on a thread with a 1 MB stack (a worker's is no
// smaller), sanitizer builds included, whose frames are several times larger.
TEST(StrictJsonParse, TheCeilingHoldsOnASmallStack) {
  testing::run_on_small_stack([] {
    const ParseOptions ceiling{.max_depth = kMaxAllowedDepth};
    auto arrays = parse_strict(nested(kMaxAllowedDepth, '[', ']'), ceiling);
    ASSERT_TRUE(arrays.has_value()) << arrays.error().logged();
    const Json* inner = &*arrays;
    std::size_t depth = 0;
    for (; inner->is_array() && !inner->empty(); inner = &(*inner)[0]) ++depth;
    EXPECT_EQ(depth + 1, kMaxAllowedDepth);
    EXPECT_EQ(parse_strict(nested(kMaxAllowedDepth + 1, '[', ']'), ceiling).error().logged(),
              "recursion limit exceeded at line 1 column 4097");
    // A larger cap is the ceiling.
    const ParseOptions past{.max_depth = 10 * kMaxAllowedDepth};
    EXPECT_EQ(parse_strict(nested(kMaxAllowedDepth + 1, '[', ']'), past).error().logged(),
              "recursion limit exceeded at line 1 column 4097");

    std::string objects;
    for (std::size_t i = 0; i < kMaxAllowedDepth; ++i) objects += R"({"a":)";
    EXPECT_TRUE(parse_strict(objects + "1" + std::string(kMaxAllowedDepth, '}'), ceiling).has_value());
    EXPECT_EQ(parse_strict(R"({"a":)" + objects + "1" + std::string(kMaxAllowedDepth + 1, '}'), ceiling)
                  .error()
                  .message,
              "recursion limit exceeded");

    // Far past the ceiling, closed or not, and as rows.
    EXPECT_EQ(parse_strict(nested(100'000, '[', ']'), ceiling).error().message, "recursion limit exceeded");
    EXPECT_EQ(parse_strict(std::string(100'000, '['), ceiling).error().message, "recursion limit exceeded");
    int rows = 0;
    const std::function<bool(Json &&)> take = [&](Json&&) {
      ++rows;
      return true;
    };
    const std::string rows_doc = R"({"rows":[)" + nested(kMaxAllowedDepth - 2, '[', ']') + "]}";
    EXPECT_TRUE(parse_strict_rows(rows_doc, "rows", take, ceiling).has_value());
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(parse_strict_rows(R"({"rows":[)" + nested(100'000, '[', ']') + "]}", "rows", take, ceiling)
                  .error()
                  .message,
              "recursion limit exceeded");
  });
}

TEST(StrictJsonParse, ValuesAndNumberKinds) {
  auto r = parse_strict(
      " {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\",\"u\":18446744073709551615,"
      "\"i\":-9223372036854775808,\"z\":-0,\"f\":1.5,\"big\":18446744073709551616,\"tiny\":1e-400,"
      "\"t\":true,\"n\":null,\"a\":[],\"o\":{}} ");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Json& v = *r;
  EXPECT_EQ(v["s"], "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v["i"].is_number_integer() && !v["i"].is_number_unsigned());
  EXPECT_EQ(v["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v["z"].is_number_float());
  EXPECT_TRUE(std::signbit(v["z"].get<double>()));
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_EQ(v["t"], true);
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_TRUE(v["a"].is_array() && v["a"].empty());
  EXPECT_TRUE(v["o"].is_object() && v["o"].empty());
}

struct TypedCase {
  std::string input;
  std::string error;  // empty: accepted
};

template <class T>
void expect_typed(const std::vector<TypedCase>& cases) {
  for (const auto& c : cases) {
    auto doc = parse_strict(c.input);
    ASSERT_TRUE(doc.has_value()) << c.input;
    auto r = read_json<T>(*doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
    }
  }
}

TEST(StrictJsonTyped, IntegerRangesAreExact) {
  expect_typed<std::uint32_t>({
      {"0", ""},
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-0", "invalid type: floating point `-0.0`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"1e2", "invalid type: floating point `100.0`, expected u32"},
      {"\"a\"", "invalid type: string \"a\", expected u32"},
      {"\"q\\\"\\n\"", "invalid type: string \"q\\\"\\n\", expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  });
  expect_typed<std::uint8_t>({{"255", ""}, {"256", "invalid value: integer `256`, expected u8"}});
  expect_typed<std::uint16_t>({{"65535", ""}, {"65536", "invalid value: integer `65536`, expected u16"}});
  expect_typed<std::uint64_t>({
      {"18446744073709551615", ""},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  });
  expect_typed<std::int32_t>({
      {"-2147483648", ""},
      {"2147483647", ""},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
  });
  expect_typed<std::int64_t>({
      {"-9223372036854775808", ""},
      {"9223372036854775807", ""},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
  });
  expect_typed<double>(
      {{"1", ""}, {"-1", ""}, {"0.25", ""}, {"\"1\"", "invalid type: string \"1\", expected f64"}});
  expect_typed<bool>({{"false", ""}, {"0", "invalid type: integer `0`, expected a boolean"}});
  expect_typed<std::string>({{"\"\"", ""}, {"null", "invalid type: null, expected a string"}});
  expect_typed<std::vector<std::uint8_t>>({
      {"[0,255]", ""},
      {"[1,256]", "invalid value: integer `256`, expected u8"},
      {"{}", "invalid type: map, expected a sequence"},
  });
  expect_typed<std::map<std::string, std::string>>({
      {R"({"a":"b"})", ""},
      {R"({"a":1})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid type: sequence, expected a map"},
  });
  expect_typed<std::optional<std::uint32_t>>(
      {{"null", ""}, {"7", ""}, {"-7", "invalid value: integer `-7`, expected u32"}});
}

TEST(StrictJsonTyped, HandBuiltTreesReadLikeParsedOnes) {
  // nlohmann stores a literal 5 as a signed integer; the range check must not care.
  EXPECT_EQ(read_json<std::uint32_t>(Json(5)).value(), 5u);
  EXPECT_EQ(read_json<std::uint32_t>(Json(-5)).error().message, "invalid value: integer `-5`, expected u32");
}

struct Session {
  std::uint64_t started = 0;
  std::uint64_t until = 0;
  bool locked = false;
  std::optional<std::string> note;
};

Result<Session> read_session(const Json& v) {
  ObjectReader r(v, "struct Session");
  Session s;
  s.started = r.required<std::uint64_t>("started_at_unix");
  s.until = r.required<std::uint64_t>("until_unix");
  s.locked = r.with_default<bool>("locked", false);
  s.note = r.maybe<std::string>("note");
  return r.finish(s);
}

TEST(StrictJsonObjectReader, FieldsDefaultsAndFirstFault) {
  auto ok = read_session(parse_strict(R"({"started_at_unix":1,"until_unix":2,"extra":[1]})").value());
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->until, 2u);
  EXPECT_FALSE(ok->locked);
  EXPECT_FALSE(ok->note.has_value());

  const ParseErrorCase cases[] = {
      // Several missing: the first in read order is reported.
      {R"({})", "missing field `started_at_unix`"},
      {R"({"started_at_unix":1})", "missing field `until_unix`"},
      {R"({"started_at_unix":"1","until_unix":"x"})", "invalid type: string \"1\", expected u64"},
      // A defaulted field given as null is a wrong type, not a default.
      {R"({"started_at_unix":1,"until_unix":2,"locked":null})", "invalid type: null, expected a boolean"},
      {R"({"started_at_unix":1,"until_unix":2,"note":3})", "invalid type: integer `3`, expected a string"},
      {R"([1,2])", "invalid type: sequence, expected struct Session"},
  };
  for (const auto& c : cases) {
    auto r = read_session(parse_strict(c.input).value());
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message, c.error) << c.input;
  }
  // null for an optional field means absent.
  EXPECT_TRUE(
      read_session(parse_strict(R"({"started_at_unix":1,"until_unix":2,"note":null})").value()).has_value());
}

TEST(StrictJsonObjectReader, NestedRecordsAliasesVariantsAndUnknownFields) {
  auto doc =
      parse_strict(R"({"rules":{"dns_mapping":{"a":"b"}},"kind":"apps","session":{"until_unix":1}})").value();
  ObjectReader r(doc, "struct Profile");
  auto remap = r.required_with("rules", [](const Json& v) -> Result<std::map<std::string, std::string>> {
    ObjectReader rules(v, "struct Rules");
    auto m = rules.required<std::map<std::string, std::string>>({"dns_remapping", {"dns_mapping"}});
    return rules.finish(m);
  });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(remap.at("a"), "b");
  EXPECT_EQ(r.required_variant("kind", {"websites", "apps", "dns", "service"}), 1u);
  // The nested record's fault becomes the outer reader's fault and stays the first one.
  r.required_with("session", read_session);
  EXPECT_EQ(r.error()->message, "missing field `started_at_unix`");
  r.required<std::string>("absent");
  EXPECT_EQ(r.error()->message, "missing field `started_at_unix`");

  auto both = parse_strict(R"({"dns_remapping":{},"dns_mapping":{}})").value();
  ObjectReader aliased(both, "struct Rules");
  aliased.required<Json>({"dns_remapping", {"dns_mapping"}});
  EXPECT_EQ(aliased.error()->message, "duplicate field `dns_remapping`");

  const ParseErrorCase variants[] = {
      {R"({"type":"x"})", "unknown variant `x`, expected one of `a`, `b`, `c`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({})", "missing field `type`"},
  };
  for (const auto& c : variants) {
    auto lock = parse_strict(c.input).value();
    ObjectReader v(lock, "struct Lock");
    v.required_variant("type", {"a", "b", "c"});
    EXPECT_EQ(v.error()->message, c.error) << c.input;
  }
  std::string_view one[] = {"a"};
  std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_variant_text("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_text("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_text("x", {}), "unknown variant `x`, there are no variants");

  auto settings = parse_strict(R"({"version":1,"zeta":2})").value();
  ObjectReader strict(settings, "struct Settings");
  strict.deny_unknown_fields({"version", "rules"});
  EXPECT_EQ(strict.error()->message, "unknown field `zeta`, expected `version` or `rules`");
}

TEST(StrictJsonObjectReader, ParseOwnsItsDocument) {
  auto r = ObjectReader::parse(R"({"id":"p1"})", "struct Profile");
  EXPECT_EQ(r.required<std::string>("id"), "p1");
  EXPECT_TRUE(r.ok());
  auto bad = ObjectReader::parse(R"({"id":"p1","id":"p2"})", "struct Profile");
  EXPECT_EQ(bad.required<std::string>("id"), "");
  EXPECT_EQ(bad.error()->message, "duplicate field `id`");
  EXPECT_EQ(bad.error()->logged(), "duplicate field `id` at line 1 column 15");
}

TEST(StrictJsonDump, InvalidUtf8IsReplacedNotThrown) {
  Json v = {{"k", std::string("a\xff")}};
  EXPECT_EQ(dump_json(v), "{\"k\":\"a\xef\xbf\xbd\"}");
  EXPECT_EQ(dump_json(Json{{"b", 1}, {"a", Json::array()}}, 2), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

// The row-by-row parse against the whole parse over the same texts: the same refusal (text and
// position) for every fault, and for every accepted document the same tree once the handed-on rows
// are put back where they stood.
TEST(StrictJsonRows, AgreesWithTheWholeParseOnEveryDocument) {
  std::vector<std::string> docs = {
      R"({"rows":[]})",
      R"({"rows":[{"a":1},{"b":[2,3]},"x",null]})",
      "{\n  \"head\": 1,\n  \"rows\": [\n    {\"a\": 1},\n    {\"a\": 2}\n  ],\n  \"tail\": true\n}",
      R"({"rows":5})",                           // not an array: kept as it is
      R"({"other":{"rows":[1,2]},"rows":[3]})",  // only the top level's key streams
      R"([{"rows":[1]}])",
      R"("rows")",
      R"({"rows":[1],"rows":[2]})",  // duplicate after a streamed array
      R"({"rows":[1,{"k":1,"k":2}]})",
      R"({"rows":[1,]})",
      R"({"rows":[1 2]})",
      R"({"rows":[1)",
      R"({"rows":[{"a":"\ud800"}]})",
      R"({"rows":[{"a":1e400}]})",
      R"({"rows":[1]} x)",
      R"({"rows":[1],})",
      R"({"rows": )",
      "{\"rows\":[\"\xff\"]}",
      "",
  };
  // Each whole-parse refusal of the table above, put in a row.
  for (const char* bad : {"01", "nulx", "[1,]", "{\"a\" 1}", "\"\\x\"", "-"})
    docs.push_back(std::string("{\"rows\":[{\"ok\":1},") + bad + "]}");
  // The depth cap counts the levels around the rows.
  std::string deep = R"({"rows":[)";
  for (int i = 0; i < 6; ++i) deep += "[";
  deep += std::string(6, ']') + "]}";
  docs.push_back(deep);

  for (std::size_t cap : {kDefaultMaxDepth, std::size_t{7}, std::size_t{8}}) {
    const ParseOptions options{.max_depth = cap};
    for (const std::string& doc : docs) {
      std::vector<Json> rows;
      const std::function<bool(Json &&)> take = [&](Json&& row) {
        rows.push_back(std::move(row));
        return true;
      };
      auto by_row = parse_strict_rows(doc, "rows", take, options);
      auto whole = parse_strict(doc, options);
      ASSERT_EQ(by_row.has_value(), whole.has_value()) << doc << " cap " << cap;
      if (!whole) {
        EXPECT_EQ(by_row.error().logged(), whole.error().logged()) << doc << " cap " << cap;
        continue;
      }
      Json rebuilt = *by_row;
      if (rebuilt.is_object() && rebuilt.contains("rows") && rebuilt["rows"].is_array()) {
        EXPECT_TRUE(rebuilt["rows"].empty()) << doc;
        rebuilt["rows"] = Json(rows);
      } else {
        EXPECT_TRUE(rows.empty()) << doc;
      }
      EXPECT_EQ(rebuilt, *whole) << doc << " cap " << cap;
    }
  }
}

TEST(StrictJsonRows, TheReaderCanStopTheParse) {
  int seen = 0;
  const std::function<bool(Json &&)> take_two = [&](Json&&) { return ++seen < 2; };
  auto r = parse_strict_rows(R"({"rows":[1,2,3]})", "rows", take_two);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kRowsStoppedText);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace vantrel_runtime
