// The machinery both catalog stores share: documents read and migrated, refused documents logged, the
// staged write with its one-generation backup, and JSON strings as the writers spell them. The
// profile store lives in profile_store.cc (its row layout in profile_rows.cc), the block-list store
// in block_list_store.cc.
#include "daemon/backend/storage/catalog_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/json_form.h"
#include "daemon/backend/storage/catalog_store_parts.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/migration.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::storage {

namespace fs = std::filesystem;
namespace migration = vantrel_daemon_shared::migration;
namespace durable_file = vantrel_daemon_shared::durable_file;
using vantrel_daemon_shared::UniqueFd;

namespace {
constexpr std::string_view kTarget = kCatalogTarget;
}  // namespace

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

namespace {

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
void backup_step(const fs::path& path, const std::function<bool(std::string_view)>& trusted_text) {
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

}  // namespace

namespace {

// The paired file of a write, from its staging to its rename.
class PairWrite {
 public:
  explicit PairWrite(PairState* pair) : pair_(pair) {
    if (pair_ == nullptr) return;
    pair_->taken = true;
    staged_ = companion(pair_->file->path, "json.tmp");
  }
  PairWrite(const PairWrite&) = delete;
  PairWrite& operator=(const PairWrite&) = delete;

  bool present() const { return pair_ != nullptr; }
  // Whether the write goes on to `step` (tests stop it there, as a crash would).
  bool reaches(std::string_view step) {
    if (pair_ == nullptr || !pair_->file->before_step || pair_->file->before_step(step)) return true;
    stopped_ = true;
    if (pair_->result) pair_->result = vantrel_runtime::fail("stopped before " + std::string(step));
    return false;
  }
  static vantrel_runtime::Result<void> stopped_error() { return vantrel_runtime::fail("stopped"); }

  // Writes the contents to the staged name, unflushed.
  void stage() {
    if (pair_ == nullptr) return;
    fd_ = UniqueFd(::open(staged_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return failed();
    if (::fchmod(fd_.get(), 0600) != 0) return failed();
    if (auto r = durable_file::write_all(fd_.get(), pair_->file->text); !r) {
      pair_->result = std::move(r);
      fd_.reset();
      return;
    }
#ifdef __linux__
    // Its write-back starts now, so the store's own flush finds its blocks placed and commits them in
    // the same journal flush; only a hint, sync() below is what makes it durable.
    (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  // Flushes the staged contents (after the store's own, so one flush of the file system takes both).
  void sync() {
    if (!fd_) return;
    if (auto r = durable_file::sync_contents(fd_.get()); !r) {
      pair_->result = std::move(r);
      fd_.reset();
      return;
    }
    if (::close(fd_.release()) != 0) return failed();
    synced_ = true;
  }
  // Renames it into place; the caller flushes the folder. The file it replaces is held open across the
  // rename and closed later (LaterCloser), so its freeing is not this write's work.
  void rename() {
    if (!synced_) return;
    const int replaced = ::open(pair_->file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (::rename(staged_.c_str(), pair_->file->path.c_str()) != 0) {
      const int error = errno;
      if (replaced >= 0) ::close(replaced);
      errno = error;
      return failed();
    }
    if (replaced >= 0) LaterCloser::close_later(replaced);
  }
  // When the store's write ends without its rename: the paired file is made durable on its own.
  void finish_alone() {
    if (pair_ == nullptr || stopped_) return;
    if (pair_->file->text_alone && pair_->result) {
      fd_.reset();
      synced_ = false;
      fd_ = UniqueFd(::open(staged_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd_) return failed();
      if (auto r = durable_file::write_all(fd_.get(), *pair_->file->text_alone); !r) {
        pair_->result = std::move(r);
        fd_.reset();
        return;
      }
    }
    sync();
    if (!synced_) return;
    if (auto r = durable_file::commit(staged_, pair_->file->path); !r) pair_->result = std::move(r);
  }

 private:
  void failed() {
    pair_->result = std::unexpected(vantrel_daemon_shared::os_error("", errno));
    fd_.reset();
  }
  PairState* pair_;
  fs::path staged_;
  UniqueFd fd_;
  bool synced_ = false;
  bool stopped_ = false;
};

}  // namespace

vantrel_runtime::Result<void> write_store(
    const fs::path& path, const std::function<vantrel_runtime::Result<void>(const fs::path& staged)>& stage,
    const std::function<bool(std::string_view text)>& trusted_text, PairState* pair_state) {
  PairWrite pair(pair_state);
  if (!pair.reaches("stage-pair")) return PairWrite::stopped_error();
  pair.stage();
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
  if (!pair.reaches("stage-rows")) return PairWrite::stopped_error();
  if (auto r = stage(staged); !r) {
    if (backup_taken) backup_step(path, trusted_text);
    pair.finish_alone();
    return r;
  }
  if (!pair.reaches("sync-pair")) return PairWrite::stopped_error();
  pair.sync();
  if (file_exists(path)) backup_step(path, trusted_text);
  if (!pair.present()) {
    if (auto r = durable_file::commit(staged, path); !r) return r;
    know_store_file(path, store_stamp(path));
    return {};
  }
  // The store goes into place first, the paired file after it, and one flush of the folder makes both
  // durable. The file systems this runs on journal renames in the order they are made, so a crash
  // before that flush leaves the old pair, the new store beside the old paired file, or both new.
  if (!pair.reaches("rename-rows")) return PairWrite::stopped_error();
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    auto failed = vantrel_daemon_shared::os_error("", errno);
    pair.finish_alone();
    return std::unexpected(std::move(failed));
  }
  if (!pair.reaches("rename-pair")) return PairWrite::stopped_error();
  pair.rename();
  if (auto r = durable_file::sync_directory(durable_file::directory_of(path)); !r)
    VLOG_WARN(
        kTarget,
        "store renamed, but its folder could not be flushed; a power loss now could bring the old one back",
        {"error", r.error().message}, {"store", quoted_path(path)});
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

}  // namespace vantrel_daemon_backend::storage
