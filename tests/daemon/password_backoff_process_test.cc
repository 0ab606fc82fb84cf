// Guessing a password lock against the daemon, as its own user without root would: the daemon of the
// test-clock build runs as an unprivileged user (dropped to in a child when the test runs as root) on
// that user's own instance, and the same user's client gives it wrong passwords over its socket. The
// sixth try waits, the waits double, and killing the daemon (SIGKILL) and starting it again keeps the
// wait. The whole scenario runs in the child; its verdict comes back through a pipe, so this process
// never touches gRPC across the fork.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"
#include "tests/privileged/netns_test_clock.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
constexpr uid_t kUser = 65534;  // nobody
constexpr std::int64_t kStartMs = 1'800'000'000'000;

// Runs `scenario` in a child that is not root; "" (all held) or the first broken expectation.
std::string as_unprivileged_user(const std::function<std::string()>& scenario) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string r;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0 || ::geteuid() == 0))
      r = "could not drop privileges";
    else
      r = scenario();
    (void)!::write(out[1], r.data(), r.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the scenario's process died: " + text;
  return text;
}

// The effective user id of a running process, from /proc.
std::string process_uid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::string real, effective;
      fields >> real >> effective;
      return effective;
    }
  return "?";
}

TEST(PasswordBackOffAsTheUser, TheSixthWrongPasswordWaitsAndARestartKeepsTheWait) {
  auto verdict = as_unprivileged_user([]() -> std::string {
    std::ostringstream failures;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok && failures.tellp() == 0) failures << what;
      return ok;
    };
    DaemonProcess daemon;
    const fs::path clock_file = daemon.root()->path() / "clock";
    auto set_now_ms = [&](std::int64_t ms) { vantrel_test::move_file_clock(clock_file, ms); };
    set_now_ms(kStartMs);
    daemon.set_binary("vantrel-daemon-server-test-clock");
    daemon.set_env("VANTREL_TEST_CLOCK_FILE", clock_file.string());
    if (!daemon.start()) return "the daemon did not start as the user: " + daemon.output();
    if (!expect(process_uid(daemon.pid()) == std::to_string(::geteuid()), "the daemon runs as another user"))
      return failures.str();
    auto client = daemon.client();

    pb::CreateProfileRequest create;
    create.set_name("guarded");
    create.mutable_rules()->add_blocked_websites("news.example");
    create.mutable_lock()->mutable_password()->set_password("the right one");
    create.mutable_lock()->set_lock_type_set(true);
    pb::ProfileResponse created;
    {
      grpc::ClientContext ctx;
      with_deadline(ctx);
      auto s = client->CreateProfile(&ctx, create, &created);
      if (!s.ok()) return "create: " + s.error_message();
    }
    const std::string id = created.profile().id();
    {
      pb::SetProfileEnabledRequest on;
      on.set_id(id);
      on.set_enabled(true);
      pb::SetProfileEnabledResponse r;
      grpc::ClientContext ctx;
      with_deadline(ctx);
      if (!client->SetProfileEnabled(&ctx, on, &r).ok()) return "switching on failed";
    }
    auto unlock = [&](const std::string& password) {
      pb::UnlockProfileRequest q;
      q.set_profile_id(id);
      q.mutable_unlock_data()->mutable_password()->set_password(password);
      pb::UnlockProfileResponse r;
      grpc::ClientContext ctx;
      with_deadline(ctx);
      return client->UnlockProfile(&ctx, q, &r);
    };
    auto describe = [](const grpc::Status& s) {
      return std::to_string(s.error_code()) + " \"" + s.error_message() + "\"";
    };

    for (int i = 1; i <= 5; ++i) {
      auto s = unlock("guess " + std::to_string(i));
      expect(s.error_code() == grpc::StatusCode::PERMISSION_DENIED &&
                 s.error_message() == "Password does not match",
             "wrong password " + std::to_string(i) + ": " + describe(s));
    }
    // The sixth try, even with the right password, waits and is not checked.
    auto sixth = unlock("the right one");
    expect(sixth.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
               sixth.error_message() == "Too many wrong passwords: try again in 1 second",
           "sixth try: " + describe(sixth));
    set_now_ms(kStartMs + 1000);
    auto after_wait = unlock("guess 6");
    expect(after_wait.error_code() == grpc::StatusCode::PERMISSION_DENIED,
           "after the wait: " + describe(after_wait));
    auto doubled = unlock("guess 7");
    expect(doubled.error_message() == "Too many wrong passwords: try again in 2 seconds",
           "the wait doubles: " + describe(doubled));

    // Killed and started again, the daemon keeps the count and the wait.
    daemon.kill_now();
    if (!daemon.start()) return "the daemon did not start again: " + daemon.output();
    client = daemon.client();
    auto restarted = unlock("the right one");
    expect(restarted.error_message() == "Too many wrong passwords: try again in 2 seconds",
           "after the restart: " + describe(restarted));
    set_now_ms(kStartMs + 3000);
    auto right = unlock("the right one");
    expect(right.ok(), "the right password after the wait: " + describe(right));
    const std::string out = daemon.output();
    expect(out.find("the right one") == std::string::npos && out.find("guess ") == std::string::npos,
           "a password reached a log line");
    daemon.terminate();
    return failures.str();
  });
  EXPECT_EQ(verdict, "");
}

}  // namespace
}  // namespace vantrel_tests
