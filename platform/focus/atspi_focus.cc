// The focus watch of a Wayland session: the accessibility bus (AT-SPI) tells which window of which
// application became active (window:activate), which widget took the keyboard focus and the title of
// the active window when it changes. One thread ("atspi-focus-monitor") owns every libatspi object
// and runs its own GLib main context, so the daemon's other threads and main context are untouched.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/focus/focus_source.h"
#include "platform/loader/shared_library.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_platform::focus {

namespace {

constexpr std::string_view kTarget = "vantrel_platform::focus::atspi";

// libatspi (and the D-Bus library under it) is opened when a Wayland session's focus is first
// watched; the monitor thread runs only once it opened.
#define VANTREL_ATSPI_CALLS(F)           \
  F(atspi_init)                          \
  F(atspi_set_main_context)              \
  F(atspi_event_listener_new)            \
  F(atspi_event_listener_register)       \
  F(atspi_event_get_type)                \
  F(atspi_get_desktop)                   \
  F(atspi_accessible_get_name)           \
  F(atspi_accessible_get_process_id)     \
  F(atspi_accessible_get_application)    \
  F(atspi_accessible_get_role)           \
  F(atspi_accessible_get_parent)         \
  F(atspi_accessible_get_state_set)      \
  F(atspi_accessible_get_child_count)    \
  F(atspi_accessible_get_child_at_index) \
  F(atspi_state_set_contains)

struct AtspiCalls {
  VANTREL_ATSPI_CALLS(VANTREL_LOADED_CALL)
};

vantrel_runtime::Result<AtspiCalls> open_atspi() {
  auto lib = VANTREL_TRY(loader::open_library({"libatspi.so.0"}));
  AtspiCalls calls;
  VANTREL_ATSPI_CALLS(VANTREL_RESOLVE_CALL)
  return calls;
}

const vantrel_runtime::Result<AtspiCalls>& opened_atspi() {
  static const vantrel_runtime::Result<AtspiCalls> opened = open_atspi();
  return opened;
}

// REQUIRES: opened_atspi() succeeded (every caller runs on the monitor thread, which starts only then).
const AtspiCalls& atspi() {
  return *opened_atspi();
}

// Whether an accessibility bus can be reached: named outright, or handed out by the session bus's
// org.a11y.Bus (which starts it on demand). Asked on a connection of its own, never libatspi's.
bool accessibility_bus_reachable() {
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) return true;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  bool ok = false;
  if (reply) {
    const gchar* a = nullptr;
    g_variant_get(reply, "(&s)", &a);
    ok = a && *a;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return ok;
}

std::string take_text(gchar* text) {
  std::string out = text ? vantrel_runtime::sanitize_utf8(text) : std::string();
  g_free(text);
  return out;
}

bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

// "atspi:" + the application's bus name + the object's path: unique while the window lives.
std::string window_id_of(AtspiAccessible* w) {
  AtspiObject* object = &w->parent;
  std::string id = "atspi:";
  if (object->app && object->app->bus_name) id += object->app->bus_name;
  if (object->path) id += object->path;
  return id;
}

FocusWindow describe(AtspiAccessible* w) {
  FocusWindow out;
  out.window_id = window_id_of(w);
  out.title = take_text(atspi().atspi_accessible_get_name(w, nullptr));
  GError* error = nullptr;
  const guint pid = atspi().atspi_accessible_get_process_id(w, &error);
  if (error) {
    g_error_free(error);
  } else if (pid > 0) {
    out.pid = pid;
    out.exe_path = executable_of(static_cast<pid_t>(pid));
  }
  if (AtspiAccessible* app = atspi().atspi_accessible_get_application(w, nullptr)) {
    out.app_name = take_text(atspi().atspi_accessible_get_name(app, nullptr));
    g_object_unref(app);
  }
  if (out.app_name.empty() && out.exe_path) out.app_name = std::filesystem::path(*out.exe_path).filename();
  if (out.app_name.empty() && out.pid) out.app_name = "pid-" + std::to_string(*out.pid);
  return out;
}

// The top-level window an object lies in (a reference the caller releases), or null.
AtspiAccessible* window_of(AtspiAccessible* object) {
  AtspiAccessible* at = static_cast<AtspiAccessible*>(g_object_ref(object));
  for (int depth = 0; at && depth < 64; ++depth) {
    if (is_window_role(atspi().atspi_accessible_get_role(at, nullptr))) return at;
    AtspiAccessible* parent = atspi().atspi_accessible_get_parent(at, nullptr);
    g_object_unref(at);
    at = parent;
    if (at && atspi().atspi_accessible_get_role(at, nullptr) == ATSPI_ROLE_APPLICATION) {
      g_object_unref(at);
      return nullptr;
    }
  }
  if (at) g_object_unref(at);
  return nullptr;
}

bool has_state(AtspiAccessible* object, AtspiStateType state) {
  AtspiStateSet* set = atspi().atspi_accessible_get_state_set(object);
  if (!set) return false;
  const bool on = atspi().atspi_state_set_contains(set, state);
  g_object_unref(set);
  return on;
}

// The window of any application that is active now (a reference the caller releases), or null.
AtspiAccessible* active_window_now() {
  AtspiAccessible* desktop = atspi().atspi_get_desktop(0);
  if (!desktop) return nullptr;
  AtspiAccessible* found = nullptr;
  const gint apps = atspi().atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi().atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    const gint windows = atspi().atspi_accessible_get_child_count(app, nullptr);
    for (gint j = 0; j < windows && !found; ++j) {
      AtspiAccessible* w = atspi().atspi_accessible_get_child_at_index(app, j, nullptr);
      if (!w) continue;
      if (has_state(w, ATSPI_STATE_ACTIVE))
        found = w;
      else
        g_object_unref(w);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// The one monitor thread of the process: libatspi keeps process-wide state, so it is set up once
// and kept; a source's start and stop only hand it a sink or take it away.
class Monitor {
 public:
  static Monitor& instance() {
    static Monitor* m = new Monitor;  // lives as long as the process: its thread is never joined
    return *m;
  }

  vantrel_runtime::Result<void> attach(FocusSink sink) {
    VANTREL_TRY_VOID(ensure_running());
    {
      std::lock_guard lock(sink_mutex_);
      sink_ = std::move(sink);
    }
    // The first report comes from the monitor thread, like every other.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          static_cast<Monitor*>(self)->report_initial();
          return G_SOURCE_REMOVE;
        },
        this);
    return {};
  }

  void detach() {
    std::lock_guard lock(sink_mutex_);
    sink_ = {};
  }

 private:
  Monitor() = default;

  vantrel_runtime::Result<void> ensure_running() {
    std::unique_lock lock(start_mutex_);
    if (state_ == State::Running) return {};
    if (state_ == State::Failed) return vantrel_runtime::fail(failure_);
    if (const auto& opened = opened_atspi(); !opened) {
      state_ = State::Failed;
      failure_ = opened.error().message;
      return vantrel_runtime::fail(failure_);
    }
    state_ = State::Starting;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      state_ = State::Failed;
      failure_ = "spawn atspi-focus-monitor failed";
      return vantrel_runtime::fail(failure_);
    }
    started_.wait(lock, [&] { return state_ != State::Starting; });
    if (state_ == State::Failed) return vantrel_runtime::fail(failure_);
    return {};
  }

  void fail_start(std::string why) {
    std::lock_guard lock(start_mutex_);
    state_ = State::Failed;
    failure_ = std::move(why);
    started_.notify_all();
  }

  void run() {
    pthread_setname_np(pthread_self(), "atspi-focus-mon");
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    const int init = atspi().atspi_init();
    if (init != 0 && init != 1) {
      fail_start("the accessibility bus could not be joined (atspi_init " + std::to_string(init) + ")");
      return;
    }
    atspi().atspi_set_main_context(context_);
    listener_ = atspi().atspi_event_listener_new(
        [](AtspiEvent* event, void* self) {
          static_cast<Monitor*>(self)->on_event(event);
          g_boxed_free(atspi().atspi_event_get_type(), event);
        },
        this, nullptr);
    for (const char* type : {"window:activate", "window:deactivate", "object:state-changed:focused",
                             "object:property-change:accessible-name"}) {
      GError* error = nullptr;
      if (!atspi().atspi_event_listener_register(listener_, type, &error)) {
        std::string why = std::string("cannot listen for ") + type + ": " + (error ? error->message : "?");
        if (error) g_error_free(error);
        fail_start(std::move(why));
        return;
      }
    }
    VLOG_INFO(kTarget, "vantrel_platform_focus: atspi-focus-monitor thread running");
    {
      std::lock_guard lock(start_mutex_);
      state_ = State::Running;
      started_.notify_all();
    }
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop);  // for the process's life
  }

  bool is_current(AtspiAccessible* object) const {
    return current_ && window_id_of(object) == window_id_of(current_);
  }

  void set_current(AtspiAccessible* w) {
    if (current_) g_object_unref(current_);
    current_ = w ? static_cast<AtspiAccessible*>(g_object_ref(w)) : nullptr;
  }

  void report(AtspiAccessible* w, FocusReason reason) {
    std::optional<FocusWindow> window;
    if (w) window = describe(w);
    if (window) VLOG_DEBUG(kTarget, "atspi focus", {"app", window->app_name}, {"title", window->title});
    std::lock_guard lock(sink_mutex_);
    if (sink_.report) sink_.report(std::move(window), reason);
  }

  void report_initial() {
    AtspiAccessible* w = active_window_now();
    set_current(w);
    report(w, FocusReason::Initial);
    if (w) g_object_unref(w);
  }

  void on_event(AtspiEvent* event) {
    if (!event->source || !event->type) return;
    const std::string_view type = event->type;
    if (type == "window:activate") {
      set_current(event->source);
      report(event->source, FocusReason::AppActivated);
    } else if (type == "window:deactivate") {
      if (!is_current(event->source)) return;
      set_current(nullptr);
      report(nullptr, FocusReason::AppActivated);
    } else if (type.starts_with("object:state-changed:focused")) {
      if (event->detail1 != 1) return;
      AtspiAccessible* w = window_of(event->source);
      if (!w) return;
      if (!is_current(w)) {
        set_current(w);
        report(w, FocusReason::WindowFocusChanged);
      }
      g_object_unref(w);
    } else if (type.starts_with("object:property-change:accessible-name")) {
      if (is_current(event->source)) report(event->source, FocusReason::WindowFocusChanged);
    }
  }

  enum class State { Idle, Starting, Running, Failed };
  std::mutex start_mutex_;
  std::condition_variable started_;
  State state_ = State::Idle;
  std::string failure_;
  GMainContext* context_ = nullptr;
  AtspiEventListener* listener_ = nullptr;
  AtspiAccessible* current_ = nullptr;  // the monitor thread's alone
  std::mutex sink_mutex_;
  FocusSink sink_;
};

class AtspiFocusSource final : public FocusSource {
 public:
  ~AtspiFocusSource() override { stop(); }

  Capability capability() const override {
    return accessibility_bus_reachable() ? Capability::Full : Capability::Unavailable;
  }

  vantrel_runtime::Result<void> start(FocusSink sink) override {
    if (!accessibility_bus_reachable()) return vantrel_runtime::fail("no accessibility bus (AT-SPI)");
    VANTREL_TRY_VOID(Monitor::instance().attach(std::move(sink)));
    attached_ = true;
    return {};
  }

  void stop() override {
    if (!attached_) return;
    attached_ = false;
    Monitor::instance().detach();
  }

 private:
  bool attached_ = false;
};

}  // namespace

std::unique_ptr<FocusSource> atspi_focus_source() {
  return std::make_unique<AtspiFocusSource>();
}

}  // namespace vantrel_platform::focus
