// The update check's judgement of the feed, and the self-update's download against a cpp-httplib
// server with certificates from a test CA made for the run (openssl).
#include "ui/commands/updates/app_update.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/code_identity/testing/test_key.h"
#include "platform/tool.h"
#include "shared/daemon_shared/tests/temp_dir.h"
#include "ui/commands/updates/update_check.h"

namespace fs = std::filesystem;
namespace uc = vantrel_ui_commands::update_check;
namespace au = vantrel_ui_commands::app_update;
namespace ci = vantrel_platform::code_identity;

namespace {

TEST(UpdateCheck, VersionsCompareByTheirNumbers) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  for (const auto& c : std::vector<Case>{{"1.10", "1.9", true},
                                         {"1.9", "1.10", false},
                                         {"1.2", "1.2.0", false},
                                         {"1.2.0", "1.2", false},
                                         {"1.2.3-beta", "1.2.3", false},
                                         {"1.2.3", "1.2.3-beta", true},
                                         {"+2", "1", true},
                                         {"99999999999999999999", "1", false},
                                         {"", "0", false}})
    EXPECT_EQ(uc::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_TRUE(uc::staged_build_is_the_one_offered("1.4", "1.4.0", "1.3"));
  EXPECT_FALSE(uc::staged_build_is_the_one_offered("1.5", "1.4", "1.3"));
  EXPECT_FALSE(uc::staged_build_is_the_one_offered("1.4", "", "1.3"));
}

TEST(UpdateCheck, TheFeedIsJudgedFieldByField) {
  auto p = uc::plan("V1.3", "linux", std::nullopt, false, std::string_view(" https://rel.example/v.json "));
  ASSERT_EQ(p.feed, "https://rel.example/v.json");
  EXPECT_EQ(p.info.release_origin, "https://rel.example");
  const std::string upper(64, 'A');
  auto info =
      uc::apply_response(p.info, "linux", 200,
                         R"({"latest":" v1.4.0 ","notes_url":"https://rel.example/notes","download_url":)"
                         R"("https://rel.example/dl/vantrel.tar","sha256":")" +
                             upper + R"(","min_supported":"v1.3.5"})");
  EXPECT_EQ(info.latest_version, "1.4.0");
  EXPECT_TRUE(info.update_available);
  EXPECT_EQ(info.download_url, "https://rel.example/dl/vantrel.tar");
  EXPECT_EQ(info.download_sha256, std::string(64, 'a'));
  EXPECT_EQ(info.min_supported, "1.3.5");
  EXPECT_TRUE(info.below_min_supported);
  EXPECT_EQ(info.apt_install_hint, std::string(uc::kAptHint));
  EXPECT_EQ(info.to_json().dump(),
            R"({"currentVersion":"V1.3","latestVersion":"1.4.0","updateAvailable":true,)"
            R"("releaseUrl":"https://rel.example/notes","downloadUrl":"https://rel.example/dl/vantrel.tar",)"
            R"("downloadSha256":")" +
                std::string(64, 'a') +
                R"(","installedVersion":null,"distroFamily":null,)"
                R"("aptInstallHint":"sudo apt update && sudo apt install --only-upgrade vantrel",)"
                R"("dnfInstallHint":"sudo dnf upgrade --refresh vantrel","minSupported":"1.3.5",)"
                R"("belowMinSupported":true,"error":null})")
      << "every key in the page's order, no release origin";

  struct Case {
    const char* what;
    std::string body;
    std::function<void(const uc::UpdateInfo&)> check;
  };
  const std::vector<Case> cases{
      {"63 digits", R"({"latest":"2","sha256":")" + std::string(63, 'a') + "\"}",
       [](auto& i) { EXPECT_FALSE(i.download_sha256); }},
      {"dot-dot", R"({"latest":"2","download_url":"https://rel.example/a/../b"})",
       [](auto& i) { EXPECT_FALSE(i.download_url); }},
      {"another host", R"({"latest":"2","download_url":"https://evil.example/b"})",
       [](auto& i) { EXPECT_FALSE(i.download_url); }},
      {"http notes", R"({"latest":"2","notes_url":"http://rel.example/n"})",
       [](auto& i) { EXPECT_FALSE(i.release_url); }},
      {"no latest", R"({"latest":7})",
       [](auto& i) { EXPECT_EQ(i.error, "update feed has no `latest` version"); }},
      {"not json", "{",
       [](auto& i) { EXPECT_TRUE(i.error && i.error->starts_with("update feed is not JSON: ")); }},
  };
  for (const auto& c : cases) c.check(uc::apply_response(p.info, "linux", 200, c.body));
  auto not_modified = uc::apply_response(p.info, "linux", 304, R"({"latest":"9"})");
  EXPECT_EQ(not_modified.error, "update feed returned HTTP 304");
  EXPECT_FALSE(not_modified.latest_version);

  // User information in the override's authority: no origin, so only the product's host is trusted.
  auto at = uc::plan("1", "linux", std::nullopt, false, std::string_view("https://me@rel.example/v.json"));
  EXPECT_FALSE(at.info.release_origin);
  EXPECT_FALSE(uc::plan("1", "linux", std::nullopt, true, std::nullopt).feed) << "checks switched off";
  EXPECT_EQ(uc::plan("1", "linux", std::string("rpm"), false, std::nullopt).feed,
            std::string(uc::product_site()) + "/rpm/version.json");
}

// A release server over TLS with a certificate of a CA made for this run.
struct ReleaseServer {
  vantrel_daemon_shared::testing::TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::string archive = std::string(300000, 'x') + "the release";
  std::string signature;
  std::string feed_body;
  bool serve_signature = true;
  std::atomic<int> downloads{0};

  std::string ca() const { return (dir.path() / "ca.pem").string(); }

  static bool openssl(const std::vector<std::string>& args) {
    auto r = vantrel_platform::run_tool("/usr/bin/openssl", args, std::nullopt, std::chrono::seconds(30));
    return r && r->success;
  }

  ReleaseServer() {
    const auto d = dir.path();
    std::ofstream(d / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    const bool made =
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "2", "-subj",
                 "/CN=Vantrel test CA"}) &&
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 (d / "srv.key").string(), "-out", (d / "srv.csr").string(), "-subj", "/CN=127.0.0.1"}) &&
        openssl({"x509", "-req", "-in", (d / "srv.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
                 (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "srv.pem").string(), "-days", "2",
                 "-extfile", (d / "san.ext").string()});
    if (!made) return;
    sign_with(ci::testing::test_key().secret_key);
    server = std::make_unique<httplib::SSLServer>((d / "srv.pem").c_str(), (d / "srv.key").c_str());
    server->Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed_body, "application/json");
    });
    server->Get("/dl/vantrel.tar", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      res.set_content(archive, "application/x-tar");
    });
    server->Get("/dl/vantrel.tar.sig", [this](const httplib::Request&, httplib::Response& res) {
      if (!serve_signature) {
        res.status = 404;
        return;
      }
      res.set_content(signature, "application/octet-stream");
    });
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    for (int i = 0; i < 500 && !server->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ReleaseServer() {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  bool up() const { return server && port > 0; }
  void sign_with(const ci::SecretKey& key) {
    if (sodium_init() < 0) std::abort();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    crypto_sign_ed25519ph_final_create(&st, sig, nullptr, key.data());
    signature.assign(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string sha256_of_archive() const {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    std::string hex;
    for (unsigned char c : digest) {
      static constexpr char k[] = "0123456789abcdef";
      hex += k[c >> 4];
      hex += k[c & 15];
    }
    return hex;
  }
  void offer(const std::string& sha256, const std::string& latest = "9.0.0") {
    feed_body = R"({"latest":")" + latest + R"(","download_url":")" + origin() +
                R"(/dl/vantrel.tar","sha256":")" + sha256 + "\"}";
  }
};

au::Deps deps_for(const ReleaseServer& s, const fs::path& home, std::string feed) {
  au::Deps d;
  d.home = home;
  d.running_executable = home / ".local/opt/vantrel/vantrel";
  d.version = "1.0.0";
  d.key = ci::testing::test_key().public_key;
  d.ca_file = s.ca();
  d.getenv = [feed = std::move(feed)](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VANTREL_RELEASES_API") return feed;
    return std::nullopt;
  };
  return d;
}

#define REQUIRE_SERVER(s) \
  if (!(s).up()) GTEST_SKIP() << "openssl could not make the test certificates"

TEST(AppUpdate, AVerifiedDownloadIsStagedAndAnythingElseStagesNothing) {
  ReleaseServer s;
  REQUIRE_SERVER(s);
  const fs::path home = s.dir.path() / "home";
  const fs::path staged = au::update_dir(home) / au::kStagedArchive;
  struct Case {
    const char* what;
    std::function<void(ReleaseServer&, au::Deps&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"another digest", [](ReleaseServer& x, au::Deps&) { x.offer(std::string(64, '0')); },
       "the download's SHA-256 is not the one offered"},
      {"signed by another key",
       [](ReleaseServer& x, au::Deps&) { x.sign_with(ci::testing::test_key(9).secret_key); },
       "the download's signature does not hold"},
      {"no signature", [](ReleaseServer& x, au::Deps&) { x.serve_signature = false; },
       "the download carries no signature"},
      {"an unsigned build", [](ReleaseServer&, au::Deps& d) { d.key.reset(); },
       "this build is not signed, so it does not update itself"},
  };
  for (const auto& c : cases) {
    s.offer(s.sha256_of_archive());
    s.sign_with(ci::testing::test_key().secret_key);
    s.serve_signature = true;
    auto d = deps_for(s, home, s.origin() + "/version.json");
    c.arrange(s, d);
    auto info = au::check_and_install(d);
    EXPECT_TRUE(info.update_available) << c.what;
    EXPECT_FALSE(info.error) << c.what << ": " << *info.error;
    EXPECT_FALSE(fs::exists(staged)) << c.what;
    if (std::string_view(c.what) == "another digest") continue;  // shown below, against the offer's digest
    auto direct = au::download_verified(s.origin() + "/dl/vantrel.tar", s.sha256_of_archive(), d);
    ASSERT_FALSE(direct) << c.what;
    EXPECT_EQ(direct.error().message, c.error) << c.what;
    EXPECT_FALSE(fs::exists(staged)) << c.what;
    if (fs::exists(au::update_dir(home))) {
      EXPECT_TRUE(fs::is_empty(au::update_dir(home))) << c.what << ": nothing half-downloaded is left";
    }
  }
  {
    auto d = deps_for(s, home, s.origin() + "/version.json");
    s.offer(std::string(64, '0'));
    auto wrong = au::download_verified(s.origin() + "/dl/vantrel.tar", std::string(64, '0'), d);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "the download's SHA-256 is not the one offered");
  }

  // A download that verifies but is no archive is not installed, and leaves nothing behind.
  s.offer(s.sha256_of_archive());
  s.sign_with(ci::testing::test_key().secret_key);
  s.serve_signature = true;
  auto info = au::check_and_install(deps_for(s, home, s.origin() + "/version.json"));
  EXPECT_FALSE(info.installed_version);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(au::update_dir(home) / au::kStagedApp));
}

TEST(AppUpdate, OnlyHttpsIsSpokenAndAPackagedCopyDownloadsNothing) {
  ReleaseServer s;
  REQUIRE_SERVER(s);
  const fs::path home = s.dir.path() / "home";
  s.offer(s.sha256_of_archive());

  auto plain = au::check_and_install(
      deps_for(s, home, "http://127.0.0.1:" + std::to_string(s.port) + "/version.json"));
  ASSERT_TRUE(plain.error);
  EXPECT_NE(plain.error->find("only https addresses are fetched"), std::string::npos) << *plain.error;
  EXPECT_FALSE(
      au::download_verified("http://127.0.0.1/dl/vantrel.tar", s.sha256_of_archive(), deps_for(s, home, "")));

  // A server whose certificate the trusted roots do not vouch for.
  auto d = deps_for(s, home, s.origin() + "/version.json");
  d.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  auto untrusted = au::check_and_install(d);
  ASSERT_TRUE(untrusted.error);
  EXPECT_TRUE(untrusted.error->starts_with("request failed: ")) << *untrusted.error;

  // Installed from the system's packages: the hints are the answer.
  d = deps_for(s, home, s.origin() + "/version.json");
  d.running_executable = "/usr/bin/vantrel";
  auto packaged = au::check_and_install(d);
  EXPECT_TRUE(packaged.update_available);
  EXPECT_EQ(packaged.apt_install_hint, std::string(uc::kAptHint));
  EXPECT_FALSE(fs::exists(au::update_dir(home)));
  EXPECT_TRUE(au::packaged("/usr/lib/vantrel/vantrel"));
  EXPECT_FALSE(au::packaged("/home/u/.local/opt/vantrel/vantrel"));
}

// A release folder as the build makes it: the application, its version and the signed manifest.
void release_folder(const fs::path& dir, const std::string& version, const std::string& program,
                    unsigned char key = 7) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "vantrel") << program;
  fs::permissions(dir / "vantrel", fs::perms(0755));
  std::ofstream(dir / "vantrel.version") << version << "\n";
  ASSERT_TRUE(ci::sign_folder(dir, ci::testing::test_key(key).secret_key));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder packed by the system's tar, as a release is packed.
std::string tar_of(const fs::path& dir) {
  auto r = vantrel_platform::run_tool("/usr/bin/tar", {"-cf", "-", "-C", dir.string(), "."});
  return r && r->success ? r->out : std::string();
}

// One ustar entry written by hand, for the archives tar would not make.
std::string tar_entry(const std::string& name, char type, const std::string& body, bool good_sum = true) {
  std::string h(512, '\0');
  h.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011o", static_cast<unsigned>(body.size()));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  if (type == '2') h.replace(157, 11, "/etc/shadow");
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  if (!good_sum) ++sum;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  std::string padded = body;
  padded.resize((body.size() + 511) / 512 * 512, '\0');
  return h + padded;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(AppUpdate, TheArchiveUnpacksOnlyPlainFilesOfOneFolder) {
  vantrel_daemon_shared::testing::TempDir t;
  const fs::path release = t.path() / "release", dest = t.path() / "out/staged-app",
                 archive = t.path() / "a.tar";
  fs::create_directories(t.path() / "out");
  release_folder(release, "2.0.0", "new program");
  write_file(archive, tar_of(release));
  ASSERT_TRUE(au::unpack(archive, dest));
  EXPECT_EQ(read_file(dest / "vantrel"), "new program");
  EXPECT_EQ(fs::status(dest / "vantrel").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(ci::verify_folder(dest, ci::testing::test_key().public_key, {"vantrel"}));

  const std::string end(1024, '\0');
  const std::string ok = tar_entry("./vantrel", '0', "p");
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a name that climbs out", ok + tar_entry("../escaped", '0', "x") + end,
       "the archive names ../escaped, outside the folder it unpacks into"},
      {"an absolute name", tar_entry("/tmp/escaped", '0', "x") + end,
       "the archive names /tmp/escaped, outside the folder it unpacks into"},
      {"a name in a sub-folder", tar_entry("lib/escaped", '0', "x") + end,
       "the archive names lib/escaped, outside the folder it unpacks into"},
      {"a symbolic link", ok + tar_entry("shadow", '2', "") + end,
       "the archive holds shadow, which is not a plain file"},
      {"a hard link", tar_entry("shadow", '1', "") + end,
       "the archive holds shadow, which is not a plain file"},
      {"a sub-folder", tar_entry("./lib/", '5', "") + end, "the archive holds a folder ./lib/"},
      {"the same name twice", ok + ok + end, "could not unpack vantrel: File exists"},
      {"a damaged header", tar_entry("vantrel", '0', "p", false) + end, "the download is not a tar archive"},
      {"cut short", tar_entry("vantrel", '0', std::string(2000, 'p')).substr(0, 1000),
       "could not unpack vantrel"},
      {"no end blocks", ok, "the archive is cut short"},
      {"no archive at all", std::string(300000, 'x'), "the download is not a tar archive"},
  };
  for (const auto& c : cases) {
    write_file(archive, c.bytes);
    auto r = au::unpack(archive, dest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_FALSE(fs::exists(dest)) << c.what << ": nothing is left half-unpacked";
    EXPECT_FALSE(fs::exists(t.path() / "out/escaped")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/escaped")) << c.what;
  }
}

TEST(AppUpdate, AVerifiedUpdateIsSwappedInOnceAndAnythingElseLeavesTheRunningFolder) {
  ReleaseServer s;
  REQUIRE_SERVER(s);
  const fs::path home = s.dir.path() / "home";
  const fs::path app = home / ".local/opt/vantrel";
  auto arrange = [&](const std::string& offered_version, unsigned char key) {
    release_folder(app, "1.0.0", "old program");
    // The user's own install: not root's, so the application swaps it by itself.
    ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
    release_folder(s.dir.path() / "release", offered_version, "new program", key);
    s.archive = tar_of(s.dir.path() / "release");
    s.sign_with(ci::testing::test_key().secret_key);
    s.offer(s.sha256_of_archive());
  };
  struct Case {
    const char* what;
    std::string version;
    unsigned char key;
  } refused[] = {{"another version than the offered one", "9.1.0", 7},
                 {"a folder signed with another key", "9.0.0", 9}};
  for (const auto& c : refused) {
    arrange(c.version, c.key);
    auto info = au::check_and_install(deps_for(s, home, s.origin() + "/version.json"));
    EXPECT_FALSE(info.installed_version) << c.what;
    EXPECT_EQ(read_file(app / "vantrel"), "old program") << c.what;
    EXPECT_TRUE(fs::is_empty(au::update_dir(home))) << c.what;
  }
  {
    // A running copy that is no signed release (a build tree) is never swapped away.
    arrange("9.0.0", 7);
    fs::remove(app / "vantrel.manifest.sig");
    auto info = au::check_and_install(deps_for(s, home, s.origin() + "/version.json"));
    EXPECT_FALSE(info.installed_version);
    EXPECT_EQ(read_file(app / "vantrel"), "old program");
  }

  arrange("9.0.0", 7);
  // The previous version an interrupted exchange left beside the app goes with the next check.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  fs::create_directories(app.parent_path() / (".vantrel-update-" + std::to_string(dead)));
  const int before = s.downloads;
  auto info = au::check_and_install(deps_for(s, home, s.origin() + "/version.json"));
  EXPECT_EQ(info.installed_version, "9.0.0");
  EXPECT_EQ(read_file(app / "vantrel"), "new program");
  EXPECT_EQ(au::folder_version(app), "9.0.0");
  EXPECT_TRUE(ci::verify_folder(app, ci::testing::test_key().public_key, {"vantrel"}));
  EXPECT_TRUE(fs::is_empty(au::update_dir(home))) << "the archive and the unpacked folder are gone";
  for (const auto& e : fs::directory_iterator(app.parent_path()))
    EXPECT_EQ(e.path().filename(), "vantrel") << "nothing is left beside the app";
  EXPECT_EQ(s.downloads, before + 1);
  // Installed once per process: a second check reports it and downloads nothing.
  info = au::check_and_install(deps_for(s, home, s.origin() + "/version.json"));
  EXPECT_EQ(info.installed_version, "9.0.0");
  EXPECT_EQ(s.downloads, before + 1);
}

TEST(AppUpdate, TheExchangeIsWholeAndWhatAnInterruptedOneLeftIsRemoved) {
  vantrel_daemon_shared::testing::TempDir t;
  const fs::path app = t.path() / "opt/vantrel", staged = t.path() / "staged";
  release_folder(app, "1.0.0", "old");
  release_folder(staged, "2.0.0", "new");
  // A process that died before its exchange (a partial copy) and one that died after it (the
  // previous folder): both go. A live process's copy stays.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const fs::path leftover = t.path() / "opt" / (".vantrel-update-" + std::to_string(dead));
  const fs::path live = t.path() / "opt/.vantrel-update-1";
  fs::create_directories(leftover);
  fs::create_directories(live);
  ASSERT_TRUE(au::swap_in(staged, app));
  EXPECT_EQ(read_file(app / "vantrel"), "new");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(staged / "vantrel")) << "the staged folder is copied, not taken";
  fs::remove_all(live);
  // The exchange cannot happen (no folder to exchange with): the previous state is untouched and
  // the copy is gone.
  auto r = au::swap_in(staged, t.path() / "opt/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("could not swap the update in: ")) << r.error().message;
  for (const auto& e : fs::directory_iterator(t.path() / "opt")) EXPECT_EQ(e.path().filename(), "vantrel");
}

TEST(AppUpdate, ARootOwnedCopyIsLeftToTheGuardWithARequest) {
  vantrel_daemon_shared::testing::TempDir t;
  const fs::path home = t.path() / "home", app = t.path() / "opt/vantrel", release = t.path() / "release";
  auto deps = [&] {
    au::Deps d;
    d.home = home;
    d.running_executable = app / "vantrel";
    d.version = "1.0.0";
    d.key = ci::testing::test_key().public_key;
    d.guard_marker = t.path() / "vantrel-guard.service";
    d.guard_deadline = std::chrono::milliseconds(600);
    d.guard_poll = std::chrono::milliseconds(20);
    return d;
  };
  auto archive = [&] {
    fs::create_directories(au::update_dir(home));
    const fs::path a = au::update_dir(home) / au::kStagedArchive;
    write_file(a, tar_of(release));
    return a;
  };
  release_folder(release, "2.0.0", "new");
  release_folder(app, "1.0.0", "old");
  ASSERT_EQ(::geteuid() == 0 ? ::chown(app.c_str(), 0, 0) : -1, 0) << "needs root to own the app folder";

  auto r = au::install(archive(), "2.0.0", "1.0.0", deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, app.string() + " cannot be replaced by this user") << "no guard installed";

  write_file(t.path() / "vantrel-guard.service", "");
  r = au::install(archive(), "2.0.0", "1.0.0", deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the protection service did not install the update");
  EXPECT_FALSE(fs::exists(au::update_dir(home) / au::kGuardRequest)) << "an unanswered request is taken back";

  // The guard answers: it reads the request and the staged folder, and puts the new version in place.
  std::string requested, staged_program;
  std::thread guard([&] {
    const fs::path request = au::update_dir(home) / au::kGuardRequest;
    for (int i = 0; i < 200 && !fs::exists(request); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    requested = read_file(request);
    staged_program = read_file(au::update_dir(home) / au::kStagedApp / "vantrel");
    release_folder(app, "2.0.0", "new");
  });
  r = au::install(archive(), "2.0.0", "1.0.0", deps());
  guard.join();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(requested, "2.0.0");
  EXPECT_EQ(staged_program, "new");
  EXPECT_FALSE(fs::exists(au::update_dir(home) / au::kStagedApp));
}

TEST(AppUpdate, TheRestartStartsTheInstalledExecutableDetachedAndThenEnds) {
  vantrel_daemon_shared::testing::TempDir t;
  const fs::path exe = t.path() / "with blank/vantrel", mark = t.path() / "started";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\necho \"$PPID $0\" > '" << mark.string() << "'\n";
  fs::permissions(exe, fs::perms(0755));
  int ended = 0;
  ASSERT_TRUE(au::restart_into_the_installed_version(exe, [&] { ++ended; }));
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(fs::exists(mark)) << "it waits a second for this process to end";
  for (int i = 0; i < 300 && !fs::exists(mark); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(read_file(mark).find(exe.string()), std::string::npos);
  EXPECT_FALSE(au::restart_into_the_installed_version("", [&] { ++ended; }));
  EXPECT_EQ(ended, 1);
}

}  // namespace

namespace {

// The answers of a start from a read-only mount, by the installed copy and its folder.
TEST(ReadOnlyStart, TheAnswerFollowsTheInstalledCopyAndItsFolder) {
  using O = au::OpenedFromTheInstaller;
  struct Case {
    const char* running;
    std::optional<std::string> installed;
    bool root, writable;
    O want;
  } cases[] = {
      {"1.2", std::nullopt, false, true, O::CopyIn},      {"1.2", std::nullopt, false, false, O::Stay},
      {"1.3", "1.2.9", false, true, O::ReplaceInstalled}, {"1.3", "", false, true, O::ReplaceInstalled},
      {"1.3", "1.2", true, true, O::OpenInstalled},       {"1.3", "1.2", false, false, O::OpenInstalled},
      {"1.2", "1.2.0", false, true, O::OpenInstalled},    {"1.2", "1.3", false, true, O::OpenInstalled},
      {"", "1.3", false, true, O::OpenInstalled},
  };
  for (const auto& c : cases)
    EXPECT_EQ(au::opened_from_the_installer(c.running, c.installed, c.root, c.writable), c.want)
        << c.running << " over " << c.installed.value_or("(none)");
}

struct ReadOnlyRig {
  vantrel_daemon_shared::testing::TempDir dir;
  fs::path mount = dir.path() / "mnt/Vantrel";
  fs::path home = dir.path() / "home";
  std::optional<fs::path> relaunched;
  au::ReadOnlyStart start;
  explicit ReadOnlyRig(const std::string& version, bool read_only = true) {
    fs::create_directories(mount);
    fs::create_directories(home);
    std::ofstream(mount / "vantrel") << "window " << version;
    std::ofstream(mount / "vantrel.version") << version << "\n";
    EXPECT_TRUE(ci::sign_folder(mount, ci::testing::test_key().secret_key));
    start.running_executable = mount / "vantrel";
    start.home = home;
    start.read_only = [this, read_only](const fs::path& p) -> std::optional<bool> {
      return read_only && p == mount;
    };
    start.owned_by_root = [](const fs::path&) { return false; };
    start.keys = {ci::testing::test_key().public_key};
    start.relaunch = [this](const fs::path& exe) -> vantrel_runtime::Result<void> {
      relaunched = exe;
      return {};
    };
  }
  fs::path target() const { return au::install_folder(home); }
};

TEST(ReadOnlyStart, ACopyOnAReadOnlyMountPutsItselfInTheInstallFolderAndStartsFromThere) {
  {
    ReadOnlyRig rig("1.2", /*read_only=*/false);
    EXPECT_FALSE(au::run_from_the_install_folder_when_started_read_only(rig.start));
    EXPECT_FALSE(fs::exists(rig.target())) << "a writable start copies nothing";
    EXPECT_FALSE(rig.relaunched);
  }
  {
    ReadOnlyRig rig("1.2");
    EXPECT_FALSE(au::run_from_the_install_folder_when_started_read_only(rig.start));
    EXPECT_EQ(au::folder_version(rig.target()), "1.2");
    EXPECT_TRUE(ci::verify_folder(rig.target(), ci::testing::test_key().public_key));
    EXPECT_EQ(rig.relaunched, rig.target() / "vantrel");
  }
  {
    ReadOnlyRig rig("1.3");
    fs::create_directories(rig.target());
    std::ofstream(rig.target() / "vantrel.version") << "1.2\n";
    EXPECT_FALSE(au::run_from_the_install_folder_when_started_read_only(rig.start));
    EXPECT_EQ(au::folder_version(rig.target()), "1.3") << "an older copy of the user's is replaced";
    EXPECT_EQ(rig.relaunched, rig.target() / "vantrel");
  }
  {
    ReadOnlyRig rig("1.1");
    fs::create_directories(rig.target());
    std::ofstream(rig.target() / "vantrel") << "window 1.2";
    std::ofstream(rig.target() / "vantrel.version") << "1.2\n";
    ASSERT_TRUE(ci::sign_folder(rig.target(), ci::testing::test_key().secret_key));
    EXPECT_FALSE(au::run_from_the_install_folder_when_started_read_only(rig.start));
    EXPECT_EQ(au::folder_version(rig.target()), "1.2") << "a newer installed copy is opened, not replaced";
    EXPECT_EQ(rig.relaunched, rig.target() / "vantrel");
  }
  {
    ReadOnlyRig rig("1.3");
    rig.start.owned_by_root = [](const fs::path&) { return true; };
    fs::create_directories(rig.target());
    std::ofstream(rig.target() / "vantrel") << "window 1.2";
    std::ofstream(rig.target() / "vantrel.version") << "1.2\n";
    ASSERT_TRUE(ci::sign_folder(rig.target(), ci::testing::test_key().secret_key));
    EXPECT_FALSE(au::run_from_the_install_folder_when_started_read_only(rig.start));
    EXPECT_EQ(au::folder_version(rig.target()), "1.2") << "a root-owned copy is never replaced from a mount";
    EXPECT_EQ(rig.relaunched, rig.target() / "vantrel");
  }
  {
    ReadOnlyRig rig("1.2");
    std::ofstream(rig.mount / "vantrel") << "another window";
    auto said = au::run_from_the_install_folder_when_started_read_only(rig.start);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->rfind("Vantrel keeps running from " + rig.mount.string() + ": ", 0), 0u) << *said;
    EXPECT_FALSE(fs::exists(rig.target())) << "a copy that does not verify is not installed";
    EXPECT_FALSE(fs::exists(rig.target().parent_path())) << "a start that stays makes no folder";
    EXPECT_FALSE(rig.relaunched);
  }
}

// The real look at the file system: a read-only bind mount is told from the writable folder under it.
TEST(ReadOnlyStart, StatfsTellsAReadOnlyMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  vantrel_daemon_shared::testing::TempDir dir;
  const fs::path ro = dir.path() / "ro";
  fs::create_directories(ro);
  auto r = vantrel_platform::run_tool(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "sh", "-c",
       "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && touch \"$0/x\" 2>/dev/null; "
       "test ! -e \"$0/x\" && \"$1\" --gtest_filter=ReadOnlyStart.StatfsProbe",
       ro.string(), fs::read_symlink("/proc/self/exe").string()},
      std::nullopt, std::chrono::seconds(60), std::vector<std::string>{"VANTREL_RO_PROBE=" + ro.string()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success) << r->out << r->err;
}

TEST(ReadOnlyStart, StatfsProbe) {
  const char* ro = std::getenv("VANTREL_RO_PROBE");
  if (!ro) GTEST_SKIP() << "run by StatfsTellsAReadOnlyMount inside its mount namespace";
  const auto look = au::ReadOnlyStart::of_this_process().read_only;
  EXPECT_EQ(look(ro), std::optional<bool>(true));
  EXPECT_EQ(look(fs::path(ro).parent_path()), std::optional<bool>(false));
}

}  // namespace
