#include "platform/resolver/system_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/tool.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_platform::resolver {
namespace {

constexpr std::string_view kTarget = "vantrel_platform::resolver";

std::string trim(std::string_view s) {
  return std::string(vantrel_runtime::trim_white_space(s));
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

vantrel_runtime::Result<void> run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto out = VANTREL_TRY(run_tool(program, args));
  if (!out.success) {
    std::string detail = trim(out.err).empty() ? out.out : out.err;
    return vantrel_runtime::fail(command_line(program, args) + " failed: " + lossy(trim(detail)));
  }
  return {};
}

class ResolvedResolver final : public SystemResolver {
 public:
  explicit ResolvedResolver(std::string tool) : tool_(std::move(tool)) {}

  vantrel_runtime::Result<void> flush_cache() override {
    if (auto r = run_ok(tool_, {"flush-caches"}); !r) return r;
    VLOG_INFO(kTarget, "flushed the system resolver cache");
    return {};
  }

  vantrel_runtime::Result<std::vector<std::string>> release_loopback() override {
    auto out = VANTREL_TRY(run_tool(tool_, {"dns"}));
    if (!out.success)
      return vantrel_runtime::fail(command_line(tool_, {"dns"}) + " failed: " + lossy(trim(out.err)));
    std::vector<std::string> released;
    for (const auto& link : parse_resolvectl_dns(out.out)) {
      if (link.servers != std::vector<std::string>{"127.0.0.1"}) continue;
      if (auto r = run_ok(tool_, {"revert", link.link}); !r) {
        VLOG_WARN(kTarget, "could not release " + link.link + ": " + r.error().message);
        continue;
      }
      VLOG_INFO(kTarget, "released " + link.link + " from the local proxy");
      released.push_back(link.link);
    }
    return released;
  }

 private:
  std::string tool_;
};

class ResolvConfResolver final : public SystemResolver {
 public:
  ResolvConfResolver(std::string path, std::string backup)
      : path_(std::move(path)), backup_(std::move(backup)) {}

  vantrel_runtime::Result<void> flush_cache() override {
    // Without a caching resolver there is nothing to flush; nscd, when it runs, caches hosts.
    if (tool_exists("nscd")) {
      auto out = VANTREL_TRY(run_tool("nscd", {"-i", "hosts"}));
    }
    return {};
  }

  vantrel_runtime::Result<std::vector<std::string>> release_loopback() override {
    std::ifstream in(path_);
    if (!in) return std::vector<std::string>{};
    std::stringstream text;
    text << in.rdbuf();
    if (resolv_conf_servers(text.str()) != std::vector<std::string>{"127.0.0.1"})
      return std::vector<std::string>{};
    std::ifstream saved(backup_);
    if (!saved)
      return vantrel_runtime::fail(path_ + " points only at the local proxy and no saved copy exists at " +
                                   backup_);
    std::stringstream content;
    content << saved.rdbuf();
    VANTREL_TRY_VOID(replace_file(content.str()));
    VLOG_INFO(kTarget, "released " + path_ + " from the local proxy");
    return std::vector<std::string>{path_};
  }

 private:
  // Staged file, fsync, rename over the target, fsync of the directory.
  vantrel_runtime::Result<void> replace_file(const std::string& content) {
    std::string staged = path_ + ".vantrel-staged";
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return vantrel_runtime::fail("could not stage " + staged + ": " + std::strerror(errno));
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(staged.c_str(), path_.c_str()) != 0) {
      ::unlink(staged.c_str());
      return vantrel_runtime::fail("could not replace " + path_ + ": " + std::strerror(errno));
    }
    std::string dir = path_.substr(0, path_.rfind('/'));
    if (dir.empty()) dir = "/";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

  std::string path_;
  std::string backup_;
};

}  // namespace

std::vector<LinkServers> parse_resolvectl_dns(const std::string& output) {
  std::vector<LinkServers> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::string t = trim(line);
    if (!t.starts_with("Link ")) continue;
    size_t open = t.find('('), close = t.find("):");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    out.push_back(
        LinkServers{t.substr(open + 1, close - open - 1), words(std::string_view(t).substr(close + 2))});
  }
  return out;
}

std::vector<std::string> resolv_conf_servers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") out.push_back(w[1]);
  }
  return out;
}

std::unique_ptr<SystemResolver> make_resolved_resolver(std::string resolvectl) {
  return std::make_unique<ResolvedResolver>(std::move(resolvectl));
}

std::unique_ptr<SystemResolver> make_resolv_conf_resolver(std::string path, std::string backup) {
  return std::make_unique<ResolvConfResolver>(std::move(path), std::move(backup));
}

std::unique_ptr<SystemResolver> make_system_resolver() {
  struct stat st;
  if (::stat("/run/systemd/resolve", &st) == 0 && S_ISDIR(st.st_mode) && tool_exists("resolvectl"))
    return make_resolved_resolver();
  return make_resolv_conf_resolver();
}

}  // namespace vantrel_platform::resolver
