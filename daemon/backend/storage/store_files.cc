#include "daemon/backend/storage/store_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::storage {
namespace {

using vantrel_daemon_shared::fail_errno;
using vantrel_daemon_shared::UniqueFd;
namespace durable_file = vantrel_daemon_shared::durable_file;

struct Registries {
  std::mutex known_mutex;
  std::map<fs::path, StoreStamp> known_store_files;
  std::mutex held_mutex;
  std::map<fs::path, std::string> held_store_files;
  std::mutex owner_mutex;
  OwnerCheck owner_check;
  std::mutex kept_mutex;
  std::map<fs::path, StoreStamp> kept;  // unreadable files already copied aside, by stamp
};

Registries& registries() {
  static Registries* r = new Registries();  // never destroyed: used by static-lifetime callers too
  return *r;
}

bool owner_is_us(uid_t owner) {
  Registries& r = registries();
  OwnerCheck check;
  {
    std::lock_guard lock(r.owner_mutex);
    check = r.owner_check;
  }
  if (check) return check(owner);
  return owner == ::geteuid();
}

StoreStamp stamp_of(const struct stat& st) {
  StoreStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

std::string set_aside_prefix(const fs::path& file) {
  return file.filename().string() + ".unreadable-";
}

fs::path free_set_aside_name(const fs::path& file, std::uint64_t now_ms) {
  const fs::path base = durable_file::directory_of(file) / (set_aside_prefix(file) + std::to_string(now_ms));
  if (!file_exists(base)) return base;
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = base;
    candidate += "-" + std::to_string(n);
    if (!file_exists(candidate)) return candidate;
  }
}

}  // namespace

fs::path companion(const fs::path& path, std::string_view new_extension) {
  fs::path out = path;
  out.replace_extension(fs::path(std::string(new_extension)));
  return out;
}

std::optional<StoreStamp> store_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void know_store_file(const fs::path& path, std::optional<StoreStamp> stamp) {
  Registries& r = registries();
  std::lock_guard lock(r.known_mutex);
  if (stamp)
    r.known_store_files[path] = *stamp;
  else
    r.known_store_files.erase(path);
}

bool is_known_store_file(const fs::path& path) {
  const auto now = store_stamp(path);
  if (!now) return false;
  Registries& r = registries();
  std::lock_guard lock(r.known_mutex);
  auto it = r.known_store_files.find(path);
  return it != r.known_store_files.end() && it->second == *now;
}

std::optional<std::string> held_store_file(const fs::path& path) {
  Registries& r = registries();
  std::lock_guard lock(r.held_mutex);
  auto it = r.held_store_files.find(path);
  if (it == r.held_store_files.end()) return std::nullopt;
  return it->second;
}

void hold_store_file(const fs::path& path, std::string reason) {
  Registries& r = registries();
  std::lock_guard lock(r.held_mutex);
  r.held_store_files[path] = std::move(reason);
}

void release_store_file(const fs::path& path) {
  Registries& r = registries();
  std::lock_guard lock(r.held_mutex);
  r.held_store_files.erase(path);
}

void set_store_owner_check(OwnerCheck check) {
  Registries& r = registries();
  std::lock_guard lock(r.owner_mutex);
  r.owner_check = std::move(check);
}

namespace {

// Files from this size on are read in parts, each on a thread of its own but the first.
constexpr std::size_t kReadInPartsFrom = std::size_t{4} << 20;
constexpr unsigned kReadParts = 4;

// Reads `size` bytes from offset 0 of `fd` into `buf` in kReadParts parts at once; false unless every
// part was read whole.
bool read_in_parts(int fd, char* buf, std::size_t size) {
  std::atomic<bool> whole{true};
  auto read_part = [&](unsigned part) {
    const std::size_t from = size * part / kReadParts, to = size * (part + 1) / kReadParts;
    for (std::size_t at = from; at < to;) {
      const ssize_t n = ::pread(fd, buf + at, to - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        whole.store(false);
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned part = 1; part < kReadParts; ++part) helpers.emplace_back(read_part, part);
  read_part(0);
  for (auto& t : helpers) t.join();
  return whole.load();
}

}  // namespace

vantrel_runtime::Result<std::string> read_store_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail_errno("");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno("");
  if (!S_ISREG(st.st_mode)) return vantrel_runtime::fail("not a regular file");
  if (!owner_is_us(st.st_uid)) return vantrel_runtime::fail("not owned by this user");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreFileBytes)
    return vantrel_runtime::fail("larger than any store this build writes");
  std::string out;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::size_t got = 0;
  if (size >= kReadInPartsFrom) {
    // A large store (the profile store of thousands of profiles) is read in parts on a few threads:
    // the page faults of its fresh buffer and the copy are most of the read. Any part that comes up
    // short or fails is read again below, in order, from the start.
    out.resize_and_overwrite(size, [&](char* buf, std::size_t n) {
      got = read_in_parts(fd.get(), buf, n) ? n : 0;
      return n;
    });
  } else {
    out.resize(size);
  }
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < out.size()) {
    out.resize(got);  // shorter than fstat said: it ended there
    return out;
  }
  // The file may have grown since fstat: read on, within the cap, in small reads, so that a file read
  // whole at its size (nearly always) costs no second buffer.
  for (;;) {
    char more[4096];
    const ssize_t n = ::pread(fd.get(), more, sizeof more, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("");
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxStoreFileBytes)
      return vantrel_runtime::fail("larger than any store this build writes");
    out.append(more, static_cast<std::size_t>(n));
  }
  return out;
}

vantrel_runtime::Result<void> stage_private(const fs::path& staged, std::string_view contents) {
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail_errno("");
  if (::fchmod(fd.get(), 0600) != 0) return fail_errno("");
  if (auto r = durable_file::write_all(fd.get(), contents); !r) return r;
  if (auto r = durable_file::sync_contents(fd.get()); !r) return r;
  if (::close(fd.release()) != 0) return fail_errno("");
  return {};
}

namespace {

// Writes every byte of `pieces` at the descriptor's offset: up to IOV_MAX pieces a call, a short write
// resuming inside the piece it stopped in.
vantrel_runtime::Result<void> write_pieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> io;
  io.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0;
  std::size_t offset = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    io.clear();
    for (std::size_t i = next; i < pieces.size() && io.size() < IOV_MAX; ++i) {
      const std::size_t skip = i == next ? offset : 0;
      if (pieces[i].size() == skip) continue;
      io.push_back({const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip});
    }
    if (io.empty()) break;
    const ssize_t n = ::writev(fd, io.data(), static_cast<int>(io.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("");
    }
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size()) {
      const std::size_t rest = pieces[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      offset = 0;
      ++next;
    }
  }
  return {};
}

// Opens `staged` for new contents. A file already there (left by an earlier write, or a store's old
// backup taken for staging) that is a regular file of this user with no other name is written over in
// place: its blocks and cached pages serve again instead of being freed and allocated anew, and the
// caller cuts it to the size written. Anything else there is removed and the file made anew.
UniqueFd open_staged(const fs::path& staged) {
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  const bool there = fd || errno != ENOENT;
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
      return fd;
    fd.reset();
  }
  if (there) ::unlink(staged.c_str());
  return UniqueFd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

vantrel_runtime::Result<void> stage_private(const fs::path& staged,
                                            std::span<const std::string_view> pieces) {
  UniqueFd fd = open_staged(staged);
  if (!fd) return fail_errno("");
  if (::fchmod(fd.get(), 0600) != 0) return fail_errno("");
  if (auto r = write_pieces(fd.get(), pieces); !r) return r;
  off_t written = 0;
  for (std::string_view piece : pieces) written += static_cast<off_t>(piece.size());
  if (::ftruncate(fd.get(), written) != 0) return fail_errno("");
  if (auto r = durable_file::sync_contents(fd.get()); !r) return r;
  if (::close(fd.release()) != 0) return fail_errno("");
  return {};
}

vantrel_runtime::Result<void> stage_private(const fs::path& staged, const PieceRuns& runs) {
  UniqueFd fd = open_staged(staged);
  if (!fd) return fail_errno("");
  if (::fchmod(fd.get(), 0600) != 0) return fail_errno("");
  off_t written = 0;
  for (;;) {
    auto run = runs();
    if (!run) return std::unexpected(std::move(run.error()));
    if (run->empty()) break;
    if (auto r = write_pieces(fd.get(), *run); !r) return r;
    off_t bytes = 0;
    for (std::string_view piece : *run) bytes += static_cast<off_t>(piece.size());
#ifdef __linux__
    // Starts writing this run back while the next one is made; only a hint, the flush below is what
    // makes the file durable.
    if (bytes > 0) (void)::sync_file_range(fd.get(), written, bytes, SYNC_FILE_RANGE_WRITE);
#endif
    written += bytes;
  }
  if (::ftruncate(fd.get(), written) != 0) return fail_errno("");
  if (auto r = durable_file::sync_contents(fd.get()); !r) return r;
  if (::close(fd.release()) != 0) return fail_errno("");
  return {};
}

vantrel_runtime::Result<void> replace_private(const fs::path& target, const fs::path& staged,
                                              std::string_view contents) {
  if (auto r = stage_private(staged, contents); !r) return r;
  return durable_file::commit(staged, target);
}

vantrel_runtime::Result<void> replace_private_unflushed(const fs::path& target, const fs::path& staged,
                                                        std::string_view contents) {
  return replace_private_unflushed(target, staged, std::span<const std::string_view>(&contents, 1));
}

vantrel_runtime::Result<void> replace_private_unflushed(const fs::path& target, const fs::path& staged,
                                                        std::span<const std::string_view> pieces) {
  {
    UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail_errno("");
    if (::fchmod(fd.get(), 0600) != 0) return fail_errno("");
    if (auto r = write_pieces(fd.get(), pieces); !r) return r;
    if (::close(fd.release()) != 0) return fail_errno("");
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) return fail_errno("");
  return {};
}

vantrel_runtime::Result<void> ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail_errno("", ENOTDIR);
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
    return {};
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) {
      if (auto r = ensure_private_dir(parent); !r) return r;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno("");
  if (::stat(dir.c_str(), &st) != 0) return fail_errno("");
  if (!S_ISDIR(st.st_mode)) return fail_errno("", ENOTDIR);
  return {};
}

void prune_set_aside_copies(const fs::path& file) {
  const fs::path dir = durable_file::directory_of(file);
  const std::string prefix = set_aside_prefix(file);
  struct Entry {
    fs::path path;
    std::optional<std::int64_t> mtime_ns;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const auto stamp = store_stamp(it->path());
    entries.push_back({it->path(), stamp ? stamp->mtime_ns : std::nullopt});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime_ns.has_value() != b.mtime_ns.has_value()) return a.mtime_ns.has_value();
    if (!a.mtime_ns) return false;
    if (*a.mtime_ns != *b.mtime_ns) return *a.mtime_ns > *b.mtime_ns;
    return a.path.filename().string() > b.path.filename().string();  // same instant: the later name first
  });
  for (std::size_t i = 3; i < entries.size(); ++i) ::unlink(entries[i].path.c_str());
}

vantrel_runtime::Result<fs::path> set_aside(const fs::path& file, std::uint64_t now_ms) {
  const fs::path target = free_set_aside_name(file, now_ms);
  ::chmod(file.c_str(), 0600);
  VANTREL_TRY_VOID(durable_file::commit(file, target));
  prune_set_aside_copies(file);
  return target;
}

vantrel_runtime::Result<fs::path> keep_unreadable_copy(const fs::path& file, std::uint64_t now_ms) {
  const auto stamp = store_stamp(file);
  if (!stamp) return fail_errno("", ENOENT);
  Registries& r = registries();
  {
    std::lock_guard lock(r.kept_mutex);
    auto it = r.kept.find(file);
    if (it != r.kept.end() && it->second == *stamp) return file;
  }
  // Copy the raw bytes, whatever they are; a file that cannot be opened is linked instead.
  const fs::path target = free_set_aside_name(file, now_ms);
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  bool copied = false;
  if (in) {
    struct stat st {};
    if (::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxStoreFileBytes) {
      std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::read(in.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      bytes.resize(got);
      VANTREL_TRY_VOID(stage_private(target, bytes));
      copied = true;
    }
  }
  if (!copied) {
    if (::link(file.c_str(), target.c_str()) != 0) return fail_errno("");
  }
  if (auto d = durable_file::sync_directory(durable_file::directory_of(target)); !d) {
    // The copy exists; a power loss could lose it, which only costs the diagnosis.
  }
  {
    std::lock_guard lock(r.kept_mutex);
    r.kept[file] = *stamp;
  }
  prune_set_aside_copies(file);
  return target;
}

std::uint64_t unix_ms_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void reset_store_registries_for_test() {
  Registries& r = registries();
  {
    std::lock_guard lock(r.known_mutex);
    r.known_store_files.clear();
  }
  {
    std::lock_guard lock(r.held_mutex);
    r.held_store_files.clear();
  }
  {
    std::lock_guard lock(r.kept_mutex);
    r.kept.clear();
  }
}

}  // namespace vantrel_daemon_backend::storage
