// The daemon's first step as a development build takes it: the loader's settings go (and force a
// fresh start), the settings its tests point it with stay, and a foreign namespace is refused
// unless the development switch says the test runs it there.
#include "daemon/server/clean_start.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/service_manager/unit_files.h"

namespace {

namespace cs = vantrel_daemon_server::clean_start;

TEST(CleanStart, TheLoadersSettingsGoAndAskForAFreshStart) {
  ASSERT_TRUE(cs::is_development_build());
  const auto v =
      cs::judge_environment({"HOME=/home/u", "LD_PRELOAD=/tmp/clock.so", "LD_FUTURE_THING=1",
                             "GLIBC_TUNABLES=x", "VANTREL_PRIVILEGED_GRPC_ADDR=https://127.0.0.1:1"},
                            true);
  EXPECT_EQ(v.kept,
            (std::vector<std::string>{"HOME=/home/u", "VANTREL_PRIVILEGED_GRPC_ADDR=https://127.0.0.1:1"}));
  EXPECT_EQ(v.dropped, (std::vector<std::string>{"LD_PRELOAD", "LD_FUTURE_THING", "GLIBC_TUNABLES"}));
  EXPECT_TRUE(v.start_again);
  // Nothing the loader read: nothing to start again for.
  EXPECT_FALSE(cs::judge_environment({"PATH=/usr/bin", "TZ=UTC"}, true).start_again);
}

TEST(CleanStart, OnlyTheSystemsOwnNamespacesEnforce) {
  const cs::Namespaces own{cs::kInitialUserNamespace, cs::kInitialPidNamespace};
  EXPECT_EQ(cs::namespace_refusal(own, true, false), std::nullopt);
  const auto user = cs::namespace_refusal({4026532400, cs::kInitialPidNamespace}, true, false);
  ASSERT_TRUE(user);
  EXPECT_NE(user->find("user namespace 4026532400, the system's is 4026531837"), std::string::npos) << *user;
  // A PID namespace of its own in the system's user namespace is a container root made: it enforces.
  EXPECT_EQ(cs::namespace_refusal({cs::kInitialUserNamespace, 4026532401}, true, false), std::nullopt);
  // Unreadable is refused too: the daemon cannot tell where it is.
  EXPECT_TRUE(cs::namespace_refusal({std::nullopt, cs::kInitialPidNamespace}, true, false));
  // A test that runs it in a namespace of its own says so.
  EXPECT_EQ(cs::namespace_refusal({4026532400, 4026532401}, true, true), std::nullopt);
}

// A mapped file passes when it is the system's (root's, in folders only root can write, wherever
// they are) or lies directly in the daemon's own folder; the check is given, as tests run as root.
TEST(CleanStart, OnlyTheSystemsFilesAndItsOwnFolderMayBeMapped) {
  const std::string own = "/home/u/build/bin/";
  const std::set<std::string> roots = {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2",
                                       "/usr/local/lib64/libagent.so", "/opt/agent/lib/libshim.so",
                                       "/tmp/shim.so (deleted)"};
  const cs::SystemFileCheck is_roots = [&](const std::string& p) { return roots.contains(p); };
  EXPECT_EQ(cs::self_refusal(true, {}, own, is_roots), std::nullopt);
  EXPECT_EQ(cs::self_refusal(
                true,
                {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2",
                 "/usr/local/lib64/libagent.so", "/opt/agent/lib/libshim.so", "/home/u/build/bin/libown.so"},
                own, is_roots),
            std::nullopt);
  struct Case {
    std::string object;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/u/shim.so", "a library of the user's"},
           {"/usr/lib/x86_64-linux-gnu/libshim.so", "one a user can change in a system folder"},
           {"/home/u/build/bin/sub/shim.so", "a folder below the daemon's own"},
           {"/tmp/shim.so (deleted)", "a file no longer at its path, whoever owns what is there"},
           {"", "an object without a name"},
       }) {
    const auto refusal =
        cs::self_refusal(true, {"/usr/lib/x86_64-linux-gnu/libc.so.6", c.object}, own, is_roots);
    ASSERT_TRUE(refusal) << c.why;
    if (!c.object.empty()) {
      EXPECT_NE(refusal->find(c.object), std::string::npos) << *refusal;
    }
  }
  // Started by another program (the loader): refused whatever is mapped.
  const auto loader = cs::self_refusal(false, {}, own, is_roots);
  ASSERT_TRUE(loader);
  EXPECT_NE(loader->find("not started as itself"), std::string::npos) << *loader;
}

// The system's own file: root's, and neither it nor a folder above it writable by group or others,
// but for a sticky folder of root's, where no user can rename or replace root's entries.
TEST(CleanStart, AFileIsTheSystemsWhenOnlyRootCanChangeItOrItsFolders) {
  EXPECT_TRUE(cs::is_system_file("/usr/bin/env"));
  EXPECT_FALSE(cs::is_system_file("relative/lib.so"));
  EXPECT_FALSE(cs::is_system_file("/usr/bin/env (deleted)"));
  char t[] = "/tmp/vantrel-own-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  EXPECT_FALSE(cs::is_system_file(dir + "/absent.so"));
  const std::string file = dir + "/lib.so";
  std::ofstream(file) << "x";
  if (::geteuid() != 0) {
    // The user's own file, in a folder of theirs.
    EXPECT_FALSE(cs::is_system_file(file));
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "the rest needs root to hand files to root and to others";
  }
  constexpr uid_t kUser = 4711;
  // dir (root's, 0700, in /tmp: a sticky folder of root's) / store (the case's mode and owner) /
  // pkg (0755, the case's owner) / lib.so (the case's mode and owner).
  struct Case {
    const char* what;
    mode_t store_mode;
    uid_t store_owner;
    uid_t pkg_owner;
    mode_t lib_mode;
    uid_t lib_owner;
    bool systems;
  } cases[] = {
      {"a store of mode 1775", 01775, 0, 0, 0444, 0, true},
      {"a store of mode 1777", 01777, 0, 0, 0644, 0, true},
      {"a plain folder of root's", 0755, 0, 0, 0644, 0, true},
      {"a group-writable store without the sticky bit", 0775, 0, 0, 0644, 0, false},
      {"a store everyone may write without the sticky bit", 0777, 0, 0, 0644, 0, false},
      {"a sticky store the user owns", 01775, kUser, 0, 0644, 0, false},
      {"a folder of the user's in a sticky store", 01775, 0, kUser, 0644, 0, false},
      {"a user's library in a sticky store", 01775, 0, 0, 0644, kUser, false},
      {"a group-writable library in a sticky store", 01775, 0, 0, 0664, 0, false},
      {"a sticky library", 01775, 0, 0, 01666, 0, false},
  };
  const std::string store = dir + "/store", pkg = store + "/pkg", lib = pkg + "/lib.so";
  std::filesystem::create_directories(pkg);
  std::ofstream(lib) << "x";
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(store.c_str(), c.store_owner, 0), 0);
    ASSERT_EQ(::chmod(store.c_str(), c.store_mode), 0);
    ASSERT_EQ(::chown(pkg.c_str(), c.pkg_owner, 0), 0);
    ASSERT_EQ(::chmod(pkg.c_str(), 0755), 0);
    ASSERT_EQ(::chown(lib.c_str(), c.lib_owner, 0), 0);
    ASSERT_EQ(::chmod(lib.c_str(), c.lib_mode), 0);
    EXPECT_EQ(cs::is_system_file(lib), c.systems) << c.what;
  }
  std::filesystem::remove_all(dir);
}

// What the kernel has mapped, without the program itself and the pseudo-files; a file no longer at
// its path is marked so.
TEST(CleanStart, TheMappedFilesAreReadFromTheKernelsMap) {
  const std::string maps =
      "55d0c0000000-55d0c0001000 r--p 00000000 fe:01 1234 /home/u/bin/vantrel-daemon-server\n"
      "55d0c0001000-55d0c0002000 r-xp 00001000 fe:01 1234 /home/u/bin/vantrel-daemon-server\n"
      "7f0000000000-7f0000001000 r--p 00000000 fe:01 99 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f0000001000-7f0000002000 r-xp 00001000 fe:01 99 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f0000002000-7f0000003000 rw-p 00000000 00:00 0 \n"
      "7f0000003000-7f0000004000 r-xp 00000000 fe:01 77 /home/u/audit dir/libquiet.so\n"
      "7f0000004000-7f0000005000 r-xp 00000000 00:01 8 /memfd:code (deleted)\n"
      "7f0000005000-7f0000006000 r-xp 00000000 fe:01 55 /usr/lib/x86_64-linux-gnu/libswapped.so (deleted)\n"
      "7ffc00000000-7ffc00001000 r-xp 00000000 00:00 0 [vdso]\n";
  EXPECT_EQ(cs::mapped_objects(maps, makedev(0xfe, 0x01), 1234),
            (std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/libc.so.6", "/home/u/audit dir/libquiet.so",
                                      "/memfd:code (deleted)",
                                      "/usr/lib/x86_64-linux-gnu/libswapped.so (deleted)"}));
  EXPECT_EQ(cs::environ_entries(std::string_view("A=1\0LD_AUDIT=/x\0\0B=\0", 20)),
            (std::vector<std::string>{"A=1", "LD_AUDIT=/x", "B="}));
}

TEST(CleanStart, AProcessStartedAsItselfPasses) {
  // This test's own process, with whatever runtime its build links (a sanitizer's among them).
  const auto self = cs::read_self();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->same_program);
  // Every file it maps is the system's or its own folder's.
  EXPECT_EQ(cs::self_refusal(self->same_program, self->objects, self->own_dir), std::nullopt);
  for (const auto& object : self->objects) EXPECT_TRUE(object.starts_with('/')) << object;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names the loader of this machine reads: the list it clears for a program that gains rights
// (its own copy, read out of its file), and the switches it reads by name besides.
std::vector<std::string> loader_settings() {
  std::vector<std::string> out = {"LD_WARN",           "LD_VERBOSE",          "LD_BIND_NOW",
                                  "LD_BIND_NOT",       "LD_ASSUME_KERNEL",    "LD_TRACE_LOADED_OBJECTS",
                                  "LD_PROFILE_OUTPUT", "LD_TRACE_PRELINKING", "LD_PREFER_MAP_32BIT_EXEC",
                                  "LD_USE_LOAD_BIAS",  "LD_POINTER_GUARD",    "LD_LIBRARY_PATH",
                                  "GLIBC_TUNABLES",    "MALLOC_ARENA_MAX",    "MALLOC_CHECK_"};
  const std::string loader = read_text("/lib64/ld-linux-x86-64.so.2");
  constexpr std::string_view first("GCONV_PATH\0GETCONF_DIR\0HOSTALIASES\0", 35);
  auto at = loader.find(first);
  if (at == std::string::npos) return out;
  // The list is in ascending order; what follows it is not.
  for (std::string last; at < loader.size() && loader[at] >= 'A' && loader[at] <= 'Z';) {
    const auto end = loader.find('\0', at);
    std::string name = loader.substr(at, end - at);
    if (name <= last) break;
    out.push_back(name);
    last = std::move(name);
    at = end + 1;
  }
  return out;
}

std::set<std::string> unset_by_unit(const std::string& text) {
  std::set<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("UnsetEnvironment=")) continue;
    std::istringstream names(line.substr(17));
    for (std::string n; names >> n;) out.insert(n);
  }
  return out;
}

// One list: the daemon's unit, the unit the guarded tier writes, the guard's list and the daemon
// itself drop every setting the loader reads, and the same names.
TEST(CleanStart, EverySettingTheLoaderReadsIsDroppedByTheUnitsTheGuardAndTheDaemon) {
  const std::filesystem::path dir = VANTREL_SYSTEM_FILES_DIR;
  const auto unit = unset_by_unit(read_text(dir / "vantrel-daemon.service.in"));
  const auto guarded = unset_by_unit(read_text(dir / "vantrel-guarded.sh"));
  const std::string guard = read_text(dir / "vantrel-guard.sh");
  const auto from = guard.find("DAEMON_DROPS='");
  ASSERT_NE(from, std::string::npos);
  std::set<std::string> guard_drops;
  std::istringstream names(guard.substr(from + 14, guard.find('\'', from + 14) - from - 14));
  for (std::string n; names >> n;) guard_drops.insert(n);
  ASSERT_FALSE(unit.empty());
  EXPECT_EQ(guarded, unit);
  EXPECT_EQ(guard_drops, unit);
  // The per-user tier's unit, which the desktop application writes.
  const auto per_user =
      unset_by_unit(vantrel_platform::service_manager::daemon_unit_text("/opt/v/daemon", "/tmp"));
  const auto settings = loader_settings();
  ASSERT_GT(settings.size(), 30u) << "the loader's own list was not found in its file";
  for (const auto& name : settings) {
    EXPECT_TRUE(unit.contains(name)) << name << " is not dropped by the unit";
    EXPECT_TRUE(per_user.contains(name)) << name << " is not dropped by the per-user tier's unit";
    EXPECT_TRUE(cs::dropped(name, false)) << name << " is not dropped by the daemon";
  }
  for (const char* name : {"LD_TRACE_LOADED_OBJECTS", "LD_BIND_NOW", "LD_ASSUME_KERNEL", "GLIBC_TUNABLES",
                           "MALLOC_PERTURB_", "LD_FUTURE_THING"})
    EXPECT_TRUE(cs::read_by_the_loader(name)) << name;
  for (const auto& name : unit)
    EXPECT_TRUE(cs::dropped(name, false)) << name << " is dropped by the unit alone";
  // What the unit sets itself it does not drop.
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PATH"}) EXPECT_FALSE(unit.contains(name)) << name;
}

}  // namespace
