#include "daemon/backend/browsers/close_warning_panel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "shared/daemon_shared/browser_inventory.h"
#include "shared/types/telemetry/log.h"

extern char** environ;

namespace vantrel_daemon_backend::close_warning_panel {

namespace cw = close_warning;
using browser_setup::SetupGrant;

namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::close_warning";
constexpr auto kRetryAfter = std::chrono::seconds(60);

std::optional<std::string> exe_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return target.string();
}

// One field of a line to the helper: no tabs or line breaks inside.
std::string field(std::string s) {
  for (auto& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

std::filesystem::path default_helper() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("vantrel-panel") : self.parent_path() / "vantrel-panel";
}

}  // namespace

struct PanelCloseWarnings::State : std::enable_shared_from_this<State> {
  PanelHooks hooks;
  std::atomic<bool> showing{false};
  std::atomic<std::uint64_t> scheduled{0};

  struct Showing {
    cw::CloseWarning warning;
    std::optional<std::string> executable;  // the browser's, learned from its pid
  };
  mutable std::mutex mutex;
  std::optional<Showing> current;
  std::optional<cw::PanelText> sent;   // the texts of the last "show" line
  std::optional<cw::PanelText> drawn;  // what the helper confirmed
  bool visible = false;
  std::optional<std::promise<bool>> shot;

  // The helper: its pid and our end of the socket, while it runs.
  pid_t pid = -1;
  int fd = -1;
  bool ready = false;
  std::chrono::steady_clock::time_point next_try{};
  bool stopping = false;

  bool ensure_helper();                     // mutex held
  void send_line(const std::string& line);  // mutex held
  void read_from(int fd, pid_t pid);
  static void set_up_browser(std::shared_ptr<State> self, Showing showing);
};

bool PanelCloseWarnings::State::ensure_helper() {
  if (pid > 0) return true;
  if (stopping || std::chrono::steady_clock::now() < next_try) return false;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  const auto path = (hooks.helper.empty() ? default_helper() : hooks.helper).string();
  std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    next_try = std::chrono::steady_clock::now() + kRetryAfter;
    VLOG_WARN(kTarget, "[close_warning] the warning panel could not be started",
              {"error", std::string(std::strerror(rc))});
    return false;
  }
  const int flags = ::fcntl(sv[0], F_GETFL);
  ::fcntl(sv[0], F_SETFL, flags | O_NONBLOCK);
  pid = child;
  fd = sv[0];
  ready = false;
  const int reader_fd = ::dup(sv[0]);
  try {
    std::thread([self = shared_from_this(), reader_fd, child] {
      self->read_from(reader_fd, child);
    }).detach();
  } catch (const std::system_error&) {
    ::close(reader_fd);
    ::kill(child, SIGTERM);
  }
  return true;
}

void PanelCloseWarnings::State::send_line(const std::string& line) {
  if (fd < 0) return;
  const std::string text = line + "\n";
  // Never waits: a helper that stopped reading loses the line, not the daemon its thread.
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(text.size()))
    VLOG_DEBUG(kTarget, "[close_warning] a line to the warning panel was dropped");
}

void PanelCloseWarnings::State::read_from(int in, pid_t child) {
  const int flags = ::fcntl(in, F_GETFL);
  ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
  std::string buffer;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      std::unique_lock lock(mutex);
      if (line == "ready") {
        ready = true;
      } else if (line == "drawn") {
        drawn = sent;
        visible = true;
      } else if (line == "hidden") {
        visible = false;
      } else if (line == "pressed") {
        auto copy = current;
        lock.unlock();
        if (!copy) continue;
        // The grant, the bridge request and the browser's start run on a short-lived thread.
        try {
          std::thread(&State::set_up_browser, shared_from_this(), std::move(*copy)).detach();
        } catch (const std::system_error& e) {
          VLOG_WARN(kTarget, "[close_warning] the set-up could not be started",
                    {"error", std::string(e.what())});
        }
      } else if (line.starts_with("shot\t")) {
        if (shot) {
          shot->set_value(line == "shot\t1");
          shot.reset();
        }
      }
    }
  }
  ::close(in);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::lock_guard lock(mutex);
  if (pid == child) {
    ::close(fd);
    fd = -1;
    pid = -1;
    visible = false;
    if (!ready) {
      next_try = std::chrono::steady_clock::now() + kRetryAfter;
      if (!stopping)
        VLOG_WARN(kTarget, "[close_warning] no display for the warning panel; warnings are not drawn");
    } else if (!stopping) {
      VLOG_WARN(kTarget,
                "[close_warning] the warning panel ended; it is started again with the next warning");
    }
    ready = false;
  }
  if (shot) {
    shot->set_value(false);
    shot.reset();
  }
}

void PanelCloseWarnings::State::set_up_browser(std::shared_ptr<State> self, Showing showing) {
  const auto& hooks = self->hooks;
  if (!hooks.request_setup) return;
  const auto& w = showing.warning;
  const auto grant = hooks.request_setup(w.family);
  VLOG_INFO(kTarget, "[close_warning] set-up pressed on the warning panel", {"family", w.family},
            {"grant", grant.debug()});
  if (grant.kind != SetupGrant::Kind::Granted && grant.kind != SetupGrant::Kind::AlreadyOpen) return;
  auto open = hooks.open_in ? hooks.open_in : spawn_with_url;
  switch (w.kind) {
    case cw::WarningKind::AddonMissing:
      if (showing.executable)
        open(*showing.executable, vantrel_daemon_shared::browser_inventory::addon_page_url(w.family));
      break;
    case cw::WarningKind::PrivateWindows: {
      const std::size_t asked = hooks.ask_extension_settings ? hooks.ask_extension_settings(w.family) : 0;
      if (asked == 0 && showing.executable)
        open(*showing.executable, w.family == "firefox" ? "about:addons" : "chrome://extensions/");
      break;
    }
    case cw::WarningKind::SafariExtension:
      break;  // the message says where to go
  }
}

PanelCloseWarnings::PanelCloseWarnings(PanelHooks hooks) : state_(std::make_shared<State>()) {
  state_->hooks = std::move(hooks);
}

PanelCloseWarnings::~PanelCloseWarnings() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_WR);  // the helper ends at the end of its input
}

void PanelCloseWarnings::show(cw::CloseWarning warning) {
  std::lock_guard lock(state_->mutex);
  if (state_->showing.load() && state_->current && state_->current->warning == warning) return;
  std::optional<std::string> executable;
  if (state_->current && state_->current->warning.anchor_pid == warning.anchor_pid)
    executable = state_->current->executable;
  if (auto exe = exe_of(warning.anchor_pid)) executable = exe;
  state_->current = State::Showing{warning, std::move(executable)};
  state_->showing.store(true);
  if (!state_->ensure_helper()) return;  // the stored warning stays
  const auto texts = cw::panel_text(warning, cw::fallback_display_name(warning.family));
  state_->sent = texts;
  ++state_->scheduled;
  state_->send_line("show\t" + field(warning.family) + "\t" + field(texts.title) + "\t" +
                    field(texts.message) + "\t" + field(texts.button) + "\t" +
                    (texts.button_enabled ? "1" : "0"));
}

void PanelCloseWarnings::hide() {
  if (!state_->showing.exchange(false)) return;
  std::lock_guard lock(state_->mutex);
  state_->current.reset();
  if (state_->pid <= 0) return;
  ++state_->scheduled;
  state_->send_line("hide");
}

std::optional<cw::PanelText> PanelCloseWarnings::drawn() const {
  std::lock_guard lock(state_->mutex);
  return state_->drawn;
}

std::uint64_t PanelCloseWarnings::scheduled() const {
  return state_->scheduled.load();
}

bool PanelCloseWarnings::visible() const {
  std::lock_guard lock(state_->mutex);
  return state_->visible;
}

void PanelCloseWarnings::press_button_and_wait() {
  std::optional<State::Showing> copy;
  {
    std::lock_guard lock(state_->mutex);
    copy = state_->current;
  }
  if (!copy) return;
  std::thread(&State::set_up_browser, state_, std::move(*copy)).join();
}

bool PanelCloseWarnings::save_screenshot(const std::filesystem::path& png) {
  std::future<bool> saved;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pid <= 0 || state_->shot) return false;
    state_->shot.emplace();
    saved = state_->shot->get_future();
    state_->send_line("shot\t" + field(png.string()));
  }
  return saved.wait_for(std::chrono::seconds(10)) == std::future_status::ready && saved.get();
}

std::shared_ptr<PanelCloseWarnings> surface(PanelHooks hooks) {
  return std::make_shared<PanelCloseWarnings>(std::move(hooks));
}

void spawn_with_url(const std::string& executable, const std::string& url) {
  std::vector<char*> argv{const_cast<char*>(executable.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    VLOG_WARN(kTarget, "[close_warning] could not start the browser",
              {"error", std::string(std::strerror(rc))});
    return;
  }
  try {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // Reaped by nobody: a zombie until the daemon exits, never a crash.
  }
}

}  // namespace vantrel_daemon_backend::close_warning_panel
