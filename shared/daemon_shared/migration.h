// Versioned JSON stores: a stored document is parsed as generic JSON, brought up to the current version
// by an ordered list of steps (step i turns version i into i + 1; the current version is the number of
// steps), and only then decoded into its record type. Writers stamp the current version before saving.
//
// Nothing here logs or writes: every failure goes back to the caller, and the stored file is untouched.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_shared::migration {

using Json = nlohmann::json;

// A step returns the changed document, or a failure text.
using Step = std::function<std::expected<Json, std::string>(Json)>;
using Steps = std::span<const Step>;

struct MigrationError {
  struct Newer {
    std::uint64_t stored;  // any non-negative integer a newer build may have written
    std::uint32_t supported;
  };
  struct StepFailed {
    std::string text;
  };
  std::variant<Newer, StepFailed> detail;

  std::string message() const;
};

struct LoadError {
  enum class Kind { Parse, Migrate, Decode };
  Kind kind;
  std::string detail;                       // the parser's or decoder's error text (Parse, Decode)
  std::optional<MigrationError> migration;  // set for Migrate

  std::string message() const;
};

// The "schema_version" of an object when it is a non-negative integer, else 0. A version past 32
// bits is kept as it is, so that it reads as newer than any list of steps, never as version 0.
std::uint64_t stored_version(const Json& document);

// `document` with "schema_version" set to `version` when it is an object; anything else unchanged.
Json stamp_object_version(Json document, std::uint32_t version);

// The stock first step of a store whose first format had no version.
std::expected<Json, std::string> object_v0_to_v1(Json document);

// Applies steps[stored..] in order. Refuses a stored version above the number of steps.
std::expected<Json, MigrationError> run(Json document, std::uint64_t stored, Steps steps);

// Parses `bytes` as one JSON value (white space around it allowed) and migrates it. `max_depth` is the
// parser's nesting cap: a store whose rows nest deeper than the default passes the cap its rows'
// format derives (the profile store, json_form::kProfileDocumentDepth), so what was written reads back.
std::expected<Json, LoadError> load_migrated(std::string_view bytes, Steps steps,
                                             std::size_t max_depth = vantrel_runtime::kDefaultMaxDepth);

// load_migrated, then decodes into T with `decode` (which may throw; its text becomes the Decode error).
template <class T, class Decode>
std::expected<T, LoadError> load_versioned(std::string_view bytes, Steps steps, Decode&& decode) {
  auto doc = VANTREL_TRY(load_migrated(bytes, steps));
  try {
    return std::forward<Decode>(decode)(doc);
  } catch (const std::exception& e) {
    return std::unexpected(LoadError{LoadError::Kind::Decode, e.what(), std::nullopt});
  }
}

// For record types with an nlohmann from_json.
template <class T>
std::expected<T, LoadError> load_versioned(std::string_view bytes, Steps steps) {
  return load_versioned<T>(bytes, steps, [](const Json& j) { return j.get<T>(); });
}

}  // namespace vantrel_daemon_shared::migration
