#include "sync/state/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"
#include "sync/paths.h"

namespace vantrel_sync::state {

namespace {

namespace logging = vantrel_types::logging;
namespace durable_file = vantrel_daemon_shared::durable_file;
using logging::Field;
using vantrel_runtime::Json;
using vantrel_runtime::Result;

constexpr std::string_view kSuffixBackup = ".bak";
constexpr std::string_view kSuffixStaging = ".tmp";
constexpr std::string_view kSuffixBackupStaging = ".bak.tmp";
// Checkpoints hold whole profiles, the account subject and the vault scope: owner-only.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

// Reads a file a piece at a time without following a link at its last component.
Result<void> read_pieces(const fs::path& path, const std::function<void(std::string_view)>& take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return vantrel_daemon_shared::fail_errno("");
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return vantrel_daemon_shared::fail_errno("", err);
    }
    if (n == 0) break;
    take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

// Reads a whole file without following a link at its last component.
Result<std::string> read_all(const fs::path& path) {
  std::string out;
  VANTREL_TRY_VOID(read_pieces(path, [&out](std::string_view piece) { out.append(piece); }));
  return out;
}

// Creates `path` afresh, owner-only and never through a link, writes the text `produce` hands over a
// piece at a time (through a small buffer, never held whole) and flushes it. A failed write leaves no
// file behind.
Result<void> write_private_pieces(const fs::path& path, const std::function<void(const TextSink&)>& produce) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return vantrel_daemon_shared::fail_errno("");
  auto done = [&]() -> Result<void> {
    if (::fchmod(fd, kFileMode) != 0) return vantrel_daemon_shared::fail_errno("");
    constexpr std::size_t kBuffer = 256 * 1024;
    std::string buffer;
    buffer.reserve(kBuffer);
    Result<void> written;
    produce([&](std::string_view piece) {
      if (!written) return;
      if (buffer.size() + piece.size() > kBuffer) {
        written = durable_file::write_all(fd, buffer);
        buffer.clear();
        if (!written) return;
      }
      if (piece.size() >= kBuffer)
        written = durable_file::write_all(fd, piece);
      else
        buffer.append(piece);
    });
    if (written && !buffer.empty()) written = durable_file::write_all(fd, buffer);
    if (!written) return written;
    return durable_file::sync_contents(fd);
  }();
  ::close(fd);
  if (!done) ::unlink(path.c_str());
  return done;
}

// write_private_pieces of another file's bytes, copied a piece at a time (a checkpoint is tens of megabytes).
Result<void> copy_private(const fs::path& from, const fs::path& path) {
  Result<void> read;
  auto done = write_private_pieces(path, [&](const TextSink& sink) { read = read_pieces(from, sink); });
  if (done && !read) {
    ::unlink(path.c_str());
    return read;
  }
  return done;
}

// Creates the folder and its missing parents owner-only; an existing folder of ours that others
// can enter is narrowed to the owner.
Result<void> ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return vantrel_daemon_shared::fail_errno("", ENOTDIR);
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), kDirMode);
    return {};
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) VANTREL_TRY_VOID(ensure_private_dir(parent));
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return vantrel_daemon_shared::fail_errno("");
  return {};
}

bool is_hex_lower(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The device id written after the first `"cloud_device_id"` of raw bytes, when it reads as a UUID.
std::optional<std::string> scan_device_id(std::string_view bytes) {
  static constexpr std::string_view kKey = "\"cloud_device_id\"";
  const auto at = bytes.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kKey.size();
  while (i < bytes.size() && is_ascii_space(bytes[i])) ++i;
  if (i >= bytes.size() || bytes[i] != ':') return std::nullopt;
  ++i;
  while (i < bytes.size() && is_ascii_space(bytes[i])) ++i;
  if (i >= bytes.size() || bytes[i] != '"') return std::nullopt;
  ++i;
  const auto end = bytes.find('"', i);
  if (end == std::string_view::npos) return std::nullopt;
  const auto value = bytes.substr(i, end - i);
  if (!vantrel_runtime::is_valid_utf8(value) || !is_uuid_text(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> trimmed_string(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto t = vantrel_runtime::trim_white_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void warn_replaced_unreadable(const fs::path& path, const std::string& reason) {
  VLOG_WARN(kTarget,
            "cloud_sync: the sync checkpoint being replaced cannot be read; it is not kept as the backup",
            {"path", path.string()}, {"reason", reason});
}

}  // namespace

struct CheckpointFile {
  vantrel_runtime::AsyncMutex mutex;
  std::mutex tracked_mutex;
  std::optional<std::pair<FileStamp, AccountMark>> tracked;
  std::atomic<bool> save_failing{false};

  void set_tracked(std::optional<std::pair<FileStamp, AccountMark>> value) {
    std::lock_guard lock(tracked_mutex);
    tracked = std::move(value);
  }
  std::optional<std::pair<FileStamp, AccountMark>> get_tracked() {
    std::lock_guard lock(tracked_mutex);
    return tracked;
  }
};

namespace {

std::shared_ptr<CheckpointFile> file_for(const fs::path& path, bool create) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<CheckpointFile>> files;
  std::lock_guard lock(mutex);
  auto it = files.find(path);
  if (it != files.end()) return it->second;
  if (!create) return nullptr;
  auto file = std::make_shared<CheckpointFile>();
  files.emplace(path, file);
  return file;
}

}  // namespace

Result<fs::path> sync_state_path() {
  auto p = paths::sync_state_path();
  if (!p) return vantrel_runtime::fail(std::string(kNoResolver));
  return *p;
}

fs::path backup_path(const fs::path& checkpoint) {
  return with_suffix(checkpoint, kSuffixBackup);
}
fs::path staging_path(const fs::path& checkpoint) {
  return with_suffix(checkpoint, kSuffixStaging);
}
fs::path backup_staging_path(const fs::path& checkpoint) {
  return with_suffix(checkpoint, kSuffixBackupStaging);
}

AccountMark account_mark(const SyncState& s) {
  return AccountMark{s.last_sync_subject, s.vault_account_scope, s.catalog_wipe_pending,
                     s.catalog_owner_unknown.has_value()};
}

FileRead read_checkpoint_file(const fs::path& path) {
  FileRead out;
  // A checkpoint is mostly merge bases: they are taken out of its text as it is read, so neither the
  // text nor its tree is ever held whole beside them.
  StateReader reader;
  auto read = read_pieces(path, [&reader](std::string_view piece) { reader.feed(piece); });
  if (!read) {
    if (vantrel_daemon_shared::is_not_found(read.error())) return out;  // Missing
    out.kind = FileRead::Kind::Unreadable;
    out.reason = read.error().message;
    return out;
  }
  auto state = reader.finish();
  if (!state) {
    out.kind = FileRead::Kind::Unreadable;
    out.reason = state.error().message;
    // What may still be salvaged is read from the text again: the same text, unless a save replaced
    // the file meanwhile, whose newer text then stands in for it.
    if (auto again = read_all(path)) out.bytes = std::move(*again);
    return out;
  }
  out.kind = FileRead::Kind::Decoded;
  out.state = std::move(*state);
  return out;
}

std::string describe_file(const FileRead& read) {
  switch (read.kind) {
    case FileRead::Kind::Missing:
      return "missing";
    case FileRead::Kind::Unreadable:
      return read.reason;
    case FileRead::Kind::Decoded:
      break;
  }
  return "readable";
}

std::string describe_unreadable(const FileRead& checkpoint, const FileRead& backup) {
  return "the sync checkpoint cannot be read (checkpoint: " + describe_file(checkpoint) +
         "; its .bak: " + describe_file(backup) + ")";
}

std::string_view from_text(From from) {
  switch (from) {
    case From::Checkpoint:
      return "checkpoint";
    case From::Backup:
      return "backup";
    case From::Nothing:
      return "nothing";
    case From::Unreadable:
      break;
  }
  return "unreadable";
}

WithBackup read_with_backup(const fs::path& path) {
  WithBackup out;
  out.checkpoint = read_checkpoint_file(path);
  switch (out.checkpoint.kind) {
    case FileRead::Kind::Missing:
      out.from = From::Nothing;
      return out;
    case FileRead::Kind::Decoded:
      out.from = From::Checkpoint;
      out.state = std::move(out.checkpoint.state);
      out.checkpoint.state = {};
      return out;
    case FileRead::Kind::Unreadable:
      break;
  }
  out.backup = read_checkpoint_file(backup_path(path));
  if (out.backup.kind == FileRead::Kind::Decoded) {
    VLOG_WARN(kTarget, "cloud_sync: the sync checkpoint could not be read; using its backup",
              {"path", path.string()}, {"checkpoint", describe_file(out.checkpoint)});
    out.from = From::Backup;
    out.state = std::move(out.backup.state);
    out.backup.state = {};
    return out;
  }
  out.from = From::Unreadable;
  return out;
}

SyncState salvage(const FileRead& checkpoint, const FileRead& backup) {
  std::vector<Json> kept;
  for (const FileRead* f : {&checkpoint, &backup}) {
    if (f->kind != FileRead::Kind::Unreadable || !f->bytes) continue;
    auto value = vantrel_runtime::parse_strict(*f->bytes);
    if (value && value->is_object()) kept.push_back(std::move(*value));
  }
  std::optional<std::string> subject;
  std::optional<std::string> scope;
  RowMap<ServedBreak> breaks;
  if (!kept.empty()) {
    const Json& first = kept.front();
    auto wipe = first.find("catalog_wipe_pending");
    const bool wipe_pending = wipe != first.end() && wipe->is_boolean() && wipe->get<bool>();
    if (!wipe_pending) subject = trimmed_string(first, "last_sync_subject");
    if (auto s = trimmed_string(first, "vault_account_scope"); s && is_hex_lower(*s)) scope = std::move(s);
    if (auto b = first.find("served_breaks"); b != first.end()) {
      if (auto decoded = served_breaks_from_json(*b)) breaks = std::move(*decoded);
    }
  }
  std::optional<std::string> device_id;
  for (const Json& o : kept) {
    if ((device_id = trimmed_string(o, "cloud_device_id"))) break;
  }
  if (!device_id) {
    for (const FileRead* f : {&checkpoint, &backup}) {
      if (!f->bytes || f->bytes->size() <= 16) continue;
      if ((device_id = scan_device_id(*f->bytes))) break;
    }
  }
  std::optional<std::string> device_name;
  for (const Json& o : kept) {
    if ((device_name = trimmed_string(o, "cloud_device_name"))) break;
  }
  SyncState s;
  s.cloud_device_id = std::move(device_id);
  s.cloud_device_name = std::move(device_name);
  s.vault_account_scope = std::move(scope);
  s.served_breaks = std::move(breaks);
  s.catalog_owner_unknown = OwnerUnknown{std::move(subject)};
  s.catalog_wipe_pending = true;
  return s;
}

Result<SyncState> load_unlocked_at(const fs::path& path) {
  auto read = read_with_backup(path);
  switch (read.from) {
    case From::Checkpoint:
    case From::Backup:
    case From::Nothing:
      return std::move(read.state);
    case From::Unreadable:
      break;
  }
  return vantrel_runtime::fail(describe_unreadable(read.checkpoint, read.backup));
}

Result<SyncState> load_unlocked() {
  auto path = VANTREL_TRY(sync_state_path());
  return load_unlocked_at(path);
}

CheckpointLock::CheckpointLock(fs::path path, std::shared_ptr<CheckpointFile> file,
                               vantrel_runtime::AsyncMutex::Guard guard)
    : path_(std::move(path)), file_(std::move(file)), guard_(std::move(guard)) {}

CheckpointLock::~CheckpointLock() = default;

asio::awaitable<CheckpointLock> CheckpointLock::acquire_at(fs::path path) {
  auto file = file_for(path, true);
  auto guard = co_await file->mutex.lock();
  co_return CheckpointLock(std::move(path), std::move(file), std::move(guard));
}

asio::awaitable<Result<CheckpointLock>> CheckpointLock::acquire() {
  auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "sync.checkpoint.lock",
                                          {Field::empty("otel.status_code"), Field::empty("error.type")});
  auto path = sync_state_path();
  if (!path) {
    vantrel_types::telemetry::record_failure(span, "internal");
    co_return std::unexpected(std::move(path.error()));
  }
  auto lock = co_await acquire_at(std::move(*path));
  co_return std::move(lock);
}

std::optional<CheckpointLock> CheckpointLock::try_acquire_at(fs::path path) {
  auto file = file_for(path, true);
  auto guard = file->mutex.try_lock();
  if (!guard) return std::nullopt;
  return CheckpointLock(std::move(path), std::move(file), std::move(*guard));
}

Result<std::optional<CheckpointLock>> CheckpointLock::try_acquire() {
  auto path = VANTREL_TRY(sync_state_path());
  return try_acquire_at(std::move(path));
}

WithBackup CheckpointLock::read_tracked() {
  const auto before = stamp_of(path_);
  auto read = read_with_backup(path_);
  const auto after = stamp_of(path_);
  logging::SpanHandle::current().record({"from", from_text(read.from)});
  if (read.from == From::Checkpoint && before && after && *before == *after) {
    file_->set_tracked(std::make_pair(*after, account_mark(read.state)));
  } else {
    file_->set_tracked(std::nullopt);
  }
  return read;
}

Result<SyncState> CheckpointLock::load() {
  logging::Span span(logging::Level::Info, kTarget, "sync.checkpoint.load",
                     {Field::empty("from"), Field::empty("otel.status_code"), Field::empty("error.type")});
  auto read = read_tracked();
  std::optional<std::string> failure;
  switch (read.from) {
    case From::Checkpoint:
    case From::Backup:
      if (read.state.catalog_owner_unknown) {
        failure = std::string(kOwnerUnknown);
        break;
      }
      return std::move(read.state);
    case From::Nothing:
      return SyncState{};
    case From::Unreadable:
      failure = std::string(kOwnerUnknown) + " \u2014 " + describe_unreadable(read.checkpoint, read.backup);
      break;
  }
  vantrel_types::telemetry::record_failure(span, "owner_unknown");
  return vantrel_runtime::fail(std::move(*failure));
}

CheckpointRead CheckpointLock::read() {
  logging::Span span(logging::Level::Info, kTarget, "sync.checkpoint.load",
                     {Field::empty("from"), Field::empty("otel.status_code"), Field::empty("error.type")});
  auto read = read_tracked();
  if (read.from != From::Unreadable) return CheckpointRead{std::move(read.state), read.from};
  const std::string why = describe_unreadable(read.checkpoint, read.backup);
  VLOG_ERROR(
      kTarget,
      "cloud_sync: neither the sync checkpoint nor its backup can be read, so which account this device's "
      "profiles belong to is unknown. Nothing syncs until an account signs in; that sign-in replaces the "
      "profiles here with its own unless it is provably the account they came from",
      {"path", path_.string()}, {"why", why});
  return CheckpointRead{salvage(read.checkpoint, read.backup), From::Unreadable};
}

Result<void> CheckpointLock::save(const SyncState& state) {
  logging::Span span(logging::Level::Info, kTarget, "sync.checkpoint.save",
                     {Field::empty("otel.status_code"), Field::empty("error.type")});
  const fs::path staged = staging_path(path_);
  auto failed = [&](vantrel_runtime::Error e) -> Result<void> {
    file_->save_failing.store(true);
    vantrel_types::telemetry::record_failure(span, "io");
    return std::unexpected(std::move(e));
  };
  if (auto dir = ensure_private_dir(path_.parent_path()); !dir) return failed(std::move(dir.error()));
  auto text = [&state](const TextSink& sink) { render_to(state, sink); };
  if (auto staged_ok = write_private_pieces(staged, text); !staged_ok)
    return failed(std::move(staged_ok.error()));

  const AccountMark mark = account_mark(state);
  std::optional<AccountMark> previous;
  const auto tracked = file_->get_tracked();
  const auto current = stamp_of(path_);
  if (tracked && current && tracked->first == *current) {
    previous = tracked->second;
  } else {
    auto replaced = read_checkpoint_file(path_);
    if (replaced.kind == FileRead::Kind::Unreadable) warn_replaced_unreadable(path_, replaced.reason);
    if (replaced.kind == FileRead::Kind::Decoded) previous = account_mark(replaced.state);
  }

  const fs::path bak_staged = backup_staging_path(path_);
  auto backup = [&]() -> Result<void> {
    ::unlink(bak_staged.c_str());
    if (previous && *previous == mark) {
      if (::link(path_.c_str(), bak_staged.c_str()) == 0) {
        // The link shares the replaced checkpoint's inode; an older build may have left it readable
        // by others.
        if (::chmod(bak_staged.c_str(), kFileMode) != 0) return vantrel_daemon_shared::fail_errno("");
      } else {
        VANTREL_TRY_VOID(copy_private(path_, bak_staged));
      }
    } else {
      VANTREL_TRY_VOID(copy_private(staged, bak_staged));
    }
    return durable_file::commit(bak_staged, backup_path(path_));
  }();
  if (!backup) {
    ::unlink(bak_staged.c_str());
    VLOG_WARN(kTarget, "cloud_sync: could not write the sync checkpoint's backup", {"path", path_.string()},
              {"error", backup.error().message});
  }

  if (auto committed = durable_file::commit(staged, path_); !committed) {
    ::unlink(staged.c_str());
    return failed(std::move(committed.error()));
  }
  if (auto stamp = stamp_of(path_)) {
    file_->set_tracked(std::make_pair(*stamp, mark));
  } else {
    file_->set_tracked(std::nullopt);
  }
  file_->save_failing.store(false);
  return {};
}

std::optional<AccountMark> known_account_mark_at(const fs::path& path) {
  auto file = file_for(path, false);
  if (!file) return std::nullopt;
  const auto tracked = file->get_tracked();
  if (!tracked) return std::nullopt;
  const auto current = stamp_of(path);
  if (!current || !(*current == tracked->first)) return std::nullopt;
  return tracked->second;
}

bool checkpoint_save_failing_at(const fs::path& path) {
  auto file = file_for(path, false);
  return file && file->save_failing.load();
}

bool checkpoint_save_failing() {
  auto path = sync_state_path();
  return path && checkpoint_save_failing_at(*path);
}

}  // namespace vantrel_sync::state
