#include "shared/types/crash/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

// The recorder's own SIGSEGV handler is under test: under AddressSanitizer the signal must reach it,
// not the sanitizer's report-and-exit(1) handler.
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_CRASH_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_CRASH_TEST_ASAN 1
#endif
#endif
#ifdef VANTREL_CRASH_TEST_ASAN
extern "C" const char* __asan_default_options() {
  return "handle_segv=0";
}
#endif

namespace vantrel_types::crash {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "vantrel-crash-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
  void touch(std::string_view name) const { std::ofstream(path / name) << ""; }
  int records() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(path))
      n += e.path().filename().string().ends_with(".crash.json");
    return n;
  }
};

// Runs `body` in a child (the per-process budget and the installation are process-wide); returns the
// child's status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CrashTest, SanitizeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\work\\app\\src\\main.cc", "app/src/main.cc"},
      {"src/main.cc", "src/main.cc"},
      {"/a/b/lib.cc", "lib.cc"},
      {"/src/x.cc", "unknown.cc"},
      {"/home/u/work/mylib/src/io/mod.cc", "mylib/src/io/mod.cc"},
      {"/cache/registry/src/index-1/pkg-1.2.3/src/lib.cc", "pkg-1.2.3/src/lib.cc"},
      {"/w/my lib/src/a.cc", "unknown.cc"},
      {"/w/x/src/../a.cc", "unknown.cc"},
      {"/w/x/src//a.cc", "unknown.cc"},
      {"/w/lib.rs", "unknown.cc"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(sanitize_source_path(in), out) << in;
  const std::string ok160 = "src/" + std::string(153, 'a') + ".cc";
  ASSERT_EQ(ok160.size(), 160u);
  EXPECT_EQ(sanitize_source_path(ok160), ok160);
  EXPECT_EQ(sanitize_source_path("src/" + std::string(154, 'a') + ".cc"), "unknown.cc");
}

TEST(CrashTest, RecordLine) {
  EXPECT_EQ(panic_record("sync", "/home/u/work/mylib/src/lib.cc", 7, 13, 1700000000123),
            "{\"v\":1,\"kind\":\"cpp\",\"at\":1700000000123,\"type\":\"Panic\",\"code\":\"\",\"fatal\":false,"
            "\"lib\":\"sync\",\"frames\":[{\"file\":\"mylib/src/lib.cc\",\"line\":7,\"col\":13}]}");
  EXPECT_NE(panic_record("other", "a.cc", 1, 1, 0).find("\"lib\":\"core\""), std::string::npos);
}

TEST(CrashTest, MarkerCapAndBudget) {
  Dir d;
  const Location loc{"/home/u/work/mylib/src/lib.cc", 7, 13};
  // No marker, then a directory in its place: nothing.
  EXPECT_EQ(in_child([&] { return record_panic(d.path, "sync", loc, 5) ? 1 : 0; }), 0);
  fs::create_directory(d.path / "enabled");
  EXPECT_EQ(in_child([&] { return record_panic(d.path, "sync", loc, 5) ? 1 : 0; }), 0);
  fs::remove(d.path / "enabled");
  d.touch("enabled");

  // A written record: its name carries "at", the process id and the sequence number.
  Dir d2;
  d2.touch("enabled");
  EXPECT_EQ(in_child([&] {
              auto p = record_panic(d2.path, "sync", loc, 1234);
              if (!p) return 1;
              const std::string expected = "cpp-1234-" + std::to_string(::getpid()) + "-0.crash.json";
              if (p->filename() != expected) return 2;
              std::ifstream in(*p);
              std::string text((std::istreambuf_iterator<char>(in)), {});
              return text == panic_record("sync", loc.file, 7, 13, 1234) ? 0 : 3;
            }),
            0);

  // Four pending: one more is written; five: none.
  for (int i = 0; i < 4; ++i) d.touch("x" + std::to_string(i) + ".crash.json");
  EXPECT_EQ(in_child([&] { return record_panic(d.path, "core", loc, 1) ? 0 : 1; }), 0);
  EXPECT_EQ(d.records(), 5);
  EXPECT_EQ(in_child([&] { return record_panic(d.path, "core", loc, 2) ? 1 : 0; }), 0);

  // The fourth attempt of one process writes nothing, even into an empty directory.
  Dir d3;
  d3.touch("enabled");
  EXPECT_EQ(in_child([&] {
              for (int i = 0; i < 3; ++i) {
                if (!record_panic(d3.path, "core", loc, static_cast<std::uint64_t>(i))) return 1;
              }
              fs::remove_all(d3.path);
              fs::create_directory(d3.path);
              std::ofstream(d3.path / "enabled") << "";
              return record_panic(d3.path, "core", loc, 9) ? 2 : 0;
            }),
            0);
  EXPECT_EQ(pending_count(d.path / "missing"), std::numeric_limits<std::uint64_t>::max());
}

TEST(CrashTest, InstallationRules) {
  EXPECT_EQ(in_child([] {
              ::unsetenv("VANTREL_CRASH_DIR");
              if (install_panic_recorder("core")) return 1;
              ::setenv("VANTREL_CRASH_DIR", "/tmp", 1);
              return install_panic_recorder("core") ? 2 : 0;  // the first call decided
            }),
            0);
  EXPECT_EQ(in_child([] {
              ::setenv("VANTREL_CRASH_DIR", "/tmp", 1);
              return install_panic_recorder("desktop") ? 1 : 0;
            }),
            0);
}

TEST(CrashTest, TerminateSignalAndPanicAreRecorded) {
  for (int mode = 0; mode < 3; ++mode) {
    Dir d;
    d.touch("enabled");
    const int status = in_child([&] {
      ::setenv("VANTREL_CRASH_DIR", d.path.c_str(), 1);
      if (!install_panic_recorder("core")) return 9;
      if (mode == 0) std::terminate();
      if (mode == 1) ::raise(SIGSEGV);
      panic();
    });
    EXPECT_TRUE(WIFSIGNALED(status)) << mode;
    EXPECT_EQ(d.records(), 1) << "mode " << mode;
    if (mode == 2) {
      for (const auto& e : fs::directory_iterator(d.path)) {
        if (!e.path().string().ends_with(".crash.json")) continue;
        std::ifstream in(e.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("crash_test.cc"), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel_types::crash
