// The daemon's profile store (profiles.json, schema version 3) and block-list store
// (block_lists.json, schema version 1): the fail-closed readers that load them at start-up, the
// writers the backend calls with the whole map after every change, the trust checks, and the
// one-generation backup kept beside each store.
//
// Fail closed: a store that cannot be read, parsed, migrated or trusted is never replaced by an empty
// one. The reader falls back to the backup; when that fails too it hands back the degraded lockdown
// set and reports the store degraded, and the writers refuse to overwrite what they could not trust.
// Every log line of that path starts with "fail-closed"; those announcing the lockdown with
// "fail-closed ALARM".
//
// Files: the store P, its backup P.json.bak, its staged contents P.json.tmp and staged backup
// P.json.bak.tmp, all created owner-only (0600). New contents only ever replace P by a rename.
//
// Threads: the loaders run at start-up; the savers are called with the whole map while the caller
// holds its store-write lock, so two saves of one store never overlap. The registries of known and
// held store files are process-wide and keep their own locks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::storage {

using vantrel_core::domain::BlockList;
using vantrel_core::domain::BlockListKind;
using vantrel_core::domain::Profile;

// Keyed by the row's id.
using ProfileMap = std::map<std::string, Profile>;
using BlockListMap = std::map<std::string, BlockList>;

struct LoadedProfiles {
  ProfileMap profiles;
  bool degraded = false;
  // Password locks stored with their password in clear (written before passwords were hashed): they
  // come back with the password replaced by its hash, and the caller writes the store back.
  std::size_t passwords_hashed = 0;
  // Each row as the file read holds it, by id, as views into `text`, when the store was read from
  // profiles.json itself, laid out as the writer lays it out (written_profile_rows), and held no
  // password in clear. A row kept as it lies is not rendered again until its profile changes.
  std::shared_ptr<const std::string> text;
  std::map<std::string, std::string_view> row_texts;
};
struct LoadedBlockLists {
  BlockListMap lists;
  bool degraded = false;
};

// Reads profiles.json (falling back to its backup) inside the span "profiles.load"; a password kept in
// clear comes back hashed (counted in `passwords_hashed`; nothing is written here). Degraded with the
// lockdown set when the path cannot be resolved, when the store and its backup are both untrusted, or
// when the store is empty while a re-pull is owed.
LoadedProfiles load_profiles();
// Reads block_lists.json (falling back to its backup), restores the lists stored by reference and
// seeds the shipped lists, inside the span "block_lists.load". Degraded when the path cannot be
// resolved, the store and its backup are untrusted, or it references lists this build does not ship;
// in the last two cases the file is held (left as it is) for the life of the process. A trusted load is
// written back at once.
LoadedBlockLists load_block_lists();

// Writes the whole profile map. The reserved lockdown profile is never written: it is filtered out
// first, and the filtered map decides the empty-set rule and the re-pull marker. An empty set over a
// file that does not pass the trust check writes nothing and succeeds, so the next start lands in
// degraded lockdown again instead of loading an empty, unlocked catalog. Saving at least one profile
// removes the re-pull marker.
vantrel_runtime::Result<void> save_profiles(const ProfileMap& profiles);
// Writes profiles.json from its rows as render_profile_row made them, in the order given (in id order,
// as save_profiles writes them), by the same rules as save_profiles: the empty-set rule, the backup,
// the re-pull marker. The rows are written as they lie, never joined in memory first.
// REQUIRES: the reserved lockdown row is not among them.
vantrel_runtime::Result<void> save_profile_rows(std::span<const std::string_view> rows);
// The rows of one write handed over a run at a time, in order: `count` rows in all; `next` gives the
// next run, as views that hold until its following call, and an empty run once every row was given.
struct ProfileRowRuns {
  std::size_t count = 0;
  std::function<vantrel_runtime::Result<std::span<const std::string_view>>()> next;
};
// The same with the rows given run by run: each run is written, and its write-back started, before the
// next is asked for, so the caller may make the rows while the disk takes the first ones. A run that
// fails ends the write with its error and leaves the store as it was; so do more or fewer rows than
// counted.
vantrel_runtime::Result<void> save_profile_rows(const ProfileRowRuns& rows);
// A small store file replaced in the same write as profiles.json (the local-dirty marks): staged and
// flushed beside the rows, renamed into place just after profiles.json, and its folder flushed once
// for both. Both must lie in one folder.
struct PairedFile {
  std::filesystem::path path;
  std::string text;  // the file's whole new contents
  // Its contents instead when the store's write ends without its rename (a mark of a row that write
  // would have stored does not go without it); `text` when none.
  std::optional<std::string> text_alone;
  // Tests only: called before each step of the paired write ("stage-pair", "stage-rows", "sync-pair",
  // "rename-rows", "rename-pair"); false ends the write there and leaves the files as they lie, as a
  // crash at that point would.
  std::function<bool(std::string_view step)> before_step;
};
// The outcome of a paired write, one result a file.
struct PairedResult {
  vantrel_runtime::Result<void> rows;
  vantrel_runtime::Result<void> pair;
};
// save_profile_rows and the replace of `pair` in one write: whatever becomes of the rows, the paired
// file is made durable (alone when the rows' write does not take it), and never goes into place
// before the new rows do. Answers once both are durable (or failed).
PairedResult save_profile_rows_paired(const ProfileRowRuns& rows, const PairedFile& pair);
// The rows of a profiles.json text in the layout save_profile_rows writes, in order, as views into
// `text`; nothing when the text is laid out otherwise (an older writer, an edit by hand).
std::optional<std::vector<std::string_view>> written_profile_rows(std::string_view text);
// Writes the whole block-list map, shipped copies by reference. Skips the write when the file already
// holds exactly these bytes. Fails with the hold's reason, writing nothing, while the file is held.
vantrel_runtime::Result<void> save_block_lists(const BlockListMap& lists);
// The same writer keeping each list's row of block_lists.json between saves, under the list's version
// (a number that changes whenever the list does, never 0): a save renders only the lists whose version
// changed and writes the document as the kept rows lie, byte for byte what save_block_lists writes.
// A list without a version is rendered on every save. Given the version each list's entries last
// changed at (`entries_versions`), a row whose list changed but whose entries did not (a rename) keeps
// its rendered entries and renders its head alone. Not thread-safe: one writer at a time.
class BlockListRows {
 public:
  vantrel_runtime::Result<void> save(const BlockListMap& lists,
                                     const std::map<std::string, std::uint64_t>& versions,
                                     const std::map<std::string, std::uint64_t>* entries_versions = nullptr);

 private:
  struct Row {
    std::uint64_t version = 0;
    std::uint64_t entries_version = 0;  // 0: the entries' text is not kept for reuse
    bool by_reference = false;
    std::string text;
    std::size_t entries_at = 0;  // where the entries' text starts in `text` (a whole row's)
  };
  std::map<std::string, Row> rows_;
  std::string spare_;   // the text of the row replaced last, whose buffer the next row is rendered into
  bool saved_ = false;  // the last save wrote (or found) the document of the kept rows
};

// What block_lists.json holds now, as the lists it stands for: the lists a failed write left in place.
// References are restored from this build's shipped lists and the shipped lists it lacks are seeded,
// as at start-up, but nothing is written, held or released. No file: the shipped lists alone. Fails
// when the file cannot be read or trusted.
vantrel_runtime::Result<BlockListMap> read_stored_block_lists();

// ---- Documents ----

// A reference row of block_lists.json: a list whose entries are exactly those of a shipped list.
struct BundledReference {
  std::string id;
  std::string name;
  BlockListKind kind = BlockListKind::Websites;
  std::string body;  // 64 lower-case hex digits of the body digest
  bool operator==(const BundledReference&) const = default;
};
using StoredBlockList = std::variant<BlockList, BundledReference>;

// Why a document text was refused.
struct DocError {
  enum class Kind { NotJson, NewerSchema, MigrationFailed, NotADocument, RowsUnreadable, Untrusted };
  Kind kind = Kind::NotJson;
  std::string detail;           // the parser's error, the step's message or the reason
  std::uint64_t stored = 0;     // NewerSchema
  std::uint32_t supported = 0;  // NewerSchema
};

// try_parse_doc, one per row type (the document key, the migration steps, the rows' extraction and
// their trust check differ): the trusted rows of a document text, or why it was refused.
//
// The trusted rows of a profiles.json text, or why it was refused. Read row by row where that gives
// the same rows, else whole (the two readers below; exposed so tests hold them to the same answers).
std::expected<std::vector<Profile>, DocError> try_parse_profiles_doc(std::string_view text);
// The whole document parsed into one tree, migrated, then its rows read and checked.
std::expected<std::vector<Profile>, DocError> read_profiles_doc_whole(std::string_view text);
// The rows read one at a time, never the whole tree (a document laid out as the writer lays it out is
// cut at its rows and read on a few threads; any other as the parse reaches each row): the rows of a
// trusted document of the current version, or nothing for any other (refused, or owing a migration).
std::optional<std::vector<Profile>> read_profiles_doc_by_row(std::string_view text);
// The trusted rows of a block_lists.json text (inline lists first, then reference rows).
std::expected<std::vector<StoredBlockList>, DocError> try_parse_block_lists_doc(std::string_view text);

// read_trusted_vec for each row type: the trusted rows of one store file, or nothing (logged). `label` names
// the file's role in the log: "primary", "backup", "pre-save", "set-aside".
std::optional<std::vector<Profile>> read_trusted_profiles(const std::filesystem::path& path,
                                                          std::string_view label);
std::optional<std::vector<StoredBlockList>> read_trusted_block_lists(const std::filesystem::path& path,
                                                                     std::string_view label);

// The documents as the savers write them.
std::string render_profiles_doc(const ProfileMap& profiles);
// One row of profiles.json exactly as the document holds it: the profile's JSON form, pretty-printed
// and indented for its place in the "profiles" array, without the separator that follows it. The
// document is its rows in order between a fixed head and tail (profiles_doc_pieces), so a writer that
// keeps the rows of unchanged profiles renders only what changed.
std::string render_profile_row(const Profile& profile);
// A row kept between writes in less memory (about a third of the row): its text without the layout's
// white space and with its keys in one byte each (no longer JSON), and the size of the row as the
// document holds it.
struct CompactRow {
  std::string text;
  std::size_t laid_out_size = 0;
};
// The compact form of a row as render_profile_row lays it out; nothing when laying the compact form out
// again would not give back `row` byte for byte (a row laid out by another hand), which is then kept
// as it is.
std::optional<CompactRow> compact_profile_row(std::string_view row);
// Writes the row of `compact` as the document holds it into [out, end) (the `laid_out_size` its
// compact_profile_row gave is room enough). Returns one past the last byte written, or null when the
// row does not fit.
char* lay_out_profile_row(std::string_view compact, char* out, const char* end);
// The row of `compact` as the document holds it.
std::string laid_out_profile_row(const CompactRow& compact);
// A big row kept between writes packed: a zstd frame of the row as the document holds it (the lists
// that make a row big pack to a small part of it). Nothing when it cannot be packed; the row is then
// kept as it is.
std::optional<std::string> pack_profile_row(std::string_view row);
// Writes the row `packed` holds into [out, out + size), `size` being the row's own size. False when
// the frame does not give back exactly that many bytes, checksum and all.
bool unpack_profile_row(std::string_view packed, char* out, std::size_t size);
// The row `packed` holds; empty when it does not unpack at `size`.
std::string unpacked_profile_row(std::string_view packed, std::size_t size);
// The document of `rows` as pieces to write one after the other: head, rows with separators, tail.
// The pieces point into `rows` and into constants.
std::vector<std::string_view> profiles_doc_pieces(std::span<const std::string_view> rows);
std::string render_block_lists_doc(const BlockListMap& lists);

}  // namespace vantrel_daemon_backend::storage
