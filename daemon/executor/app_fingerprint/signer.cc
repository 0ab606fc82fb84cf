#include "daemon/executor/app_fingerprint/signer.h"

#include <array>

namespace vantrel_daemon_executor::app_fingerprint {

std::string_view signer_label(const Signer& s) {
  if (std::holds_alternative<SystemCode>(s)) return "system";
  if (std::holds_alternative<Unsigned>(s)) return "unsigned";
  return "unknown";
}

bool is_system_code(const fs::path& canonical, const struct stat& st) {
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  static constexpr std::array<std::string_view, 9> prefixes = {
      "/usr/", "/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/", "/opt/", "/snap/"};
  const std::string p = canonical.string();
  for (auto prefix : prefixes) {
    if (p.starts_with(prefix)) return true;
  }
  return p.starts_with("/var/lib/flatpak/");
}

Signer signer_of(const fs::path& path, const SystemCodeCheck& check, const fs::path* contents) {
  if (contents && !contents->empty()) {
    auto st = regular_file_stat(*contents);
    if (!st || !path.is_absolute()) return Undetermined{kNoSuchFile};
    return check(path.lexically_normal(), *st) ? Signer{SystemCode{}} : Signer{Unsigned{}};
  }
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return Undetermined{kNoSuchFile};
  auto st = regular_file_stat(canonical);
  if (!st) return Undetermined{kNoSuchFile};
  return check(canonical, *st) ? Signer{SystemCode{}} : Signer{Unsigned{}};
}

}  // namespace vantrel_daemon_executor::app_fingerprint
