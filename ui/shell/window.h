// The window shell on GTK 3 and WebKitGTK: the one main window, the page served from the embedded
// asset table under the "vantrel" scheme, the bridge between the page and the command dispatch,
// and event delivery to the page on the GTK main loop.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ui/commands/dispatch/dispatch.h"
#include "ui/shell/app_context.h"

namespace vantrel_ui_shell {

struct WindowOptions {
  // WebKit's automation mode, so WebKitWebDriver can drive the window.
  bool automation = false;
  // The page to open instead of the window declaration's; empty for the declared one.
  std::string start_uri;
  // Scripts run in the page before its own, after the bridge (the developer trace flag).
  std::vector<std::string> init_scripts;
};

// Sends events to the page. Any thread; the emission itself happens on the GTK main loop.
class UiEmitter {
 public:
  virtual ~UiEmitter() = default;
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

class WindowShell {
 public:
  // Opens the window the context declares as "main", named and iconed from the context, its page
  // served from the context's asset table. REQUIRES: GTK initialised, on the main thread; the
  // context has its asset table.
  WindowShell(vantrel_ui_commands::Dispatcher& dispatcher, AppContext context, WindowOptions options);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Runs the GTK main loop until the window closes or quit() is called; returns at once when quit()
  // was called before it (a stop asked for during start-up is not lost).
  void run();
  // Ends run(), or the run() still to come. Any thread, also before the window exists.
  static void quit();

  // The emitter of this shell, shareable with tasks that outlive a command.
  std::shared_ptr<UiEmitter> emitter();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Queues `event` with `payload` to the main loop, where it reaches every listener of the page.
// Any thread; returns at once.
void emit_on_main_thread(const std::shared_ptr<WindowShell::State>& state, std::string_view event,
                         nlohmann::ordered_json payload);

// The page's address in the embedded scheme for a window declaration's application-relative page.
std::string page_uri(const WindowDeclaration& window);

// The script the page gets before its own: window.vantrel.invoke / listen / commands. WebKitGTK
// gives a page no direct call into native code, only a script message handler; this global is the
// page's one way to reach the command dispatch and the shell's modules, standing for the direct
// calls of the page, and carries nothing but that.
std::string bridge_script(const PackageFacts& package);

}  // namespace vantrel_ui_shell
