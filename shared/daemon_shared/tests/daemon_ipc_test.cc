#include "shared/daemon_shared/daemon_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "shared/daemon_shared/tests/temp_dir.h"

namespace vantrel_daemon_shared::daemon_ipc {
namespace {

using testing::TempDir;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, EnvironmentOverridesAreTrimmed) {
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", "  /run/x \t");
    ScopedEnv sock("VANTREL_DAEMON_SOCK", nullptr);
    EXPECT_EQ(runtime_dir(), "/run/x/vantrel");
    EXPECT_EQ(socket_path(), "/run/x/vantrel/daemon.sock");
    EXPECT_EQ(browser_bridge_socket_path(), "/run/x/vantrel/bridge.sock");
    EXPECT_EQ(location_agent_socket_path(), "/run/x/vantrel/location-agent.sock");
  }
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", "   ");
    EXPECT_NE(runtime_dir(), "/vantrel");
    EXPECT_FALSE(runtime_dir().string().starts_with(" "));
  }
  {
    ScopedEnv sock("VANTREL_DAEMON_SOCK", " /tmp/dev.sock ");
    EXPECT_EQ(socket_path(), "/tmp/dev.sock");
    EXPECT_EQ(socket_claim_lock_path(socket_path()), "/tmp/dev.sock.lock");
  }
  {
    ScopedEnv sock("VANTREL_DAEMON_SOCK", "/tmp/\xff\xfe.sock");
    EXPECT_NE(socket_path(), "/tmp/\xff\xfe.sock") << "non-Unicode values count as unset";
  }
  {
    ScopedEnv addr("GRPC_SERVER_ADDRESS", "  ");
    EXPECT_FALSE(client_tcp_override());
    ScopedEnv server("VANTREL_DAEMON_GRPC_ADDR", " 127.0.0.1:50051 ");
    EXPECT_EQ(server_tcp_override(), "127.0.0.1:50051");
  }
}

TEST(JudgeSocketDirTest, Table) {
  struct Case {
    DirFacts facts;
    uid_t euid;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {{false, 0, 501, 040700}, 501, std::nullopt},
      {{false, 0, 501, 040775}, 501, "mode 775 is writable by other users and could not be tightened"},
      {{false, 0, 0, 041777}, 501, std::nullopt},
      {{false, 0, 0, 040755}, 501, std::nullopt},
      {{false, 0, 0, 040777}, 501, "owned by root with mode 777: writable by other users"},
      {{false, 0, 502, 040700},
       501,
       "owned by uid 502, not by this user (uid 501); refusing to serve a socket from a directory another "
       "account "
       "controls"},
      {{true, 501, 501, 040700}, 501, std::nullopt},
      {{true, 502, 501, 040700}, 501, "is a symlink owned by uid 502, not by this user (uid 501)"},
      {{true, 0, 501, 040700}, 501, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_socket_dir(c.facts, c.euid), c.problem)
        << c.facts.owner << " " << std::oct << c.facts.mode;
  }
}

TEST(ClaimTest, FreshDirectoryIsCreatedAndTightened) {
  TempDir dir;
  const auto sock = dir / "run/vantrel/daemon.sock";
  auto listener = bind_unix_listener(sock);
  ASSERT_TRUE(listener) << listener.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run/vantrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir / "run/vantrel/daemon.sock.lock"));
}

TEST(ClaimTest, SecondClaimantFailsWithoutWaiting) {
  TempDir dir;
  const auto sock = dir / "daemon.sock";
  auto first = claim_unix_socket(sock);
  ASSERT_TRUE(first) << first.error().message;
  auto second = claim_unix_socket(sock);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().already_served());
  EXPECT_EQ(second.error().message, already_serves_message(sock, "it holds the socket's lock"));
  EXPECT_EQ(second.error().message,
            "another process already serves " + sock.string() +
                " (it holds the socket's lock); refusing to take it over \u2014 is a second "
                "Vantrel daemon running?");
}

TEST(ClaimTest, LiveServerWithoutLockIsRefused) {
  TempDir dir;
  const auto sock = dir / "daemon.sock";
  auto listener = bind_unix_listener(sock);
  ASSERT_TRUE(listener);
  // Another process could serve without our lock; simulate by removing the lock file's lock holder's
  // file name so a new lock file is created and locked successfully.
  std::filesystem::remove(socket_claim_lock_path(sock));
  auto claim = claim_unix_socket(sock);
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().already_served());
  EXPECT_EQ(claim.error().message, already_serves_message(sock, "it answers on the socket"));
}

TEST(ClaimTest, StaleSocketIsReplacedAndDropReleases) {
  TempDir dir;
  const auto sock = dir / "daemon.sock";
  {
    auto listener = bind_unix_listener(sock);
    ASSERT_TRUE(listener);
  }
  ASSERT_TRUE(std::filesystem::exists(sock)) << "the socket file stays behind";
  EXPECT_EQ(probe_socket(sock), ProbeOutcome::NotAnswering);
  auto again = bind_unix_listener(sock);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(probe_socket(sock), ProbeOutcome::Live);
  EXPECT_EQ(probe_socket(dir / "nothing.sock"), ProbeOutcome::NothingThere);
}

TEST(ClaimTest, LockFileSymlinkIsNotFollowed) {
  TempDir dir;
  const auto sock = dir / "daemon.sock";
  testing::write_text(dir / "elsewhere", "");
  std::filesystem::create_symlink(dir / "elsewhere", socket_claim_lock_path(sock));
  auto claim = claim_unix_socket(sock);
  ASSERT_FALSE(claim);
  EXPECT_FALSE(claim.error().already_served());
  EXPECT_TRUE(
      claim.error().message.starts_with("open socket lock " + socket_claim_lock_path(sock).string() + ": "))
      << claim.error().message;
}

// A removed or replaced socket file is noticed and bound again under the same claim; once the lock
// file is gone too, the claim is lost and rebinding refuses, changing nothing.
TEST(ClaimTest, ARemovedSocketIsBoundAgainWhileTheLockIsHeld) {
  TempDir dir;
  const auto sock = dir / "daemon.sock";
  auto listener = bind_unix_listener(sock);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_TRUE(listener->socket_file_is_ours());
  std::filesystem::remove(sock);
  EXPECT_FALSE(listener->socket_file_is_ours());
  ASSERT_TRUE(listener->rebind());
  EXPECT_TRUE(listener->socket_file_is_ours());
  EXPECT_EQ(probe_socket(sock), ProbeOutcome::Live);
  // Replaced by a plain file: moved out of the way and bound again.
  std::filesystem::remove(sock);
  testing::write_text(sock, "not a socket");
  EXPECT_FALSE(listener->socket_file_is_ours());
  ASSERT_TRUE(listener->rebind());
  EXPECT_EQ(probe_socket(sock), ProbeOutcome::Live);
  // The lock file removed: another process could lock a new one, so the claim is lost.
  std::filesystem::remove(socket_claim_lock_path(sock));
  std::filesystem::remove(sock);
  auto lost = listener->rebind();
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message.find("is lost"), std::string::npos) << lost.error().message;
  EXPECT_EQ(probe_socket(sock), ProbeOutcome::NothingThere);
}

// One daemon per data folder: a second claim fails at once with the already-serves kind, whichever
// socket it was given; dropping the first releases it, and the lock file is never followed.
TEST(DataDirClaimTest, ASecondClaimOfOneFolderFailsAndDroppingReleases) {
  TempDir dir;
  {
    auto first = claim_data_dir(dir.path());
    ASSERT_TRUE(first) << first.error().message;
    auto second = claim_data_dir(dir.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().already_served());
    EXPECT_EQ(second.error().message, "another process already uses the data folder " + dir.path().string() +
                                          " (it holds " + (dir / "daemon.lock").string() +
                                          "); refusing to serve one store twice \u2014 is a second Vantrel "
                                          "daemon running?");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "daemon.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(claim_data_dir(dir.path()));
  TempDir other;
  testing::write_text(other / "elsewhere", "");
  std::filesystem::create_symlink(other / "elsewhere", other / "daemon.lock");
  auto refused = claim_data_dir(other.path());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().already_served());
  EXPECT_TRUE(refused.error().message.starts_with("open data folder lock ")) << refused.error().message;
}

TEST(ClaimTest, DirectoryOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  const auto sub = dir / "foreign";
  std::filesystem::create_directory(sub);
  ASSERT_EQ(::chown(sub.c_str(), 4242, 4242), 0);
  // Root may own or not own it; judged against a non-root user only through judge_socket_dir. As root
  // the foreign owner is still another non-root account.
  auto claim = claim_unix_socket(sub / "daemon.sock");
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().message.find("owned by uid 4242, not by this user (uid 0)"), std::string::npos)
      << claim.error().message;
}

TEST(ClientTest, ConnectChecksThePeer) {
  TempDir dir;
  const auto sock = dir / "daemon.sock";
  auto listener = bind_unix_listener(sock);
  ASSERT_TRUE(listener);
  auto ok = connect_checked(sock);
  ASSERT_TRUE(ok) << ok.error().message;
  auto refused = connect_checked(sock, [](uid_t) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("it is served by uid "), std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(connect_checked(dir / "absent.sock"));
}

TEST(SddlTest, Form) {
  EXPECT_EQ(pipe_security_sddl("S-1-5-21-1"), "D:P(A;;GA;;;SY)(A;;GA;;;S-1-5-21-1)S:(ML;;NW;;;ME)");
}

}  // namespace
}  // namespace vantrel_daemon_shared::daemon_ipc
