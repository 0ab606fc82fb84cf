// Paths for tests: every location is a field the test sets, by default below one root folder, so a
// test can point a whole process's state at a temporary directory.
#pragma once

#include <optional>

#include "platform/paths/paths.h"

namespace vantrel_platform::paths {

class FakePaths final : public Paths {
 public:
  // Every location below `root`: "system", "system/mtls", "run", "home", "home/data", ...
  explicit FakePaths(const fs::path& root)
      : system_state(root / "system"),
        mtls(root / "system" / "mtls"),
        runtime(root / "run"),
        home(root / "home"),
        daemon(DaemonDirs{root / "home" / "data", root / "home" / "config",
                          root / "home" / "config" / "crypto"}),
        app_config(root / "home" / "app") {}

  fs::path system_state;
  fs::path mtls;
  fs::path runtime;
  std::optional<fs::path> home;
  std::optional<DaemonDirs> daemon;
  std::optional<fs::path> app_config;

  fs::path system_state_dir() const override { return system_state; }
  fs::path mtls_dir() const override { return mtls; }
  fs::path runtime_dir() const override { return runtime; }
  fs::path socket_path(Socket socket) const override { return runtime / socket_file_name(socket); }
  std::optional<fs::path> home_dir() const override { return home; }
  std::optional<DaemonDirs> daemon_dirs() const override { return daemon; }
  std::optional<fs::path> app_config_dir() const override { return app_config; }
};

}  // namespace vantrel_platform::paths
