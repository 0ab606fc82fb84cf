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
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::storage {

namespace fs = std::filesystem;
namespace migration = vantrel_daemon_shared::migration;
namespace durable_file = vantrel_daemon_shared::durable_file;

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

vantrel_runtime::Result<void> write_store(
    const fs::path& path, const std::function<vantrel_runtime::Result<void>(const fs::path& staged)>& stage,
    const std::function<bool(std::string_view text)>& trusted_text) {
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

}  // namespace vantrel_daemon_backend::storage
