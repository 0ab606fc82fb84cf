#include "daemon/backend/storage/catalog_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/json_form.h"
#include "core/locks/password_hash.h"
#include "daemon/backend/locks/lock_policy.h"
#include "daemon/backend/storage/bundled_block_lists.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/backend/storage/store_migrations.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/migration.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::storage {
namespace {

namespace fs = std::filesystem;
namespace migration = vantrel_daemon_shared::migration;
namespace durable_file = vantrel_daemon_shared::durable_file;
namespace bundled = bundled_block_lists;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = "vantrel_daemon_backend::storage";

std::string quoted_path(const fs::path& p) {
  return p.string();
}

// ---- Documents ----

// Parses and migrates; the migrated value must be an object. Both stores are read with the nesting cap
// that profile rows derive from the condition limit, so every profile the daemon accepted reads back.
std::expected<Json, DocError> migrated_object(std::string_view text, std::span<const MigrationStep> steps) {
  auto doc = migration::load_migrated(text, steps, vantrel_core::json_form::kProfileDocumentDepth);
  if (!doc) {
    const auto& e = doc.error();
    if (e.kind == migration::LoadError::Kind::Parse)
      return std::unexpected(DocError{DocError::Kind::NotJson, e.detail});
    if (e.migration) {
      if (const auto* newer = std::get_if<migration::MigrationError::Newer>(&e.migration->detail))
        return std::unexpected(DocError{DocError::Kind::NewerSchema, "", newer->stored, newer->supported});
      const auto& failed = std::get<migration::MigrationError::StepFailed>(e.migration->detail);
      return std::unexpected(DocError{DocError::Kind::MigrationFailed, failed.text});
    }
    return std::unexpected(DocError{DocError::Kind::MigrationFailed, e.message()});
  }
  if (!doc->is_object()) return std::unexpected(DocError{DocError::Kind::NotADocument, ""});
  return std::move(*doc);
}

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

vantrel_runtime::Result<BundledReference> read_reference(const Json& value) {
  vantrel_runtime::ObjectReader r(value, "struct BundledReference");
  BundledReference ref;
  ref.id = r.required<std::string>("id");
  ref.name = r.required<std::string>("name");
  const std::string kind = r.required<std::string>("kind");
  ref.body = r.required<std::string>("body");
  if (r.ok()) {
    if (auto k = bundled::kind_from_word(kind))
      ref.kind = *k;
    else {
      static constexpr std::string_view kWords[] = {"websites", "apps", "dns", "service"};
      r.fail(vantrel_runtime::unknown_variant_text(kind, kWords));
    }
  }
  return r.finish(std::move(ref));
}

bool is_body_hash(std::string_view body) {
  if (body.size() != 64) return false;
  return std::all_of(body.begin(), body.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- Logging of refused documents ----

void log_doc_error(std::string_view label, const fs::path& path, std::string_view doc_key,
                   const DocError& e) {
  const std::string head = "fail-closed: " + std::string(label) + " (" + quoted_path(path) + ")";
  switch (e.kind) {
    case DocError::Kind::NotJson:
    case DocError::Kind::RowsUnreadable:
      VLOG_WARN(kTarget, head + " did not parse: " + e.detail);
      break;
    case DocError::Kind::NewerSchema:
      VLOG_ERROR(kTarget, head + " has schema_version " + std::to_string(e.stored) +
                              " newer than supported " + std::to_string(e.supported) +
                              "; refusing to truncate");
      break;
    case DocError::Kind::MigrationFailed:
      VLOG_WARN(kTarget, head + " failed migration: " + e.detail);
      break;
    case DocError::Kind::NotADocument:
      VLOG_WARN(kTarget, head + " is valid JSON but not a " + std::string(doc_key) + " document");
      break;
    case DocError::Kind::Untrusted:
      VLOG_ERROR(kTarget, head + " parses but is not trustworthy: " + e.detail + "; refusing to load it");
      break;
  }
}

// `keep_text`, when given, is handed the text the rows were read from (only when they were).
template <class Row, class Parse>
std::optional<std::vector<Row>> read_trusted_vec(const fs::path& path, std::string_view label,
                                                 std::string_view doc_key, Parse&& parse,
                                                 const std::function<void(std::string&&)>& keep_text = {}) {
  auto text = read_store_file(path);
  if (!text) {
    VLOG_WARN(kTarget, "fail-closed: " + std::string(label) + " (" + quoted_path(path) +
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
std::vector<Row> read_rows(const fs::path& path, ReadTrusted&& read_trusted_file, bool& untrusted) {
  untrusted = false;
  const fs::path backup = companion(path, "json.bak");
  if (!file_exists(path)) {
    // Only a store that was never written is empty. A store that is gone while its backup remains was
    // removed by someone else: serve the backup rather than an empty, unlocked catalog.
    if (!file_exists(backup)) return {};
    VLOG_WARN(kTarget, "fail-closed: " + quoted_path(path) +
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
    VLOG_WARN(kTarget, "fail-closed: falling back to backup " + quoted_path(backup));
    if (auto rows = read_trusted_file(backup, "backup")) return std::move(*rows);
  }
  untrusted = true;
  return {};
}

// Copies `from` to the staged backup name and flushes it.
vantrel_runtime::Result<void> copy_to(const fs::path& from, const fs::path& to) {
  auto bytes = VANTREL_TRY(read_store_file(from));
  return stage_private(to, bytes);
}

// Closes descriptors on a thread of its own. A store's old backup is held open while the new one is
// renamed over it, so its last link goes without freeing it there (its blocks and cached pages, a large
// store's worth); the last close, here, frees it after the write was answered. A crash meanwhile leaves
// an unlinked file the file system frees at mount.
class LaterCloser {
 public:
  static void close_later(int fd) {
    static LaterCloser* closer = new LaterCloser();  // never destroyed: its thread may outlive main
    closer->push(fd);
  }

 private:
  LaterCloser() {
    std::thread([this] { run(); }).detach();
  }
  void push(int fd) {
    {
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
    }
    ready_.notify_one();
  }
  [[noreturn]] void run() {
    for (;;) {
      std::vector<int> fds;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !fds_.empty(); });
        fds.swap(fds_);
      }
      for (int fd : fds) ::close(fd);
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<int> fds_;
};

// The one-generation backup: run after the new contents are staged and before they are committed, so
// the backup always holds a version this process wrote or has just verified. Never fails the save.
template <class TrustedText>
void backup_step(const fs::path& path, TrustedText&& trusted_text) {
  const fs::path backup = companion(path, "json.bak");
  const fs::path staged = companion(path, "json.bak.tmp");
  ::unlink(staged.c_str());
  auto warn = [&](const vantrel_runtime::Error& e) {
    VLOG_WARN(kTarget, "failed to write " + quoted_path(backup) + ": " + e.message);
  };
  if (is_known_store_file(path)) {
    if (::link(path.c_str(), staged.c_str()) == 0) {
      ::chmod(staged.c_str(), 0600);
    } else if (auto r = copy_to(path, staged); !r) {
      return warn(r.error());
    }
  } else {
    auto text = read_store_file(path);
    if (!text) {
      VLOG_WARN(kTarget, "skipping .bak for " + quoted_path(path) + ": read failed: " + text.error().message);
      return;
    }
    if (!trusted_text(*text)) {
      VLOG_WARN(kTarget, "skipping .bak for " + quoted_path(path) + ": prior file is not a trusted document");
      return;
    }
    if (auto r = stage_private(staged, *text); !r) return warn(r.error());
  }
  // The backup lies in the store's directory: the store's own commit, which follows at once, flushes
  // that directory for both renames.
  const int replaced = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (::rename(staged.c_str(), backup.c_str()) != 0) warn(vantrel_daemon_shared::os_error("", errno));
  if (replaced >= 0) LaterCloser::close_later(replaced);
}

// Stage, back up, commit and stamp. Failures of staging and commit are returned.
template <class Stage, class TrustedText>
vantrel_runtime::Result<void> write_store(const fs::path& path, const Stage& stage,
                                          TrustedText&& trusted_text) {
  const fs::path staged = companion(path, "json.tmp");
  // The old backup's file is staged into, written over in place (stage_private takes it only when it
  // is a regular file of this user with no other name): a large store's blocks serve again instead of
  // being freed and allocated on every write. The backup is made anew from the store below, and also
  // when the staging fails, so a backup is never lost to a failed write. That holds only while the
  // store is a file this process wrote or verified: an untrusted one never becomes the backup, so the
  // backup's file is then left alone.
  const fs::path backup = companion(path, "json.bak");
  bool backup_taken = false;
  if (file_exists(path) && !file_exists(staged) && is_known_store_file(path)) {
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_nlink == 1)
      backup_taken = ::rename(backup.c_str(), staged.c_str()) == 0;
  }
  if (auto r = stage(staged); !r) {
    if (backup_taken) backup_step(path, trusted_text);
    return r;
  }
  if (file_exists(path)) backup_step(path, trusted_text);
  if (auto r = durable_file::commit(staged, path); !r) return r;
  know_store_file(path, store_stamp(path));
  return {};
}

// Whether `s` goes into a JSON string as it is: printable ASCII without quotes or backslashes (nearly
// every entry of a block list). Eight bytes are looked at a time.
bool plain_json(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A high bit in a byte of the result for a zero byte of `v` (and possibly above it): exact as a whole.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Bytes of 0x80 and up; below 0x20 (exact once no byte has its high bit); 0x7f, '"', '\\'.
    const std::uint64_t bad = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) |
                              has_zero(w ^ (kOnes * 0x7f)) | has_zero(w ^ (kOnes * '"')) |
                              has_zero(w ^ (kOnes * '\\'));
    if (bad != 0) return false;
    p += 8;
    n -= 8;
  }
  for (; n != 0; ++p, --n) {
    const auto u = static_cast<unsigned char>(*p);
    if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') return false;
  }
  return true;
}

// Appends `s` as a JSON string. A plain text (plain_json) is copied as it is; anything else goes
// through the JSON library.
void append_json_string(std::string& out, std::string_view s) {
  if (plain_json(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// The compact form of a block list, keys in the order "id", "name", "kind", "entries".
void append_block_list(std::string& out, const BlockList& b) {
  out += "{\"id\":";
  append_json_string(out, b.id);
  out += ",\"name\":";
  append_json_string(out, b.name);
  out += ",\"kind\":\"";
  out += bundled::kind_word(b.kind);
  out += "\",\"entries\":[";
  for (std::size_t i = 0; i < b.entries.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, b.entries[i]);
  }
  out += "]}";
}

}  // namespace

// The layout of profiles.json as the writer lays it out: the rows (render_profile_row) between a head
// and a tail.
static_assert(kProfilesSchemaVersion == 3, "the document's last line below names the version");
constexpr std::string_view kEmptyProfilesDoc = "{\n  \"profiles\": [],\n  \"schema_version\": 3\n}";
constexpr std::string_view kProfilesHead = "{\n  \"profiles\": [\n";
constexpr std::string_view kRowsBetween = ",\n";
constexpr std::string_view kProfilesTail = "\n  ],\n  \"schema_version\": 3\n}";
constexpr std::string_view kRowOpens = "    {";

// ---- Documents ----

namespace {

std::expected<void, DocError> trusted_locks(const std::vector<Profile>& rows) {
  for (const Profile& p : rows) {
    if (auto ok = lock_policy::validate_profile_lock(p.lock); !ok)
      return std::unexpected(DocError{DocError::Kind::Untrusted,
                                      "profile '" + p.id + "' has an invalid lock: " + ok.error().message});
  }
  return {};
}

}  // namespace

std::expected<std::vector<Profile>, DocError> read_profiles_doc_whole(std::string_view text) {
  auto doc = VANTREL_TRY(migrated_object(text, profile_steps()));
  auto rows = array_items<Profile>(
      doc, "profiles", [](const Json& v) { return vantrel_core::json_form::profile_from_json(v); });
  if (!rows) return rows;
  VANTREL_TRY_VOID(trusted_locks(*rows));
  return rows;
}

namespace {

// Rows a thread of the start-up's read takes at least, and the threads it uses at most.
constexpr std::size_t kRowsPerReader = 512;
constexpr unsigned kMaxReaders = 4;

unsigned reader_count(std::size_t rows) {
  return static_cast<unsigned>(std::clamp<std::size_t>(
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), kMaxReaders), 1,
      std::max<std::size_t>(1, rows / kRowsPerReader)));
}

// Runs `work(part)` for parts 0 .. parts-1, the first on this thread, the others on threads of their own.
template <class Work>
void on_threads(unsigned parts, Work&& work) {
  std::vector<std::thread> helpers;
  for (unsigned r = 1; r < parts; ++r) helpers.emplace_back([&work, r] { work(r); });
  work(0);
  for (auto& t : helpers) t.join();
}

// Each row of `pieces` parsed alone, on a few threads at once; nothing when any row is refused. A row
// is parsed with the nesting cap that is left at its place in the document (two levels down).
std::optional<std::vector<Profile>> parse_rows(std::span<const std::string_view> pieces) {
  const std::size_t count = pieces.size();
  std::vector<Profile> rows(count);
  std::atomic<bool> refused{false};
  const vantrel_runtime::ParseOptions at_row{.max_depth = vantrel_core::json_form::kProfileDocumentDepth - 2};
  const unsigned readers = reader_count(count);
  const std::size_t share = (count + readers - 1) / readers;
  on_threads(readers, [&](unsigned r) {
    const std::size_t from = std::min(count, r * share), to = std::min(count, (r + 1) * share);
    for (std::size_t i = from; i < to; ++i) {
      if (refused.load(std::memory_order_relaxed)) return;
      // Straight from the text when it reads so (nearly every row the writer wrote), else through
      // the tree, which gives the same verdict for everything the text read leaves to it.
      if (auto direct = vantrel_core::json_form::profile_from_text(pieces[i], at_row.max_depth)) {
        rows[i] = std::move(*direct);
        continue;
      }
      auto value = vantrel_runtime::parse_strict(pieces[i], at_row);
      auto profile = value ? vantrel_core::json_form::profile_from_json(*value)
                           : vantrel_runtime::Result<Profile>(std::unexpected(value.error()));
      if (!profile) {
        refused.store(true, std::memory_order_relaxed);
        return;
      }
      rows[i] = std::move(*profile);
    }
  });
  if (refused.load()) return std::nullopt;
  return rows;
}

// The rows of `text` cut apart on a few threads: every line that opens as a row does ("    {" after a
// line break) is taken for a row's start, and each row runs to the ",\n" before the next one. This is
// the cut written_profile_rows makes whenever every row it gives is one JSON object, as parse_rows
// checks: such a row holds no line break outside its strings and none inside them, so no row's own
// lines open as a row, and its object closes at its last byte. Nothing when the text is not laid out
// so at all.
std::optional<std::vector<std::string_view>> cut_rows_apart(std::string_view text) {
  if (text.size() < kProfilesHead.size() + kProfilesTail.size() || !text.starts_with(kProfilesHead) ||
      !text.ends_with(kProfilesTail))
    return std::nullopt;
  // A row's line opens with its brace after a line break and the row's indent.
  static constexpr std::string_view kBeforeBrace = "\n    ";
  const std::size_t first = kProfilesHead.size();
  const std::size_t end = text.size() - kProfilesTail.size();
  const std::size_t span = end - first;
  const unsigned parts = reader_count(span / 2048);
  std::vector<std::vector<std::size_t>> found(parts);
  on_threads(parts, [&](unsigned part) {
    // The rows whose opening brace lies in [from, to).
    const std::size_t from = first + span * part / parts, to = first + span * (part + 1) / parts;
    const char* const base = text.data();
    auto& out = found[part];
    out.reserve((to - from) / 1024);
    for (std::size_t at = from; at < to;) {
      const void* hit = std::memchr(base + at, '{', to - at);
      if (hit == nullptr) break;
      const auto brace = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      if (std::memcmp(base + brace - kBeforeBrace.size(), kBeforeBrace.data(), kBeforeBrace.size()) == 0)
        out.push_back(brace - (kRowOpens.size() - 1));
      at = brace + 1;
    }
  });
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<std::string_view> rows;
  rows.reserve(total);
  std::size_t at = kProfilesHead.size();
  bool first_row = true;
  for (const auto& f : found) {
    for (std::size_t opens : f) {
      if (first_row) {
        if (opens != at) return std::nullopt;
        first_row = false;
        continue;
      }
      if (opens < at + kRowOpens.size() + 2 || text[opens - 2] != ',') return std::nullopt;
      rows.push_back(text.substr(at, opens - 2 - at));
      at = opens;
    }
  }
  if (first_row) return std::nullopt;
  rows.push_back(text.substr(at, end - at));
  for (std::string_view row : rows)
    if (row.back() != '}') return std::nullopt;
  return rows;
}

// The rows of a document laid out exactly as the writer lays it out, each parsed alone, on a few
// threads at once. What lies between the rows is the writer's fixed text, so every row reads exactly
// when the whole document does, and to the same values. The rows are cut apart on threads first; when
// that cut is not one every row of which reads, the text is cut as the writer laid it out, in order.
// `cut`, when given, gets each row's place in `text` (offset, length) when the rows were read so.
std::optional<std::vector<Profile>> read_written_rows(
    std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>* cut = nullptr) {
  std::optional<std::vector<std::string_view>> pieces = cut_rows_apart(text);
  std::optional<std::vector<Profile>> rows;
  if (pieces) rows = parse_rows(*pieces);
  if (!rows) {
    pieces = written_profile_rows(text);
    if (!pieces) return std::nullopt;
    rows = parse_rows(*pieces);
  }
  if (!rows || !trusted_locks(*rows)) return std::nullopt;
  if (cut) {
    cut->clear();
    cut->reserve(pieces->size());
    for (std::string_view piece : *pieces)
      cut->emplace_back(static_cast<std::size_t>(piece.data() - text.data()), piece.size());
  }
  return rows;
}

// The rows of a document not laid out as the writer lays it out, each read as the parse reaches it.
std::optional<std::vector<Profile>> read_streamed_rows(std::string_view text) {
  std::vector<Profile> rows;
  bool refused = false;
  const std::function<bool(Json &&)> take = [&](Json&& row) {
    auto profile = vantrel_core::json_form::profile_from_json(row);
    if (!profile) {
      refused = true;
      return false;
    }
    rows.push_back(std::move(*profile));
    return true;
  };
  auto doc = vantrel_runtime::parse_strict_rows(
      text, "profiles", take, {.max_depth = vantrel_core::json_form::kProfileDocumentDepth});
  // The rows stand for the document only when nothing else could change them: a document of this
  // version (no migration step runs) whose "profiles" is an array that every row of was read from.
  if (!doc || refused || !doc->is_object() || migration::stored_version(*doc) != profile_steps().size())
    return std::nullopt;
  const auto it = doc->find("profiles");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  if (!trusted_locks(rows)) return std::nullopt;
  return rows;
}

// Row by row first: the whole tree of a large store costs several times its text at the start. Any
// document that is refused, or that needs a migration, is read again whole, which gives the refusal
// its text and runs the steps on the tree they are written for. `cut` as for read_written_rows (left
// empty when the rows were read otherwise).
std::expected<std::vector<Profile>, DocError> parse_profiles_doc(
    std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>* cut) {
  if (cut) cut->clear();
  if (auto rows = read_written_rows(text, cut)) return std::move(*rows);
  if (auto rows = read_streamed_rows(text)) return std::move(*rows);
  return read_profiles_doc_whole(text);
}

}  // namespace

std::optional<std::vector<Profile>> read_profiles_doc_by_row(std::string_view text) {
  if (auto rows = read_written_rows(text)) return rows;
  return read_streamed_rows(text);
}

std::expected<std::vector<Profile>, DocError> try_parse_profiles_doc(std::string_view text) {
  return parse_profiles_doc(text, nullptr);
}

namespace {

// The rows of a migrated block_lists.json object: the inline lists under `key` ("block_lists"), then the
// reference rows under "bundled_block_lists" (absent: none). A list stored twice by reference, or both
// whole and by reference, makes the document untrusted.
std::expected<std::vector<StoredBlockList>, DocError> items_of(Json& object, std::string_view key) {
  auto inline_lists = VANTREL_TRY(array_items<BlockList>(
      object, key, [](const Json& v) { return vantrel_core::json_form::block_list_from_json(v); }));
  std::vector<BundledReference> refs;
  if (auto it = object.find("bundled_block_lists"); it != object.end()) {
    auto read = VANTREL_TRY(array_items<BundledReference>(object, "bundled_block_lists", read_reference));
    refs = std::move(read);
  }
  std::vector<std::string> ref_ids;
  for (const auto& r : refs) {
    if (std::find(ref_ids.begin(), ref_ids.end(), r.id) != ref_ids.end())
      return std::unexpected(
          DocError{DocError::Kind::Untrusted, "built-in list '" + r.id + "' is stored by reference twice"});
    ref_ids.push_back(r.id);
  }
  for (const auto& l : inline_lists) {
    if (std::find(ref_ids.begin(), ref_ids.end(), l.id) != ref_ids.end())
      return std::unexpected(DocError{DocError::Kind::Untrusted,
                                      "block list '" + l.id + "' is stored both whole and by reference"});
  }
  std::vector<StoredBlockList> out;
  out.reserve(inline_lists.size() + refs.size());
  for (auto& l : inline_lists) out.emplace_back(std::move(l));
  for (auto& r : refs) out.emplace_back(std::move(r));
  return out;
}

}  // namespace

std::expected<std::vector<StoredBlockList>, DocError> try_parse_block_lists_doc(std::string_view text) {
  auto doc = VANTREL_TRY(migrated_object(text, block_list_steps()));
  auto rows = VANTREL_TRY(items_of(doc, "block_lists"));
  for (const auto& row : rows) {
    const auto* r = std::get_if<BundledReference>(&row);
    if (r != nullptr && !is_body_hash(r->body))
      return std::unexpected(
          DocError{DocError::Kind::Untrusted, "built-in list '" + r->id + "' is stored by reference to '" +
                                                  r->body + "', which is not a body hash"});
  }
  return rows;
}

std::optional<std::vector<Profile>> read_trusted_profiles(const fs::path& path, std::string_view label) {
  return read_trusted_vec<Profile>(path, label, "profiles", try_parse_profiles_doc);
}

std::optional<std::vector<StoredBlockList>> read_trusted_block_lists(const fs::path& path,
                                                                     std::string_view label) {
  return read_trusted_vec<StoredBlockList>(path, label, "block_lists", try_parse_block_lists_doc);
}

std::string render_profile_row(const Profile& profile) {
  // The row's own pretty form, every line moved in by the two levels it sits at in the document
  // (inside the top object and the "profiles" array). Strings hold no raw line breaks, so every
  // '\n' of the text starts a line.
  const std::string own = vantrel_runtime::dump_json(vantrel_core::json_form::profile_to_json(profile), 2);
  constexpr std::string_view kIndent = "    ";
  std::string out;
  out.reserve(own.size() + own.size() / 8 + kIndent.size());
  out += kIndent;
  std::size_t from = 0;
  for (std::size_t nl = own.find('\n'); nl != std::string::npos; nl = own.find('\n', from)) {
    out.append(own, from, nl + 1 - from);
    out += kIndent;
    from = nl + 1;
  }
  out.append(own, from, std::string::npos);
  return out;
}

namespace {

// One past the quote that closes the string whose opening quote is at `at`; npos when it does not close.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at;;) {
    const std::size_t quote = text.find('"', i + 1);
    if (quote == std::string_view::npos) return quote;
    std::size_t slashes = 0;
    while (text[quote - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    i = quote;
  }
}

// The row's lines stand two levels in (the top object and the "profiles" array), each further level
// two spaces more, as render_profile_row lays them out.
constexpr std::size_t kRowIndent = 4;
constexpr std::size_t kLevelIndent = 2;

// The keys a profile row spells, each kept in a compact row as one byte from 0x80 on (outside strings
// JSON text holds only ASCII, so such a byte there is always one of these). A key not listed is kept
// as it is spelled.
constexpr std::array<std::string_view, 94> kRowKeys = {
    "productive_website_block_list_ids",
    "accountability_partner_user_ids",
    "blocked_websites_exceptions",
    "require_partner_approval",
    "search_engine_url_safe",
    "service_block_list_ids",
    "website_block_list_ids",
    "activation_condition",
    "block_adult_content",
    "blocked_app_origins",
    "dns_blocked_domains",
    "productive_websites",
    "app_block_list_ids",
    "app_whitelist_mode",
    "dns_block_list_ids",
    "blocked_app_icons",
    "blocked_services",
    "blocked_websites",
    "internet_blocked",
    "productive_apps",
    "sync_device_ids",
    "dns_remapping",
    "website_icons",
    "type",
    "blocked_apps",
    "locked_files",
    "expressions",
    "condition",
    "priority",
    "enabled",
    "config",
    "rules",
    "lock",
    "name",
    "password",
    "group_delay_seconds",
    "disabled_until_unix",
    "restock_generation",
    "instagram_distraction_settings_json",
    "emergency_seconds",
    "youtube_suggestions_settings_json",
    "leader_device_id",
    "reddit_distraction_settings_json",
    "started_at_unix",
    "and",
    "youtube_channel_rules_json",
    "id",
    "geofence_id",
    "last_break_ended_unix",
    "start_time",
    "group_size",
    "raw_app_id",
    "until_unix",
    "emergency",
    "spent_ids",
    "end_time",
    "cooldown_seconds",
    "where_unsensable",
    "off_hold_seconds",
    "duration_seconds",
    "expires_at_unix",
    "session",
    "relock_seconds",
    "break_seconds",
    "bssid_hashes",
    "length",
    "ends_at_unix",
    "locked",
    "rhythm",
    "rest_seconds",
    "work_seconds",
    "hold_seconds",
    "unlock_code",
    "max_minutes",
    "sealed_blob",
    "min_minutes",
    "break_code",
    "count",
    "device_id",
    "days",
    "nickname",
    "platform",
    "layout",
    "symbol",
    "breaks",
    "png",
    "months",
    "color",
    "items",
    "weeks",
    "icon",
    "host",
    "not",
    "or",
};
constexpr unsigned char kFirstKeyCode = 0x80;
static_assert(kRowKeys.size() <= 0x100 - kFirstKeyCode);

// The code of a key's text (between its quotes), or 0 when it has none.
unsigned char key_code(std::string_view key) {
  static const auto codes = [] {
    std::unordered_map<std::string_view, unsigned char> out;
    for (std::size_t i = 0; i < kRowKeys.size(); ++i)
      out.emplace(kRowKeys[i], static_cast<unsigned char>(kFirstKeyCode + i));
    return out;
  }();
  const auto it = codes.find(key);
  return it == codes.end() ? 0 : it->second;
}

}  // namespace

// What each byte of a compact row starts: a run copied as it stands (numbers, literals), a string,
// a piece of the structure, or a key by its code.
enum class RowByte : unsigned char { Plain, Quote, Open, Close, Comma, Colon, Key };
constexpr std::array<RowByte, 256> kRowBytes = [] {
  std::array<RowByte, 256> bytes{};
  bytes['"'] = RowByte::Quote;
  bytes['{'] = bytes['['] = RowByte::Open;
  bytes['}'] = bytes[']'] = RowByte::Close;
  bytes[','] = RowByte::Comma;
  bytes[':'] = RowByte::Colon;
  for (std::size_t i = 0; i < kRowKeys.size(); ++i) bytes[kFirstKeyCode + i] = RowByte::Key;
  return bytes;
}();

char* lay_out_profile_row(std::string_view compact, char* out, const char* end) {
  const char* const base = compact.data();
  const std::size_t size = compact.size();
  // Most pieces are a few bytes: where the room and the row allow, they go as one fixed-size copy
  // (bytes past the piece are written again by the next one) instead of a call per piece.
  constexpr std::size_t kShort = 32;
  static constexpr std::string_view kSpaces = "                                ";
  static_assert(kSpaces.size() == kShort);
  std::size_t depth = 0;
  // Room for `n` more bytes; a row that would not fit is not laid out at all.
  const auto room = [&out, end ](std::size_t n) __attribute__((always_inline)) {
    return static_cast<std::size_t>(end - out) >= n;
  };
  const auto put =
      [&out, &room, base, size ](std::size_t from, std::size_t n) __attribute__((always_inline)) {
    if (n <= kShort && room(kShort) && size - from >= kShort)
      std::memcpy(out, base + from, kShort);
    else
      std::memcpy(out, base + from, n);
    out += n;
  };
  const auto new_line = [&out, &depth, &room ]() __attribute__((always_inline)) {
    const std::size_t spaces = kRowIndent + kLevelIndent * depth;
    if (!room(spaces + 1)) return false;
    *out++ = '\n';
    if (spaces <= kShort && room(kShort))
      std::memcpy(out, kSpaces.data(), kShort);
    else
      std::memset(out, ' ', spaces);
    out += spaces;
    return true;
  };
  if (!room(kRowIndent)) return nullptr;
  std::memset(out, ' ', kRowIndent);
  out += kRowIndent;
  for (std::size_t i = 0; i < size;) {
    const char c = base[i];
    switch (kRowBytes[static_cast<unsigned char>(c)]) {
      case RowByte::Plain: {
        std::size_t stop = i + 1;
        while (stop < size && kRowBytes[static_cast<unsigned char>(base[stop])] == RowByte::Plain) ++stop;
        if (!room(stop - i)) return nullptr;
        put(i, stop - i);
        i = stop;
        continue;
      }
      case RowByte::Quote: {
        std::size_t stop = string_end(compact, i);
        if (stop == std::string_view::npos) stop = size;
        if (!room(stop - i)) return nullptr;
        put(i, stop - i);
        i = stop;
        continue;
      }
      case RowByte::Open:
        if (!room(2)) return nullptr;
        *out++ = c;
        if (i + 1 < size && base[i + 1] == (c == '{' ? '}' : ']')) {
          *out++ = base[i + 1];
          i += 2;
          continue;
        }
        ++depth;
        if (!new_line()) return nullptr;
        break;
      case RowByte::Close:
        if (depth > 0) --depth;
        if (!new_line() || !room(1)) return nullptr;
        *out++ = c;
        break;
      case RowByte::Comma:
        if (!room(1)) return nullptr;
        *out++ = ',';
        if (!new_line()) return nullptr;
        break;
      case RowByte::Colon:
        if (!room(2)) return nullptr;
        *out++ = ':';
        *out++ = ' ';
        break;
      case RowByte::Key: {
        // The key in its quotes and its colon.
        const std::string_view key = kRowKeys[static_cast<unsigned char>(c) - kFirstKeyCode];
        if (!room(key.size() + 4)) return nullptr;
        *out++ = '"';
        std::memcpy(out, key.data(), key.size());
        out += key.size();
        *out++ = '"';
        *out++ = ':';
        *out++ = ' ';
        break;
      }
    }
    ++i;
  }
  return out;
}

std::string laid_out_profile_row(const CompactRow& compact) {
  std::string row(compact.laid_out_size, '\0');
  const char* const end = lay_out_profile_row(compact.text, row.data(), row.data() + row.size());
  row.resize(end == nullptr ? 0 : static_cast<std::size_t>(end - row.data()));
  return row;
}

std::optional<CompactRow> compact_profile_row(std::string_view row) {
  CompactRow compact;
  compact.text.resize(row.size());
  char* out = compact.text.data();
  for (std::size_t i = 0; i < row.size();) {
    const char c = row[i];
    if (c == '"') {
      const std::size_t end = string_end(row, i);
      if (end == std::string_view::npos) return std::nullopt;
      // A key with a code: the code stands for the key and its colon.
      if (end < row.size() && row[end] == ':') {
        if (const unsigned char code = key_code(row.substr(i + 1, end - i - 2)); code != 0) {
          *out++ = static_cast<char>(code);
          i = end + 1;
          continue;
        }
      }
      std::memcpy(out, row.data() + i, end - i);
      out += end - i;
      i = end;
      continue;
    }
    if (c != ' ' && c != '\n') *out++ = c;
    ++i;
  }
  compact.text.resize(static_cast<std::size_t>(out - compact.text.data()));
  compact.text.shrink_to_fit();
  compact.laid_out_size = row.size();
  // Kept compact only when it lays out as the row itself.
  thread_local std::string again;
  again.resize(row.size());
  const char* const laid = lay_out_profile_row(compact.text, again.data(), again.data() + again.size());
  if (laid != again.data() + again.size() || std::string_view(again) != row) return std::nullopt;
  return compact;
}

std::vector<std::string_view> profiles_doc_pieces(std::span<const std::string_view> rows) {
  std::vector<std::string_view> pieces;
  if (rows.empty()) {
    pieces.push_back(kEmptyProfilesDoc);
    return pieces;
  }
  pieces.reserve(rows.size() * 2 + 1);
  pieces.push_back(kProfilesHead);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) pieces.push_back(kRowsBetween);
    pieces.push_back(rows[i]);
  }
  pieces.push_back(kProfilesTail);
  return pieces;
}

namespace {

// The end of the JSON object that opens at `at` in `text`: one past its closing brace, or npos when it
// does not close before `end`. Strings are skipped to their closing quote at once (most of a row is
// strings), a quote being escaped when an odd number of backslashes stands before it.
std::size_t object_end(std::string_view text, std::size_t at, std::size_t end) {
  // What a byte outside a string is to the scan: 0 nothing (white space, digits, words, commas), 1 a
  // quote, 2 an opening bracket, 3 a closing one.
  static constexpr auto kRole = [] {
    std::array<unsigned char, 256> role{};
    role['"'] = 1;
    role['{'] = role['['] = 2;
    role['}'] = role[']'] = 3;
    return role;
  }();
  std::size_t depth = 0;
  const char* const base = text.data();
  for (std::size_t i = at; i < end; ++i) {
    const unsigned char role = kRole[static_cast<unsigned char>(base[i])];
    if (role == 0) continue;
    if (role == 1) {
      for (;;) {
        const void* quote = std::memchr(base + i + 1, '"', end - i - 1);
        if (quote == nullptr) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(quote) - base);
        std::size_t slashes = 0;
        while (base[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (role == 2) {
      ++depth;
    } else {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::string_view>> written_profile_rows(std::string_view text) {
  std::vector<std::string_view> rows;
  if (text == kEmptyProfilesDoc) return rows;
  if (text.size() < kProfilesHead.size() + kProfilesTail.size() || !text.starts_with(kProfilesHead) ||
      !text.ends_with(kProfilesTail))
    return std::nullopt;
  const std::size_t end = text.size() - kProfilesTail.size();
  for (std::size_t at = kProfilesHead.size();;) {
    if (text.substr(at, kRowOpens.size()) != kRowOpens) return std::nullopt;
    const std::size_t row_end = object_end(text, at + kRowOpens.size() - 1, end);
    if (row_end == std::string_view::npos) return std::nullopt;
    rows.push_back(text.substr(at, row_end - at));
    if (row_end == end) return rows;
    if (text.substr(row_end, kRowsBetween.size()) != kRowsBetween) return std::nullopt;
    at = row_end + kRowsBetween.size();
  }
}

std::string render_profiles_doc(const ProfileMap& profiles) {
  std::vector<std::string> rows;
  for (const auto& [id, p] : profiles)
    if (!is_reserved_profile_id(id) && !is_reserved_profile_id(p.id)) rows.push_back(render_profile_row(p));
  const std::vector<std::string_view> views(rows.begin(), rows.end());
  std::string out;
  for (std::string_view piece : profiles_doc_pieces(views)) out += piece;
  return out;
}

namespace {

constexpr std::string_view kBlockListsBetween = ",";
constexpr std::string_view kBlockListsMiddle = "],\"bundled_block_lists\":[";
constexpr std::string_view kBlockListsTail = "]}";

std::string block_lists_head() {
  return "{\"schema_version\":" + std::to_string(kBlockListsSchemaVersion) + ",\"block_lists\":[";
}

// A list stored by reference: its face and the digest of the shipped body it copies.
std::string render_reference_row(const BlockList& list, const bundled::Digest& digest) {
  return "{\"id\":" + json_string(list.id) + ",\"name\":" + json_string(list.name) +
         ",\"kind\":" + json_string(bundled::kind_word(list.kind)) +
         ",\"body\":" + json_string(vantrel_types::block_list_body::to_hex(digest)) + "}";
}

// The row of a list stored whole, rendered into `out` (its capacity is used again), byte for byte what
// append_block_list writes. When every text is plain (plain_json) the row's length is known before a
// byte is written, and the row is written in one go into a buffer of exactly that length.
void render_whole_row_into(std::string& out, const BlockList& list) {
  out.clear();
  constexpr std::string_view kOpen = "{\"id\":\"";
  constexpr std::string_view kName = "\",\"name\":\"";
  constexpr std::string_view kKind = "\",\"kind\":\"";
  constexpr std::string_view kEntries = "\",\"entries\":[";
  constexpr std::string_view kClose = "]}";
  const std::string_view kind = bundled::kind_word(list.kind);
  bool plain = plain_json(list.id) && plain_json(list.name);
  std::size_t size = kOpen.size() + list.id.size() + kName.size() + list.name.size() + kKind.size() +
                     kind.size() + kEntries.size() + kClose.size();
  for (const auto& e : list.entries) {
    plain = plain && plain_json(e);
    size += e.size() + 3;  // its quotes and the comma before the next
  }
  if (!list.entries.empty()) size -= 1;  // no comma after the last
  if (!plain) {
    out.reserve(size + size / 8);
    append_block_list(out, list);
    return;
  }
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* const start = p;
    auto put = [&p](std::string_view piece) {
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    };
    put(kOpen);
    put(list.id);
    put(kName);
    put(list.name);
    put(kKind);
    put(kind);
    put(kEntries);
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
      if (i != 0) *p++ = ',';
      *p++ = '"';
      put(list.entries[i]);
      *p++ = '"';
    }
    put(kClose);
    return static_cast<std::size_t>(p - start);
  });
}

std::string render_whole_row(const BlockList& list) {
  std::string out;
  render_whole_row_into(out, list);
  return out;
}

// One row of block_lists.json and the part of the document it goes in.
struct ListRow {
  const std::string* id = nullptr;  // the list's own id, which orders the rows
  bool by_reference = false;
  std::string_view text;
};

// The document as pieces: the lists stored whole, then those stored by reference, each part in the
// order of the lists' ids. `head` must outlive the pieces.
std::vector<std::string_view> block_lists_pieces(std::vector<ListRow>& rows, const std::string& head) {
  auto by_id = [](const ListRow& a, const ListRow& b) { return *a.id < *b.id; };
  auto refs =
      std::stable_partition(rows.begin(), rows.end(), [](const ListRow& r) { return !r.by_reference; });
  std::sort(rows.begin(), refs, by_id);
  std::sort(refs, rows.end(), by_id);
  std::vector<std::string_view> pieces;
  pieces.reserve(rows.size() * 2 + 3);
  pieces.push_back(head);
  for (auto it = rows.begin(); it != refs; ++it) {
    if (it != rows.begin()) pieces.push_back(kBlockListsBetween);
    pieces.push_back(it->text);
  }
  pieces.push_back(kBlockListsMiddle);
  for (auto it = refs; it != rows.end(); ++it) {
    if (it != refs) pieces.push_back(kBlockListsBetween);
    pieces.push_back(it->text);
  }
  pieces.push_back(kBlockListsTail);
  return pieces;
}

}  // namespace

std::string render_block_lists_doc(const BlockListMap& lists) {
  const auto shipped = bundled::ShippedLists::this_build();
  std::optional<std::vector<bundled::BodyRecord>> records;
  std::vector<std::string> texts;
  std::vector<ListRow> rows;
  texts.reserve(lists.size());
  rows.reserve(lists.size());
  for (const auto& [id, list] : lists) {
    auto digest = shipped.reference_digest(id, list, records);
    texts.push_back(digest ? render_reference_row(list, *digest) : render_whole_row(list));
    rows.push_back({&list.id, digest.has_value(), texts.back()});
  }
  const std::string head = block_lists_head();
  std::string out;
  const auto pieces = block_lists_pieces(rows, head);
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  out.reserve(size);
  for (auto piece : pieces) out += piece;
  return out;
}

// ---- Profiles ----

namespace {

// The rows of `text` (the text `rows` were read from) keyed by id, when the text is laid out as the
// writer lays it out and every id is there once; nothing otherwise. `cut`: where the read found the
// rows in `text` (its own cut, not made again), or empty.
std::map<std::string, std::string_view> row_texts(
    std::string_view text, const std::vector<Profile>& rows,
    const std::vector<std::pair<std::size_t, std::size_t>>& cut) {
  std::map<std::string, std::string_view> out;
  std::vector<std::string_view> pieces;
  if (cut.size() == rows.size()) {
    pieces.reserve(cut.size());
    for (const auto& [at, size] : cut) {
      if (at > text.size() || size > text.size() - at) return out;
      pieces.push_back(text.substr(at, size));
    }
  } else if (auto written = written_profile_rows(text)) {
    pieces = std::move(*written);
  }
  if (pieces.size() != rows.size()) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_hint(out.end(), rows[i].id, pieces[i]);
  if (out.size() != rows.size()) out.clear();
  return out;
}

std::pair<ProfileMap, bool> read_profiles_store(std::shared_ptr<std::string>& text,
                                                std::map<std::string, std::string_view>& texts) {
  auto path = resource_manager::get_profiles_path();
  if (!path) {
    VLOG_ERROR(kTarget, "fail-closed: cannot resolve profiles path (" + path.error().message +
                            "); entering degraded lockdown");
    return {degraded_lockdown_profiles(), true};
  }
  bool untrusted = false;
  // The text of profiles.json itself, kept whole (one block, not a string a row) for the rows that are
  // kept as they lie.
  std::string primary_text;
  const std::function<void(std::string &&)> keep_text = [&primary_text](std::string&& read) {
    primary_text = std::move(read);
  };
  // Where the primary's rows lie in its text, as its read found them.
  std::vector<std::pair<std::size_t, std::size_t>> cut;
  auto read_file = [&](const fs::path& file, std::string_view label) {
    if (label != "primary") return read_trusted_vec<Profile>(file, label, "profiles", try_parse_profiles_doc);
    return read_trusted_vec<Profile>(
        file, label, "profiles", [&cut](std::string_view t) { return parse_profiles_doc(t, &cut); },
        keep_text);
  };
  auto rows = read_rows<Profile>(*path, read_file, untrusted);
  if (untrusted) {
    VLOG_ERROR(
        kTarget,
        "fail-closed ALARM: profiles.json and its .bak are both untrusted; entering degraded fully-enforcing "
        "lockdown (device treated as fully restricted)");
    return {degraded_lockdown_profiles(), true};
  }
  if (!primary_text.empty()) {
    primary_text.shrink_to_fit();
    text = std::make_shared<std::string>(std::move(primary_text));
    texts = row_texts(*text, rows, cut);
  }
  // The writer lays the rows out in id order, so each goes in at the map's end (a hint only: a row out of
  // order, or an id given twice, goes where it belongs, the later row winning, as without it).
  ProfileMap map;
  for (auto& p : rows) {
    std::string id = p.id;
    map.insert_or_assign(map.end(), std::move(id), std::move(p));
  }
  auto loaded = lockdown_while_a_repull_is_owed(std::move(map));
  if (loaded.second) texts.clear();
  return loaded;
}

}  // namespace

LoadedProfiles load_profiles() {
  Span span(
      vantrel_types::logging::Level::Info, kTarget, "profiles.load",
      {vantrel_types::logging::Field::empty("profiles"), vantrel_types::logging::Field::empty("degraded")});
  std::shared_ptr<std::string> text;
  std::map<std::string, std::string_view> texts;
  auto [profiles, degraded] = read_profiles_store(text, texts);
  span.record({"profiles", static_cast<std::uint64_t>(profiles.size())});
  span.record({"degraded", degraded});
  std::size_t hashed = 0;
  for (auto& [id, p] : profiles) {
    auto* password = p.lock ? std::get_if<vantrel_core::domain::PasswordLock>(&*p.lock) : nullptr;
    if (password == nullptr || vantrel_core::password_hash::password_form(password->password) !=
                                   vantrel_core::password_hash::PasswordForm::Clear)
      continue;
    // The text read holds the password in clear: none of it is kept, and every row is rendered again.
    texts.clear();
    if (text) std::fill(text->begin(), text->end(), '\0');
    // Left in clear when it cannot be hashed: registration tries again and refuses the row.
    if (auto hash = vantrel_core::password_hash::hash_password(password->password)) {
      std::fill(password->password.begin(), password->password.end(), '\0');
      password->password = std::move(*hash);
      ++hashed;
    }
  }
  if (texts.empty()) text.reset();
  return {std::move(profiles), degraded, hashed, std::move(text), std::move(texts)};
}

vantrel_runtime::Result<void> save_profiles(const ProfileMap& all) {
  // The reserved lockdown row is never written; the rows that remain decide the empty-set rule.
  std::vector<std::string> rows;
  for (const auto& [id, p] : all)
    if (!is_reserved_profile_id(id) && !is_reserved_profile_id(p.id)) rows.push_back(render_profile_row(p));
  const std::vector<std::string_view> views(rows.begin(), rows.end());
  return save_profile_rows(views);
}

vantrel_runtime::Result<void> save_profile_rows(std::span<const std::string_view> rows) {
  bool given = false;
  return save_profile_rows(
      ProfileRowRuns{rows.size(), [&]() -> vantrel_runtime::Result<std::span<const std::string_view>> {
                       if (std::exchange(given, true)) return std::span<const std::string_view>();
                       return rows;
                     }});
}

vantrel_runtime::Result<void> save_profile_rows(const ProfileRowRuns& rows) {
  auto path = VANTREL_TRY(resource_manager::get_profiles_path());
  const bool empty = rows.count == 0;
  if (empty && file_exists(path) && !read_trusted_profiles(path, "pre-save")) {
    VLOG_ERROR(kTarget,
               "fail-closed: refusing to overwrite untrusted " + quoted_path(path) +
                   " with an empty profile set; keeping the corrupt file so the daemon re-enters degraded "
                   "lockdown after reboot (DM-05)");
    return {};
  }
  // The document as profiles_doc_pieces frames it, run by run: the head before the first row, the
  // separator before every later one, the tail once the rows end.
  std::vector<std::string_view> pieces;
  std::size_t given = 0;
  bool ended = false;
  const PieceRuns runs = [&]() -> vantrel_runtime::Result<std::span<const std::string_view>> {
    pieces.clear();
    if (ended) return std::span<const std::string_view>();
    if (empty) {
      ended = true;
      pieces.push_back(kEmptyProfilesDoc);
      return std::span<const std::string_view>(pieces);
    }
    auto run = VANTREL_TRY(rows.next());
    if (run.empty()) {
      ended = true;
      if (given != rows.count)
        return vantrel_runtime::fail("fewer profile rows given than counted",
                                     vantrel_runtime::ErrorCode::Internal);
      pieces.push_back(kProfilesTail);
      return std::span<const std::string_view>(pieces);
    }
    if (run.size() > rows.count - given)
      return vantrel_runtime::fail("more profile rows given than counted",
                                   vantrel_runtime::ErrorCode::Internal);
    pieces.reserve(run.size() * 2);
    for (std::string_view row : run) {
      pieces.push_back(given++ == 0 ? kProfilesHead : kRowsBetween);
      pieces.push_back(row);
    }
    return std::span<const std::string_view>(pieces);
  };
  if (auto r = write_store(
          path, [&runs](const fs::path& staged) { return stage_private(staged, runs); },
          [](std::string_view text) { return try_parse_profiles_doc(text).has_value(); });
      !r)
    return r;
  if (!empty) {
    const fs::path marker = companion(path, "json.repull-owed");
    if (file_exists(marker)) {
      if (auto r = durable_file::remove(marker); !r)
        VLOG_WARN(kTarget, "the profile store holds rows again, but its re-pull marker stays",
                  {"error", r.error().message});
    }
  }
  return {};
}

// ---- Block lists ----

namespace {

// The stored rows as lists: inline ones as they are, references restored from this build's shipped
// lists (and the shipped lists the rows lack seeded).
bundled::ShippedLists::Restored restore_rows(const bundled::ShippedLists& shipped,
                                             std::vector<StoredBlockList> rows) {
  std::vector<BlockList> whole;
  std::vector<bundled::ShippedLists::Reference> refs;
  for (auto& row : rows) {
    if (auto* list = std::get_if<BlockList>(&row)) {
      whole.push_back(std::move(*list));
      continue;
    }
    auto& ref = std::get<BundledReference>(row);
    bundled::ShippedLists::Reference r;
    r.list.id = ref.id;
    r.list.name = ref.name;
    r.list.kind = ref.kind;
    if (auto bytes = vantrel_runtime::hex_decode(ref.body); bytes && bytes->size() == 32) {
      bundled::Digest d{};
      std::copy(bytes->begin(), bytes->end(), d.begin());
      r.digest = d;
    }
    refs.push_back(std::move(r));
  }
  return shipped.restore(std::move(whole), std::move(refs));
}

std::pair<BlockListMap, bool> read_block_lists_store() {
  const auto shipped = bundled::ShippedLists::this_build();
  auto path = resource_manager::get_block_lists_path();
  if (!path) {
    VLOG_ERROR(kTarget, "fail-closed: cannot resolve block_lists path (" + path.error().message +
                            "); entering degraded lockdown");
    return {shipped.seed({}).lists, true};
  }
  bool untrusted = false;
  auto rows = read_rows<StoredBlockList>(*path, read_trusted_block_lists, untrusted);
  if (untrusted) {
    VLOG_ERROR(kTarget,
               "fail-closed ALARM: block_lists.json and its .bak are both untrusted; entering degraded "
               "fully-enforcing lockdown (device treated as fully restricted)");
  }
  auto restored = restore_rows(shipped, std::move(rows));
  auto join = [](const std::vector<std::string>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
    return out;
  };
  if (!restored.newer_copies.empty())
    VLOG_INFO(kTarget, "block lists: this build ships newer copies of the built-in lists " +
                           join(restored.newer_copies) +
                           "; every copy stored by reference now enforces them");
  if (!restored.not_shipped.empty()) {
    const std::string ids = join(restored.not_shipped);
    VLOG_ERROR(kTarget,
               "fail-closed ALARM: block_lists.json stores built-in lists by reference that this build does "
               "not ship (" +
                   ids +
                   "); entering degraded fully-enforcing lockdown, and leaving the file as it "
                   "is until a build that ships them reads it");
    hold_store_file(*path,
                    "it stores built-in lists by reference that this build does not ship (" + ids + ")");
    return {std::move(restored.lists), true};
  }
  if (untrusted) {
    hold_store_file(*path, "it and its .bak could not be trusted when this process read them");
    return {std::move(restored.lists), true};
  }
  release_store_file(*path);
  if (auto r = save_block_lists(restored.lists); !r)
    VLOG_WARN(kTarget, "failed to persist the loaded block lists: " + r.error().message);
  return {std::move(restored.lists), false};
}

}  // namespace

LoadedBlockLists load_block_lists() {
  Span span(
      vantrel_types::logging::Level::Info, kTarget, "block_lists.load",
      {vantrel_types::logging::Field::empty("lists"), vantrel_types::logging::Field::empty("degraded")});
  auto [lists, degraded] = read_block_lists_store();
  span.record({"lists", static_cast<std::uint64_t>(lists.size())});
  span.record({"degraded", degraded});
  return {std::move(lists), degraded};
}

vantrel_runtime::Result<BlockListMap> read_stored_block_lists() {
  auto path = VANTREL_TRY(resource_manager::get_block_lists_path());
  std::vector<StoredBlockList> rows;
  if (file_exists(path)) {
    auto read = read_trusted_block_lists(path, "primary");
    if (!read) return vantrel_runtime::fail(quoted_path(path) + " could not be read back");
    rows = std::move(*read);
  }
  auto restored = restore_rows(bundled::ShippedLists::this_build(), std::move(rows));
  if (!restored.not_shipped.empty())
    return vantrel_runtime::fail(quoted_path(path) + " stores built-in lists this build does not ship");
  return std::move(restored.lists);
}

namespace {

// Writes block_lists.json from its pieces, unless the file already holds exactly these bytes. A caller
// that knows the document differs from what it last wrote (`may_match_file` false) spares the read.
vantrel_runtime::Result<void> save_block_list_pieces(std::span<const std::string_view> pieces,
                                                     std::size_t lists, bool may_match_file) {
  Span span(vantrel_types::logging::Level::Info, kTarget, "block_lists.save",
            {{"lists", static_cast<std::uint64_t>(lists)}, vantrel_types::logging::Field::empty("written")});
  auto path = VANTREL_TRY(resource_manager::get_block_lists_path());
  if (auto reason = held_store_file(path))
    return vantrel_runtime::fail(quoted_path(path) + " is left as it is by this process: " + *reason +
                                 " (and no sync round lands until a process can read all of it)");
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  struct stat st {};
  if (may_match_file && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) == size) {
    if (auto current = read_store_file(path); current && current->size() == size) {
      std::string_view rest = *current;
      bool same = true;
      for (auto piece : pieces) {
        if (rest.substr(0, piece.size()) != piece) {
          same = false;
          break;
        }
        rest.remove_prefix(piece.size());
      }
      if (same) {
        span.record({"written", false});
        know_store_file(path, store_stamp(path));
        return {};
      }
    }
  }
  if (auto r = write_store(
          path, [pieces](const fs::path& staged) { return stage_private(staged, pieces); },
          [](std::string_view text) { return try_parse_block_lists_doc(text).has_value(); });
      !r)
    return r;
  span.record({"written", true});
  return {};
}

}  // namespace

vantrel_runtime::Result<void> save_block_lists(const BlockListMap& lists) {
  const std::string bytes = render_block_lists_doc(lists);
  const std::string_view whole[] = {bytes};
  return save_block_list_pieces(whole, lists.size(), true);
}

vantrel_runtime::Result<void> BlockListRows::save(const BlockListMap& lists,
                                                  const std::map<std::string, std::uint64_t>& versions) {
  const auto shipped = bundled::ShippedLists::this_build();
  std::optional<std::vector<bundled::BodyRecord>> records;
  std::vector<ListRow> rows;
  rows.reserve(lists.size());
  // A row whose text changed, dropped or added since the last save makes a document that save did
  // not write; otherwise the file may still hold exactly the kept rows.
  bool changed = !saved_;
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (lists.contains(it->first)) {
      ++it;
    } else {
      it = rows_.erase(it);
      changed = true;
    }
  }
  for (const auto& [id, list] : lists) {
    auto v = versions.find(id);
    const std::uint64_t version = v == versions.end() ? 0 : v->second;
    // A shipped list read from the override folder may be stored otherwise on the next save: the
    // folder's files are read afresh, so its row is decided afresh too.
    const bool keepable =
        version != 0 && (shipped.uses_embedded() || !bundled::ShippedLists::is_shipped_id(id));
    auto kept = rows_.find(id);
    if (kept == rows_.end() || !keepable || kept->second.version != version) {
      Row row;
      row.version = keepable ? version : 0;
      auto digest = shipped.reference_digest(id, list, records);
      row.by_reference = digest.has_value();
      if (digest) {
        row.text = render_reference_row(list, *digest);
      } else {
        // Rendered into the buffer of a row replaced before, so that a large row is not allocated
        // (and its pages faulted in) afresh on every save.
        row.text = std::move(spare_);
        render_whole_row_into(row.text, list);
      }
      if (kept == rows_.end() || kept->second.by_reference != row.by_reference ||
          kept->second.text != row.text)
        changed = true;
      if (kept == rows_.end()) {
        kept = rows_.emplace(id, std::move(row)).first;
      } else {
        std::swap(kept->second, row);
        spare_ = std::move(row.text);
      }
    }
    rows.push_back({&list.id, kept->second.by_reference, kept->second.text});
  }
  const std::string head = block_lists_head();
  const auto pieces = block_lists_pieces(rows, head);
  auto result = save_block_list_pieces(pieces, lists.size(), !changed);
  saved_ = result.has_value();
  return result;
}

}  // namespace vantrel_daemon_backend::storage
