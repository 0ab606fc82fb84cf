#include "platform/resolver/system_resolver.h"

#include <sstream>

#include "platform/resolver/resolver_control.h"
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
  ResolvConfResolver(std::string path, std::string backup, std::string nscd)
      : path_(std::move(path)), backup_(std::move(backup)), nscd_(std::move(nscd)) {}

  vantrel_runtime::Result<void> flush_cache() override {
    // Without a caching resolver there is nothing to flush; nscd, when installed, caches hosts.
    if (!tool_exists(nscd_)) return {};
    VANTREL_TRY_VOID(run_ok(nscd_, {"-i", "hosts"}));
    VLOG_INFO(kTarget, "flushed the system resolver cache");
    return {};
  }

  vantrel_runtime::Result<std::vector<std::string>> release_loopback() override {
    auto text = VANTREL_TRY(resolv_conf::read(path_));
    if (!text || resolv_conf_servers(*text) != std::vector<std::string>{"127.0.0.1"})
      return std::vector<std::string>{};
    if (!resolv_conf::exists(backup_))
      return vantrel_runtime::fail(path_ + " points only at the local proxy and no saved copy exists at " +
                                   backup_);
    VANTREL_TRY_VOID(resolv_conf::put_copy_back(backup_, path_));
    VLOG_INFO(kTarget, "released " + path_ + " from the local proxy");
    return std::vector<std::string>{path_};
  }

 private:
  std::string path_;
  std::string backup_;
  std::string nscd_;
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

std::unique_ptr<SystemResolver> make_resolved_resolver(std::string resolvectl) {
  return std::make_unique<ResolvedResolver>(std::move(resolvectl));
}

std::unique_ptr<SystemResolver> make_resolv_conf_resolver(std::string path, std::string backup,
                                                          std::string nscd) {
  return std::make_unique<ResolvConfResolver>(std::move(path), std::move(backup), std::move(nscd));
}

std::unique_ptr<SystemResolver> make_system_resolver() {
  if (resolved_runs()) return make_resolved_resolver();
  return make_resolv_conf_resolver();
}

}  // namespace vantrel_platform::resolver
