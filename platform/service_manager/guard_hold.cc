#include "platform/service_manager/guard_hold.h"

namespace vantrel_platform::service_manager {

bool guard_holds_this_daemon(const GuardHoldView& view) {
  std::error_code ec;
  const auto self = std::filesystem::canonical(view.self_exe, ec);
  if (ec || self != view.guarded_daemon) return false;
  for (const auto& p : {view.guarded_daemon, view.guard_unit, view.user_unit}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !view.system_owned(st)) return false;
  }
  return true;
}

}  // namespace vantrel_platform::service_manager
