#include "daemon/executor/app_blocker/runner_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>

namespace vantrel_daemon_executor::app_blocker {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/vantrel-runners-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
constexpr const char* kDash = "/usr/bin/dash";

// A copy of the system's loader or interpreter is that runner whatever it is called and wherever it
// lies, and keeps being one without its build-id; a program without a loader is judged by what it
// maps; a name only ever adds a look.
TEST(RunnerIdentities, ARunnerIsKnownByItsFileNotItsName) {
  for (const char* need : {kLoader, kDash, "/usr/sbin/ldconfig", "/bin/sleep"})
    if (!fs::exists(need)) GTEST_SKIP() << need << " is not on this machine";
  TempDir dir;
  auto put = [&](const char* from, const std::string& name) {
    fs::copy_file(from, dir.path / name);
    return (dir.path / name).string();
  };
  const auto stripped = [&](const std::string& from, const std::string& name) {
    const auto to = (dir.path / name).string();
    return std::system(("objcopy --remove-section=.note.gnu.build-id '" + from + "' '" + to + "' 2>/dev/null")
                           .c_str()) == 0
               ? std::optional(to)
               : std::nullopt;
  };
  const auto runner = put(kLoader, "runner");
  const auto notes = put(kDash, "notes");
  std::ofstream(dir.path / "script.sh") << "sleep 1\n";
  struct Case {
    std::string exe;
    RunnerKind kind;
  };
  std::vector<Case> cases{
      {kLoader, {Runner::Loader}},
      {runner, {Runner::Loader}},
      {notes, {Runner::Interpreter, Family::Shell}},
      {kDash, {Runner::Interpreter, Family::Shell}},
      {put("/usr/sbin/ldconfig", "static-tool"), {Runner::SelfLoaded}},
      // A name adds the interpreter's look to a program without a loader; it keeps its own.
      {put("/usr/sbin/ldconfig", "sh"), {Runner::SelfLoaded, Family::Shell, true}},
      {put("/bin/sleep", "sleeper"), {}},
      {put("/bin/sleep", "python3"), {Runner::Interpreter, Family::Python}},
      {(dir.path / "script.sh").string(), {}},
      {(dir.path / "absent").string(), {}},
  };
  if (auto s = stripped(runner, "runner-without-id")) cases.push_back({*s, {Runner::Loader}});
  if (auto s = stripped(notes, "notes-without-id"))
    cases.push_back({*s, {Runner::Interpreter, Family::Shell}});
  RunnerIdentities runners;
  for (const auto& c : cases) {
    EXPECT_EQ(runners.kind_of(c.exe, "").runner, c.kind.runner) << c.exe;
    EXPECT_EQ(runners.kind_of(c.exe, "").family, c.kind.family) << c.exe;
    EXPECT_EQ(runners.kind_of(c.exe, "").named_interpreter, c.kind.named_interpreter) << c.exe;
  }
  // Each version is read once; a file replaced by another is read again.
  const auto reads = runners.reads();
  EXPECT_EQ(runners.kind_of(notes, "").runner, Runner::Interpreter);
  EXPECT_EQ(runners.reads(), reads);
  fs::remove(notes);
  fs::copy_file("/bin/sleep", notes);
  EXPECT_EQ(runners.kind_of(notes, "").runner, Runner::None);
  EXPECT_EQ(runners.reads(), reads + 1);
}

// Without the system's files to learn from, a copy of the loader is still a program without one:
// what it maps is judged.
TEST(RunnerIdentities, WithNothingLearnedTheLoaderIsStillAProgramWithoutOne) {
  if (!fs::exists(kLoader)) GTEST_SKIP() << kLoader << " is not on this machine";
  RunnerIdentities runners([] { return RunnerSources{}; });
  EXPECT_EQ(runners.kind_of("/tmp/whatever", kLoader).runner, Runner::SelfLoaded);
  EXPECT_EQ(runners.kind_of("/tmp/whatever", "/bin/sleep").runner, Runner::None);
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_blocker
