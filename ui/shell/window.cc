#include "ui/shell/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "shared/runtime/json_text.h"
#include "ui/commands/dispatch/command_table.h"
#include "ui/shell/asset_table.h"
#include "ui/shell/menu_model.h"
#include "ui/shell/permissions.h"

namespace vantrel_ui_shell {

namespace cmds = vantrel_ui_commands;
using nlohmann::json;

struct WindowShell::State {
  cmds::Dispatcher* dispatcher = nullptr;
  AppContext context;
  WindowOptions options;
  // The label of the one window, as declared.
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Events the page listens to ("*" for all); main thread only.
  std::set<std::string> listened;
  // False once the window is gone: queued work then does nothing.
  std::atomic<bool> alive{true};
  std::weak_ptr<State> self;
};

namespace {

constexpr const char* kHandlerName = "vantrel";

// Runs `fn` on the GTK main loop: at once when called there, else queued.
template <class F>
void on_main_loop(F fn) {
  auto* boxed = new F(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

bool page_is_local(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_local_page(uri);
}

// --- the embedded page -----------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string_view> range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* r = soup_message_headers_get_one(headers, "Range")) range = r;
  auto response = serve_asset(assets, path ? path : "/", range);

  auto size = static_cast<gssize>(response.body.size());
  void* bytes = g_memdup2(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, size, g_free);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response_headers(response))
    soup_message_headers_append(out, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, out);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

// --- the bridge ------------------------------------------------------------------------------

// Answers one page call; the JSCContext and the reply are held until the main loop delivers.
struct PendingReply {
  JSCContext* context;
  WebKitScriptMessageReply* reply;
};

void deliver(PendingReply pending, const cmds::Answer& answer) {
  // {"ok":…,"value":…} with the records' keys in their order, written once, straight from the answer.
  std::string text = answer.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
  vantrel_runtime::append_json_value(text, answer.value);
  text.push_back('}');
  JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

cmds::Answer module_call(WindowShell::State& state, std::string_view key, const json& args) {
  if (check_module_command(state.context.permissions, key, state.label, page_is_local(state.view)) !=
      AclDecision::kAllowed)
    return cmds::Answer::error(not_allowed_by_acl(key));
  auto event_name = [&]() -> std::string {
    auto it = args.find("event");
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (key == "event.listen") {
    state.listened.insert(event_name());
    return cmds::Answer::success();
  }
  if (key == "event.unlisten") {
    state.listened.erase(event_name());
    return cmds::Answer::success();
  }
  if (key == "event.emit") {
    auto payload = args.contains("payload") ? args["payload"] : json(nullptr);
    emit_on_main_thread(state.self.lock(), event_name(), payload);
    return cmds::Answer::success();
  }
  // The application's name and version are the package facts'.
  if (key == "app.name") return cmds::Answer::success(state.context.package.name);
  if (key == "app.version") return cmds::Answer::success(state.context.package.version.text());
  if (key == "app.identifier") return cmds::Answer::success(state.context.config.identity.identifier);
  if (key == "window.title") return cmds::Answer::success(gtk_window_get_title(GTK_WINDOW(state.window)));
  if (key == "window.inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(state.window), &w, &h);
    return cmds::Answer::success({{"width", w}, {"height", h}});
  }
  if (key == "window.is_maximized")
    return cmds::Answer::success(gtk_window_is_maximized(GTK_WINDOW(state.window)) != 0);
  if (key == "window.internal_toggle_maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(state.window)))
      gtk_window_unmaximize(GTK_WINDOW(state.window));
    else
      gtk_window_maximize(GTK_WINDOW(state.window));
    return cmds::Answer::success();
  }
  if (key == "webview.internal_toggle_devtools") {
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(state.view)))
      return cmds::Answer::error("the developer tools are off");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(state.view);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr)
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return cmds::Answer::success();
  }
  if (key == "webview.set_webview_zoom") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_number())
      return cmds::Answer::error("set_webview_zoom needs a number `value`");
    webkit_web_view_set_zoom_level(state.view, it->get<double>());
    return cmds::Answer::success();
  }
  return cmds::Answer::error(cmds::command_not_found(key));
}

// What the page asked for, read from its message without throwing: a message that is not an object
// with a string `cmd`, an object `args` (when present) and a boolean `module` (when present) is
// malformed.
struct PageCall {
  std::string name;
  json args = json::object();
  bool module = false;
};

std::optional<PageCall> read_page_call(const json& request) {
  if (!request.is_object()) return std::nullopt;
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return std::nullopt;
  PageCall call;
  call.name = cmd->get<std::string>();
  if (auto args = request.find("args"); args != request.end()) {
    if (!args->is_object()) return std::nullopt;
    call.args = *args;
  }
  if (auto module = request.find("module"); module != request.end()) {
    if (!module->is_boolean()) return std::nullopt;
    call.module = module->get<bool>();
  }
  return call;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* state = static_cast<WindowShell::State*>(data);
  PendingReply pending{JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                       webkit_script_message_reply_ref(reply)};
  json request;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    request = json::parse(text, nullptr, false);
    g_free(text);
  }
  // A page from anywhere but the embedded scheme can call nothing, whatever it sent.
  if (!page_is_local(state->view)) {
    auto cmd = request.is_object() ? request.find("cmd") : request.end();
    deliver(pending, cmds::Answer::error(request.is_object() && cmd != request.end() && cmd->is_string()
                                             ? not_allowed_by_acl(cmd->get<std::string>())
                                             : std::string("malformed call")));
    return TRUE;
  }
  auto call = read_page_call(request);
  if (!call) {
    deliver(pending, cmds::Answer::error("malformed call"));
    return TRUE;
  }
  if (call->module) {
    deliver(pending, module_call(*state, call->name, call->args));
    return TRUE;
  }
  cmds::Invocation invocation;
  invocation.name = std::move(call->name);
  invocation.body = cmds::InvokeBody::of_json(std::move(call->args));
  invocation.window_label = state->label;
  invocation.answer = [pending](cmds::Answer answer) mutable {
    on_main_loop([pending, answer = std::move(answer)]() { deliver(pending, answer); });
  };
  cmds::handle_invocation(*state->dispatcher, std::move(invocation));
  return TRUE;
}

// --- the menu --------------------------------------------------------------------------------

struct MenuAction {
  WindowShell::State* state;
  std::string id;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  auto& state = *action->state;
  const std::string& id = action->id;
  if (id == "quit" || id == "close") {
    gtk_widget_destroy(state.window);
  } else if (id == "minimize" || id == "hide") {
    gtk_window_iconify(GTK_WINDOW(state.window));
  } else if (id == "maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(state.window)))
      gtk_window_unmaximize(GTK_WINDOW(state.window));
    else
      gtk_window_maximize(GTK_WINDOW(state.window));
  } else if (id == "fullscreen") {
    GdkWindow* w = gtk_widget_get_window(state.window);
    if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(GTK_WINDOW(state.window));
    else
      gtk_window_fullscreen(GTK_WINDOW(state.window));
  } else if (id == "undo" || id == "redo" || id == "cut" || id == "copy" || id == "paste" ||
             id == "select-all") {
    const char* command = id == "undo"    ? WEBKIT_EDITING_COMMAND_UNDO
                          : id == "redo"  ? WEBKIT_EDITING_COMMAND_REDO
                          : id == "cut"   ? WEBKIT_EDITING_COMMAND_CUT
                          : id == "copy"  ? WEBKIT_EDITING_COMMAND_COPY
                          : id == "paste" ? WEBKIT_EDITING_COMMAND_PASTE
                                          : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(state.view, command);
  }
  auto shared = state.self.lock();
  on_menu_event(
      id, [&](std::string event, json payload) { emit_on_main_thread(shared, event, std::move(payload)); });
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, WindowShell::State* state, GtkAccelGroup* accel,
                      bool bar) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::kSeparator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::kSubmenu:
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.items, state, accel, false));
        break;
      case MenuItem::Kind::kItem: {
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        auto* action = new MenuAction{state, item.id};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_menu_item), action,
            [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
        if (!item.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
          if (key != 0) gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  return shell;
}

// --- zoom shortcuts --------------------------------------------------------------------------

// Control with "+"/"=", "-" or "0" zooms the page in, out, or back to its own size.
gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* state = static_cast<WindowShell::State*>(data);
  if (state->view == nullptr || (event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  double level = webkit_web_view_get_zoom_level(state->view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      level = std::min(level * 1.1, 5.0);
      break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      level = std::max(level / 1.1, 0.25);
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      level = 1.0;
      break;
    default:
      return FALSE;
  }
  webkit_web_view_set_zoom_level(state->view, level);
  return TRUE;
}

// --- automation ------------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<WindowShell::State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& package = static_cast<WindowShell::State*>(data)->context.package;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(package.package_name).c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(package.version.major),
                                      static_cast<guint64>(package.version.minor),
                                      static_cast<guint64>(package.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

std::string page_uri(const WindowDeclaration& window) {
  return std::string(kPageOrigin) + "/" + std::string(window.url);
}

std::string bridge_script(const PackageFacts& package) {
  json commands = json::array();
  for (const auto& c : cmds::command_table())
    commands.push_back(
        {{"name", c.name}, {"mode", c.mode == cmds::CommandMode::kAtOnce ? "at_once" : "spawned"}});
  return std::string(R"JS((function () {
  "use strict";
  if (window.vantrel) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
  if (!handler) return;
  const listeners = new Map();
  async function call(message) {
    const envelope = JSON.parse(await handler.postMessage(JSON.stringify(message)));
    if (envelope.ok) return envelope.value;
    throw envelope.value;
  }
  Object.defineProperty(window, "vantrel", { value: Object.freeze({
    commands: Object.freeze()JS") +
         commands.dump() + R"JS(),
    version: )JS" +
         json(package.version.text()).dump() + R"JS(,
    invoke(name, args) { return call({ cmd: String(name), args: args === undefined ? {} : args }); },
    module(name, args) { return call({ module: true, cmd: String(name), args: args === undefined ? {} : args }); },
    async listen(event, handler) {
      event = String(event);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      await call({ module: true, cmd: "event.listen", args: { event } });
      return () => { const s = listeners.get(event); if (s) s.delete(handler); };
    },
  }) });
  Object.defineProperty(window, "__vantrelDeliver", { value: function (name, text) {
    const payload = JSON.parse(text);
    for (const key of [name, "*"]) {
      const set = listeners.get(key);
      if (!set) continue;
      for (const h of set) { try { h(name, payload); } catch (e) { console.error(e); } }
    }
  } });
})();)JS";
}

void emit_on_main_thread(const std::shared_ptr<WindowShell::State>& state, std::string_view event,
                         nlohmann::ordered_json payload) {
  // The payload goes to the page as JSON text in a string, for JSON.parse: the engine compiles a
  // script holding it as an object literal into code a value at a time, and the statistics of a
  // day of ten thousand windows took it 60 ms or more of the page's thread at each snapshot whose
  // text it had not compiled before, where parsing the text takes a few milliseconds. The text is
  // made on the caller's thread, off the window's main loop.
  std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  std::weak_ptr<WindowShell::State> weak = state;
  on_main_loop([weak, event = std::string(event), text = std::move(text)]() {
    auto s = weak.lock();
    if (!s || !s->alive.load() || s->view == nullptr) return;
    if (!page_is_local(s->view)) return;
    if (!s->listened.contains(event) && !s->listened.contains("*")) return;
    std::string script = "window.__vantrelDeliver && window.__vantrelDeliver(" + json(event).dump() + "," +
                         json(text).dump(-1, ' ', false, json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

namespace {
class ShellEmitter : public UiEmitter {
 public:
  explicit ShellEmitter(std::shared_ptr<WindowShell::State> state) : state_(std::move(state)) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    emit_on_main_thread(state_, event, std::move(payload));
  }

 private:
  std::shared_ptr<WindowShell::State> state_;
};
}  // namespace

WindowShell::WindowShell(cmds::Dispatcher& dispatcher, AppContext app, WindowOptions options)
    : state_(std::make_shared<State>()) {
  state_->dispatcher = &dispatcher;
  state_->self = state_;
  state_->context = std::move(app);
  state_->options = std::move(options);
  const WindowDeclaration* declared = state_->context.window(kMainWindowLabel);
  if (declared == nullptr || state_->context.assets == nullptr)
    throw std::logic_error("the application context declares no main window or has no page");
  const WindowDeclaration& decl = *declared;
  state_->label = std::string(decl.label);
  const PackageFacts& package = state_->context.package;
  g_set_application_name(std::string(package.name).c_str());

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_request,
                                         const_cast<AssetTable*>(state_->context.assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vantrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vantrel");
  if (state_->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), state_.get());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vantrel", G_CALLBACK(on_script_message),
                   state_.get());
  std::string script = bridge_script(package);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  for (const auto& extra : state_->options.init_scripts) {
    WebKitUserScript* s =
        webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }

  WebKitSettings* settings = webkit_settings_new();
  // The web inspector, as the declaration has it. Nothing the page can call is checked only in the
  // page: the daemon decides every change to a profile, and the teardown commands refuse natively
  // while a lock may hold, so a console adds no way past a lock that this user lacks without it.
  webkit_settings_set_enable_developer_extras(settings, decl.devtools ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings, decl.javascript ? TRUE : FALSE);

  state_->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings", settings,
      "is-controlled-by-automation", state_->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  state_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(state_->window);
  gtk_window_set_title(window, std::string(decl.title).c_str());
  gtk_window_set_default_size(window, static_cast<int>(decl.inner_size.width),
                              static_cast<int>(decl.inner_size.height));
  GdkGeometry hints{};
  int hint_mask = 0;
  if (decl.min_inner_size) {
    hints.min_width = static_cast<int>(decl.min_inner_size->width);
    hints.min_height = static_cast<int>(decl.min_inner_size->height);
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (decl.max_inner_size) {
    hints.max_width = static_cast<int>(decl.max_inner_size->width);
    hints.max_height = static_cast<int>(decl.max_inner_size->height);
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (hint_mask != 0) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(hint_mask));
  gtk_window_set_resizable(window, decl.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(window, decl.closable ? TRUE : FALSE);
  gtk_window_set_decorated(window, decl.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window, decl.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window, decl.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, decl.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, decl.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, decl.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, decl.focus ? TRUE : FALSE);
  if (decl.visible_on_all_workspaces) gtk_window_stick(window);
  if (decl.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (decl.maximized) gtk_window_maximize(window);
  if (decl.fullscreen) gtk_window_fullscreen(window);
  gtk_widget_set_name(state_->window, std::string(decl.label).c_str());
  // The default icon's pixels are the context's constant data, used in place.
  const WindowIcon& icon = state_->context.default_icon;
  if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  if (decl.zoom_hotkeys)
    g_signal_connect(state_->window, "key-press-event", G_CALLBACK(on_zoom_key), state_.get());

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(state_->window), accel);
  auto menu = with_uninstall_item(default_app_menu(package.name));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menu)
    gtk_box_pack_start(GTK_BOX(box), build_menu(menu->items, state_.get(), accel, true), FALSE, FALSE, 0);
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(state_->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(state_->window), box);

  g_signal_connect(state_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<State*>(data);
                     s->alive = false;
                     s->view = nullptr;
                     s->window = nullptr;
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   state_.get());
  std::string start = state_->options.start_uri.empty() ? page_uri(decl) : state_->options.start_uri;
  webkit_web_view_load_uri(state_->view, start.c_str());
  if (decl.visible) {
    gtk_widget_show_all(state_->window);
    gtk_widget_grab_focus(GTK_WIDGET(state_->view));
  } else {
    gtk_widget_show_all(box);
  }
}

WindowShell::~WindowShell() {
  state_->alive = false;
  if (state_->window != nullptr) gtk_widget_destroy(state_->window);
}

namespace {
// Set by the first quit() and never cleared: the process ends after its one window.
std::atomic<bool> quit_requested{false};
}  // namespace

void WindowShell::run() {
  // A quit() that came before this point either set the flag seen here, or queued its source after
  // this check, so the loop below dispatches it.
  if (state_->window != nullptr && !quit_requested.load()) gtk_main();
}

void WindowShell::quit() {
  quit_requested.store(true);
  // Always queued, never run in place: called on a thread that can take the idle main context (before
  // the loop runs), an in-place call would find no loop to end and be lost.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

std::shared_ptr<UiEmitter> WindowShell::emitter() {
  return std::make_shared<ShellEmitter>(state_);
}

}  // namespace vantrel_ui_shell
