#include <fcntl.h>
#include <grpc/support/log.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/setup_hooks.h"
#include "shared/types/telemetry/span_timing.h"
#include "shared/types/telemetry/text_line.h"

namespace vantrel_types::logging {
namespace {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Filter local_filter() {
  auto raw = env_raw(kLogFilterVariable);
  std::optional<std::string_view> directives;
  if (raw && !raw->empty()) directives = *raw;
  return Filter::parse_or(directives, "info");
}

std::string quote_path(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// Developer log file: whole lines under one mutex.
struct DevFile {
  int fd;
  std::mutex mu;
};

// gRPC's own debug and info lines (connection attempts, channel state) pass only when the local filter
// names the "grpc" target: otherwise a channel that retries fills the console.
constexpr std::string_view kGrpcTarget = "grpc";
std::atomic<bool> grpc_lines_asked{false};

// gRPC's line for a header value it cannot read ("grpc-encoding: zstd", a "grpc-timeout" that is no
// number) tells of what a client sent, not of a fault here: the call is answered all the same (the
// daemon refuses an encoding it does not take), and a line at ERROR for each would let any local
// client fill the log with errors at will. Such lines pass at debug.
constexpr std::string_view kClientHeaderValueLine = "Error parsing metadata: ";

void grpc_log_bridge(gpr_log_func_args* args) {
  if (args == nullptr) return;
  const std::string_view message = args->message ? args->message : "";
  Level level = Level::Info;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = Level::Debug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = Level::Info;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = message.starts_with(kClientHeaderValueLine) ? Level::Debug : Level::Error;
      break;
  }
  if (level < Level::Warn && !grpc_lines_asked.load(std::memory_order_relaxed)) return;
  if (!enabled(level, kGrpcTarget)) return;
  emit_at(level, kGrpcTarget, message, {}, args->file,
          args->line > 0 ? static_cast<unsigned>(args->line) : 0);
}

void bridge_library_logs(std::uint8_t most_verbose) {
  grpc_lines_asked.store(local_filter().names(kGrpcTarget));
  gpr_set_log_function(grpc_log_bridge);
  if (!grpc_lines_asked.load())
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  else if (most_verbose <= static_cast<std::uint8_t>(Level::Debug))
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  else if (most_verbose <= static_cast<std::uint8_t>(Level::Info))
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  else
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
}

// Creates every missing folder of `dir` with 0700 (before the umask, which can only narrow it); folders
// that exist already are left as they are. The error of the first folder that could not be made.
std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  return {};
}

// A log file left by an older build may be readable by others; ours is narrowed to owner-only.
void tighten_own_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::fchmod(fd, st.st_mode & 0700);
  }
}

LineWriter fd_writer(int fd) {
  return [fd](std::string_view line) { write_all_fd(fd, line); };
}

}  // namespace

bool is_journal_stream(int fd, const std::optional<std::string>& journal_stream) {
  // systemd sets "device:inode" (decimal) of the stream it connected; a descriptor that was
  // redirected since is another file and does not match.
  if (!journal_stream) return false;
  const auto colon = journal_stream->find(':');
  if (colon == std::string::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const char* begin = journal_stream->data();
  const char* end = begin + journal_stream->size();
  auto d = std::from_chars(begin, begin + colon, dev);
  auto i = std::from_chars(begin + colon + 1, end, ino);
  if (d.ec != std::errc{} || d.ptr != begin + colon || i.ec != std::errc{} || i.ptr != end) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool dev_logging_enabled() {
  return std::getenv("VANTREL_DEV_LOG_DIR") != nullptr;
}

namespace {

// The span closings the developer log directory turns on, and the window's own span lines: on a
// terminal only when asked for by name (the JSON logs keep them).
constexpr std::string_view kSpanTimingTarget = "vantrel::span";
constexpr std::string_view kUiSpanTarget = "vantrel::ui";

// The console's form: VANTREL_CONSOLE=text or =json when set (scripts/run-main asks for text, so a
// run whose output is not a terminal still reads as lines for a person), else text on a terminal
// and on the journal (a service's output, read with `systemctl status` and `journalctl`).
bool console_text(int fd) {
  if (auto form = env_raw("VANTREL_CONSOLE")) {
    if (*form == "text") return true;
    if (*form == "json") return false;
  }
  return ::isatty(fd) == 1 || is_journal_stream(fd, env_raw("JOURNAL_STREAM"));
}

// The set-up with the console in JSON lines, or in short text lines for a person at a terminal.
void init_with_console_form(std::string_view component_view, LineWriter writer, bool text) {
  std::string component(component_view);
  std::vector<std::unique_ptr<Sink>> sinks;
  if (text) {
    const Filter filter = local_filter();
    std::vector<std::string> quiet;
    for (std::string_view target : {kSpanTimingTarget, kUiSpanTarget})
      if (!filter.names(target)) quiet.emplace_back(target);
    sinks.push_back(
        make_text_line_sink(filter, std::move(writer), component, std::move(quiet), text_lines_for(filter)));
  } else {
    sinks.push_back(make_line_sink(local_filter(), std::move(writer)));
  }

  auto dev_dir = env_raw("VANTREL_DEV_LOG_DIR");
  if (dev_dir) {
    std::string dir = *dev_dir;
    bool dir_ok = true;
    if (!dir.empty()) {
      std::error_code ec = create_private_directories(dir);
      if (!ec && !std::filesystem::is_directory(dir, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
      if (ec) {
        std::string msg = "vantrel logging: cannot create VANTREL_DEV_LOG_DIR " + quote_path(dir) + ": " +
                          ec.message() + "\n";
        write_all_fd(2, msg);
        dir_ok = false;
      }
    }
    if (dir_ok) {
      std::string path =
          dir.empty() ? component + ".jsonl" : (std::filesystem::path(dir) / (component + ".jsonl")).string();
      // Owner-only: the lines carry paths, names and errors of this user (or of the root helper).
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) tighten_own_file(fd);
      if (fd < 0) {
        std::string msg =
            "vantrel logging: cannot open dev-log " + quote_path(path) + ": " + std::strerror(errno) + "\n";
        write_all_fd(2, msg);
      } else {
        auto file = std::make_shared<DevFile>();
        file->fd = fd;
        sinks.push_back(make_line_sink(local_filter(), [file](std::string_view line) {
          std::lock_guard lock(file->mu);
          write_all_fd(file->fd, line);
        }));
      }
    }
  }

  // Telemetry sinks (trace export, log export, error reports), when configured.
  detail::add_telemetry_sinks(component, sinks);

  if (dev_dir) sinks.push_back(make_span_timing_sink(local_filter()));

  auto d = std::make_unique<Dispatcher>(std::move(sinks));
  std::uint8_t most_verbose = d->most_verbose();
  if (!install_dispatcher(std::move(d))) {
    write_all_fd(2, "vantrel logging: failed to set global default subscriber\n");
    std::abort();
  }
  bridge_library_logs(most_verbose);
}

}  // namespace

void init_with_console(std::string_view component, LineWriter writer) {
  init_with_console_form(component, std::move(writer), false);
}

void init_with_component(std::string_view component) {
  init_with_console_form(component, fd_writer(1), console_text(1));
}
void init_with_component_to_stderr(std::string_view component) {
  init_with_console_form(component, fd_writer(2), console_text(2));
}

std::string component_from_executable(std::string_view path) {
  std::string stem = std::filesystem::path(std::string(path)).stem().string();
  for (char& c : stem) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '-';
  }
  return stem.empty() ? std::string("vantrel") : stem;
}

void init() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  init_with_component(ec ? std::string("vantrel") : component_from_executable(exe.string()));
}

namespace detail {
void route_library_logs(std::uint8_t most_verbose) {
  bridge_library_logs(most_verbose);
}
}  // namespace detail

bool run_within(std::chrono::milliseconds budget, std::vector<StopJob> jobs) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
  };
  auto channel = std::make_shared<Channel>();
  std::size_t started = 0;
  for (auto& job : jobs) {
    try {
      std::thread t([channel, job = std::move(job)]() mutable {
        pthread_setname_np(pthread_self(), "vantrel-telstop");
        try {
          job();
        } catch (...) {
          return;  // a job that fails counts as not finished
        }
        std::lock_guard lock(channel->mu);
        ++channel->done;
        channel->cv.notify_all();
      });
      t.detach();
      ++started;
    } catch (...) {
      // The job is dropped without running and is not counted.
    }
  }
  std::unique_lock lock(channel->mu);
  channel->cv.wait_until(lock, deadline, [&] { return channel->done >= started; });
  return channel->done >= started;
}

bool shutdown() {
  return telemetry::shutdown_all(std::chrono::seconds(2));
}

}  // namespace vantrel_types::logging

namespace vantrel_types::telemetry {
namespace {
std::mutex g_stop_mu;
std::array<std::function<void(std::chrono::milliseconds)>, 3> g_stop_jobs;
}  // namespace

void register_stop_job(StopSlot slot, std::function<void(std::chrono::milliseconds)> job) {
  std::lock_guard lock(g_stop_mu);
  auto& s = g_stop_jobs[static_cast<std::size_t>(slot)];
  if (!s) s = std::move(job);
}

bool shutdown_all(std::chrono::milliseconds budget) {
  std::vector<logging::StopJob> jobs;
  {
    std::lock_guard lock(g_stop_mu);
    for (const auto& j : g_stop_jobs)
      if (j) jobs.push_back([j, budget] { j(budget); });
  }
  return logging::run_within(budget, std::move(jobs));
}

}  // namespace vantrel_types::telemetry
