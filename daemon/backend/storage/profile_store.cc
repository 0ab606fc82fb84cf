// The profile store, profiles.json: its fail-closed reader (row by row where the writer's layout
// allows, else whole) and its writers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/json_form.h"
#include "core/locks/password_hash.h"
#include "daemon/backend/locks/lock_policy.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/catalog_store_parts.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/resource_manager.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/migration.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::storage {
namespace {

namespace fs = std::filesystem;
namespace migration = vantrel_daemon_shared::migration;
namespace durable_file = vantrel_daemon_shared::durable_file;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = kCatalogTarget;

}  // namespace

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

std::optional<std::vector<Profile>> read_trusted_profiles(const fs::path& path, std::string_view label) {
  return read_trusted_vec<Profile>(path, label, "profiles", try_parse_profiles_doc);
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

namespace {
vantrel_runtime::Result<void> save_profile_rows_with(const ProfileRowRuns& rows, PairState* pair);
}  // namespace

vantrel_runtime::Result<void> save_profile_rows(const ProfileRowRuns& rows) {
  return save_profile_rows_with(rows, nullptr);
}

PairedResult save_profile_rows_paired(const ProfileRowRuns& rows, const PairedFile& pair) {
  PairedResult out;
  PairState state{&pair, false, {}};
  auto path = resource_manager::get_profiles_path();
  const bool one_folder = path && durable_file::directory_of(*path) == durable_file::directory_of(pair.path);
  out.rows = save_profile_rows_with(rows, one_folder ? &state : nullptr);
  // Not taken by the rows' write (it wrote nothing, or the files lie apart): replaced on its own.
  if (!state.taken) state.result = replace_private(pair.path, companion(pair.path, "json.tmp"), pair.text);
  out.pair = std::move(state.result);
  // The error names the file it could not write, as its own writer's does.
  if (!out.pair) out.pair.error().message = pair.path.filename().string() + ": " + out.pair.error().message;
  return out;
}

namespace {
vantrel_runtime::Result<void> save_profile_rows_with(const ProfileRowRuns& rows, PairState* pair) {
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
          [](std::string_view text) { return try_parse_profiles_doc(text).has_value(); }, pair);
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

}  // namespace

}  // namespace vantrel_daemon_backend::storage
