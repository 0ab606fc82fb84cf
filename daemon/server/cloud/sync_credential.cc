// The sync credential, its hand-off and its file (see sync_credential.h).
#include "daemon/server/cloud/sync_credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "sync/auth.h"

namespace vantrel_daemon_server::sync_credential {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server::sync_credential";

std::string trimmed(std::string_view text) {
  return std::string(vantrel_runtime::trim_white_space(text));
}

std::string_view authority_of(std::string_view rest) {
  const auto end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

std::string os_error(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// A full disk is told apart from every other failure to write (a read-only folder among them).
vantrel_runtime::ErrorCode write_error_code(int error) {
  return error == ENOSPC || error == EDQUOT ? vantrel_runtime::ErrorCode::ResourceExhausted
                                            : vantrel_runtime::ErrorCode::Unavailable;
}

}  // namespace

std::expected<void, std::string> endpoint_is_trusted(std::string_view endpoint) {
  if (endpoint.starts_with("https://")) {
    const std::string_view authority = authority_of(endpoint.substr(8));
    if (!authority.empty() && authority.find('@') == std::string_view::npos) return {};
  } else if (endpoint.starts_with("http://")) {
    std::string_view host = authority_of(endpoint.substr(7));
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      const std::string_view port = host.substr(colon + 1);
      if (port.find_first_not_of("0123456789") == std::string_view::npos) host = host.substr(0, colon);
    }
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return {};
  }
  return std::unexpected("refusing a sign-in endpoint that is not https: " + std::string(endpoint));
}

HandOff from_hand_off(std::string_view jwt, std::string_view refresh_token, std::string_view issuer,
                      std::string_view client_id, const std::vector<std::string>& scopes) {
  std::string refresh = trimmed(refresh_token);
  if (refresh.empty()) return NoCredential{};
  std::string cleaned = trimmed(issuer);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  if (auto trusted = endpoint_is_trusted(cleaned); !trusted) return Refused{std::move(trusted.error())};
  std::string client = trimmed(client_id);
  if (client.empty()) return Refused{"a sync credential needs the sign-in client id"};
  auto account = vantrel_sync::auth::jwt_account_key(trimmed(jwt));
  if (!account) return Refused{"a sync credential needs the access token of the account it renews"};
  SyncCredential out;
  out.issuer = std::move(cleaned);
  out.client_id = std::move(client);
  for (const auto& scope : scopes)
    if (auto s = trimmed(scope); !s.empty()) out.scopes.push_back(std::move(s));
  out.refresh_token = std::move(refresh);
  out.account = std::move(*account);
  return out;
}

std::string render(const SyncCredential& c) {
  nlohmann::ordered_json j;
  j["issuer"] = c.issuer;
  j["client_id"] = c.client_id;
  j["scopes"] = c.scopes;
  j["refresh_token"] = c.refresh_token;
  j["account"] = c.account;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<SyncCredential, std::string> parse(std::string_view bytes) {
  auto doc = vantrel_runtime::parse_strict(bytes);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) return std::unexpected(std::string("the credential is not a JSON object"));
  SyncCredential out;
  auto text = [&](const char* key, std::string& into) -> std::expected<void, std::string> {
    auto it = doc->find(key);
    if (it == doc->end()) return std::unexpected(std::string("missing key \"") + key + "\"");
    if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
    into = it->get<std::string>();
    return {};
  };
  for (auto [key, into] : {std::pair<const char*, std::string*>{"issuer", &out.issuer},
                           {"client_id", &out.client_id},
                           {"refresh_token", &out.refresh_token},
                           {"account", &out.account}})
    if (auto read = text(key, *into); !read) return std::unexpected(std::move(read.error()));
  auto scopes = doc->find("scopes");
  if (scopes == doc->end()) return std::unexpected(std::string("missing key \"scopes\""));
  if (!scopes->is_array()) return std::unexpected(std::string("\"scopes\" is not an array"));
  for (const auto& s : *scopes) {
    if (!s.is_string()) return std::unexpected(std::string("a scope is not a string"));
    out.scopes.push_back(s.get<std::string>());
  }
  return out;
}

std::filesystem::path credential_path_beside(const std::filesystem::path& checkpoint) {
  return checkpoint.parent_path() / "vantrel_sync_credential.json";
}

std::optional<SyncCredential> CredentialFile::load() const {
  if (path_.empty()) return std::nullopt;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  // Read no more than a credential can be: one byte over the cap says the file is not one.
  std::string bytes(kMaxFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxFileBytes) {
    VLOG_WARN(kTarget,
              "sync_credential: the stored credential is larger than a credential can be; ignoring it",
              {"limit", static_cast<std::uint64_t>(kMaxFileBytes)});
    return std::nullopt;
  }
  auto parsed = parse(bytes);
  if (!parsed) {
    VLOG_WARN(kTarget, "sync_credential: the stored credential is unreadable; ignoring it",
              {"error", parsed.error()});
    return std::nullopt;
  }
  if (trimmed(parsed->refresh_token).empty()) return std::nullopt;
  // The file is ours, but what it names is trusted only as a hand-off would be.
  if (auto trusted = endpoint_is_trusted(parsed->issuer); !trusted) {
    VLOG_WARN(
        kTarget,
        "sync_credential: the stored credential names a sign-in server that is not trusted; ignoring it",
        {"reason", trusted.error()});
    return std::nullopt;
  }
  return std::move(*parsed);
}

vantrel_runtime::Result<void> CredentialFile::save(const SyncCredential& credential) const {
  if (path_.empty()) return vantrel_runtime::fail("no path for the sync credential file");
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec)
    return vantrel_runtime::fail("create " + path_.parent_path().string() + ": " + ec.message(),
                                 write_error_code(ec.value()));
  const std::string bytes = render(credential);
  const std::filesystem::path staged = path_.string() + ".tmp";
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    return vantrel_runtime::fail(os_error("open", staged, e), write_error_code(e));
  }
  // The staged file holds the refresh token: a save that fails leaves none of it behind.
  auto failed = [&staged](std::string_view what, int e) {
    ::unlink(staged.c_str());
    return vantrel_runtime::fail(os_error(what, staged, e), write_error_code(e));
  };
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return failed("chmod", e);
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return failed("write", e);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return failed("sync", e);
  }
  if (::close(fd) != 0) return failed("close", errno);
  if (::rename(staged.c_str(), path_.c_str()) != 0) return failed("rename", errno);
  if (const int dir = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

void CredentialFile::forget() const {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vantrel_daemon_server::sync_credential
