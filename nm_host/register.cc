#include "nm_host/register.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

#include "shared/runtime/unicode.h"

namespace vantrel_nm_host::register_manifests {

namespace {
constexpr std::string_view kChromiumTemplate =
    "{\n"
    "  \"name\": \"com.vantrel.bridge\",\n"
    "  \"description\": \"Vantrel daemon bridge\",\n"
    "  \"path\": \"__HOST_BINARY__\",\n"
    "  \"type\": \"stdio\",\n"
    "  \"allowed_origins\": [\"chrome-extension://__CHROME_EXTENSION_ID__/\"]\n"
    "}\n";
constexpr std::string_view kGeckoTemplate =
    "{\n"
    "  \"name\": \"com.vantrel.bridge\",\n"
    "  \"description\": \"Vantrel daemon bridge\",\n"
    "  \"path\": \"__HOST_BINARY__\",\n"
    "  \"type\": \"stdio\",\n"
    "  \"allowed_extensions\": [\"bridge@vantrel.app\"]\n"
    "}\n";

void replace_all(std::string& s, std::string_view marker, std::string_view value) {
  for (std::size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + value.size())) {
    s.replace(at, marker.size(), value);
  }
}

std::string escaped(std::string_view path) {
  std::string out;
  for (char c : vantrel_runtime::sanitize_utf8(path)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

const std::vector<Location>& locations() {
  static const std::vector<Location> all = {
      {Family::Chromium, ".config/google-chrome/NativeMessagingHosts", "google-chrome google-chrome-stable"},
      {Family::Chromium, ".config/google-chrome-beta/NativeMessagingHosts", "google-chrome-beta"},
      {Family::Chromium, ".config/google-chrome-unstable/NativeMessagingHosts", "google-chrome-unstable"},
      {Family::Chromium, ".config/google-chrome-canary/NativeMessagingHosts", "google-chrome-canary"},
      {Family::Chromium, ".config/google-chrome-for-testing/NativeMessagingHosts", "chrome"},
      {Family::Chromium, ".config/chromium/NativeMessagingHosts", "chromium chromium-browser"},
      {Family::Chromium, ".config/microsoft-edge/NativeMessagingHosts",
       "microsoft-edge microsoft-edge-stable"},
      {Family::Chromium, ".config/microsoft-edge-beta/NativeMessagingHosts", "microsoft-edge-beta"},
      {Family::Chromium, ".config/microsoft-edge-dev/NativeMessagingHosts", "microsoft-edge-dev"},
      {Family::Chromium, ".config/microsoft-edge-canary/NativeMessagingHosts", "microsoft-edge-canary"},
      {Family::Chromium, ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", "brave-browser brave"},
      {Family::Chromium, ".config/BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts",
       "brave-browser-beta"},
      {Family::Chromium, ".config/BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts",
       "brave-browser-nightly"},
      {Family::Chromium, ".config/vivaldi/NativeMessagingHosts", "vivaldi vivaldi-stable"},
      {Family::Chromium, ".config/opera/NativeMessagingHosts", "opera"},
      {Family::Gecko, ".mozilla/native-messaging-hosts", "firefox firefox-esr"},
      {Family::Gecko, ".zen/native-messaging-hosts", "zen zen-browser"},
  };
  return all;
}

std::string manifest_text(Family family, std::string_view program_path,
                          std::string_view chrome_extension_id) {
  std::string text(family == Family::Chromium ? kChromiumTemplate : kGeckoTemplate);
  replace_all(text, "__HOST_BINARY__", escaped(program_path));
  replace_all(text, "__CHROME_EXTENSION_ID__", chrome_extension_id);
  return text;
}

namespace {
// Whether one of `programs` (separated by spaces) is an executable file in a folder of `search_path`.
bool installed(std::string_view programs, std::string_view search_path) {
  while (!programs.empty()) {
    const auto end = programs.find(' ');
    const std::string_view program = programs.substr(0, end);
    for (std::string_view rest = search_path; !rest.empty();) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / program;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    programs = end == std::string_view::npos ? std::string_view() : programs.substr(end + 1);
  }
  return false;
}
}  // namespace

Summary write_all(const fs::path& home, std::string_view program_path, std::string_view chrome_extension_id,
                  std::ostream& err, std::optional<std::string_view> search_path) {
  const char* env_path = std::getenv("PATH");
  const std::string_view path = search_path ? *search_path : std::string_view(env_path ? env_path : "");
  Summary summary;
  const std::string chromium = manifest_text(Family::Chromium, program_path, chrome_extension_id);
  const std::string gecko = manifest_text(Family::Gecko, program_path, chrome_extension_id);
  for (const auto& loc : locations()) {
    const std::string& text = loc.family == Family::Chromium ? chromium : gecko;
    fs::path dir = home / loc.dir;
    fs::path target = dir / kManifestFileName;
    std::error_code ec;
    if (!fs::is_directory(dir.parent_path(), ec) && !installed(loc.programs, path)) {
      ++summary.absent;
      continue;
    }
    fs::create_directories(dir, ec);
    if (!ec) {
      if (read_text(target) == text) {
        ++summary.installed;
        continue;
      }
      fs::path temp =
          dir / ("." + std::string(kManifestFileName) + "." + std::to_string(::getpid()) + ".tmp");
      {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) ec = std::make_error_code(std::errc::io_error);
      }
      if (!ec) {
        fs::rename(temp, target, ec);
        if (ec) {
          std::error_code ignored;
          fs::remove(temp, ignored);
        }
      }
    }
    if (ec) {
      ++summary.failed;
      err << "nm-host register: " << target.string() << ": " << ec.message() << "\n";
    } else {
      ++summary.installed;
    }
  }
  err << "nm-host register: " << summary.installed << " manifest(s) installed, " << summary.failed
      << " failed, " << summary.absent << " browser(s) not on this computer\n";
  return summary;
}

int run(const std::vector<std::string>& args) {
  std::string_view extension_id = kDefaultChromeExtensionId;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--chrome-extension-id") {
      if (i + 1 < args.size()) extension_id = args[i + 1];
      break;
    }
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "vantrel-nm-host --register: cannot resolve current_exe: " << ec.message() << "\n";
    std::cerr.flush();
    ::_exit(2);
  }
  const char* home = std::getenv("HOME");
  write_all(home ? fs::path(home) : fs::path("/"), self.string(), extension_id, std::cerr);
  return 0;
}

}  // namespace vantrel_nm_host::register_manifests
