// Which window of which application has the user's focus, and how long the user has not touched the
// machine. On X11 one thread watches the root window's _NET_ACTIVE_WINDOW (an application activation)
// and the active window's _NET_WM_NAME (a title change); the idle time comes from the screen-saver
// extension. Without a display both report themselves unavailable. A Wayland session's focus comes
// from the accessibility bus (AT-SPI) instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform::focus {

// The focused window as the display server tells it.
struct FocusWindow {
  std::string window_id;  // "x11:" + the window's id in hexadecimal
  std::string title;      // valid UTF-8; empty when the window has none
  std::string app_name;   // the window's class (WM_CLASS), else the executable's name, else "pid-" + pid
  std::optional<std::string> exe_path;  // from /proc/<pid>/exe
  std::optional<std::uint32_t> pid;     // the window's _NET_WM_PID claim
  bool operator==(const FocusWindow&) const = default;
};

enum class FocusReason { Initial, AppActivated, WindowFocusChanged };

enum class Capability { Full, AppOnly, Unavailable };

// Receives focus reports on the source's own thread. `window` is absent when nothing has focus.
// `closed` is called once when the source stops on its own (the display went away).
struct FocusSink {
  std::function<void(std::optional<FocusWindow> window, FocusReason reason)> report;
  std::function<void()> closed;
};

class FocusSource {
 public:
  virtual ~FocusSource() = default;
  // What this source can see: Unavailable when there is no display to watch.
  virtual Capability capability() const = 0;
  // Starts watching; the first report (reason Initial) follows at once. Fails when the display
  // cannot be opened. At most one watch runs; starting again replaces the sink.
  virtual vantrel_runtime::Result<void> start(FocusSink sink) = 0;
  // Stops watching; no report is made once this returns.
  virtual void stop() = 0;
};

enum class Inhibit { Yes, No, Unknown };

// One presence sample: the input idle time (absent when unreadable) and whether something holds
// the display awake (an idle inhibitor).
struct PresenceReading {
  std::optional<std::uint64_t> idle_ms;
  Inhibit display_sleep_prevented = Inhibit::Unknown;
  // Whether the screen is locked (the lock screen then has the focus); absent when nothing tells.
  std::optional<bool> screen_locked;
};

class PresenceSource {
 public:
  virtual ~PresenceSource() = default;
  virtual PresenceReading read() = 0;
};

// logind on the system bus: whether anyone holds an "idle" inhibitor (Unknown when logind cannot be
// asked), and the idle time of the user's session from its IdleHint and IdleSinceHint (0 while the
// session is not idle; nothing when logind cannot be asked). The session is logind's "auto" one: the
// caller's, or the user's graphical session for a process outside any session (a user service).
Inhibit logind_idle_inhibited();
std::optional<std::uint64_t> logind_idle_ms(std::uint64_t now_unix_ms);

// Whether the screen is locked: logind's LockedHint of the user's session (system bus), and the
// desktop's screen saver (org.freedesktop.ScreenSaver's GetActive on the session bus). Locked when
// either says so; absent when neither can be asked.
std::optional<bool> logind_session_locked();
std::optional<bool> screensaver_active();
std::optional<bool> screen_locked();

// The X11 sources on the display named by DISPLAY (with XAUTHORITY); `display` overrides it. Where
// the screen saver extension cannot tell the idle time (no X display: a Wayland session), logind's
// idle hint stands in.
std::unique_ptr<FocusSource> x11_focus_source(std::optional<std::string> display = std::nullopt);
std::unique_ptr<PresenceSource> x11_presence_source(std::optional<std::string> display = std::nullopt);

// The source of a session without X11 (Wayland): the accessibility bus (AT-SPI) tells the active
// window, the window of the focused widget and the active window's title. Unavailable when no
// accessibility bus can be reached.
std::unique_ptr<FocusSource> atspi_focus_source();

// The executable of a process ("/proc/<pid>/exe", resolved), or nothing.
std::optional<std::string> executable_of(pid_t pid);

// A scriptable source for tests: `emit` reports as the display server would.
class FakeFocusSource final : public FocusSource {
 public:
  Capability capability() const override {
    std::lock_guard lock(mutex_);
    return capability_;
  }
  vantrel_runtime::Result<void> start(FocusSink sink) override {
    std::lock_guard lock(mutex_);
    ++starts_;
    if (fail_start_) return vantrel_runtime::fail("cannot open display");
    sink_ = std::move(sink);
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    sink_ = {};
  }
  void emit(std::optional<FocusWindow> window, FocusReason reason = FocusReason::AppActivated) {
    std::lock_guard lock(mutex_);
    if (sink_.report) sink_.report(std::move(window), reason);
  }
  void close() {
    std::lock_guard lock(mutex_);
    auto closed = std::move(sink_.closed);
    sink_ = {};
    if (closed) closed();
  }
  void set_capability(Capability c) {
    std::lock_guard lock(mutex_);
    capability_ = c;
  }
  void set_fail_start(bool fail) {
    std::lock_guard lock(mutex_);
    fail_start_ = fail;
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(sink_.report);
  }

 private:
  mutable std::recursive_mutex mutex_;
  Capability capability_ = Capability::Full;
  bool fail_start_ = false;
  int starts_ = 0;
  FocusSink sink_;
};

class FakePresenceSource final : public PresenceSource {
 public:
  PresenceReading read() override {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  void set(PresenceReading r) {
    std::lock_guard lock(mutex_);
    reading_ = r;
  }

 private:
  std::mutex mutex_;
  PresenceReading reading_{0, Inhibit::No};
};

}  // namespace vantrel_platform::focus
