// The sign-in's pure parts: the callback's request line, the display name, the JWT helpers, the
// token files and the session status with its events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/daemon_shared/tests/temp_dir.h"
#include "shared/runtime/strict_json.h"
#include "ui/commands/oidc/callback.h"
#include "ui/commands/oidc/config.h"
#include "ui/commands/oidc/id_token.h"
#include "ui/commands/oidc/jwt.h"
#include "ui/commands/oidc/session.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace oidc = vantrel_ui_commands::oidc;
namespace cb = vantrel_ui_commands::oidc::callback;
namespace fs = std::filesystem;
using nlohmann::json;

std::string unsigned_jwt(const json& claims) {
  return oidc::jwt::b64url_encode(R"({"alg":"none"})") + "." + oidc::jwt::b64url_encode(claims.dump()) +
         ".sig";
}

TEST(Callback, RequestLines) {
  struct Row {
    std::string line;
    std::string expect;  // "ignored", "404", "code:<code>/<state>", or the error text
  };
  const std::vector<Row> rows = {
      {"", "ignored"},
      {"GET", "ignored"},
      {"GET /favicon.ico HTTP/1.1", "404"},
      {"GET /other/callback HTTP/1.1", "404"},
      {"GET /callback?code=abc&state=xyz HTTP/1.1", "code:abc/xyz"},
      {"GET /callbackfoo?code=abc&state=xyz HTTP/1.1", "code:abc/xyz"},
      {"GET /callback?code=a%20b&state=s+t HTTP/1.1", "code:a b/s t"},
      {"GET /callback?state=one&code=c&state=two HTTP/1.1", "code:c/two"},
      {"GET /callback?state=s HTTP/1.1", "callback missing `code`"},
      {"GET /callback?code=c HTTP/1.1", "callback missing `state`"},
      {"GET /callback?code=%zz&state=s HTTP/1.1", "parse callback query"},
      {"GET /callback?code=%4 HTTP/1.1", "parse callback query"},
      {"GET /callback?error=access_denied HTTP/1.1", "authorization failed: access_denied "},
      {"GET /callback?error=e&error_description=it%20failed&code=c&state=s HTTP/1.1",
       "authorization failed: e it failed"},
      {"GET /callback?error=%1b%5b31m&error_description=%0aline HTTP/1.1",
       "authorization failed:  [31m  line"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto outcome = cb::judge_request_line(row.line);
    std::string got;
    if (std::holds_alternative<cb::Ignored>(outcome)) got = "ignored";
    if (std::holds_alternative<cb::NotCallback>(outcome)) got = "404";
    if (auto* c = std::get_if<cb::Code>(&outcome)) got = "code:" + c->code + "/" + c->state;
    if (auto* f = std::get_if<cb::Failed>(&outcome)) got = f->message;
    EXPECT_EQ(got, row.expect);
  }
  // The provider's words are bounded whatever their size.
  auto long_error = cb::judge_request_line("GET /callback?error=" + std::string(4000, 'e') +
                                           "&error_description=" + std::string(4000, 'd') + " HTTP/1.1");
  ASSERT_TRUE(std::holds_alternative<cb::Failed>(long_error));
  EXPECT_LE(std::get<cb::Failed>(long_error).message.size(), 22 + 2 * cb::kMaxProviderText + 1);
}

TEST(Callback, AnswerBytes) {
  EXPECT_EQ(cb::http_answer(200, "OK", "text/html; charset=utf-8", cb::kSuccessPage),
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 87\r\nconnection: "
            "close\r\n\r\n" +
                std::string(cb::kSuccessPage));
  EXPECT_EQ(cb::kSuccessPage.size(), 87u);
}

TEST(DisplayName, FromClaims) {
  struct Row {
    json claims;
    std::optional<std::string> expect;
  };
  const std::vector<Row> rows = {
      {{{"given_name", "  Ada "}, {"family_name", "Lovelace"}}, "Ada Lovelace"},
      {{{"family_name", "Lovelace"}}, "Lovelace"},
      {{{"given_name", " "}, {"nickname", "ada"}}, "ada"},
      {{{"preferred_username", "ada@example.com"}, {"name", "Ada"}}, std::nullopt},  // no fallback
      {{{"preferred_username", "ada@.com"}}, "ada@.com"},
      {{{"preferred_username", "ada.lovelace"}}, "ada.lovelace"},
      {{{"name", "123456"}}, std::nullopt},
      {{{"name", "12345"}}, "12345"},
      {{{"name", "abcdefghij0123456789"}}, std::nullopt},
      {{{"name", "abcdefghij012345678"}}, "abcdefghij012345678"},
      {{{"name", "abcdefghijklmnopqrstu"}}, "abcdefghijklmnopqrstu"},
      {json::object(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.claims.dump());
    EXPECT_EQ(oidc::display_name_from_id_token(row.claims), row.expect);
  }
}

TEST(Jwt, ExpiryAndAtHash) {
  const std::int64_t now = 1'800'000'000;
  auto with_exp = [](std::int64_t exp) { return unsigned_jwt({{"exp", exp}}); };
  EXPECT_FALSE(oidc::jwt_is_expired(with_exp(now + 1), now));
  EXPECT_TRUE(oidc::jwt_is_expired(with_exp(now), now));
  EXPECT_TRUE(oidc::jwt_is_expired(unsigned_jwt({{"sub", "x"}}), now));
  EXPECT_TRUE(oidc::jwt_is_expired(unsigned_jwt({{"exp", "soon"}}), now));
  EXPECT_TRUE(oidc::jwt_is_expired(unsigned_jwt({{"exp", 1.5}}), now));
  EXPECT_TRUE(oidc::jwt_is_expired("not.a.jwt.at.all", now));
  EXPECT_TRUE(oidc::jwt_is_expired("", now));
  // RFC-style check value: 16 bytes of SHA-256 as 22 characters.
  EXPECT_EQ(oidc::jwt::at_hash_of("token").size(), 22u);
  auto id = unsigned_jwt({{"at_hash", oidc::jwt::at_hash_of("access")}});
  EXPECT_TRUE(oidc::check_at_hash(id, "access"));
  EXPECT_FALSE(oidc::check_at_hash(id, "other"));
  EXPECT_TRUE(oidc::check_at_hash(unsigned_jwt({{"sub", "x"}}), "other"));
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vantrel-oidc-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    app.storage_dir = [this]() -> vantrel_runtime::Result<fs::path> { return dir / "a" / "b"; };
    app.emitter = emitter;
    app.now_unix = [this] { return now; };
    oidc::reset_session_status_for_testing();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::int64_t now = 1'800'000'000;
  std::shared_ptr<vantrel_ui_commands::testing::RecordingEmitter> emitter =
      std::make_shared<vantrel_ui_commands::testing::RecordingEmitter>();
  oidc::App app;
};

TEST_F(Files, TokensAreReplacedOwnerOnlyNeverThroughALinkAndReadTrimmed) {
  const fs::path file = dir / "a" / "b" / oidc::kAccessTokenFile;
  ASSERT_TRUE(oidc::persist_token(file, "  tok1\n"));
  EXPECT_EQ(oidc::read_token_file(file), "tok1");
  // A wider file left by an older version is replaced by an owner-only one.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(oidc::persist_token(file, "tok2"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted at the staging name is not written through.
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, fs::path(file.string() + ".tmp"));
  ASSERT_TRUE(oidc::persist_token(file, "tok3"));
  EXPECT_EQ(oidc::read_token_file(file), "tok3");
  EXPECT_EQ(oidc::read_token_file(victim), "keep");
  // Blank content reads as none.
  ASSERT_TRUE(oidc::persist_token(file, " \n\r\n "));
  EXPECT_EQ(oidc::read_token_file(file), std::nullopt);
  EXPECT_EQ(oidc::read_token_file(dir / "missing"), std::nullopt);
}

TEST_F(Files, AnAccessTokenIsValidWhileMoreThan120SecondsRemain) {
  const fs::path file = dir / "a" / "b" / oidc::kAccessTokenFile;
  ASSERT_TRUE(oidc::persist_token(file, unsigned_jwt({{"exp", now + 121}})));
  EXPECT_TRUE(oidc::load_valid_access_token(file, now));
  ASSERT_TRUE(oidc::persist_token(file, unsigned_jwt({{"exp", now + 120}})));
  EXPECT_FALSE(oidc::load_valid_access_token(file, now));
  ASSERT_TRUE(oidc::persist_token(file, unsigned_jwt({{"sub", "no exp"}})));
  EXPECT_FALSE(oidc::load_valid_access_token(file, now));
}

TEST_F(Files, ClearingRemovesBothTokensAndKeepsTheName) {
  auto d = dir / "a" / "b";
  ASSERT_TRUE(oidc::persist_token(d / oidc::kAccessTokenFile, "a"));
  ASSERT_TRUE(oidc::persist_token(d / oidc::kRefreshTokenFile, "r"));
  oidc::write_profile_name(app, "Ada");
  ASSERT_TRUE(oidc::clear_cached_id_token_file(app));
  EXPECT_FALSE(fs::exists(d / oidc::kAccessTokenFile));
  EXPECT_FALSE(fs::exists(d / oidc::kRefreshTokenFile));
  EXPECT_EQ(oidc::read_profile_name(app), "Ada");
  oidc::write_profile_name(app, std::nullopt);
  EXPECT_EQ(oidc::read_profile_name(app), std::nullopt);
}

TEST_F(Files, SessionStatusMovesAndAnnouncesOnlyChanges) {
  // The status starts live: the first success is silent, but stamps the time.
  oidc::note_session_live(app);
  now += 5;
  oidc::note_session_live(app);
  EXPECT_EQ(oidc::session_status().last_ok_unix, static_cast<std::uint64_t>(now));
  EXPECT_TRUE(emitter->events().empty());

  oidc::note_session_degraded(app, true);
  oidc::note_session_degraded(app, false);
  oidc::note_session_lost(app, oidc::SignedOutReason::CredentialRejected);
  oidc::note_session_degraded(app, true);  // signed out stays signed out
  oidc::note_session_lost(app, oidc::SignedOutReason::NoCredential);
  auto events = emitter->events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e.name, "vantrel-session-status");
  EXPECT_EQ(events[0].payload, (json{{"health", "degraded"}, {"last_ok_unix", now}}));
  EXPECT_EQ(events[1].payload["health"], "stalled");
  EXPECT_EQ(
      events[2].payload,
      (json{{"health", "signed_out"}, {"signed_out_reason", "credential_rejected"}, {"last_ok_unix", now}}));
  EXPECT_EQ(events[3].payload["signed_out_reason"], "no_credential");

  oidc::reset_session_status_for_testing();
  oidc::note_session_lost(app, oidc::SignedOutReason::NoCredential);
  EXPECT_EQ(oidc::to_json(oidc::session_status()),
            (json{{"health", "signed_out"}, {"signed_out_reason", "no_credential"}}));
}

TEST(Config, ScopesAndHandOffCarryTheSameFiveScopesInOrder) {
  ::setenv("VANTREL_OIDC_PROJECT_ID", "42", 1);
  const std::vector<std::string> expected = {"openid", "profile", "email", "offline_access",
                                             "urn:zitadel:iam:org:project:id:42:aud"};
  EXPECT_EQ(oidc::login_scopes(), expected);
  auto h = oidc::credential_hand_off("r");
  EXPECT_EQ(h.oidc_scopes, expected);
  EXPECT_EQ(h.refresh_token, "r");
  EXPECT_EQ(h.oidc_issuer, oidc::oidc_config().issuer);
  ::unsetenv("VANTREL_OIDC_PROJECT_ID");
}

// The administrator's sign-in setting counts only as a plain JSON file of its owner that nobody else
// may write; anything else is named and left unused, and a missing file is no problem.
TEST(Config, TheAdministratorsSignInSettingIsTakenOnlyAsItsOwnersFile) {
  vantrel_daemon_shared::testing::TempDir temp;
  const auto& dir = temp.path();
  const unsigned me = ::getuid();
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    unsigned mode;
    bool link;
    unsigned owner;
    const char* issuer;   // nullptr: none taken
    const char* problem;  // the start of the problem, "" for none
  } cases[] = {
      {"missing", nullptr, 0644, false, me, nullptr, ""},
      {"all three", R"({"issuer":" http://127.0.0.1:8085 ","clientId":"desk","projectId":"p1"})", 0644, false,
       me, "http://127.0.0.1:8085", ""},
      // The cloud's address beside them: the daemon and the application sync with it.
      {"with the cloud",
       R"({"issuer":"http://127.0.0.1:8085","clientId":"desk","projectId":"p1","syncUri":" http://127.0.0.1:50054 "})",
       0644, false, me, "http://127.0.0.1:8085", ""},
      {"an empty cloud", R"({"issuer":"http://a","syncUri":""})", 0644, false, me, nullptr,
       "its \"syncUri\" is not"},
      {"group-writable", R"({"issuer":"http://a"})", 0664, false, me, nullptr, "it must belong to root"},
      {"another owner's", R"({"issuer":"http://a"})", 0644, false, me + 1, nullptr, "it must belong to root"},
      {"a link", R"({"issuer":"http://a"})", 0644, true, me, nullptr, "it cannot be read"},
      {"not JSON", "issuer=http://a", 0644, false, me, nullptr, "it is not a JSON object"},
      {"an empty issuer", R"({"issuer":"  "})", 0644, false, me, nullptr, "its \"issuer\" is not"},
  };
  for (const auto& c : cases) {
    const auto file = dir / "sign-in.json";
    std::filesystem::remove(file);
    if (c.text) {
      const auto target = c.link ? dir / "elsewhere.json" : file;
      std::ofstream(target) << c.text;
      ::chmod(target.c_str(), c.mode);
      if (c.link) std::filesystem::create_symlink(target, file);
    }
    const auto got = oidc::read_sign_in_settings(file, c.owner);
    EXPECT_EQ(got.issuer.value_or("(none)"), c.issuer ? c.issuer : "(none)") << c.name;
    EXPECT_TRUE(got.problem.starts_with(c.problem)) << c.name << ": " << got.problem;
    if (std::string(c.problem).empty()) {
      EXPECT_TRUE(got.problem.empty()) << c.name << ": " << got.problem;
    }
    if (c.issuer) {
      EXPECT_EQ(got.client_id, "desk");
      EXPECT_EQ(got.project_id, "p1");
    }
    EXPECT_EQ(got.sync_uri.value_or("(none)"),
              std::string(c.name) == "with the cloud" ? "http://127.0.0.1:50054" : "(none)")
        << c.name;
  }
}

}  // namespace
