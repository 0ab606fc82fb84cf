#include "ui/commands/oidc/login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/dispatch/dispatch.h"
#include "ui/commands/oidc/callback.h"
#include "ui/commands/oidc/config.h"
#include "ui/commands/oidc/discovery.h"
#include "ui/commands/oidc/id_token.h"
#include "ui/commands/oidc/jwt.h"

extern char** environ;

namespace vantrel_ui_commands::oidc {
namespace {

namespace rt = vantrel_runtime;
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "app_lib::oidc";

struct PendingLogin {
  std::mutex mutex;
  std::optional<std::string> url;
  std::uint64_t seq = 0;
};
PendingLogin& pending() {
  static PendingLogin p;
  return p;
}

// Clears the published URL on every way out, unless a newer sign-in replaced it.
class PendingLoginGuard {
 public:
  explicit PendingLoginGuard(std::uint64_t seq) : seq_(seq) {}
  ~PendingLoginGuard() {
    std::lock_guard lock(pending().mutex);
    if (pending().seq == seq_) {
      pending().url.reset();
      pending().seq = 0;
    }
  }
  PendingLoginGuard(const PendingLoginGuard&) = delete;
  PendingLoginGuard& operator=(const PendingLoginGuard&) = delete;

 private:
  std::uint64_t seq_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string io_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string random_b64(rt::RandomSource& random, std::size_t n) {
  std::string bytes(n, '\0');
  random.fill_bytes(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), n));
  return jwt::b64url_encode(bytes);
}

bool cancelled(std::uint64_t n) {
  return login_cancelled_upto().load() >= n;
}

rt::Result<int> bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::fail("bind loopback for OAuth redirect");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kRedirectPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return rt::fail("bind loopback for OAuth redirect");
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Waits for the browser: the code and state, or the error that ends the sign-in.
rt::Result<callback::Code> wait_for_callback(int listener, std::uint64_t n, const LoginEnv& env) {
  const auto deadline = std::chrono::steady_clock::now() + env.wait;
  int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0)
    return rt::fail(io_error("set non-blocking"));
  while (true) {
    if (cancelled(n)) return rt::fail("sign-in cancelled");
    if (std::chrono::steady_clock::now() > deadline)
      return rt::fail("timed out waiting for redirect to /callback");
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        // At most 100 ms until the next look at the cancel and the deadline.
        pollfd p{listener, POLLIN, 0};
        (void)::poll(&p, 1, 100);
        continue;
      }
      return rt::fail(io_error("accept"));
    }
    Fd conn(accepted);
    std::string line;
    auto read = callback::read_request_line(conn.get(), env.read_timeout, line);
    // An overlong line or a silent client gets no answer at all.
    if (read != callback::LineRead::Line) continue;
    auto outcome = callback::judge_request_line(line);
    if (std::holds_alternative<callback::Ignored>(outcome)) continue;
    if (std::holds_alternative<callback::NotCallback>(outcome)) {
      VANTREL_TRY_VOID(callback::respond_http(conn.get(), 404, "Not Found", "text/plain", "Not Found"));
      continue;
    }
    if (auto* failed = std::get_if<callback::Failed>(&outcome)) return rt::fail(failed->message);
    VANTREL_TRY_VOID(
        callback::respond_http(conn.get(), 200, "OK", "text/html; charset=utf-8", callback::kSuccessPage));
    return std::get<callback::Code>(std::move(outcome));
  }
}

struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};

rt::Result<TokenAnswer> exchange_code(HttpClient& http, const ProviderMetadata& m,
                                      const std::string& client_id, const std::string& code,
                                      const std::string& redirect, const std::string& verifier) {
  if (m.token_endpoint.empty()) return rt::fail("build token exchange request");
  HttpRequest request;
  request.method = "POST";
  request.url = m.token_endpoint;
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  request.body = form_encode({{"grant_type", "authorization_code"},
                              {"code", code},
                              {"redirect_uri", redirect},
                              {"client_id", client_id},
                              {"code_verifier", verifier}});
  auto failed = [](std::string why) { return rt::fail("POST /oauth/token failed: " + why); };
  auto answer = traced_send(http, request);
  if (!answer) return failed(answer.error().message);
  rt::ParseOptions options;
  options.with_position = false;
  auto doc = rt::parse_strict(answer->body, options);
  if (answer->status != 200) {
    std::string code_text = "status " + std::to_string(answer->status);
    if (doc && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string())
      code_text = "server returned error response: " + (*doc)["error"].get<std::string>();
    return failed(code_text);
  }
  if (!doc || !doc->is_object()) return failed("failed to parse the server's answer");
  TokenAnswer t;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = doc->find(k);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto access = str("access_token");
  if (!access || !str("token_type")) return failed("failed to parse the server's answer");
  t.access_token = *access;
  t.refresh_token = str("refresh_token");
  t.id_token = str("id_token");
  return t;
}

std::int64_t now_of(const LoginEnv& env) {
  if (env.now_unix) return env.now_unix();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> pending_login_url() {
  std::lock_guard lock(pending().mutex);
  return pending().url;
}

rt::Result<LoginResult> perform_login(const std::optional<std::string>& idp, const LoginEnv& env) {
  const std::uint64_t n = login_seq().fetch_add(1) + 1;
  PendingLoginGuard guard(n);
  auto made = env.http ? env.http() : curl_http_client();
  if (!made) return rt::fail("build HTTP client");
  HttpClient& http = **made;
  auto discovered = VANTREL_TRY(discover(http));
  if (cancelled(n)) return rt::fail("sign-in cancelled");
  const ProviderMetadata& m = discovered.metadata;

  int listener_fd = VANTREL_TRY(bind_loopback());
  Fd listener(listener_fd);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port_of(listener.get())) + "/callback";

  rt::OsRandom os_random;
  rt::RandomSource& random = env.random != nullptr ? *env.random : os_random;
  const std::string verifier = random_b64(random, 32);
  const std::string challenge = jwt::b64url_encode(jwt::sha256(verifier));
  const std::string state = random_b64(random, 16);
  const std::string nonce = random_b64(random, 16);

  std::string scope = "openid";
  for (const auto& s : login_scopes()) scope += " " + s;
  if (idp) {
    auto id = trim(*idp);
    if (!id.empty()) scope += " urn:zitadel:iam:org:idp:id:" + id;
  }
  std::string url = m.authorization_endpoint;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode({{"response_type", "code"},
                      {"client_id", discovered.client_id},
                      {"state", state},
                      {"code_challenge", challenge},
                      {"code_challenge_method", "S256"},
                      {"redirect_uri", redirect},
                      {"scope", scope},
                      {"nonce", nonce},
                      {"prompt", "select_account"}});

  if (env.print_instructions) {
    // The provider's own set-up (which redirect it must accept) is for whoever runs the provider: the
    // log has it, the terminal only the sign-in itself.
    VLOG_DEBUG(kTarget, "the identity provider must accept this redirect URI", {"redirect_uri", redirect});
    std::printf("Opening the browser to sign in to Vantrel…\n");
    std::fflush(stdout);
  }
  {
    std::lock_guard lock(pending().mutex);
    pending().url = url;
    pending().seq = n;
  }
  auto opener = env.open_browser ? env.open_browser : open_in_default_browser;
  if (auto opened = opener(url); !opened)
    VLOG_WARN(kTarget, "could not open the system browser for sign-in: " + opened.error().message);

  auto answer = VANTREL_TRY(wait_for_callback(listener.get(), n, env));
  if (answer.state != state) return rt::fail("OAuth `state` does not match (possible CSRF)");
  auto tokens = VANTREL_TRY(exchange_code(http, m, discovered.client_id, answer.code, redirect, verifier));
  if (!tokens.id_token)
    return rt::fail("no ID token in response; ensure `openid` scope is allowed for this app");
  if (auto signed_ok = verify_id_token_signature(http, m.jwks_uri, *tokens.id_token); !signed_ok)
    return rt::fail("ID token signature verification failed: " + signed_ok.error().message);
  auto claims = VANTREL_TRY(
      verify_id_token_claims(*tokens.id_token, {m.issuer, discovered.client_id, nonce, now_of(env)}));
  VANTREL_TRY_VOID(check_at_hash(*tokens.id_token, tokens.access_token));
  return LoginResult{tokens.access_token, tokens.refresh_token, display_name_from_id_token(claims)};
}

rt::Result<void> complete_sign_in(const App& app, const LoginResult& result) {
  auto dir = VANTREL_TRY(auth_storage_dir(app));
  if (auto written = persist_token(dir / kAccessTokenFile, result.access_token); !written)
    return rt::fail(written.error().message);
  note_session_live(app);
  write_profile_name(app, result.display_name);
  std::error_code ec;
  if (result.refresh_token)
    (void)persist_token(dir / kRefreshTokenFile, *result.refresh_token);
  else
    fs::remove(dir / kRefreshTokenFile, ec);
  return {};
}

namespace {

// /dev/null, opened once for the openers' output.
struct NullFds {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
};
const NullFds& null_fds() {
  static const NullFds fds;
  return fds;
}

// The desktop's handler of the address's scheme, started with its output going nowhere; false
// (with the reason in `error`) when there is none or it did not start.
bool launch_quietly(const std::string& url, std::string& error) {
  const std::string scheme = url.substr(0, url.find(':'));
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (app == nullptr) return false;
  bool started = false;
  if (G_IS_DESKTOP_APP_INFO(app)) {
    GList uris{};
    uris.data = const_cast<char*>(url.c_str());
    GError* failure = nullptr;
    const auto& fds = null_fds();
    started = g_desktop_app_info_launch_uris_as_manager_with_fds(
                  G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                  nullptr, fds.in, fds.out, fds.out, &failure) != FALSE;
    if (failure != nullptr) {
      if (failure->message != nullptr) error = failure->message;
      g_error_free(failure);
    }
  }
  g_object_unref(app);
  return started;
}

}  // namespace

rt::Result<void> open_in_default_browser(const std::string& url) {
  // The browser and the openers write their own set-up text; none of it is the user's, so their
  // output goes nowhere rather than into the window's terminal.
  std::string gio_error = "no handler";
  if (launch_quietly(url, gio_error)) return {};
  // The URL travels as one argument; no shell reads it.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, "xdg-open", &files, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return rt::fail(gio_error);
  // xdg-open may run the browser in the foreground (a plain X desktop) and end only when it is
  // closed: the sign-in's callback is served meanwhile, and a thread of its own collects the opener
  // when it ends. The window shows the address in case no browser came up.
  try {
    std::thread([pid] {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        VLOG_WARN(kTarget,
                  "xdg-open could not open the sign-in address (exit status " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                      "); the window shows it to open by hand");
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the wait: the opener is left to be collected at exit; the sign-in goes on.
  }
  return {};
}

}  // namespace vantrel_ui_commands::oidc
