#include "platform/resolver/system_resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/tool.h"

namespace rs = vantrel_platform::resolver;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SystemResolver, ParsesResolvectlLinks) {
  auto links = rs::parse_resolvectl_dns(
      "Global: 9.9.9.9\nLink 2 (eth0): 127.0.0.1\nLink 3 (wlan0): 127.0.0.1 192.0.2.1\nLink 4 (lo):\n");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].link, "eth0");
  EXPECT_EQ(links[0].servers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(links[1].servers.size(), 2u);
  EXPECT_TRUE(links[2].servers.empty());
  EXPECT_EQ(rs::resolv_conf_servers("# x\nnameserver 127.0.0.1\nsearch a\nnameserver ::1\n"),
            (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(SystemResolver, ResolvConfIsReleasedOnlyWhenItPointsOnlyAtTheProxy) {
  fs::path dir = fs::temp_directory_path() / ("vantrel-resolv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [](const fs::path& p, const std::string& s) { std::ofstream(p) << s; };
  auto read = [](const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  };
  fs::path conf = dir / "resolv.conf", backup = dir / "resolv.conf.vantrel-backup";
  auto r = rs::make_resolv_conf_resolver(conf.string(), backup.string());

  write(conf, "nameserver 127.0.0.1\nnameserver 192.0.2.53\n");
  EXPECT_TRUE(r->release_loopback()->empty());

  write(conf, "nameserver 127.0.0.1\n");
  auto missing = r->release_loopback();
  ASSERT_FALSE(missing);  // no saved copy: said so, file left alone
  EXPECT_EQ(read(conf), "nameserver 127.0.0.1\n");

  write(backup, "nameserver 192.0.2.53\n");
  auto released = r->release_loopback();
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, std::vector<std::string>{conf.string()});
  EXPECT_EQ(read(conf), "nameserver 192.0.2.53\n");
  fs::remove_all(dir);
}

// The root helper's tools are the system's own: a program of the same name earlier in PATH is never
// run, and a cache drop that fails fails the flush.
TEST(SystemResolver, ToolsRunFromTheirSystemPathsAndTheirFailuresAreReported) {
  fs::path dir = fs::temp_directory_path() / ("vantrel-resolver-tools-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
    return p;
  };
  const fs::path ran = dir / "ran";
  for (const char* name : {"resolvectl", "nscd"}) script(name, "echo \"$0 $*\" >> " + ran.string());
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  if (!fs::exists(rs::kResolvectlPath)) {
    auto flushed = rs::make_resolved_resolver()->flush_cache();
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().message.find(rs::kResolvectlPath), std::string::npos)
        << flushed.error().message;
  }
  if (!fs::exists(rs::kNscdPath)) {
    EXPECT_TRUE(rs::make_resolv_conf_resolver()->flush_cache());
  }
  EXPECT_FALSE(fs::exists(ran)) << "a program found on PATH was run";
  ::setenv("PATH", old_path.c_str(), 1);

  const fs::path refusing = script("nscd-refusing", "echo 'nscd: cannot invalidate' >&2; exit 1");
  auto refused =
      rs::make_resolv_conf_resolver(rs::kResolvConf, rs::kResolvConfBackup, refusing)->flush_cache();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, refusing.string() + " -i hosts failed: nscd: cannot invalidate");
  const fs::path working = script("nscd-working", "echo \"$*\" >> " + ran.string());
  EXPECT_TRUE(rs::make_resolv_conf_resolver(rs::kResolvConf, rs::kResolvConfBackup, working)->flush_cache());
  std::stringstream said;
  said << std::ifstream(ran).rdbuf();
  EXPECT_EQ(said.str(), "-i hosts\n");
  fs::remove_all(dir);
}

TEST(Tool, TimeLimitKillsAHungTool) {
  auto start = std::chrono::steady_clock::now();
  auto r = vantrel_platform::run_tool("sleep", {"30"}, std::nullopt, 200ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("did not finish within 200 ms"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto cat = vantrel_platform::run_tool("cat", {}, std::string("to stdin"));
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->success);
  EXPECT_EQ(cat->out, "to stdin");
  auto fails = vantrel_platform::run_tool("sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(fails);
  EXPECT_EQ(fails->exit_code, 3);
  EXPECT_EQ(fails->err, "oops\n");
  EXPECT_FALSE(vantrel_platform::run_tool("/nonexistent/tool", {}));
}
