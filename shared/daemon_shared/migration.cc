#include "shared/daemon_shared/migration.h"

#include "shared/runtime/strict_json.h"

namespace vantrel_daemon_shared::migration {

std::string MigrationError::message() const {
  if (const auto* n = std::get_if<Newer>(&detail)) {
    return "stored schema_version " + std::to_string(n->stored) + " is newer than supported " +
           std::to_string(n->supported);
  }
  return "migration step failed: " + std::get<StepFailed>(detail).text;
}

std::string LoadError::message() const {
  switch (kind) {
    case Kind::Parse:
      return "not valid JSON: " + detail;
    case Kind::Migrate:
      return migration ? migration->message() : detail;
    case Kind::Decode:
      return "migrated document did not deserialize: " + detail;
  }
  return detail;
}

std::uint64_t stored_version(const Json& document) {
  if (!document.is_object()) return 0;
  auto it = document.find("schema_version");
  if (it == document.end()) return 0;
  // A version too large for 32 bits was written by no build of ours that this one can read: it
  // stays as it is and is refused as newer, rather than migrated as if it had none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;  // text, fraction, boolean, null...
}

Json stamp_object_version(Json document, std::uint32_t version) {
  if (document.is_object()) document["schema_version"] = version;
  return document;
}

std::expected<Json, std::string> object_v0_to_v1(Json document) {
  return stamp_object_version(std::move(document), 1);
}

std::expected<Json, MigrationError> run(Json document, std::uint64_t stored, Steps steps) {
  if (stored > steps.size()) {
    return std::unexpected(
        MigrationError{MigrationError::Newer{stored, static_cast<std::uint32_t>(steps.size())}});
  }
  for (std::size_t i = static_cast<std::size_t>(stored); i < steps.size(); ++i) {
    auto next = steps[i](std::move(document));
    if (!next) return std::unexpected(MigrationError{MigrationError::StepFailed{std::move(next.error())}});
    document = std::move(*next);
  }
  return document;
}

std::expected<Json, LoadError> load_migrated(std::string_view bytes, Steps steps, std::size_t max_depth) {
  // The tree's one strict reader: it never throws (an out-of-range number is an error value, not an
  // exception), refuses duplicate keys and caps nesting.
  auto parsed = vantrel_runtime::parse_strict(bytes, {.max_depth = max_depth});
  if (!parsed)
    return std::unexpected(LoadError{LoadError::Kind::Parse, parsed.error().logged(), std::nullopt});
  Json doc = std::move(*parsed);
  const std::uint64_t stored = stored_version(doc);
  auto migrated = run(std::move(doc), stored, steps);
  if (!migrated) return std::unexpected(LoadError{LoadError::Kind::Migrate, {}, std::move(migrated.error())});
  return std::move(*migrated);
}

}  // namespace vantrel_daemon_shared::migration
