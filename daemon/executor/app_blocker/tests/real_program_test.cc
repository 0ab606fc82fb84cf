#include "daemon/executor/app_blocker/real_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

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
  // A program without a loader named like an interpreter runs what it maps and the script too.
  EXPECT_EQ(
      programs_run_by({Runner::SelfLoaded, Family::Shell, true}, {"sh", "x.sh"}, "/w", mapped, is_program),
      (Args{"/opt/my app/app", "/tmp/gone", "/w/x.sh"}));
  // Where the loader's program stands: an interpreter it runs reads the rest as its own.
  EXPECT_EQ(loader_program_at({"ld.so", "--library-path", "/l", "/bin/dash", "x.sh"}), 3u);
  EXPECT_EQ(loader_program_at({"ld.so", "--", "/bin/dash"}), 2u);
  EXPECT_FALSE(loader_program_at({"ld.so", "--list", "/bin/dash"}));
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
  const auto listed = open_files(dir + "/fd");
  ASSERT_TRUE(listed);
  const auto& files = *listed;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].fd, "0");
  EXPECT_EQ(files[0].path, script);
  EXPECT_EQ(files[0].st.st_size, 8);
  EXPECT_EQ(files[1].fd, "5");
  EXPECT_EQ(files[1].path, other);
  EXPECT_TRUE(open_files(dir + "/none").value().empty()) << "a process gone has nothing open";
  std::filesystem::remove_all(dir);
}

// A file under a path of a page or more, which the kernel cannot name, is still listed, by its
// descriptor and identity; thousands of descriptors of one file are one entry.
TEST(RealProgram, OpenFilesListsAFileOfAnyPathLengthAndEachFileOnce) {
  char t[] = "/tmp/vantrel-long-XXXXXX";
  const std::string top = ::mkdtemp(t);
  // Made one folder at a time, relative to the last: a path of its length is refused as a whole.
  const int held = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  int at = held;
  for (std::size_t length = top.size(); length < 4200; length += 201) {
    const std::string name(200, 'd');
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0700), 0) << std::strerror(errno);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    if (at != held) ::close(at);
    at = next;
  }
  const int file = ::openat(at, "script", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "sleep 1\n", 8), 8);
  std::vector<int> copies;
  for (int i = 0; i < 500; ++i) copies.push_back(::dup(file));
  const auto listed = open_files("/proc/self/fd");
  ASSERT_TRUE(listed);
  const auto found = std::count_if(listed->begin(), listed->end(), [&](const OpenFileEntry& f) {
    struct stat st {};
    return ::fstat(file, &st) == 0 && f.st.st_ino == st.st_ino && f.st.st_dev == st.st_dev;
  });
  EXPECT_EQ(found, 1) << "the file under a long path, once";
  for (const auto& f : *listed)
    if (f.st.st_ino == 0 || f.path.size() >= 4096) ADD_FAILURE() << "entry " << f.fd;
  for (int c : copies) ::close(c);
  ::close(file);
  if (at != held) ::close(at);
  ::close(held);
  EXPECT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

// Out of descriptors here: an error, never an empty list that reads as "nothing open".
TEST(RealProgram, OpenFilesAtTheDescriptorLimitIsAnError) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  std::vector<int> fill;
  rlimit low = was;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fill.push_back(fd);
  const auto listed = open_files("/proc/self/fd");
  for (int fd : fill) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message.find("Too many open files"), std::string::npos) << listed.error().message;
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_blocker
