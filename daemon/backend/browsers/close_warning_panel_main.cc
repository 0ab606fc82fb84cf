// vantrel-panel: the daemon's close-warning panel, a process of its own.
#include "daemon/backend/browsers/close_warning_panel.h"

int main() {
  return vantrel_daemon_backend::close_warning_panel::run_panel_helper();
}
