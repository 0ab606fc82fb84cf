#include "ui/shell/log_facility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/reports_and_diagnostics.h"
#include "shared/types/telemetry/text_line.h"

namespace vantrel_ui_shell::log_facility {
namespace {

namespace logging = vantrel_types::logging;

logging::Filter local_filter() {
  const char* raw = std::getenv(logging::kLogFilterVariable);
  std::optional<std::string_view> directives;
  if (raw != nullptr && *raw != '\0') directives = raw;
  return logging::Filter::parse_or(directives, "info");
}

std::string errno_text(int e) {
  return std::strerror(e);
}

// The open log file and its size; one line is written whole under the mutex.
class RotatingFile {
 public:
  RotatingFile(fs::path dir, std::uintmax_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}
  ~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  vantrel_runtime::Result<void> open() {
    const fs::path path = dir_ / kFileName;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return vantrel_runtime::fail("the log file " + path.string() +
                                   " could not be opened: " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return vantrel_runtime::fail("the log file " + path.string() + " is not a regular file");
    }
    // A file left wider (by hand, or an older build) is narrowed: the lines name what the user blocks.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    fd_ = fd;
    size_ = static_cast<std::uintmax_t>(st.st_size);
    return {};
  }

  void write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
    logging::write_all_fd(fd_, line);
    size_ += line.size();
  }

 private:
  // The full file becomes the previous one; a failure keeps writing where it was.
  void rotate() {
    std::error_code ec;
    fs::rename(dir_ / kFileName, dir_ / kPreviousFileName, ec);
    if (ec) return;
    const int old = fd_;
    fd_ = -1;
    if (open()) {
      ::close(old);
    } else {
      fd_ = old;
    }
  }

  std::mutex mu_;
  fs::path dir_;
  std::uintmax_t max_bytes_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

}  // namespace

std::optional<fs::path> app_log_dir() {
  const auto& paths = vantrel_platform::paths::process_paths();
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && fs::path(data).is_absolute())
    return fs::path(data) / vantrel_platform::paths::kAppIdentifier / "logs";
  auto home = paths.home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/share" / vantrel_platform::paths::kAppIdentifier / "logs";
}

vantrel_runtime::Result<std::unique_ptr<logging::Sink>> file_sink(const fs::path& dir,
                                                                  std::uintmax_t max_bytes) {
  // Missing folders are made owner-only (the umask can only narrow that); existing ones stay.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return vantrel_runtime::fail("the log folder " + dir.string() +
                                   " could not be created: " + errno_text(errno));
  }
  auto file = std::make_shared<RotatingFile>(dir, max_bytes);
  if (auto opened = file->open(); !opened) return vantrel_runtime::fail(opened.error().message);
  return logging::make_line_sink(local_filter(), [file](std::string_view line) { file->write(line); });
}

vantrel_runtime::Result<void> register_log_facility(std::string_view component,
                                                    const std::optional<fs::path>& dir) {
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  auto console = [](std::string_view line) { logging::write_all_fd(1, line); };
  if (::isatty(1) == 1)
    sinks.push_back(logging::make_text_line_sink(local_filter(), console, std::string(component)));
  else
    sinks.push_back(logging::make_line_sink(local_filter(), console));
  // Without a home folder there is no log folder (the diagnostics archive then says so): the
  // console alone.
  if (dir) {
    auto file = file_sink(*dir);
    if (!file) return vantrel_runtime::fail(file.error().message);
    sinks.push_back(std::move(*file));
  }
  if (!logging::register_log_facility(std::move(sinks)))
    return vantrel_runtime::fail("the log facility is registered already");
  return {};
}

}  // namespace vantrel_ui_shell::log_facility
