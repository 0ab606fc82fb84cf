// The interactive sign-in against the fake identity provider over TLS, with a fake browser that
// plays the user. Every test binds the fixed redirect port 3000 (the ctest resource lock "port3000").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "shared/runtime/random.h"
#include "tests/fakes/idp/fake_idp.h"
#include "ui/commands/dispatch/dispatch.h"
#include "ui/commands/oidc/callback.h"
#include "ui/commands/oidc/jwt.h"
#include "ui/commands/oidc/login.h"
#include "ui/commands/oidc/session.h"

namespace {

namespace oidc = vantrel_ui_commands::oidc;
namespace idp = vantrel_test::fake_idp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", provider.ca_file().c_str(), 1);
    ::setenv("VANTREL_OIDC_ISSUER", provider.issuer().c_str(), 1);
    ::unsetenv("VANTREL_OIDC_CLIENT_ID");
    ::unsetenv("VANTREL_OIDC_PROJECT_ID");
    dir = fs::temp_directory_path() / ("vantrel-signin-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    oidc::reset_session_status_for_testing();
  }
  void TearDown() override {
    if (browser.joinable()) browser.join();
    fs::remove_all(dir);
  }

  // A browser that follows the authorization URL to the listener, the way a user's would.
  oidc::LoginEnv env_with_browser() {
    oidc::LoginEnv env;
    env.print_instructions = false;
    env.open_browser = [this](const std::string& url) -> vantrel_runtime::Result<void> {
      opened_url = url;
      browser =
          std::thread([this, url] { browser_saw = idp::follow_authorization(url, provider.ca_file()); });
      return {};
    };
    return env;
  }

  vantrel_runtime::Result<oidc::LoginResult> sign_in() {
    auto env = env_with_browser();
    auto result = oidc::perform_login(std::nullopt, env);
    if (browser.joinable()) browser.join();
    return result;
  }

  idp::FakeIdp provider;
  fs::path dir;
  std::thread browser;
  std::string opened_url;
  std::string browser_saw;
};

TEST_F(SignIn, AWholeSignInStoresThreeOwnerOnlyFilesAfterThePkceCheckPassed) {
  auto result = sign_in();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(
      browser_saw.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
                              "content-length: 87\r\nconnection: close\r\n\r\n"))
      << browser_saw;
  EXPECT_EQ(result->display_name, "Ada Lovelace");
  ASSERT_TRUE(result->refresh_token);

  auto tokens = provider.token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(tokens[0].pkce_passed);
  EXPECT_EQ(tokens[0].params["redirect_uri"], "http://127.0.0.1:3000/callback");
  auto auths = provider.authorizations();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].refusal, "");
  EXPECT_EQ(
      auths[0].params["scope"],
      "openid openid profile email offline_access urn:zitadel:iam:org:project:id:300000000000000000:aud");
  EXPECT_EQ(oidc::pending_login_url(), std::nullopt);

  oidc::App app{
      [this]() -> vantrel_runtime::Result<fs::path> { return dir / "com.vantrel.vantrelui"; }, nullptr, {}};
  ASSERT_TRUE(oidc::complete_sign_in(app, *result));
  for (const char* name : {oidc::kAccessTokenFile, oidc::kRefreshTokenFile, oidc::kProfileNameFile}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "com.vantrel.vantrelui" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "com.vantrel.vantrelui").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(oidc::read_jwt_from_disk(app), result->access_token);
  EXPECT_EQ(oidc::read_profile_name(app), "Ada Lovelace");
  EXPECT_EQ(oidc::session_status().health, oidc::SessionHealth::Live);
}

// Each row changes one thing about the ID token; every one ends the sign-in with its text.
TEST_F(SignIn, IdTokensThatFailACheckEndTheSignIn) {
  struct Row {
    const char* what;
    std::function<void(idp::Knobs&)> knob;
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {"wrong nonce", [](idp::Knobs& k) { k.id_token_nonce = "not-the-nonce"; },
       "ID token verification failed: nonce mismatch"},
      {"audience without the client",
       [](idp::Knobs& k) { k.id_token_aud = nlohmann::json::array({"someone-else"}); },
       "ID token verification failed: invalid audiences"},
      {"other issuer", [](idp::Knobs& k) { k.id_token_issuer = "https://elsewhere.example"; },
       "ID token verification failed: invalid issuer"},
      {"expired", [](idp::Knobs& k) { k.id_token_lifetime_s = 0; },
       "ID token verification failed: ID token expired"},
      {"HS256", [](idp::Knobs& k) { k.id_token_hs256 = true; },
       "ID token signature verification failed: unexpected ID token signing algorithm HS256 (expected "
       "RS256)"},
      {"bad at_hash", [](idp::Knobs& k) { k.id_token_bad_at_hash = true; },
       "access token hash does not match ID token claim"},
      {"no ID token", [](idp::Knobs& k) { k.omit_id_token = true; },
       "no ID token in response; ensure `openid` scope is allowed for this app"},
      {"JWKS failing", [](idp::Knobs& k) { k.jwks_status = 500; }, "OpenID Connect discovery failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    provider.update([](idp::Knobs& k) { k = idp::Knobs{}; });
    provider.update(row.knob);
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(row.error_start)) << result.error().message;
  }
}

TEST_F(SignIn, TheSigningKeyIsFoundByTryingEveryRsaKeyAndARetiredKeyIsRefused) {
  // A kid the set does not list: every RSA key is tried, and the current one verifies.
  provider.update([](idp::Knobs& k) { k.id_token_kid = "unknown-kid"; });
  auto unknown_kid = sign_in();
  EXPECT_TRUE(unknown_kid) << unknown_kid.error().message;

  // Signed with the key the provider has since rotated out of its set.
  provider.rotate_keys();
  provider.update([](idp::Knobs& k) {
    k = idp::Knobs{};
    k.id_token_signed_by_retired_key = true;
  });
  auto retired = sign_in();
  ASSERT_FALSE(retired);
  EXPECT_TRUE(retired.error().message.starts_with(
      "ID token signature verification failed: no JWKS key validates the ID token signature (kid=\"kid-"))
      << retired.error().message;

  // After the rotation a token from the new key passes.
  provider.update([](idp::Knobs& k) { k = idp::Knobs{}; });
  EXPECT_TRUE(sign_in());
}

TEST_F(SignIn, TheProvidersErrorIsCutToPlainTextAndTheBrowserGetsNoPage) {
  provider.update([](idp::Knobs& k) {
    k.authorize_error = "access_denied";
    k.authorize_error_description = std::string(5000, 'x') + "\x01<script>";
  });
  auto result = sign_in();
  ASSERT_FALSE(result);
  const auto& text = result.error().message;
  EXPECT_TRUE(text.starts_with("authorization failed: access_denied xxx")) << text.substr(0, 80);
  EXPECT_LT(text.size(), 260u);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  EXPECT_EQ(browser_saw, "");

  provider.update([](idp::Knobs& k) {
    k.authorize_error = "access_denied";
    k.authorize_error_description.reset();
  });
  auto bare = sign_in();
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "authorization failed: access_denied ");
}

// The listener on its own: stray requests, an overlong line, a wrong state, cancel and the wait.
class Listener : public SignIn {
 protected:
  // Starts a sign-in whose browser never comes back on its own; `env` adjusts it.
  std::future<vantrel_runtime::Result<oidc::LoginResult>> start(
      std::function<void(oidc::LoginEnv&)> adjust = {}) {
    oidc::LoginEnv env;
    env.print_instructions = false;
    env.open_browser = [this](const std::string& url) -> vantrel_runtime::Result<void> {
      std::lock_guard lock(mutex);
      opened_url = url;
      return {};
    };
    if (adjust) adjust(env);
    auto f = std::async(std::launch::async, [env] { return oidc::perform_login(std::nullopt, env); });
    // Listening once the URL is published.
    for (int i = 0; i < 500 && !oidc::pending_login_url(); ++i) std::this_thread::sleep_for(10ms);
    return f;
  }
  std::mutex mutex;
};

TEST_F(Listener, StrayRequestsGetA404OrNothingAndTheSignInKeepsWaiting) {
  auto login = start([](oidc::LoginEnv& env) { env.read_timeout = 300ms; });
  ASSERT_TRUE(oidc::pending_login_url());
  EXPECT_EQ(idp::send_raw(3000, "GET /favicon.ico HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\ncontent-length: 9\r\nconnection: "
            "close\r\n\r\nNot Found");
  EXPECT_EQ(idp::send_raw(3000, "HELLO\r\n"), "");
  // Nothing at all within the read time-out.
  EXPECT_EQ(idp::send_raw(3000, "", 1000), "");
  // An overlong request line is closed without an answer, whatever follows it.
  EXPECT_EQ(idp::send_raw(3000, "GET /callback?code=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(login.wait_for(0ms), std::future_status::timeout);
  // Then the real browser arrives.
  std::string url;
  {
    std::lock_guard lock(mutex);
    url = opened_url;
  }
  auto answer = idp::follow_authorization(url, provider.ca_file());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  auto result = login.get();
  EXPECT_TRUE(result) << result.error().message;
}

TEST_F(Listener, AStateThatDiffersEndsTheSignInAfterTheSuccessPage) {
  auto login = start();
  auto answer = idp::send_raw(3000, "GET /callback?code=c&state=first&state=forged HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  auto result = login.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "OAuth `state` does not match (possible CSRF)");
  EXPECT_EQ(oidc::pending_login_url(), std::nullopt);
}

TEST_F(Listener, ACancelIsSeenWithin100MillisecondsAndALaterSignInIsNotCancelled) {
  auto login = start();
  ASSERT_TRUE(oidc::pending_login_url());
  // As cancel_oidc_login_command does.
  auto seq = vantrel_ui_commands::login_seq().load();
  auto& upto = vantrel_ui_commands::login_cancelled_upto();
  auto cur = upto.load();
  while (cur < seq && !upto.compare_exchange_weak(cur, seq)) {
  }
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_EQ(login.wait_for(5s), std::future_status::ready);
  // The wait looks at the cancel at least every 100 ms; the bound leaves room for a loaded machine
  // and still tells that apart from the 5 s read time-out or the 300 s wait.
  const auto seen_after = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_LE(seen_after, 1s);
  std::printf(
      "cancel seen after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(seen_after).count()));
  auto result = login.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "sign-in cancelled");
  // The port is free again, and a sign-in started after the cancel is not affected by it.
  EXPECT_TRUE(sign_in());
}

TEST_F(Listener, TheWaitForTheBrowserEndsWithItsText) {
  auto login = start([](oidc::LoginEnv& env) { env.wait = 300ms; });
  auto result = login.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "timed out waiting for redirect to /callback");
}

TEST_F(Listener, ASecondSignInCannotBindWhileTheFirstWaits) {
  auto first = start([](oidc::LoginEnv& env) { env.wait = 2s; });
  oidc::LoginEnv env;
  env.print_instructions = false;
  env.open_browser = [](const std::string&) -> vantrel_runtime::Result<void> { return {}; };
  auto second = oidc::perform_login(std::nullopt, env);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "bind loopback for OAuth redirect");
  // The older sign-in's URL is still the one published.
  EXPECT_TRUE(oidc::pending_login_url());
  (void)first.get();
}

TEST_F(SignIn, DiscoveryFailures) {
  struct Row {
    const char* what;
    std::function<void(idp::Knobs&)> knob;
  };
  const std::vector<Row> rows = {
      {"issuer with a trailing slash",
       [this](idp::Knobs& k) { k.discovery_issuer = provider.issuer() + "/"; }},
      {"a redirect is not followed",
       [this](idp::Knobs& k) { k.discovery_location = provider.issuer() + "/x"; }},
      {"not JSON", [](idp::Knobs& k) { k.discovery_content_type = "text/html"; }},
      {"status 500", [](idp::Knobs& k) { k.discovery_status = 500; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    provider.update([](idp::Knobs& k) { k = idp::Knobs{}; });
    provider.update(row.knob);
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("OpenID Connect discovery failed"))
        << result.error().message;
  }
  // The issuer setting is used trimmed.
  provider.update([](idp::Knobs& k) { k = idp::Knobs{}; });
  ::setenv("VANTREL_OIDC_ISSUER", ("  " + provider.issuer() + "\n").c_str(), 1);
  EXPECT_TRUE(sign_in());
  ::setenv("VANTREL_OIDC_ISSUER", "not a url", 1);
  auto invalid = sign_in();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "invalid issuer URL");
}

}  // namespace
