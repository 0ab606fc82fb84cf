// The one strict JSON reader of the tree: stores, page payloads and protocol documents read
// through it so that every reader refuses the same inputs with the same texts.
//
// Parsing (`parse_strict`) accepts exactly one JSON value (RFC 8259) with white space around it and
// refuses it with one of these messages; the line and column go to Error::where (shown here as the
// suffix that Error::logged() gives), so the message itself is the bare text callers show and compare:
//   - a key given twice in one object             "duplicate field `id` at line 1 column 17"
//   - nesting deeper than the cap (default 128)   "recursion limit exceeded at line 1 column 129"
//   - anything after the value                     "trailing characters at line 1 column 4"
//   - invalid UTF-8 or lone surrogate escapes      "invalid unicode code point at line 1 column 3"
//   - every other syntax fault, in the same words ("EOF while parsing a value", "trailing comma", ...)
// The parser keeps the arrays and objects it has open on the heap, not on the call stack, so any depth
// up to the cap is read and deeper input refused on whatever stack it runs (a worker's too), never a
// stack overflow. The tree it returns is freed without recursion as well (the library's destructor);
// walking or copying a tree as deep as the cap is the walker's own recursion.
//
// Numbers keep their kind: a non-negative integer that fits 64 bits is number_unsigned, a negative
// one that fits is number_integer, everything else (fraction, exponent, "-0", too large an integer)
// is number_float. The typed readers below turn those into exact range checks.
//
// Reading a parsed value (`ObjectReader`, `read_json<T>`) gives the texts of the stores' documents:
//   "missing field `x`", "invalid type: string \"a\", expected u32",
//   "invalid value: integer `-1`, expected u32", "unknown variant `x`, expected one of `a`, `b`, `c`",
//   "unknown field `x`, expected `a` or `b`".
// These texts carry no position: by then the value is a tree, not text.
//
// Value type: plain `nlohmann::json`, whose objects keep their keys in ascending byte order. The
// stores write their documents from sorted trees, a migration step edits the generic tree before it
// is decoded, and readers never depend on key order, so the sorted map is both the cheaper lookup
// and the order our writers want. (Duplicate keys are refused while parsing, before the map could
// silently keep one of them.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_runtime {

using Json = nlohmann::json;

// The nesting cap the system's documents are read with: objects and arrays inside each other.
inline constexpr std::size_t kDefaultMaxDepth = 128;
// Hard ceiling on `ParseOptions::max_depth` (the parser's stack of open containers on the heap).
inline constexpr std::size_t kMaxAllowedDepth = 4096;

struct ParseOptions {
  // Objects and arrays nested deeper than this are refused ("recursion limit exceeded"); a larger
  // value is clamped to kMaxAllowedDepth.
  std::size_t max_depth = kDefaultMaxDepth;
  // When false a repeated key keeps its last value instead of failing (for formats that say so).
  bool reject_duplicate_keys = true;
  // When false errors have no position (Error::where stays empty).
  bool with_position = true;
};

// Parses `text` as exactly one JSON value with optional surrounding white space.
// Fails with the first fault found, in the words listed at the top of this file.
Result<Json> parse_strict(std::string_view text, const ParseOptions& options = {});

// The error text of parse_strict_rows when `element` asked to stop.
inline constexpr std::string_view kRowsStoppedText = "the reader of the rows stopped the parse";

// parse_strict for a document that holds many rows in one array, without the whole tree in memory:
// the elements of the array under the top-level object's key `key` are handed to `element` one at a
// time, each as soon as it is parsed, and not kept (the returned tree holds an empty array there).
// Every other value is kept as parse_strict keeps it, and every fault is found with the same text,
// position and limits (the elements sit at the same depth), so a document this accepts is exactly one
// parse_strict accepts. `element` returns false to end the parse at once with kRowsStoppedText.
// A `key` whose value is not an array is kept like any other value.
Result<Json> parse_strict_rows(std::string_view text, std::string_view key,
                               const std::function<bool(Json&&)>& element, const ParseOptions& options = {});

// Serialises `value` compactly (indent < 0) or pretty-printed with `indent` spaces. Never throws:
// strings holding invalid UTF-8 (which parse_strict never produces, but hand-built trees might)
// have each bad byte replaced by U+FFFD.
std::string dump_json(const Json& value, int indent = -1);

// ---- Error texts (exposed so hand-written readers use the same words) ----

// How type errors name a value: "null", "boolean `true`", "integer `5`", "integer `-5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_value(const Json& value);
// "invalid type: <describe_value(value)>, expected <expected>"
std::string invalid_type_text(const Json& value, std::string_view expected);
// "invalid value: <describe_value(value)>, expected <expected>"
std::string invalid_value_text(const Json& value, std::string_view expected);
// "missing field `<key>`"
std::string missing_field_text(std::string_view key);
// "duplicate field `<key>`"
std::string duplicate_field_text(std::string_view key);
// "unknown variant `<v>`, expected one of `a`, `b`, `c`" (or "expected `a`", "expected `a` or
// `b`", "there are no variants").
std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> expected);
// "unknown field `<f>`, expected ..." in the same shape (or "there are no fields").
std::string unknown_field_text(std::string_view field, std::span<const std::string_view> expected);

// `s` quoted the way error texts and log lines show an outside text: in double quotes with \", \\,
// \n, \r, \t, \0 and \u{..} escapes for the other control characters, so it cannot break a line.
std::string debug_quote(std::string_view s);

// ---- Typed reading of single values ----

// JsonRead<T>::read(value) converts one value into T or fails with an invalid-type / invalid-value
// text. Provided for bool, std::string, the fixed-width integers, double, float, Json (any value),
// std::vector<T>, std::optional<T> (null is nullopt), std::map<std::string, T>. Other modules may
// specialise it for their own records.
template <class T, class Enable = void>
struct JsonRead;

// Reads `value` as T with JsonRead<T>.
template <class T>
Result<T> read_json(const Json& value) {
  return JsonRead<T>::read(value);
}

namespace json_detail {
// Exact integer conversion: fits or fails, floats never accepted.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    return "integer";
}
template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace json_detail

template <>
struct JsonRead<bool> {
  static Result<bool> read(const Json& value);
};
template <>
struct JsonRead<std::string> {
  static Result<std::string> read(const Json& value);
};
template <>
struct JsonRead<double> {
  static Result<double> read(const Json& value);  // accepts any number, like f64
};
template <>
struct JsonRead<float> {
  static Result<float> read(const Json& value);
};
template <>
struct JsonRead<Json> {
  static Result<Json> read(const Json& value) { return value; }
};

template <class T>
struct JsonRead<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Json& value) {
    static_assert(sizeof(T) <= 8);
    if constexpr (std::is_unsigned_v<T>) {
      auto r =
          json_detail::read_unsigned(value, std::numeric_limits<T>::max(), json_detail::integer_name<T>());
      if (!r) return std::unexpected(std::move(r).error());
      return static_cast<T>(*r);
    } else {
      auto r = json_detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                        json_detail::integer_name<T>());
      if (!r) return std::unexpected(std::move(r).error());
      return static_cast<T>(*r);
    }
  }
};

// A sequence whose elements `read` reads (Result<T>(const Json&)), for element types read by a
// function of their own: the first element that does not read ends it with that error.
template <class T, class F>
Result<std::vector<T>> read_list_of(const Json& value, F&& read) {
  if (!value.is_array()) return vantrel_runtime::fail(invalid_type_text(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto r = read(element);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The same for a map from strings to values that `read` reads.
template <class T, class F>
Result<std::map<std::string, T>> read_map_of(const Json& value, F&& read) {
  if (!value.is_object()) return vantrel_runtime::fail(invalid_type_text(value, "a map"));
  std::map<std::string, T> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto r = read(it.value());
    if (!r) return std::unexpected(std::move(r).error());
    out.emplace(it.key(), std::move(*r));
  }
  return out;
}

template <class T>
struct JsonRead<T, std::enable_if_t<json_detail::is_std_vector<T>::value>> {
  static Result<T> read(const Json& value) {
    return read_list_of<typename T::value_type>(value, &JsonRead<typename T::value_type>::read);
  }
};

template <class T>
struct JsonRead<T, std::enable_if_t<json_detail::is_std_optional<T>::value>> {
  static Result<T> read(const Json& value) {
    if (value.is_null()) return T{};
    auto r = JsonRead<typename T::value_type>::read(value);
    if (!r) return std::unexpected(std::move(r).error());
    return T{std::move(*r)};
  }
};

template <class T>
struct JsonRead<T, std::enable_if_t<json_detail::is_string_map<T>::value>> {
  static Result<T> read(const Json& value) {
    return read_map_of<typename T::mapped_type>(value, &JsonRead<typename T::mapped_type>::read);
  }
};

// ---- Reading an object field by field ----

// A field name with the older names a reader also accepts. Giving two of them in one object is a
// duplicate, reported under the current name.
struct Key {
  std::string_view name;
  std::initializer_list<std::string_view> aliases{};
  Key(const char* n) : name(n) {}       // NOLINT: implicit on purpose, keys are mostly literals
  Key(std::string_view n) : name(n) {}  // NOLINT
  Key(std::string_view n, std::initializer_list<std::string_view> a) : name(n), aliases(a) {}
};

// Reads one JSON object as a record. The first fault is kept and every later read returns its
// fallback without looking, so a reader reads all fields in declaration order and checks once:
//
//   ObjectReader r(value, "struct Session");
//   auto started = r.required<std::uint64_t>("started_at_unix");
//   auto until = r.required<std::uint64_t>("until_unix");
//   auto locked = r.with_default<bool>("locked", false);
//   auto rhythm = r.with_default_with("rhythm", read_rhythm, Rhythm{});
//   return r.finish(Session{started, until, locked, rhythm});
//
// Missing fields and wrong types are thus reported in the order the reader asks for them.
// Not thread-safe; cheap to construct (it borrows `value`, which must outlive it, unless built
// with `parse`, which owns the parsed document).
class ObjectReader {
 public:
  // Views `value`; a value that is not an object records invalid_type_text(value, expecting)
  // (`expecting` is the record's name as errors show it, e.g. "struct Profile").
  ObjectReader(const Json& value, std::string_view expecting);
  // A temporary would dangle: parse with `ObjectReader::parse`, or keep the value in a variable.
  ObjectReader(Json&& value, std::string_view expecting) = delete;

  // Parses `text` strictly and views the result as above; a parse error becomes the reader's error.
  static ObjectReader parse(std::string_view text, std::string_view expecting,
                            const ParseOptions& options = {});

  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;
  ObjectReader(ObjectReader&&) = default;
  ObjectReader& operator=(ObjectReader&&) = default;

  // True while no fault has been recorded.
  bool ok() const { return !error_.has_value(); }
  // The first fault, or null.
  const Error* error() const { return error_ ? &*error_ : nullptr; }
  // The first fault, or `value` when there was none.
  template <class T>
  Result<T> finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }
  // The first fault, or success.
  Result<void> finish() const;

  // Records `message` as the fault unless one is recorded already (for checks of the caller's own).
  void fail(std::string message);

  // The raw value under `key` (or an alias), or null when absent. Records a duplicate-field fault
  // when two of the key's names are present. Does not look once a fault is recorded.
  const Json* find(const Key& key);
  // True when `key` is present and not null.
  bool has(const Key& key) {
    const Json* v = find(key);
    return v != nullptr && !v->is_null();
  }
  // The object itself (null when the value was not an object).
  const Json* object() const { return object_; }

  // The field read as T; missing records "missing field `key`".
  template <class T>
  T required(const Key& key) {
    return required_with(key, &read_json<T>);
  }
  // The field read as T; missing gives `fallback`. A present null is read as T (so it fails unless
  // T is optional-like), matching a field with a default.
  template <class T>
  T with_default(const Key& key, T fallback = T{}) {
    return with_default_with(key, &read_json<T>, std::move(fallback));
  }
  // The field read as T; missing or null gives nullopt.
  template <class T>
  std::optional<T> maybe(const Key& key) {
    return maybe_with(key, &read_json<T>);
  }

  // The same three with a reader of the caller's: `read` is callable as Result<T>(const Json&).
  template <class F, class T = typename std::invoke_result_t<F&, const Json&>::value_type>
  T required_with(const Key& key, F&& read) {
    const Json* v = find(key);
    if (!ok()) return T{};
    if (v == nullptr) {
      fail(missing_field_text(key.name));
      return T{};
    }
    return take(read(*v));
  }
  template <class F, class T = typename std::invoke_result_t<F&, const Json&>::value_type>
  T with_default_with(const Key& key, F&& read, T fallback) {
    const Json* v = find(key);
    if (!ok() || v == nullptr) return fallback;
    return take(read(*v));
  }
  template <class F, class T = typename std::invoke_result_t<F&, const Json&>::value_type>
  std::optional<T> maybe_with(const Key& key, F&& read) {
    const Json* v = find(key);
    if (!ok() || v == nullptr || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) {
      fail(std::move(r).error().message);
      return std::nullopt;
    }
    return std::optional<T>(std::move(*r));
  }

  // A string field naming one of `names`: returns its index. Missing records "missing field";
  // a non-string records invalid_type_text(value, expecting); any other string records
  // "unknown variant `x`, expected one of ...". Returns 0 after a fault.
  std::size_t required_variant(const Key& key, std::span<const std::string_view> names,
                               std::string_view expecting = "variant identifier");
  std::size_t required_variant(const Key& key, std::initializer_list<std::string_view> names,
                               std::string_view expecting = "variant identifier") {
    return required_variant(key, std::span<const std::string_view>(names.begin(), names.size()), expecting);
  }

  // Records "unknown field `x`, expected ..." for the first key (in byte order) that is not in
  // `known`, for records that refuse keys they do not know.
  void deny_unknown_fields(std::span<const std::string_view> known);
  void deny_unknown_fields(std::initializer_list<std::string_view> known) {
    deny_unknown_fields(std::span<const std::string_view>(known.begin(), known.size()));
  }

 private:
  template <class T>
  T take(Result<T>&& r) {
    if (!r) {
      fail(std::move(r).error().message);
      return T{};
    }
    return std::move(*r);
  }

  std::shared_ptr<const Json> owned_;
  const Json* object_ = nullptr;
  std::optional<Error> error_;
};

// Reads a string value naming one of `names` (a unit variant): its index, or an invalid-type /
// unknown-variant error.
Result<std::size_t> read_variant(const Json& value, std::span<const std::string_view> names,
                                 std::string_view expecting = "variant identifier");

}  // namespace vantrel_runtime
