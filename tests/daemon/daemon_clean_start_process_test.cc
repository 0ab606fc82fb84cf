// The real daemon's clean start against what its user (or root) puts into it before its main runs:
// an audit module that takes its own setting out of the environment, the loader told to list the
// daemon's libraries instead of running it, and a library root preloads for every program from one
// of the system's library folders (the daemon serves) or one a user owns (it refuses).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "tests/daemon/daemon_process.h"

namespace {

namespace fs = std::filesystem;
using vantrel_tests::DaemonProcess;
using vantrel_tests::TempDir;

constexpr std::string_view kOutsideRefusal = "object mapped from outside the system's library folders";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void allow_foreign_link_order(DaemonProcess& daemon) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime must come first; a library loaded in front of it is what is tested here.
  daemon.set_env("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
#else
  (void)daemon;
#endif
}

// A copy of a library in a folder of the user's: not the system's. Run as root, the test hands the
// copy to a user: a file of root's in a folder of root's below /tmp (sticky) is one no user can replace.
fs::path users_copy(const TempDir& dir, const char* lib, const char* name) {
  const fs::path to = dir.path() / name;
  fs::copy_file(lib, to);
  if (::geteuid() == 0) {
    constexpr uid_t kUser = 4711;
    EXPECT_EQ(::chown(to.c_str(), kUser, kUser), 0);
  }
  return to;
}

// Handed an audit module that takes its setting out of the environment, the daemon still sees it in
// the start environment the kernel recorded and starts again without it: it serves, and the module
// is not in it. One that also wipes the record is still mapped, and the daemon refuses to serve.
TEST(DaemonCleanStart, AnAuditModuleThatHidesItselfNeverServesInsideTheDaemon) {
  TempDir dir;
  const fs::path audit = users_copy(dir, VANTREL_SELF_REMOVING_AUDIT_LIB, "libquiet-audit.so");
  {
    DaemonProcess daemon;
    allow_foreign_link_order(daemon);
    daemon.set_env("LD_AUDIT", audit.string());
    ASSERT_TRUE(daemon.start()) << daemon.output();
    const std::string maps = read_file("/proc/" + std::to_string(daemon.pid()) + "/maps");
    EXPECT_EQ(maps.find(audit.string()), std::string::npos) << "the audit module serves inside the daemon";
    EXPECT_NE(daemon.console().find("dropped from its environment: LD_AUDIT"), std::string::npos)
        << daemon.console();
    EXPECT_EQ(daemon.terminate(), 0);
  }
  DaemonProcess daemon;
  allow_foreign_link_order(daemon);
  daemon.set_env("LD_AUDIT", audit.string());
  daemon.set_env("VANTREL_TEST_AUDIT_WIPE", "1");
  EXPECT_FALSE(daemon.start()) << "served with an audit module mapped: " << daemon.output();
  EXPECT_NE(daemon.console().find(kOutsideRefusal), std::string::npos) << daemon.console();
  EXPECT_NE(daemon.console().find(audit.string()), std::string::npos) << daemon.console();
}

// Told to list its libraries, the loader never runs the daemon: it does not serve (the unit drops the
// setting, whatever the user's service manager holds).
TEST(DaemonCleanStart, TheLoaderToldToListDoesNotServe) {
  DaemonProcess daemon;
  daemon.set_env("LD_TRACE_LOADED_OBJECTS", "1");
  EXPECT_FALSE(daemon.start(std::chrono::seconds(20)));
  EXPECT_FALSE(daemon.running());
}

// Runs `body` in a child with a private mount namespace (the test's own mounts are gone with it);
// the child's verdict, empty for a pass.
std::string in_private_mounts(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string verdict;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      verdict = "skip: no private mount namespace here";
    else
      verdict = body();
    (void)!::write(out[1], verdict.data(), verdict.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string verdict;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    verdict.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child ended by a signal: " + verdict;
  return verdict;
}

// Makes `folder` writable in this mount namespace: an overlay (its upper layer on a tmpfs of its
// own) on its nearest folder that exists, and the folders below made as root's, 0755.
std::string make_writable(const fs::path& scratch, const fs::path& folder, int n) {
  fs::path base = folder;
  while (!fs::exists(base)) base = base.parent_path();
  const fs::path layer = scratch / std::to_string(n);
  fs::create_directories(layer / "upper");
  fs::create_directories(layer / "work");
  ::chmod((layer / "upper").c_str(), 0755);
  const std::string options = "lowerdir=" + base.string() + ",upperdir=" + (layer / "upper").string() +
                              ",workdir=" + (layer / "work").string();
  if (::mount("overlay", base.c_str(), "overlay", 0, options.c_str()) != 0)
    return "could not lay an overlay on " + base.string() + ": " + std::strerror(errno);
  fs::create_directories(folder);
  for (fs::path p = folder; p != base; p = p.parent_path()) ::chmod(p.c_str(), 0755);
  return "";
}

// A folder above the library given a mode of its own (a package store of mode 1775, say).
struct Store {
  fs::path folder;
  mode_t mode = 0755;
};

// Root preloads `lib` (owned by `owner`) from `folder` for every program; whether the daemon serves.
std::string daemon_with_root_preload(const fs::path& folder, uid_t owner, bool serves,
                                     const std::optional<Store>& store = std::nullopt) {
  TempDir scratch_dir;
  const fs::path scratch = scratch_dir.path() / "layers";
  fs::create_directories(scratch);
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return std::string("skip: no tmpfs: ") + std::strerror(errno);
  // Detached before the folder is removed (the layers on it go with this namespace).
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{scratch};
  if (auto why = make_writable(scratch, folder, 1); !why.empty()) return "skip: " + why;
  if (auto why = make_writable(scratch, "/etc", 2); !why.empty()) return "skip: " + why;
  const fs::path lib = folder / "libvantrel-test-agent.so";
  std::error_code ec;
  fs::copy_file(VANTREL_RESTING_AGENT_LIB, lib, fs::copy_options::overwrite_existing, ec);
  if (ec) return "could not put the library in " + folder.string() + ": " + ec.message();
  if (::chmod(lib.c_str(), 0644) != 0 || ::chown(lib.c_str(), owner, owner) != 0)
    return "could not hand the library over";
  if (store && ::chmod(store->folder.c_str(), store->mode) != 0)
    return "could not set the mode of " + store->folder.string();
  std::ofstream(std::string("/etc/ld.so.preload")) << lib.string() << "\n";
  DaemonProcess daemon;
  allow_foreign_link_order(daemon);
  const bool served = daemon.start();
  std::string where = " (" + lib.string() + ", owner " + std::to_string(owner);
  if (store) where += ", " + store->folder.string() + " of mode " + std::to_string(store->mode);
  where += ")";
  if (served) {
    const std::string maps = read_file("/proc/" + std::to_string(daemon.pid()) + "/maps");
    daemon.terminate();
    if (!serves) return "the daemon served with a library a user can change preloaded" + where;
    if (maps.find(lib.string()) == std::string::npos)
      return "the preloaded library was not in the daemon" + where;
    return "";
  }
  if (serves)
    return "the daemon did not serve with root's library preloaded" + where + ": " + daemon.console();
  if (daemon.console().find(kOutsideRefusal) == std::string::npos)
    return "the daemon refused without saying why" + where + ": " + daemon.console();
  return "";
}

TEST(DaemonCleanStart, RootsPreloadedLibraryServesFromEverySystemFolderAndAUsersIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and /etc/ld.so.preload";
  constexpr uid_t kUser = 4711;
  struct Case {
    fs::path folder;
    uid_t owner;
    bool serves;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu", 0, true}, {"/usr/lib64", 0, true},     {"/usr/local/lib", 0, true},
      {"/usr/local/lib64", 0, true},          {"/opt/agent/lib", 0, true}, {"/usr/local/lib", kUser, false},
  };
  for (const auto& c : cases) {
    const auto verdict =
        in_private_mounts([&] { return daemon_with_root_preload(c.folder, c.owner, c.serves); });
    if (verdict.starts_with("skip: ")) GTEST_SKIP() << verdict;
    EXPECT_EQ(verdict, "") << c.folder;
  }
}

// A store of the system's libraries in a sticky folder others may write (as some systems keep
// theirs): no user can rename or replace root's entries there, so root's library serves from it; a
// library the user can replace is still refused: the folder without the sticky bit, or the user's
// own library in the sticky folder.
TEST(DaemonCleanStart, RootsLibraryInAStickyGroupWritableStoreServesAndOneTheUserCanReplaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and /etc/ld.so.preload";
  constexpr uid_t kUser = 4711;
  const fs::path store = "/opt/vantrel-test-store";
  const fs::path folder = store / "0f3c-agent-1.0/lib";
  struct Case {
    mode_t mode;
    uid_t owner;
    bool serves;
  } cases[] = {{01775, 0, true}, {01777, 0, true}, {0775, 0, false}, {01775, kUser, false}};
  for (const auto& c : cases) {
    const auto verdict = in_private_mounts([&] {
      return daemon_with_root_preload(folder, c.owner, c.serves, Store{store, c.mode});
    });
    if (verdict.starts_with("skip: ")) GTEST_SKIP() << verdict;
    EXPECT_EQ(verdict, "") << std::oct << c.mode << " owner " << std::dec << c.owner;
  }
}

}  // namespace
