// Who does what in `sudo make install`: the repository's Makefile and scripts/setup-deps, run as
// root in a clone owned by another user (nobody), with stand-ins for cmake, npm and the install
// itself that note the user they ran as. The build and the page's npm packages are the clone
// owner's, only the install runs as root, and `make clean` as the owner succeeds afterwards.
// Needs root (it skips without).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tool.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = VANTREL_SOURCE_DIR_AT_BUILD;
constexpr uid_t kOwner = 65534;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0755)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// A clone of the parts that matter, owned by nobody, and the stand-ins on the search path. Each
// stand-in appends "<uid> <what>" to calls.
struct Clone {
  fs::path dir;
  Clone() {
    char tmpl[] = "/tmp/vantrel-ownership-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::permissions(dir, fs::perms(0755));
    fs::create_directories(dir / "tree/scripts");
    fs::create_directories(dir / "tree/ui/web");
    fs::copy_file(kSource / "Makefile", dir / "tree/Makefile");
    fs::copy_file(kSource / "scripts/setup-deps", dir / "tree/scripts/setup-deps");
    write(dir / "tree/ui/web/package.json", "{}\n", fs::perms(0644));
    write(dir / "tree/ui/web/package-lock.json", "{\"lockfileVersion\": 3}\n", fs::perms(0644));
    write(dir / "calls", "", fs::perms(0666));
    const std::string calls = (dir / "calls").string();
    // The install as `cmake --install` does it: it leaves its manifest in the build tree.
    write(dir / "tree/scripts/install-system",
          "echo \"$(id -u) install-system $*\" >> " + calls + "\ntouch \"$2/install_manifest.txt\"\n");
    write(dir / "bin/cmake", "#!/bin/sh\necho \"$(id -u) cmake $*\" >> " + calls +
                                 "\ncase $1 in -S) mkdir -p \"$4\" && touch \"$4/CMakeCache.txt\" ;; "
                                 "--build) mkdir -p \"$2/bin\" && "
                                 "touch \"$2/bin/vantrel-daemon-server\" ;; esac\n");
    write(dir / "bin/npm", "#!/bin/sh\necho \"$(id -u) npm $*\" >> " + calls + "\nmkdir -p node_modules\n");
    for (const auto& e : fs::recursive_directory_iterator(dir / "tree"))
      (void)::lchown(e.path().c_str(), kOwner, kOwner);
    (void)::chown((dir / "tree").c_str(), kOwner, kOwner);
  }
  ~Clone() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> env() const {
    return {"PATH=" + (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
            "SUDO_USER=nobody"};
  }
  vantrel_platform::ToolOutput run(const std::vector<std::string>& argv, bool as_owner = false) {
    std::vector<std::string> a;
    if (as_owner) a = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    auto r = vantrel_platform::run_tool(as_owner ? "/usr/bin/setpriv" : "/usr/bin/env", a, std::nullopt,
                                        std::chrono::seconds(120), env());
    return r ? *r : vantrel_platform::ToolOutput{-1, false, "", r.error().message};
  }
  std::string calls() const { return read(dir / "calls"); }
};

bool available() {
  return ::geteuid() == 0 && ::getpwuid(kOwner) != nullptr &&
         vantrel_platform::tool_exists("/usr/sbin/runuser") && vantrel_platform::tool_exists("/usr/bin/make");
}

// The page's packages are fetched once for a lock file (from npm's cache first, which here holds
// them), and as the clone's owner when root asks.
TEST(InstallOwnership, ThePagesPackagesAreTheClonesOwnersAndFetchedOncePerLockFile) {
  if (!available()) GTEST_SKIP() << "needs root, the user nobody, runuser and make";
  Clone c;
  auto r = c.run({"/bin/bash", (c.dir / "tree/scripts/setup-deps").string(), "--page"});
  ASSERT_TRUE(r.success) << r.out << r.err;
  EXPECT_EQ(c.calls(), "65534 npm ci --offline --no-audit --no-fund --loglevel=error\n");
  struct stat st {};
  ASSERT_EQ(::stat((c.dir / "tree/ui/web/node_modules").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  r = c.run({"/bin/bash", (c.dir / "tree/scripts/setup-deps").string(), "--page"});
  ASSERT_TRUE(r.success) << r.out << r.err;
  EXPECT_EQ(c.calls(), "65534 npm ci --offline --no-audit --no-fund --loglevel=error\n") << "fetched again";
  // A changed lock file is fetched again.
  write(c.dir / "tree/ui/web/package-lock.json", "{\"lockfileVersion\": 3, \"x\": 1}\n", fs::perms(0644));
  r = c.run({"/bin/bash", (c.dir / "tree/scripts/setup-deps").string(), "--page"});
  ASSERT_TRUE(r.success) << r.out << r.err;
  EXPECT_EQ(c.calls(),
            "65534 npm ci --offline --no-audit --no-fund --loglevel=error\n"
            "65534 npm ci --offline --no-audit --no-fund --loglevel=error\n");
}

TEST(InstallOwnership, SudoMakeInstallBuildsAsTheClonesOwnerAndMakeCleanWorksAfterIt) {
  if (!available()) GTEST_SKIP() << "needs root, the user nobody, runuser and make";
  Clone c;
  // The Debian packages' part of setup-deps is not what this checks: a stand-in notes who ran it.
  write(c.dir / "tree/scripts/setup-deps",
        "echo \"$(id -u) setup-deps $*\" >> " + (c.dir / "calls").string() + "\n");
  (void)::chown((c.dir / "tree/scripts/setup-deps").c_str(), kOwner, kOwner);
  auto r = c.run({"make", "-C", (c.dir / "tree").string(), "install", "JOBS=1"});
  ASSERT_TRUE(r.success) << r.out << r.err << c.calls();
  std::istringstream lines(c.calls());
  int builds = 0, installs = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" cmake ") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("65534 ")) << "built as root: " << line;
      ++builds;
    }
    if (line.find(" install-system ") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("0 install-system install build-install")) << line;
      ++installs;
    }
  }
  EXPECT_EQ(builds, 2) << c.calls();
  EXPECT_EQ(installs, 1) << c.calls();
  EXPECT_NE(c.calls().find("-DCMAKE_BUILD_TYPE=Release"), std::string::npos) << c.calls();
  // Nothing of the clone is root's but what the install itself left (its manifest), and the owner
  // removes the build trees.
  for (const auto& e : fs::recursive_directory_iterator(c.dir / "tree")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (e.path().filename() != "install_manifest.txt") {
      EXPECT_EQ(st.st_uid, kOwner) << e.path();
    }
  }
  r = c.run({"make", "-C", (c.dir / "tree").string(), "clean"}, /*as_owner=*/true);
  EXPECT_TRUE(r.success) << r.out << r.err;
  EXPECT_FALSE(fs::exists(c.dir / "tree/build-install"));
}

}  // namespace
