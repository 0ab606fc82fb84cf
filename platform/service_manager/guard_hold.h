// Whether the root guard holds this daemon: the process runs the root-owned copy of the guarded
// tier, and the guard's system unit and the root-owned user unit it keeps enabled are in place and
// root's. Only then can the daemon's own user not simply stop it for good.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace vantrel_platform::service_manager {

struct GuardHoldView {
  std::filesystem::path self_exe = "/proc/self/exe";
  std::filesystem::path guarded_daemon = "/usr/lib/vantrel/guarded/vantrel-daemon-server";
  std::filesystem::path guard_unit = "/etc/systemd/system/vantrel-guard.service";
  std::filesystem::path user_unit = "/etc/systemd/user/vantrel-daemon.service";
  // Whether a file with this status is the system's own: owned by root, writable by nobody else.
  std::function<bool(const struct stat&)> system_owned = [](const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
};

bool guard_holds_this_daemon(const GuardHoldView& view = {});

}  // namespace vantrel_platform::service_manager
