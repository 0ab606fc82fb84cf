#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/processes/processes.h"

namespace vantrel_platform::processes {
namespace {

// Direct system calls: the C library's wrappers are not declared for C++ on every system we build on.
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// The last failure of a read for want of descriptors or memory here (0: none since it was taken).
std::atomic<int> g_read_fault{0};

// Notes errno when it says this process, not the one read, is out of something.
void note_failure() {
  const int cause = errno;
  if (cause == EMFILE || cause == ENFILE || cause == ENOMEM) g_read_fault.store(cause);
}

std::optional<std::string> read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    note_failure();
    return std::nullopt;
  }
  std::string out;
  char buf[1024];
  while (out.size() < 4096) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The whole of a /proc file of up to `cap` bytes; none when it cannot be opened.
std::optional<std::string> read_capped(const std::string& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    note_failure();
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A process's command line through a descriptor of its /proc/<pid>/cmdline, read from the start:
// the kernel answers a read of it with all that is left unless the buffer is full, so a short read
// is its end. Nothing when the read fails (ESRCH once the process the descriptor names is gone).
std::optional<std::string> read_cmdline(int fd, std::size_t cap) {
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
  }
  return out;
}

std::optional<std::uint64_t> start_time_of(pid_t pid) {
  auto text = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_stat_start_time(*text);
}

std::string exe_of(pid_t pid, int proc_fd = AT_FDCWD, bool* was_deleted = nullptr) {
  std::string link =
      proc_fd == AT_FDCWD ? "/proc/" + std::to_string(pid) + "/exe" : std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlinkat(proc_fd, link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  // A file deleted (or replaced) since the process started reads with this suffix; the path is the
  // one it had.
  constexpr std::string_view deleted = " (deleted)";
  const bool gone = exe.ends_with(deleted);
  if (gone) exe.resize(exe.size() - deleted.size());
  if (was_deleted) *was_deleted = gone;
  return exe;
}

// Waits up to `wait` for the pidfd to report the exit.
bool wait_exit(int pidfd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

class PidfdHandle final : public ProcessHandle {
 public:
  PidfdHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~PidfdHandle() override { ::close(fd_); }
  pid_t pid() const override { return pid_; }
  bool exited() const override { return wait_exit(fd_, std::chrono::milliseconds(0)); }
  EndResult end(std::chrono::milliseconds grace) override {
    if (exited()) return EndResult::Gone;
    if (pidfd_send_signal(fd_, SIGTERM) != 0) {
      if (errno == ESRCH) return EndResult::Gone;
      if (errno == EPERM) return EndResult::NotPermitted;
    }
    if (wait_exit(fd_, grace)) return EndResult::Gone;
    if (pidfd_send_signal(fd_, SIGKILL) != 0) {
      if (errno == ESRCH) return EndResult::Gone;
      if (errno == EPERM) return EndResult::NotPermitted;
    }
    // SIGKILL cannot be caught; the exit follows as soon as the kernel has torn the process down.
    return wait_exit(fd_, grace) ? EndResult::Gone : EndResult::StillAlive;
  }

 private:
  pid_t pid_;
  int fd_;
};

class LinuxProcessTable final : public ProcessTable {
 public:
  LinuxProcessTable() : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~LinuxProcessTable() override {
    for (const auto& [_, fd] : cmdline_fds_) ::close(fd);
    if (proc_ >= 0) ::close(proc_);
  }
  LinuxProcessTable(const LinuxProcessTable&) = delete;
  LinuxProcessTable& operator=(const LinuxProcessTable&) = delete;

  // Read through the descriptor of /proc the table holds, from its start each time: the listing
  // needs no descriptor of its own, so a process out of them still lists its table.
  std::vector<pid_t> pids() override {
    std::vector<pid_t> out;
    std::lock_guard lock(dir_mutex_);
    if (proc_ < 0 || ::lseek(proc_, 0, SEEK_SET) != 0) return pids_by_opening();
    alignas(8) char buf[32 * 1024];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, proc_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short reclen = 0;
        std::memcpy(&reclen, buf + at + 16, sizeof reclen);
        const char* name = buf + at + 19;
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), pid);
        if (ec == std::errc() && *end == '\0' && pid > 0) out.push_back(pid);
        if (reclen == 0) break;
        at += reclen;
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // One pidfd_open a pid, which refuses a thread that does not lead its group (EINVAL) and a pid no
  // task holds (ESRCH): what it opens is a process. A few microseconds each, where reading the
  // directory costs a few hundred whatever the span.
  std::vector<pid_t> processes_between(pid_t after, pid_t upto) override {
    std::vector<pid_t> out;
    for (pid_t pid = std::max<pid_t>(after, 0); pid < upto;) {
      ++pid;
      int fd = pidfd_open(pid, 0);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
        // No descriptor to tell processes from threads by: the listing, which needs none, tells.
        note_failure();
        return ProcessTable::processes_between(after, upto);
      }
      if (fd < 0) continue;
      ::close(fd);
      out.push_back(pid);
    }
    return out;
  }

  std::vector<ProcessInfo> list_executables() override {
    std::vector<ProcessInfo> out;
    for (pid_t pid : pids()) {
      bool deleted = false;
      std::string exe = exe_of(pid, proc_ >= 0 ? proc_ : AT_FDCWD, &deleted);
      if (exe.empty()) continue;
      std::string contents = "/proc/" + std::to_string(pid) + "/exe";
      out.push_back(ProcessInfo{pid, 0, std::move(exe), std::move(contents), 0, deleted});
    }
    return out;
  }

  std::optional<int> take_read_fault() override {
    const int cause = g_read_fault.exchange(0);
    if (cause == 0) return std::nullopt;
    return cause;
  }

  std::vector<ProcessInfo> list() override {
    std::vector<ProcessInfo> out;
    for (pid_t pid : pids()) {
      if (auto info = describe(pid)) out.push_back(std::move(*info));
    }
    return out;
  }

  std::optional<ProcessInfo> describe(pid_t pid) override {
    auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    auto start = parse_stat_start_time(*stat);
    if (!start) return std::nullopt;
    bool deleted = false;
    std::string exe = exe_of(pid, AT_FDCWD, &deleted);
    std::string contents = exe.empty() ? std::string() : "/proc/" + std::to_string(pid) + "/exe";
    return ProcessInfo{
        pid, *start, std::move(exe), std::move(contents), parse_stat_parent(*stat).value_or(0), deleted};
  }

  std::optional<std::string> executable_of(pid_t pid) override {
    const std::string link = std::to_string(pid) + "/exe";
    char buf[4096];
    const ssize_t n = proc_ >= 0 ? ::readlinkat(proc_, link.c_str(), buf, sizeof buf)
                                 : ::readlink(("/proc/" + link).c_str(), buf, sizeof buf);
    if (n < 0) {
      if (errno == ENOENT || errno == ESRCH) return std::nullopt;
      return std::string();
    }
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::string();
    std::string exe(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (std::string_view(exe).ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return exe;
  }

  Launch launch_of(pid_t pid, unsigned parts) override {
    Launch out;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (auto cmdline = cmdline_of(pid)) {
      std::string_view rest = *cmdline;
      while (!rest.empty()) {
        auto end = rest.find('\0');
        out.argv.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    if (parts & kWorkingFolder) {
      char buf[4096];
      ssize_t n = ::readlink((dir + "/cwd").c_str(), buf, sizeof buf);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) out.cwd.assign(buf, static_cast<std::size_t>(n));
    }
    if (parts & kMemoryMap) out.maps = read_capped(dir + "/maps", 1024 * 1024).value_or("");
    return out;
  }

  std::unique_ptr<ProcessHandle> open(pid_t pid, std::uint64_t start_time) override {
    if (pid <= 0) return nullptr;
    int fd = pidfd_open(pid, 0);
    if (fd < 0) {
      note_failure();
      return nullptr;
    }
    // The pidfd now pins this pid; if the process it names started when the caller saw it, it is the
    // same process. Read after opening, so a reuse between the two steps is caught.
    auto now = start_time_of(pid);
    if (!now || *now != start_time) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<PidfdHandle>(pid, fd);
  }

 private:
  // The sweep reads the command line of every shell and loader at every pass (a shell that execs a
  // script keeps its executable, and only its command line tells). The descriptor of each is kept:
  // it names that very process (a read through it fails once the process is gone, so a pid taken
  // over by another process is opened afresh) and a read through it sees each exec's arguments.
  // At most kHeldCommandLines are held; past that they are all let go.
  static constexpr std::size_t kHeldCommandLines = 128;
  static constexpr std::size_t kCommandLineCap = 128 * 1024;

  std::optional<std::string> cmdline_of(pid_t pid) {
    std::lock_guard lock(cmdline_mutex_);
    if (auto it = cmdline_fds_.find(pid); it != cmdline_fds_.end()) {
      if (auto text = read_cmdline(it->second, kCommandLineCap)) return text;
      ::close(it->second);
      cmdline_fds_.erase(it);
    }
    const std::string name = std::to_string(pid) + "/cmdline";
    int fd = proc_ >= 0 ? ::openat(proc_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                        : ::open(("/proc/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      note_failure();
      return std::nullopt;
    }
    auto text = read_cmdline(fd, kCommandLineCap);
    if (!text) {
      ::close(fd);
      return std::nullopt;
    }
    if (cmdline_fds_.size() >= kHeldCommandLines) {
      for (const auto& [_, held] : cmdline_fds_) ::close(held);
      cmdline_fds_.clear();
    }
    cmdline_fds_.emplace(pid, fd);
    return text;
  }

  // Without the descriptor of /proc (it could not be opened): a directory stream each time.
  std::vector<pid_t> pids_by_opening() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) {
      note_failure();
      return out;
    }
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      pid_t pid = 0;
      auto [end, ec] = std::from_chars(n, n + std::char_traits<char>::length(n), pid);
      if (ec == std::errc() && *end == '\0' && pid > 0) out.push_back(pid);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  int proc_;
  std::mutex dir_mutex_;  // the position of proc_ during a listing
  std::mutex cmdline_mutex_;
  std::unordered_map<pid_t, int> cmdline_fds_;
};

// Keeps the file open: procfs regenerates its text on every read from offset 0, so a look is one
// pread. A failed read reopens the file once, so a descriptor gone stale does not end the probing.
class LoadavgProbe final : public CreationProbe {
 public:
  explicit LoadavgProbe(std::string path) : path_(std::move(path)) {
    char buf[32];
    const ssize_t n = ::readlink("/proc/self", buf, sizeof buf);
    covers_ = path_ == "/proc/loadavg" && n > 0 &&
              std::string_view(buf, static_cast<std::size_t>(n)) == std::to_string(::getpid());
  }
  bool covers_table() const override { return covers_; }
  ~LoadavgProbe() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::uint64_t> read() override {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd_ < 0) return std::nullopt;
      char buf[128];
      ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) n = ::pread(fd_, buf, sizeof buf, 0);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
        if (auto mark = parse_loadavg_last_pid(std::string_view(buf, static_cast<std::size_t>(n))))
          return mark;
      }
      ::close(fd_);
      fd_ = -1;
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool covers_ = false;
};

}  // namespace

namespace {

// Field `wanted` (3 or later) of the text of /proc/<pid>/stat, as a number.
template <typename T>
std::optional<T> stat_field(std::string_view stat, int wanted) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the command come fields 3 (state) onwards.
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) break;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    ++field;
    if (field == wanted) {
      T v = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + j, v);
      if (ec != std::errc() || p != rest.data() + j) return std::nullopt;
      return v;
    }
    i = j;
    if (i < rest.size() && rest[i] == '\n') break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_stat_start_time(std::string_view stat) {
  return stat_field<std::uint64_t>(stat, 22);
}

std::optional<pid_t> parse_stat_parent(std::string_view stat) {
  auto parent = stat_field<pid_t>(stat, 4);
  if (parent && *parent < 0) return std::nullopt;
  return parent;
}

std::optional<std::uint64_t> parse_loadavg_last_pid(std::string_view text) {
  std::string_view fields[6];
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    if (i >= text.size()) break;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (count == 6) return std::nullopt;
    fields[count++] = text.substr(i, j - i);
    i = j;
  }
  if (count != 5 || fields[3].find('/') == std::string_view::npos) return std::nullopt;
  std::uint64_t pid = 0;
  auto [p, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid);
  if (ec != std::errc() || p != fields[4].data() + fields[4].size()) return std::nullopt;
  return pid;
}

std::unique_ptr<CreationProbe> linux_creation_probe(std::string path) {
  return std::make_unique<LoadavgProbe>(std::move(path));
}

std::unique_ptr<ProcessTable> linux_process_table() {
  return std::make_unique<LinuxProcessTable>();
}

}  // namespace vantrel_platform::processes
