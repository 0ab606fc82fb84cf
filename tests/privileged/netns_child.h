// What the root helper's namespace tests share: where the built helper is, a private scratch folder,
// and running a scenario in a forked child whose verdict comes back through a pipe. The child may
// leave its network namespace, drop privileges or be killed half-way; the parent only reads its
// verdict text ("ok" when the scenario returned nothing).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel_test::netns {

// The built root helper: $VANTREL_BIN_DIR/vantrel-privileged-server, else bin/ under the working folder.
inline std::string helper_binary() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/vantrel-privileged-server";
}

// A fresh owner-only folder under the temporary directory, named `prefix` plus this process's id.
inline std::filesystem::path scratch_dir(std::string_view prefix) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

// Runs `scenario` in a forked child and returns what it reported: "ok" for an empty answer, else its
// text; "pipe failed" when no child could be set up.
inline std::string run_in_child(const std::function<std::string()>& scenario) {
  int result[2];
  if (::pipe(result) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    std::string r = scenario();
    if (r.empty()) r = "ok";
    (void)!::write(result[1], r.data(), r.size());
    _exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

}  // namespace vantrel_test::netns
