#include "platform/resolver/resolv_conf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "shared/runtime/try.h"

namespace vantrel_platform::resolver {
namespace {

constexpr std::size_t kMaxResolvConf = 1 << 20;

std::string errno_text() {
  return std::strerror(errno);
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_directory(const std::string& path) {
  int dfd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  (void)::fsync(dfd);
  ::close(dfd);
}

std::string staged_name(const std::string& target) {
  return target + ".vantrel-staged";
}

// Writes `content` to a fresh staged file beside `target` with `mode`, flushed; the staged path.
vantrel_runtime::Result<std::string> stage(const std::string& target, const std::string& content,
                                           mode_t mode) {
  std::string staged = staged_name(target);
  ::unlink(staged.c_str());
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vantrel_runtime::fail("could not stage " + staged + ": " + errno_text());
  bool ok = ::fchmod(fd, mode) == 0;
  std::string_view left(content);
  while (ok && !left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  std::string why = ok ? "" : errno_text();
  ::close(fd);
  if (!ok) {
    ::unlink(staged.c_str());
    return vantrel_runtime::fail("could not stage " + staged + ": " + why);
  }
  return staged;
}

// Writes `content` over the file at `path` where it is, flushed: for a file that is a mount point of its
// own (a container's bind-mounted resolv.conf), which no rename can replace. A reader may see a mixture
// while it runs; the copy kept beforehand holds the original whatever happens.
vantrel_runtime::Result<void> write_in_place(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return vantrel_runtime::fail("could not rewrite " + path + " in place: " + errno_text());
  bool ok = true;
  std::string_view left = content;
  off_t at = 0;
  while (ok && !left.empty()) {
    ssize_t n = ::pwrite(fd, left.data(), left.size(), at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      left.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0;
  std::string why = ok ? "" : errno_text();
  ::close(fd);
  if (!ok) return vantrel_runtime::fail("could not rewrite " + path + " in place: " + why);
  return {};
}

// Moves the staged file over `target`; when `target` is a mount point of its own (EBUSY), writes the
// staged bytes into it instead (a staged link cannot be written so, and fails). The staged file goes.
vantrel_runtime::Result<void> install(const std::string& staged, const std::string& target) {
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    std::string why = errno_text();
    if (errno == EBUSY) {
      auto bytes = resolv_conf::read(staged);
      ::unlink(staged.c_str());
      if (!bytes || !*bytes) return vantrel_runtime::fail("could not replace " + target + ": " + why);
      return write_in_place(target, **bytes);
    }
    ::unlink(staged.c_str());
    return vantrel_runtime::fail("could not replace " + target + ": " + why);
  }
  sync_directory(target);
  return {};
}

}  // namespace

std::vector<std::string> resolv_conf_servers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") out.push_back(value);
  }
  return out;
}

namespace resolv_conf {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

vantrel_runtime::Result<std::optional<std::string>> read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return vantrel_runtime::fail("could not read " + path + ": " + errno_text());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return vantrel_runtime::fail("could not read " + path + ": not a regular file");
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = errno_text();
      ::close(fd);
      return vantrel_runtime::fail("could not read " + path + ": " + why);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxResolvConf) {
      ::close(fd);
      return vantrel_runtime::fail("could not read " + path + ": larger than 1 MiB");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

vantrel_runtime::Result<void> replace(const std::string& path, const std::string& content) {
  auto staged = stage(path, content, 0644);
  if (!staged) return std::unexpected(staged.error());
  return install(*staged, path);
}

vantrel_runtime::Result<void> keep_copy(const std::string& path, const std::string& backup) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return vantrel_runtime::fail("could not copy " + path + ": " + errno_text());
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size())
      return vantrel_runtime::fail("could not copy the link " + path + ": " + errno_text());
    target.resize(static_cast<std::size_t>(n));
    std::string staged = staged_name(backup);
    ::unlink(staged.c_str());
    if (::symlink(target.c_str(), staged.c_str()) != 0)
      return vantrel_runtime::fail("could not stage " + staged + ": " + errno_text());
    return install(staged, backup);
  }
  if (!S_ISREG(st.st_mode)) return vantrel_runtime::fail("could not copy " + path + ": not a regular file");
  auto content = read(path);
  if (!content) return std::unexpected(content.error());
  if (!*content) return vantrel_runtime::fail("could not copy " + path + ": it disappeared");
  auto staged = stage(backup, **content, st.st_mode & 07777);
  if (!staged) return std::unexpected(staged.error());
  return install(*staged, backup);
}

vantrel_runtime::Result<void> put_copy_back(const std::string& backup, const std::string& path) {
  if (::rename(backup.c_str(), path.c_str()) != 0) {
    std::string why = errno_text();
    if (errno != EBUSY)
      return vantrel_runtime::fail("could not put " + backup + " back as " + path + ": " + why);
    // A mount point of its own: the copy's bytes go back into it where it is, then the copy goes.
    auto bytes = read(backup);
    if (!bytes || !*bytes)
      return vantrel_runtime::fail("could not put " + backup + " back as " + path + ": " + why);
    VANTREL_TRY_VOID(write_in_place(path, **bytes));
    if (::unlink(backup.c_str()) != 0)
      return vantrel_runtime::fail("could not remove " + backup + ": " + errno_text());
    sync_directory(backup);
    return {};
  }
  sync_directory(path);
  return {};
}

}  // namespace resolv_conf
}  // namespace vantrel_platform::resolver
