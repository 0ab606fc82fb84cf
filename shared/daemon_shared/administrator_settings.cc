#include "shared/daemon_shared/administrator_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::administrator_settings {
namespace {

// Far more than four settings need.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

}  // namespace

std::string trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

Settings read_settings(const std::filesystem::path& file, unsigned owner) {
  Settings out;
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
  Settings read;
  if (!take("issuer", read.issuer) || !take("clientId", read.client_id) ||
      !take("projectId", read.project_id) || !take("syncUri", read.sync_uri))
    return out;
  return read;
}

}  // namespace vantrel_daemon_shared::administrator_settings
