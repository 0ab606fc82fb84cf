// The helper executable as a process: refused to ordinary users with the documented message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string helper_path() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/vantrel-privileged-server";
}

}  // namespace

TEST(HelperProcess, RefusesToStartUnlessRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(99);
    std::string path = helper_path();
    // Even a valid-looking environment must not get past the root check.
    ::setenv("VANTREL_MTLS_DIR", "/nonexistent/vantrel-test", 1);
    // Nor may it look at an installed helper's state on this machine.
    ::setenv("VANTREL_HELPER_STATE_DIR", "/nonexistent/vantrel-test-helper-state", 1);
    ::execl(path.c_str(), path.c_str(), "ignored-argument", nullptr);
    _exit(98);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("vantrel-privileged-server exited with error"), std::string::npos) << text;
  EXPECT_NE(text.find("vantrel-privileged-server requires root privileges (effective UID 0)."),
            std::string::npos)
      << text;
}
