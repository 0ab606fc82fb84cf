#include "daemon/executor/app_blocker/real_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantrel_daemon_executor::app_blocker {
namespace {

using Args = std::vector<std::string>;
using Maybe = std::optional<std::string>;

TEST(RealProgram, TheSystemsLoadersAndInterpretersByTheirNames) {
  struct Case {
    const char* exe;
    Runner runner;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", Runner::Loader},
      {"/lib/ld-linux-aarch64.so.1", Runner::Loader},
      {"/lib/ld-musl-x86_64.so.1", Runner::Loader},
      {"/usr/bin/dash", Runner::Interpreter},
      {"/usr/bin/bash", Runner::Interpreter},
      {"/usr/bin/python3.11", Runner::Interpreter},
      {"/usr/bin/perl5.36.0", Runner::Interpreter},
      {"/usr/bin/node", Runner::Interpreter},
      {"/usr/bin/ldd", Runner::None},
      {"/usr/bin/pythonista", Runner::None},
      {"/opt/app/shell", Runner::None},
      {"/usr/bin/sleep", Runner::None},
  };
  for (const auto& c : cases) EXPECT_EQ(runner_named(c.exe).runner, c.runner) << c.exe;
}

TEST(RealProgram, TheProgramALoaderRuns) {
  struct Case {
    Args argv;
    Maybe program;
  } cases[] = {
      {{"/lib64/ld-linux-x86-64.so.2", "./app"}, "/home/u/./app"},
      {{"/lib64/ld-linux-x86-64.so.2", "/opt/app/app", "--flag"}, "/opt/app/app"},
      {{"ld.so", "--library-path", "/tmp/lib", "--argv0", "innocent", "app"}, "/home/u/app"},
      {{"ld.so", "--inhibit-cache", "--preload", "x.so", "/bin/app"}, "/bin/app"},
      {{"ld.so", "--", "/bin/app"}, "/bin/app"},
      {{"ld.so", "--list", "/bin/app"}, std::nullopt},
      {{"ld.so", "--verify", "/bin/app"}, std::nullopt},
      {{"ld.so"}, std::nullopt},
      {{"ld.so", "--library-path"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loader_program(c.argv, "/home/u"), c.program) << c.argv.back();
}

TEST(RealProgram, TheScriptAnInterpreterRuns) {
  struct Case {
    const char* exe;
    Args argv;
    Maybe script;
  } cases[] = {
      {"/usr/bin/dash", {"sh", "./app.sh"}, "/w/./app.sh"},
      {"/usr/bin/bash", {"/bin/bash", "-e", "-o", "pipefail", "/opt/app.sh", "arg"}, "/opt/app.sh"},
      {"/usr/bin/bash", {"bash", "--rcfile", "rc", "-x", "app.sh"}, "/w/app.sh"},
      {"/usr/bin/bash", {"bash", "+x", "app.sh"}, "/w/app.sh"},
      {"/usr/bin/bash", {"bash", "--", "-app.sh"}, "/w/-app.sh"},
      {"/usr/bin/bash", {"bash", "-c", "exec /opt/app"}, std::nullopt},
      {"/usr/bin/bash", {"bash", "-ec", "exec /opt/app"}, std::nullopt},
      {"/usr/bin/bash", {"bash", "-s"}, std::nullopt},
      {"/usr/bin/bash", {"-bash"}, std::nullopt},
      {"/usr/bin/python3.11", {"python3", "-u", "-W", "ignore", "app.py"}, "/w/app.py"},
      {"/usr/bin/python3.11", {"python3", "-Wignore", "-X", "dev", "/opt/app.py"}, "/opt/app.py"},
      {"/usr/bin/python3.11", {"python3", "-m", "app"}, std::nullopt},
      {"/usr/bin/python3.11", {"python3", "-uc", "import app"}, std::nullopt},
      {"/usr/bin/python3.11", {"python3", "-"}, std::nullopt},
      {"/usr/bin/perl", {"perl", "-w", "-I", "lib", "app.pl"}, "/w/app.pl"},
      {"/usr/bin/perl", {"perl", "-wle", "print 1"}, std::nullopt},
      {"/usr/bin/node", {"node", "--require", "hook", "--inspect", "app.js"}, "/w/app.js"},
      {"/usr/bin/node", {"node", "--eval=1", "app.js"}, std::nullopt},
      {"/usr/bin/php8.2", {"php", "-d", "x=1", "-f", "app.php"}, "/w/app.php"},
      {"/usr/bin/php8.2", {"php", "-r", "echo 1;"}, std::nullopt},
      {"/usr/bin/lua5.4", {"lua", "-e", "x=1", "app.lua"}, "/w/app.lua"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(interpreter_script(runner_named(c.exe).family, c.argv, "/w"), c.script) << c.argv.back();
}

TEST(RealProgram, MappedFilesOnceWithoutTheLoaderAndPseudoFiles) {
  const std::string maps =
      "55d0c0000000-55d0c0001000 r--p 00000000 fe:01 1234 /opt/my app/app\n"
      "55d0c0001000-55d0c0002000 r-xp 00001000 fe:01 1234 /opt/my app/app\n"
      "7f0000000000-7f0000001000 r--p 00000000 fe:01 99 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f0000002000-7f0000003000 rw-p 00000000 00:00 0 \n"
      "7f0000004000-7f0000005000 r-xp 00000000 fe:01 7 /tmp/gone (deleted)\n"
      "7f0000006000-7f0000007000 r-xp 00000000 fe:01 5 /lib64/ld-linux-x86-64.so.2\n"
      "7ffc00000000-7ffc00001000 r-xp 00000000 00:00 0 [vdso]\n";
  EXPECT_EQ(mapped_files(maps, "/lib64/ld-linux-x86-64.so.2"),
            (Args{"/opt/my app/app", "/usr/lib/x86_64-linux-gnu/libc.so.6", "/tmp/gone"}));
  // Each with its first mapping and the device and inode really mapped.
  const auto objects = mapped_objects(maps, "/lib64/ld-linux-x86-64.so.2");
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0], (MappedObject{"/opt/my app/app", "55d0c0000000-55d0c0001000", 0xfe, 0x01, 1234}));
  EXPECT_EQ(objects[2], (MappedObject{"/tmp/gone", "7f0000004000-7f0000005000", 0xfe, 0x01, 7}));
  // The loader's program and the mapped main programs, each once; libraries are left out.
  auto is_program = [](const std::string& p) { return p != "/usr/lib/x86_64-linux-gnu/libc.so.6"; };
  const auto mapped = mapped_files(maps, "/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ(programs_run_by({Runner::Loader}, {"ld.so", "/opt/my app/app"}, "/", mapped, is_program),
            (Args{"/opt/my app/app", "/tmp/gone"}));
  // Any other program without a loader runs what it maps; its arguments are its own.
  EXPECT_EQ(programs_run_by({Runner::SelfLoaded}, {"tar", "-c", "app"}, "/w", mapped, is_program),
            (Args{"/opt/my app/app", "/tmp/gone"}));
  EXPECT_EQ(
      programs_run_by({Runner::Interpreter, Family::Shell}, {"sh", "x.sh"}, "/w", {"/ignored"}, is_program),
      (Args{"/w/x.sh"}));
  EXPECT_TRUE(programs_run_by({}, {"sleep", "5"}, "/w", {}, is_program).empty());
}

// The entries of a process's "fd" folder are links; those that reach a regular file name one the
// process has open, each once.
TEST(RealProgram, OpenFilesAreTheRegularFilesItsDescriptorsReach) {
  char t[] = "/tmp/vantrel-fd-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  const std::string script = dir + "/game.sh", other = dir + "/notes.sh";
  std::ofstream(script) << "sleep 1\n";
  std::ofstream(other) << "sleep 22\n";
  ::mkdir((dir + "/fd").c_str(), 0700);
  const std::pair<std::string, std::string> links[] = {{"0", script},
                                                       {"1", "pipe:[4711]"},
                                                       {"2", "/dev/null"},
                                                       {"10", script},
                                                       {"11", "/tmp/gone-XXXX"},
                                                       {"3", dir},
                                                       {"4", "anon_inode:[eventfd]"},
                                                       {"5", other}};
  for (const auto& [fd, target] : links) ASSERT_EQ(::symlink(target.c_str(), (dir + "/fd/" + fd).c_str()), 0);
  const auto files = open_files(dir + "/fd");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].fd, "0");
  EXPECT_EQ(files[0].path, script);
  EXPECT_EQ(files[0].st.st_size, 8);
  EXPECT_EQ(files[1].fd, "5");
  EXPECT_EQ(files[1].path, other);
  EXPECT_TRUE(open_files(dir + "/none").empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_blocker
