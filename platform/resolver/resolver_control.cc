#include "platform/resolver/resolver_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/resolver/resolv_conf_file.h"
#include "platform/resolver/system_resolver.h"
#include "platform/tool.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_platform::resolver {
namespace {

constexpr std::string_view kTarget = "vantrel_platform::resolver";
// The polkit action systemd-resolved asks about before it changes a link's DNS servers.
constexpr const char* kSetDnsServersAction = "org.freedesktop.resolve1.set-dns-servers";
constexpr unsigned kLoopbackFlag = 0x8;  // IFF_LOOPBACK in /sys/class/net/<link>/flags

std::string trimmed(std::string_view s) {
  return std::string(vantrel_runtime::trim_white_space(s));
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_loopback_link(const std::string& link) {
  if (link.find('/') != std::string::npos) return false;
  std::ifstream in("/sys/class/net/" + link + "/flags");
  std::string hex;
  if (in >> hex) {
    try {
      return (std::stoul(hex, nullptr, 16) & kLoopbackFlag) != 0;
    } catch (...) {
    }
  }
  return link == "lo";
}

class ResolvedControl final : public ResolverControl {
 public:
  ResolvedControl(std::string tool, std::string pkcheck)
      : tool_(std::move(tool)), pkcheck_(std::move(pkcheck)) {}

  vantrel_runtime::Result<void> check_right() override {
    if (::geteuid() == 0 || !tool_exists(pkcheck_)) return {};
    auto asked =
        run_tool(pkcheck_, {"--action-id", kSetDnsServersAction, "--process", std::to_string(::getpid())});
    // 1: not authorised; 2: only after authenticating, which a daemon cannot do. Anything else
    // (polkit not running, an old pkcheck) leaves it to the first change to tell.
    if (asked && (asked->exit_code == 1 || asked->exit_code == 2)) return missing_right();
    return {};
  }

  vantrel_runtime::Result<std::vector<std::string>> list_services() override {
    auto out = VANTREL_TRY(run({"dns"}));
    std::vector<std::string> links;
    for (auto& link : parse_resolvectl_dns(out))
      if (!is_loopback_link(link.link)) links.push_back(std::move(link.link));
    return links;
  }

  vantrel_runtime::Result<std::vector<std::string>> get_servers(const std::string& service) override {
    auto out = VANTREL_TRY(run({"dns", service}));
    for (auto& link : parse_resolvectl_dns(out))
      if (link.link == service) return std::move(link.servers);
    return vantrel_runtime::fail(command_line(tool_, {"dns", service}) + " did not list " + service);
  }

  vantrel_runtime::Result<void> point_at_loopback(const std::string& service) override {
    VANTREL_TRY(run({"dns", service, kLoopbackResolver}));
    return {};
  }

  vantrel_runtime::Result<void> restore_servers(const std::string& service,
                                                const std::vector<std::string>& servers) override {
    std::vector<std::string> args{"dns", service};
    // A lone empty argument clears the link's own servers.
    if (servers.empty()) args.emplace_back();
    args.insert(args.end(), servers.begin(), servers.end());
    VANTREL_TRY(run(args));
    return {};
  }

 private:
  vantrel_runtime::Result<void> missing_right() const {
    return vantrel_runtime::fail(
        std::string("changing systemd-resolved's DNS servers needs the polkit right ") +
        kSetDnsServersAction + ", which this user has not been granted");
  }

  // The tool's standard output, or an error naming the command and what the tool said; a refusal by
  // polkit names the missing right.
  vantrel_runtime::Result<std::string> run(const std::vector<std::string>& args) {
    auto out = run_tool(tool_, args);
    if (!out) return vantrel_runtime::fail("failed to run " + tool_ + ": " + out.error().message);
    if (out->success) return lossy(out->out);
    std::string detail = lossy(trimmed(out->err).empty() ? out->out : out->err);
    std::string said = lower_ascii(detail);
    std::string text = command_line(tool_, args) + " failed: " + trimmed(detail);
    if (said.find("access denied") != std::string::npos ||
        said.find("authentication required") != std::string::npos ||
        said.find("not authorized") != std::string::npos ||
        said.find("permission denied") != std::string::npos)
      text += std::string(" (missing the polkit right ") + kSetDnsServersAction + ")";
    return vantrel_runtime::fail(std::move(text));
  }

  std::string tool_;
  std::string pkcheck_;
};

}  // namespace

std::string kept_settings(const std::string& text) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    std::string t = trimmed(line);
    for (std::string_view key : {"search", "domain", "options", "sortlist"})
      if (t.starts_with(key) && t.size() > key.size() && (t[key.size()] == ' ' || t[key.size()] == '\t')) {
        kept += t + "\n";
        break;
      }
  }
  return kept;
}

namespace {

class ResolvConfControl final : public ResolverControl {
 public:
  ResolvConfControl(std::string path, std::string backup)
      : path_(std::move(path)), backup_(std::move(backup)) {}

  vantrel_runtime::Result<void> check_right() override {
    auto slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    if (::access(dir.c_str(), W_OK) == 0) return {};
    std::string why = errno == EROFS ? "it is on a read-only file system" : "that is root's";
    return vantrel_runtime::fail("replacing " + path_ + " needs the right to write to " + dir + ", and " +
                                 why +
                                 " (systemd-resolved, whose per-link settings a user can be granted, "
                                 "is not running here)");
  }

  vantrel_runtime::Result<std::vector<std::string>> list_services() override {
    return std::vector<std::string>{path_};
  }

  vantrel_runtime::Result<std::vector<std::string>> get_servers(const std::string& service) override {
    VANTREL_TRY_VOID(known(service));
    auto text = VANTREL_TRY(resolv_conf::read(path_));
    return text ? resolv_conf_servers(*text) : std::vector<std::string>{};
  }

  vantrel_runtime::Result<void> point_at_loopback(const std::string& service) override {
    VANTREL_TRY_VOID(known(service));
    auto text = VANTREL_TRY(resolv_conf::read(path_));
    // The copy is taken only of a file that is not ours already: a second takeover must not keep
    // 127.0.0.1 as what the user had.
    bool ours = text && resolv_conf_servers(*text) == std::vector<std::string>{kLoopbackResolver};
    if (resolv_conf::exists(path_) && !ours) VANTREL_TRY_VOID(resolv_conf::keep_copy(path_, backup_));
    std::string content = "# Pointed at the local DNS proxy by vantrel; the original is kept as " + backup_ +
                          ".\nnameserver " + kLoopbackResolver + "\n" + kept_settings(text ? *text : "");
    return resolv_conf::replace(path_, content);
  }

  vantrel_runtime::Result<void> restore_servers(const std::string& service,
                                                const std::vector<std::string>& servers) override {
    VANTREL_TRY_VOID(known(service));
    auto text = VANTREL_TRY(resolv_conf::read(path_));
    bool ours = !text || resolv_conf_servers(*text) == std::vector<std::string>{kLoopbackResolver};
    if (!ours) {
      // Rewritten by someone else since the takeover (a network manager): that is the user's
      // setting now, and the copy is out of date.
      VLOG_INFO(kTarget, path_ + " no longer points at the local proxy; left as it is");
      if (resolv_conf::exists(backup_) && ::unlink(backup_.c_str()) != 0)
        return vantrel_runtime::fail("could not remove " + backup_ + ": " + std::strerror(errno));
      return {};
    }
    if (resolv_conf::exists(backup_)) return resolv_conf::put_copy_back(backup_, path_);
    std::string content = "# Handed back by vantrel (no copy of the original was kept).\n";
    for (const auto& s : servers) content += "nameserver " + s + "\n";
    return resolv_conf::replace(path_, content + kept_settings(text ? *text : ""));
  }

 private:
  vantrel_runtime::Result<void> known(const std::string& service) const {
    if (service == path_) return {};
    return vantrel_runtime::fail("no such resolver setting: " + service + " (only " + path_ +
                                 " is managed here)");
  }

  std::string path_;
  std::string backup_;
};

}  // namespace

bool resolved_runs() {
  struct stat st;
  return ::stat("/run/systemd/resolve", &st) == 0 && S_ISDIR(st.st_mode) && tool_exists(kResolvectlPath);
}

std::unique_ptr<ResolverControl> make_resolver_control() {
  if (resolved_runs()) return make_resolved_control();
  return make_resolv_conf_control(kResolvConf, kResolvConfBackup);
}

std::unique_ptr<ResolverControl> make_resolved_control(std::string resolvectl, std::string pkcheck) {
  return std::make_unique<ResolvedControl>(std::move(resolvectl), std::move(pkcheck));
}

std::unique_ptr<ResolverControl> make_resolv_conf_control(std::string path, std::string backup) {
  return std::make_unique<ResolvConfControl>(std::move(path), std::move(backup));
}

}  // namespace vantrel_platform::resolver
