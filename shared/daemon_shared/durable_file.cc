#include "shared/daemon_shared/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/daemon_shared/os_error.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_shared::durable_file {
namespace {
constexpr std::string_view kTarget = "vantrel_daemon_shared::durable_file";
}

fs::path directory_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

vantrel_runtime::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

vantrel_runtime::Result<void> sync_contents(int fd) {
  vantrel_types::logging::Span span(kTarget, "store_file.sync", {{"of", "contents"}});
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return fail_errno("");
  return {};
}

vantrel_runtime::Result<void> sync_directory(const fs::path& dir) {
  vantrel_types::logging::Span span(kTarget, "store_file.sync", {{"of", "directory"}});
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno("");
  if (::fsync(fd.get()) != 0) return fail_errno("");
  return {};
}

vantrel_runtime::Result<void> stage(const fs::path& staged, std::string_view contents) {
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail_errno("");
  if (auto r = write_all(fd.get(), contents); !r) return r;
  if (auto r = sync_contents(fd.get()); !r) return r;
  if (::close(fd.release()) != 0) return fail_errno("");
  return {};
}

vantrel_runtime::Result<void> sync_staged(const fs::path& staged) {
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return fail_errno("");
  if (auto r = sync_contents(fd.get()); !r) return r;
  if (::close(fd.release()) != 0) return fail_errno("");
  return {};
}

namespace {

// Flushes the directory a renamed entry lives in; a failure is only logged, since the new contents is
// already in place.
void sync_after_rename(int dirfd, const fs::path& target) {
  const fs::path dir = directory_of(target);
  vantrel_runtime::Result<void> r;
  if (dirfd == AT_FDCWD) {
    r = sync_directory(dir);
  } else {
    vantrel_types::logging::Span span(kTarget, "store_file.sync", {{"of", "directory"}});
    if (::fsync(dirfd) != 0) r = fail_errno("");
  }
  if (!r) {
    VLOG_WARN(
        kTarget,
        "store file replaced, but its directory could not be synced; a power loss now could bring back the "
        "previous contents",
        {"error", r.error().message}, {"dir", dir.string()});
  }
}

}  // namespace

vantrel_runtime::Result<void> commit(const fs::path& staged, const fs::path& target) {
  if (::rename(staged.c_str(), target.c_str()) != 0) return fail_errno("");
  sync_after_rename(AT_FDCWD, target);
  return {};
}

vantrel_runtime::Result<void> remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno("");
  }
  const fs::path dir = directory_of(path);
  if (auto r = sync_directory(dir); !r) {
    VLOG_WARN(kTarget,
              "file removed, but its directory could not be synced; a power loss now could bring it back",
              {"error", r.error().message}, {"dir", dir.string()});
  }
  return {};
}

vantrel_runtime::Result<void> replace(const fs::path& target, const fs::path& staged,
                                      std::string_view contents) {
  return replace_file(target, staged, contents, ReplaceOptions{});
}

vantrel_runtime::Result<void> replace_file(const fs::path& target, const fs::path& staged,
                                           std::string_view contents, const ReplaceOptions& o) {
  return replace_file_in_pieces(
      target, staged, [&](const PieceSink& sink) { return sink(contents); }, o);
}

vantrel_runtime::Result<void> replace_file_in_pieces(
    const fs::path& target, const fs::path& staged,
    const std::function<vantrel_runtime::Result<void>(const PieceSink&)>& produce, const ReplaceOptions& o) {
  const int dirfd = o.dirfd;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (o.exclusive) {
    ::unlinkat(dirfd, staged.c_str(), 0);  // a leftover of an earlier crash; never written through
    flags |= O_EXCL | O_NOFOLLOW;
  } else {
    flags |= O_TRUNC;
  }
  const auto step = [&o](std::string_view what, const fs::path& name) {
    return o.shown_in ? std::string(what) + (*o.shown_in / name).string() + ": " : std::string();
  };
  UniqueFd fd(::openat(dirfd, staged.c_str(), flags, o.mode.value_or(0666)));
  if (!fd) return fail_errno(step("open ", staged));
  auto fail_staged = [&](vantrel_runtime::Error e) -> vantrel_runtime::Result<void> {
    fd.reset();
    if (o.exclusive) ::unlinkat(dirfd, staged.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // Mode and owner go on the descriptor, never through the path, which could be swapped meanwhile.
  if (o.mode && ::fchmod(fd.get(), *o.mode) != 0) return fail_staged(os_error("chmod: ", errno));
  if (o.owner && ::fchown(fd.get(), *o.owner, static_cast<gid_t>(-1)) != 0) {
    return fail_staged(os_error("chown: ", errno));
  }
  off_t written = 0;
  const PieceSink sink = [&](std::string_view piece) -> vantrel_runtime::Result<void> {
    if (auto w = write_all(fd.get(), piece); !w) return w;
#ifdef __linux__
    // Starts writing this piece back while the next one is produced, so the closing flush waits for
    // less. Only a hint: the flush below is what makes the file durable.
    (void)::sync_file_range(fd.get(), written, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
#endif
    written += static_cast<off_t>(piece.size());
    return {};
  };
  if (auto w = produce(sink); !w) return fail_staged(w.error());
  if (auto w = sync_contents(fd.get()); !w) return fail_staged(w.error());
  if (::close(fd.release()) != 0) return fail_staged(os_error("", errno));
  if (::renameat(dirfd, staged.c_str(), dirfd, target.c_str()) != 0) {
    const int err = errno;
    if (o.exclusive) ::unlinkat(dirfd, staged.c_str(), 0);
    return fail_errno(step("rename into ", target), err);
  }
  sync_after_rename(dirfd, target);
  return {};
}

}  // namespace vantrel_daemon_shared::durable_file
