#include "daemon/executor/app_fingerprint/signer.h"

#include <array>
#include <cerrno>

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

namespace {

// Why a path gives no file to judge: missing (or not a regular file) or unreadable.
Undetermined missing_or_unreadable(const std::error_code& ec) {
  if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return Undetermined{kNoCodeObject};
  }
  return Undetermined{kCodeUnreadable};
}

std::variant<struct stat, Undetermined> stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    return missing_or_unreadable(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return Undetermined{kNoCodeObject};
  return st;
}

}  // namespace

Signer signer_of(const fs::path& path, const SystemCodeCheck& check, const fs::path* contents) {
  if (path.empty() || !path.is_absolute()) return Undetermined{kPathNotRepresentable};
  if (contents && !contents->empty()) {
    auto st = stat_of(*contents);
    if (auto* u = std::get_if<Undetermined>(&st)) return *u;
    return check(path.lexically_normal(), std::get<struct stat>(st)) ? Signer{SystemCode{}}
                                                                     : Signer{Unsigned{}};
  }
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return missing_or_unreadable(ec);
  auto st = stat_of(canonical);
  if (auto* u = std::get_if<Undetermined>(&st)) return *u;
  return check(canonical, std::get<struct stat>(st)) ? Signer{SystemCode{}} : Signer{Unsigned{}};
}

Signer SignerCache::signer_of(const fs::path& path, const fs::path* contents) {
  // Keyed by the version of the file read and the path it is known by (the system-code test looks
  // at both); an unreadable file is asked again next time.
  struct stat st {};
  const fs::path& read = contents && !contents->empty() ? *contents : path;
  const bool known = ::stat(read.c_str(), &st) == 0;
  auto id = FileIdentity::of(st);
  const auto key = std::pair{path.string(), std::array{id.dev, id.ino, id.mtime_s, id.mtime_ns, id.size}};
  if (known) {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(key); it != answers_.end()) return it->second;
  }
  verified_.fetch_add(1);
  Signer s = verifier_->verify(path, contents);
  if (known && !std::holds_alternative<Undetermined>(s)) {
    std::lock_guard lock(mutex_);
    if (answers_.size() >= 8192) answers_.clear();
    answers_.emplace(key, s);
  }
  return s;
}

}  // namespace vantrel_daemon_executor::app_fingerprint
