#include "ui/shell/client_storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>

#include "platform/paths/paths.h"
#include "shared/runtime/unicode.h"

namespace vantrel_ui_shell::client_storage {

namespace fs = std::filesystem;

vantrel_runtime::Result<fs::path> default_config_dir() {
  auto dir = vantrel_platform::paths::process_paths().app_config_dir();
  if (!dir) return vantrel_runtime::fail("could not resolve the home folder");
  return *dir;
}

vantrel_runtime::Result<bool> adopt_moved_config_dir(const fs::path& moved, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(moved, ec))) return false;
  // Anything at the target (a link too) is the folder in use, or not ours to replace.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return vantrel_runtime::fail("create " + to.parent_path().string() + ": " + ec.message());
  fs::rename(moved, to, ec);
  if (!ec) return true;
  if (ec != std::errc::cross_device_link)
    return vantrel_runtime::fail("move " + moved.string() + " to " + to.string() + ": " + ec.message());
  // Another file system: a copy beside the target, renamed into place once whole (permissions go
  // with each file), then the old folder goes.
  const fs::path staged = to.parent_path() / (".staged-" + to.filename().string());
  fs::remove_all(staged, ec);
  fs::copy(moved, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) ::chmod(staged.c_str(), 0700);
  if (!ec) fs::rename(staged, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    return vantrel_runtime::fail("copy " + moved.string() + " to " + to.string() + ": " + ec.message());
  }
  fs::remove_all(moved, ec);
  return true;
}

vantrel_runtime::Result<bool> adopt_moved_config_dir() {
  const vantrel_platform::paths::LinuxPaths paths;
  auto base = paths.moved_base("XDG_CONFIG_HOME", ".config");
  if (!base) return false;
  auto to = default_config_dir();
  if (!to) return std::unexpected(to.error());
  return adopt_moved_config_dir(*base / vantrel_platform::paths::kAppIdentifier, *to);
}

vantrel_runtime::Result<fs::path> version_path(const ConfigDirResolver& resolve) {
  auto dir = resolve();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kVersionFileName;
}

std::uint32_t parse_version(std::string_view content) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
  while (!content.empty() && is_space(content.back())) content.remove_suffix(1);
  if (content.starts_with('+')) content.remove_prefix(1);
  if (content.empty() || content.front() < '0' || content.front() > '9') return 0;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(content.data(), content.data() + content.size(), value);
  if (ec != std::errc() || ptr != content.data() + content.size()) return 0;
  return value;
}

namespace {

std::uint32_t read_version(const ConfigDirResolver& resolve) {
  auto path = version_path(resolve);
  if (!path) return 0;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  if (!vantrel_runtime::is_valid_utf8(content)) return 0;
  return parse_version(content);
}

vantrel_runtime::Result<void> persist(const ConfigDirResolver& resolve, std::uint32_t version) {
  auto path = version_path(resolve);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return vantrel_runtime::fail(ec.message());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) return vantrel_runtime::fail(std::strerror(errno));
  out << version;
  out.close();
  if (!out) return vantrel_runtime::fail(std::strerror(errno));
  return {};
}

}  // namespace

void check(const ConfigDirResolver& resolve, std::ostream& err) {
  std::uint32_t version = read_version(resolve);
  if (version > kSupportedVersion) {
    err << "[vantrel] storage_version " << version << " is newer than supported " << kSupportedVersion
        << "; leaving config store as-is (will re-auth if needed)\n";
    return;
  }
  if (version == kSupportedVersion) return;
  if (auto r = persist(resolve, kSupportedVersion); !r)
    err << "[vantrel] failed to persist storage_version " << kSupportedVersion
        << " (fail-soft): " << r.error().message << "\n";
}

}  // namespace vantrel_ui_shell::client_storage
