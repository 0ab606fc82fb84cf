// The panel helper: one GTK window, drawn from the lines on stdin, reporting on stdout.
//
//   in:  "show\t<family>\t<title>\t<message>\t<button>\t<1|0 button enabled>", "hide", "shot\t<png path>"
//   out: "ready" once the display is open, then "drawn", "hidden", "pressed" (the button), "shot\t1|0"
//
// It ends at the end of its input, and with the display.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/backend/browsers/close_warning_panel.h"

namespace vantrel_daemon_backend::close_warning_panel {
namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 138;

struct Widgets {
  GtkWidget* panel = nullptr;
  GtkWidget* fixed = nullptr;
  GtkWidget* icon = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* message = nullptr;
  GtkWidget* button = nullptr;
};

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

const char* icon_for(const std::string& family) {
  auto* theme = gtk_icon_theme_get_default();
  std::vector<const char*> names;
  if (family == "firefox") names = {"firefox", "firefox-esr"};
  if (family == "chrome") names = {"google-chrome", "chromium"};
  names.push_back("web-browser");
  for (const char* name : names)
    if (gtk_icon_theme_has_icon(theme, name)) return name;
  return "web-browser";
}

Widgets build() {
  Widgets w;
  w.panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* win = GTK_WINDOW(w.panel);
  gtk_window_set_title(win, "Vantrel");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_stick(win);
  gtk_window_set_resizable(win, FALSE);
  gtk_widget_set_size_request(w.panel, kWidth, kHeight);
  // Closed from the window manager, it only hides; it is built once.
  g_signal_connect(w.panel, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  w.fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(w.panel), w.fixed);
  w.icon = gtk_image_new();
  gtk_widget_set_size_request(w.icon, 44, 44);
  gtk_fixed_put(GTK_FIXED(w.fixed), w.icon, 18, kHeight - 74 - 44);
  w.title = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(w.title), 0);
  gtk_label_set_ellipsize(GTK_LABEL(w.title), PANGO_ELLIPSIZE_END);
  gtk_widget_set_size_request(w.title, 326, 18);
  gtk_fixed_put(GTK_FIXED(w.fixed), w.title, 76, kHeight - 98 - 18);
  w.message = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(w.message), 0);
  gtk_label_set_yalign(GTK_LABEL(w.message), 0);
  gtk_label_set_line_wrap(GTK_LABEL(w.message), TRUE);
  gtk_label_set_lines(GTK_LABEL(w.message), 3);
  gtk_label_set_ellipsize(GTK_LABEL(w.message), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(w.message), 1);  // the size request sets the width
  gtk_widget_set_size_request(w.message, 326, 46);
  gtk_widget_set_sensitive(w.message, FALSE);  // the secondary text colour
  gtk_fixed_put(GTK_FIXED(w.fixed), w.message, 76, kHeight - 48 - 46);
  w.button = gtk_button_new_with_label("");
  gtk_fixed_put(GTK_FIXED(w.fixed), w.button, 202, kHeight - 12 - 32);
  g_signal_connect(w.button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { say("pressed"); }), nullptr);
  gtk_widget_show_all(w.fixed);
  return w;
}

void draw(Widgets& w, const std::vector<std::string>& f) {
  // f: "show", family, title, message, button, enabled
  if (!w.panel) w = build();
  gtk_image_set_from_icon_name(GTK_IMAGE(w.icon), icon_for(f[1]), GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(w.icon), 44);
  char* markup = g_markup_printf_escaped("<b>%s</b>", f[2].c_str());
  gtk_label_set_markup(GTK_LABEL(w.title), markup);
  g_free(markup);
  gtk_label_set_text(GTK_LABEL(w.message), f[3].c_str());
  const bool enabled = f[5] == "1";
  gtk_button_set_label(GTK_BUTTON(w.button), f[4].c_str());
  gtk_widget_set_sensitive(w.button, enabled);
  gtk_widget_set_visible(w.button, enabled);
  gtk_widget_set_size_request(w.button, -1, -1);
  int fitted = 0;
  gtk_widget_get_preferred_width(w.button, nullptr, &fitted);
  const int width = std::max(fitted, 96) + 16;
  gtk_widget_set_size_request(w.button, width, 32);
  gtk_fixed_move(GTK_FIXED(w.fixed), w.button, 402 - width, kHeight - 12 - 32);

  // Top centre of the primary monitor's work area, 12 px below its top.
  GdkRectangle area{0, 0, 0, 0};
  auto* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(GTK_WINDOW(w.panel), area.x + (area.width - kWidth) / 2, area.y + 12);
  gtk_widget_show(w.panel);
  say("drawn");
}

bool screenshot(Widgets& w, const std::string& path) {
  if (!w.panel || !gtk_widget_get_mapped(w.panel)) return false;
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(w.panel), &x, &y);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, kWidth, kHeight);
  if (!shot) return false;
  const bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& w = *static_cast<Widgets*>(data);
  gchar* raw = nullptr;
  gsize length = 0;
  const auto status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_AGAIN) return TRUE;
  if (status != G_IO_STATUS_NORMAL || !raw) {
    g_free(raw);
    gtk_main_quit();
    return FALSE;
  }
  std::string line(raw, length);
  g_free(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto f = split_tabs(line);
  if (f[0] == "show" && f.size() == 6) {
    draw(w, f);
  } else if (f[0] == "hide") {
    if (w.panel) gtk_widget_hide(w.panel);
    say("hidden");
  } else if (f[0] == "shot" && f.size() == 2) {
    say(screenshot(w, f[1]) ? "shot\t1" : "shot\t0");
  }
  return TRUE;
}

}  // namespace

int run_panel_helper() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  say("ready");
  static Widgets widgets;
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &widgets);
  gtk_main();
  return 0;
}

}  // namespace vantrel_daemon_backend::close_warning_panel
