#include "shared/daemon_shared/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/daemon_shared/unique_fd.h"

namespace vantrel_daemon_shared::private_file {

bool owned_by_effective_user(uid_t owner) {
  return owner == ::geteuid();
}

ReadResult read(const fs::path& path, std::size_t max_len, const OwnerCheck& is_own) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Absent{};
    return Refused{std::string(kRefusedOpen)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Refused{std::string(kRefusedUnreadable)};
  if (!S_ISREG(st.st_mode)) return Refused{std::string(kRefusedNotRegular)};
  if ((st.st_mode & 022) != 0 || !is_own(st.st_uid)) return Refused{std::string(kRefusedNotPrivate)};
  if (static_cast<std::uint64_t>(st.st_size) > max_len) return Refused{std::string(kRefusedTooLarge)};

  // Read one byte more than allowed, so a file that grew since fstat is caught.
  std::string out;
  out.resize(max_len + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refused{std::string(kRefusedUnreadable)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_len) return Refused{std::string(kRefusedTooLarge)};
  out.resize(got);
  return out;
}

vantrel_runtime::Result<void> replace(const fs::path& target, const fs::path& temp,
                                      std::string_view contents) {
  durable_file::ReplaceOptions options;
  options.mode = 0600;
  options.exclusive = true;
  return durable_file::replace_file(target, temp, contents, options);
}

vantrel_runtime::Result<void> replace_in_pieces(
    const fs::path& target, const fs::path& temp,
    const std::function<vantrel_runtime::Result<void>(const durable_file::PieceSink&)>& produce) {
  durable_file::ReplaceOptions options;
  options.mode = 0600;
  options.exclusive = true;
  return durable_file::replace_file_in_pieces(target, temp, produce, options);
}

}  // namespace vantrel_daemon_shared::private_file
