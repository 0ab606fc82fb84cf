#include "shared/types/crash/crash.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

namespace vantrel_types::crash {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<std::uint64_t> g_written{0};
std::atomic<bool> g_recorded_fatal{false};  // a panic already wrote its record; later hooks only pass on
std::once_flag g_install_once;

// Captured at installation in fixed storage, so the signal path allocates nothing.
char g_dir[4096];
char g_component[16];
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[32];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::string_view known_component(std::string_view component) {
  if (component == "core" || component == "sync" || component == "mobile_backend") return component;
  return "core";
}

bool is_pending_name(std::string_view name) {
  return name.size() >= 11 && name.ends_with(".crash.json");
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- async-signal-safe pieces ----

struct Buf {
  char data[1024];
  std::size_t len = 0;
  bool ok = true;
  void put(std::string_view s) {
    if (len + s.size() >= sizeof data) {
      ok = false;
      return;
    }
    std::memcpy(data + len, s.data(), s.size());
    len += s.size();
  }
  void put_u64(std::uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    put(std::string_view(out, static_cast<std::size_t>(n)));
  }
  std::string_view view() const { return {data, len}; }
};

bool regular_file_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t pending_at(int dirfd) {
  // getdents64 into a stack buffer: no allocation, usable from a signal handler.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::numeric_limits<std::uint64_t>::max();
  alignas(8) char buf[8192];
  std::uint64_t count = 0;
  while (true) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::numeric_limits<std::uint64_t>::max();
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      if (is_pending_name(d->d_name)) ++count;
      off += d->d_reclen;
    }
  }
  ::close(fd);
  return count;
}

// Writes one record into the directory open at `dirfd`. Fills `final_name` on success.
bool write_record(int dirfd, std::string_view component, std::string_view sanitized_file, std::uint32_t line,
                  std::uint32_t column, std::uint64_t at, Buf& final_name) {
  if (!regular_file_at(dirfd, "enabled")) return false;
  if (pending_at(dirfd) > 4) return false;
  const std::uint64_t seq = g_written.fetch_add(1);
  if (seq > 2) return false;

  Buf record;
  record.put("{\"v\":1,\"kind\":\"");
  record.put(kRuntimeWord);
  record.put("\",\"at\":");
  record.put_u64(at);
  record.put(",\"type\":\"");
  record.put(kPanicType);
  record.put("\",\"code\":\"\",\"fatal\":false,\"lib\":\"");
  record.put(known_component(component));
  record.put("\",\"frames\":[{\"file\":\"");
  record.put(sanitized_file);
  record.put("\",\"line\":");
  record.put_u64(line);
  record.put(",\"col\":");
  record.put_u64(column);
  record.put("}]}");

  final_name.put(kRuntimeWord);
  final_name.put("-");
  final_name.put_u64(at);
  final_name.put("-");
  final_name.put_u64(static_cast<std::uint64_t>(::getpid()));
  final_name.put("-");
  final_name.put_u64(seq);
  final_name.put(".crash.json");
  Buf staged;
  staged.put(".");
  staged.put(final_name.view());
  staged.put(".tmp");
  if (!record.ok || !final_name.ok || !staged.ok) return false;
  final_name.data[final_name.len] = '\0';
  staged.data[staged.len] = '\0';

  const int fd = ::openat(dirfd, staged.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < record.len) {
    const ssize_t n = ::write(fd, record.data + done, record.len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (!ok || ::renameat(dirfd, staged.data, dirfd, final_name.data) != 0) {
    ::unlinkat(dirfd, staged.data, 0);
    return false;
  }
  return true;
}

void record_installed(std::string_view sanitized_file, std::uint32_t line, std::uint32_t column) {
  const int dirfd = ::open(g_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  Buf name;
  write_record(dirfd, g_component, sanitized_file, line, column, now_ms(), name);
  ::close(dirfd);
}

std::string unknown_file() {
  return "unknown" + std::string(kSourceExtension);
}

void on_terminate() {
  if (!g_recorded_fatal.exchange(true)) {
    static const std::string unknown = unknown_file();
    record_installed(unknown, 0, 0);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_fatal_signal(int sig, siginfo_t* info, void* ctx) {
  if (!g_recorded_fatal.exchange(true)) {
    static constexpr char kUnknown[] = "unknown.cc";
    record_installed(kUnknown, 0, 0);
  }
  // Hand the signal on to what was installed before (the default action ends the process).
  struct sigaction& prev = g_previous_actions[sig];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, ctx);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool panic_recorder_installed() {
  return g_installed.load();
}

bool install_panic_recorder(std::string_view component) {
  std::call_once(g_install_once, [&] {
    const char* dir = std::getenv("VANTREL_CRASH_DIR");
    if (dir == nullptr || *dir == '\0' || std::strlen(dir) >= sizeof g_dir) return;
    if (component != "core" && component != "sync" && component != "mobile_backend") return;
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return;
    std::strcpy(g_dir, dir);
    std::memcpy(g_component, component.data(), component.size());
    g_component[component.size()] = '\0';
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int sig : kSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fatal_signal;
      sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_previous_actions[sig]);
    }
  });
  return g_installed.load();
}

void panic(std::source_location where) {
  if (g_installed.load() && !g_recorded_fatal.exchange(true)) {
    const std::string file = sanitize_source_path(where.file_name());
    record_installed(file, where.line(), where.column());
  }
  std::abort();
}

std::optional<std::filesystem::path> record_panic(const std::filesystem::path& directory,
                                                  std::string_view component, const Location& location,
                                                  std::uint64_t at_ms) {
  const int dirfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return std::nullopt;
  const std::string file = sanitize_source_path(location.file);
  Buf name;
  const bool ok = write_record(dirfd, component, file, location.line, location.column, at_ms, name);
  ::close(dirfd);
  if (!ok) return std::nullopt;
  return directory / std::string(name.view());
}

std::string panic_record(std::string_view component, std::string_view file, std::uint32_t line,
                         std::uint32_t column, std::uint64_t at_ms) {
  return "{\"v\":1,\"kind\":\"" + std::string(kRuntimeWord) + "\",\"at\":" + std::to_string(at_ms) +
         ",\"type\":\"" + std::string(kPanicType) + "\",\"code\":\"\",\"fatal\":false,\"lib\":\"" +
         std::string(known_component(component)) + "\",\"frames\":[{\"file\":\"" +
         sanitize_source_path(file) + "\",\"line\":" + std::to_string(line) +
         ",\"col\":" + std::to_string(column) + "}]}";
}

std::uint64_t pending_count(const std::filesystem::path& directory) {
  const int dirfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t n = pending_at(dirfd);
  ::close(dirfd);
  return n;
}

std::string sanitize_source_path(std::string_view raw) {
  std::string path(raw);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string candidate;
  const auto src = path.rfind("/src/");
  if (src != std::string::npos) {
    const auto slash = src == 0 ? std::string::npos : path.rfind('/', src - 1);
    candidate = path.substr(slash == std::string::npos ? 0 : slash + 1);
  } else if (path.starts_with("src/")) {
    candidate = path;
  } else {
    const auto slash = path.rfind('/');
    candidate = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  auto fallback = [] { return "unknown" + std::string(kSourceExtension); };
  if (candidate.size() < 3 || candidate.size() > 160 || !candidate.ends_with(kSourceExtension) ||
      candidate.starts_with("/")) {
    return fallback();
  }
  std::size_t start = 0;
  while (start <= candidate.size()) {
    const auto end = candidate.find('/', start);
    const std::string_view comp(candidate.data() + start,
                                (end == std::string::npos ? candidate.size() : end) - start);
    if (comp.empty() || comp == "." || comp == "..") return fallback();
    for (char c : comp) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
      if (!ok) return fallback();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidate;
}

}  // namespace vantrel_types::crash
