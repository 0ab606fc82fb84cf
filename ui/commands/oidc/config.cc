#include "ui/commands/oidc/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_ui_commands::oidc {
namespace {

constexpr const char* kTarget = "vantrel_ui_commands::oidc";
// Far more than three settings need.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

std::optional<std::string> from_environment(const char* name) {
#if VANTREL_DEVELOPMENT_BUILD
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return std::string(v);
#else
  (void)name;
#endif
  return std::nullopt;
}

// The administrator's file as it is now; a problem is told once a process.
SignInSettings administrator_settings() {
  auto settings = read_sign_in_settings(std::string(kSignInSettingsFile));
  static std::atomic<bool> told{false};
  if (!settings.problem.empty() && !told.exchange(true))
    VLOG_WARN(kTarget, "the sign-in setting " + std::string(kSignInSettingsFile) +
                           " was not used: " + settings.problem + "; the built-in identity provider is");
  return settings;
}

std::string setting(const char* name, std::optional<std::string> SignInSettings::*field,
                    const char* built_in) {
  if (auto v = from_environment(name)) return *v;
  if (auto v = administrator_settings().*field) return *v;
  return built_in;
}

}  // namespace

SignInSettings read_sign_in_settings(const std::filesystem::path& file, unsigned owner) {
  SignInSettings out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) out.problem = "it cannot be read (" + std::string(std::strerror(errno)) + ")";
    return out;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.problem = "it is not a plain file";
  } else if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    out.problem = "it must belong to root and be writable by root alone";
  } else if (static_cast<std::size_t>(st.st_size) > kMaxSettingsBytes) {
    out.problem = "it is larger than 64 KiB";
  } else {
    char buf[4096];
    for (ssize_t n; text.size() <= kMaxSettingsBytes && (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!out.problem.empty()) return out;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    out.problem = "it is not a JSON object";
    return out;
  }
  const auto take = [&](const char* key, std::optional<std::string>& into) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_string() || trim(it->get<std::string>()).empty() ||
        !vantrel_runtime::is_valid_utf8(it->get<std::string>())) {
      out.problem = std::string("its \"") + key + "\" is not a non-empty text";
      return false;
    }
    into = trim(it->get<std::string>());
    return true;
  };
  SignInSettings read;
  if (!take("issuer", read.issuer) || !take("clientId", read.client_id) ||
      !take("projectId", read.project_id))
    return out;
  return read;
}

std::string trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

OidcConfig oidc_config() {
  return {trim(setting("VANTREL_OIDC_ISSUER", &SignInSettings::issuer, VANTREL_OIDC_ISSUER_DEFAULT)),
          setting("VANTREL_OIDC_CLIENT_ID", &SignInSettings::client_id, VANTREL_OIDC_CLIENT_ID_DEFAULT)};
}

std::string project_id() {
  return setting("VANTREL_OIDC_PROJECT_ID", &SignInSettings::project_id, VANTREL_OIDC_PROJECT_ID_DEFAULT);
}

std::vector<std::string> login_scopes() {
  return {"openid", "profile", "email", "offline_access",
          "urn:zitadel:iam:org:project:id:" + project_id() + ":aud"};
}

}  // namespace vantrel_ui_commands::oidc
