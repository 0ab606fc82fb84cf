// What the files of the catalog store share (catalog_store.cc, profile_store.cc, profile_rows.cc,
// block_list_store.cc): reading a document and migrating it, reading a store file with its backup,
// the staged write that keeps the one-generation backup, JSON strings as the writers spell them, and
// the fixed text profiles.json is laid out in. Not for use outside those files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/backend/storage/store_migrations.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::storage {

inline constexpr std::string_view kCatalogTarget = "vantrel_daemon_backend::storage";

inline std::string quoted_path(const std::filesystem::path& p) {
  return p.string();
}

// Parses and migrates; the migrated value must be an object. Both stores are read with the nesting cap
// that profile rows derive from the condition limit, so every profile the daemon accepted reads back.
std::expected<Json, DocError> migrated_object(std::string_view text, std::span<const MigrationStep> steps);

// The rows of the array under `key`, taken out of `object`, each read by `read`.
template <class Row, class Read>
std::expected<std::vector<Row>, DocError> array_items(Json& object, std::string_view key, Read&& read) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(DocError{DocError::Kind::NotADocument, ""});
  Json rows = std::move(*it);
  object.erase(it);
  if (!rows.is_array())
    return std::unexpected(
        DocError{DocError::Kind::RowsUnreadable, vantrel_runtime::invalid_type_text(rows, "a sequence")});
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const Json& element : rows) {
    auto row = read(element);
    if (!row) return std::unexpected(DocError{DocError::Kind::RowsUnreadable, row.error().message});
    out.push_back(std::move(*row));
  }
  return out;
}

// Logs why a store file's document was refused. `label` names the file's role ("primary", "backup").
void log_doc_error(std::string_view label, const std::filesystem::path& path, std::string_view doc_key,
                   const DocError& e);

// `keep_text`, when given, is handed the text the rows were read from (only when they were).
template <class Row, class Parse>
std::optional<std::vector<Row>> read_trusted_vec(const std::filesystem::path& path, std::string_view label,
                                                 std::string_view doc_key, Parse&& parse,
                                                 const std::function<void(std::string&&)>& keep_text = {}) {
  auto text = read_store_file(path);
  if (!text) {
    VLOG_WARN(kCatalogTarget, "fail-closed: " + std::string(label) + " (" + quoted_path(path) +
                                  ") unreadable: " + text.error().message);
    return std::nullopt;
  }
  auto rows = parse(*text);
  if (!rows) {
    log_doc_error(label, path, doc_key, rows.error());
    return std::nullopt;
  }
  if (keep_text) keep_text(std::move(*text));
  return std::move(*rows);
}

// Steps 2 to 4 of a store read: the primary with stamping, else its backup. `untrusted` is set when
// a file existed but neither it nor its backup could be trusted.
template <class Row, class ReadTrusted>
std::vector<Row> read_rows(const std::filesystem::path& path, ReadTrusted&& read_trusted_file,
                           bool& untrusted) {
  untrusted = false;
  const std::filesystem::path backup = companion(path, "json.bak");
  if (!file_exists(path)) {
    // Only a store that was never written is empty. A store that is gone while its backup remains was
    // removed by someone else: serve the backup rather than an empty, unlocked catalog.
    if (!file_exists(backup)) return {};
    VLOG_WARN(kCatalogTarget, "fail-closed: " + quoted_path(path) +
                                  " is missing but its backup is not; falling back to backup " +
                                  quoted_path(backup));
    if (auto rows = read_trusted_file(backup, "backup")) return std::move(*rows);
    untrusted = true;
    return {};
  }
  const auto before = store_stamp(path);
  if (auto rows = read_trusted_file(path, "primary")) {
    const auto after = store_stamp(path);
    know_store_file(path, (before && after && *before == *after) ? before : std::nullopt);
    return std::move(*rows);
  }
  know_store_file(path, std::nullopt);
  if (file_exists(backup)) {
    VLOG_WARN(kCatalogTarget, "fail-closed: falling back to backup " + quoted_path(backup));
    if (auto rows = read_trusted_file(backup, "backup")) return std::move(*rows);
  }
  untrusted = true;
  return {};
}

// Stage, back up, commit and stamp: `stage` writes the new contents to the staged path it is given;
// `trusted_text` tells whether a prior file that this process did not write is a trusted document (only
// such a file becomes the backup). Failures of staging and commit are returned.
//
// With `pair`, its file is replaced in the same write (PairedFile): staged before the store's
// contents, flushed after them (the file system then takes both in one flush), renamed just after the
// store, and the folder flushed once for both. `taken` is set once the write has taken the paired file
// over; from then on `result` holds its outcome and it is durable (or failed) on every way out, also
// when the store's own write fails.
struct PairState {
  const PairedFile* file = nullptr;
  bool taken = false;
  vantrel_runtime::Result<void> result;
};
vantrel_runtime::Result<void> write_store(
    const std::filesystem::path& path,
    const std::function<vantrel_runtime::Result<void>(const std::filesystem::path& staged)>& stage,
    const std::function<bool(std::string_view text)>& trusted_text, PairState* pair = nullptr);

// Whether `s` goes into a JSON string as it is: printable ASCII without quotes or backslashes.
bool plain_json(std::string_view s);
// Appends `s` as a JSON string; a plain text is copied as it is, anything else escaped by the JSON
// library.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);

// The layout of profiles.json as the writer lays it out: the rows (render_profile_row) between a head
// and a tail.
static_assert(kProfilesSchemaVersion == 3, "the document's last line below names the version");
inline constexpr std::string_view kEmptyProfilesDoc = "{\n  \"profiles\": [],\n  \"schema_version\": 3\n}";
inline constexpr std::string_view kProfilesHead = "{\n  \"profiles\": [\n";
inline constexpr std::string_view kRowsBetween = ",\n";
inline constexpr std::string_view kProfilesTail = "\n  ],\n  \"schema_version\": 3\n}";
inline constexpr std::string_view kRowOpens = "    {";

}  // namespace vantrel_daemon_backend::storage
