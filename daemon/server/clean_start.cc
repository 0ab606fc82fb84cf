#include "daemon/server/clean_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VANTREL_DEVELOPMENT_BUILD
#define VANTREL_DEVELOPMENT_BUILD 0
#endif

extern char** environ;

namespace vantrel_daemon_server::clean_start {

namespace {

std::optional<ino_t> namespace_inode(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_ino;
}

std::string describe(std::string_view kind, const std::optional<ino_t>& inode, ino_t initial) {
  if (!inode)
    return "the daemon cannot tell which " + std::string(kind) +
           " namespace it runs in (/proc is not readable); it enforces only from the system's own";
  return "the daemon runs in a " + std::string(kind) + " namespace of its own (" + std::string(kind) +
         " namespace " + std::to_string(*inode) + ", the system's is " + std::to_string(initial) +
         "): there it sees none of its user's processes and cannot enforce. Start it from the user's "
         "session, not from inside unshare or a container";
}

}  // namespace

bool is_development_build() {
  return VANTREL_DEVELOPMENT_BUILD != 0;
}

bool read_by_the_loader(std::string_view name) {
  return name.starts_with("LD_") || name == "GLIBC_TUNABLES";
}

bool dropped(std::string_view name, bool development) {
  if (read_by_the_loader(name)) return true;
  if (development) return false;
  return std::find(kInstalledDropped.begin(), kInstalledDropped.end(), name) != kInstalledDropped.end();
}

EnvironmentVerdict judge_environment(const std::vector<std::string>& entries, bool development) {
  EnvironmentVerdict v;
  for (const auto& entry : entries) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!dropped(name, development)) {
      v.kept.push_back(entry);
      continue;
    }
    v.dropped.emplace_back(name);
    if (read_by_the_loader(name)) v.start_again = true;
  }
  return v;
}

Namespaces own_namespaces() {
  return Namespaces{namespace_inode("/proc/self/ns/user"), namespace_inode("/proc/self/ns/pid")};
}

std::optional<std::string> namespace_refusal(const Namespaces& ns, bool development, bool allowed) {
  if (development && allowed) return std::nullopt;
  // Only the user namespace decides. Without root, a PID namespace of one's own is made from inside
  // a user namespace of one's own, which is refused here; a PID namespace alone is root's doing (a
  // container such as systemd-nspawn boots, whose processes the daemon sees and ends).
  if (ns.user != kInitialUserNamespace) return describe("user", ns.user, kInitialUserNamespace);
  return std::nullopt;
}

std::optional<std::string> start_clean(char** argv) {
  const bool development = is_development_build();
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  EnvironmentVerdict v = judge_environment(entries, development);
  if (!v.dropped.empty()) {
    std::string names;
    for (const auto& n : v.dropped) names += (names.empty() ? "" : " ") + n;
    std::fprintf(stderr, "vantrel daemon: dropped from its environment: %s\n", names.c_str());
  }
  if (v.start_again) {
    // The loader has acted on them already: only a fresh start is free of what they brought in.
    std::fprintf(stderr, "vantrel daemon: starting again without the dynamic loader's settings\n");
    std::fflush(stderr);
    std::vector<char*> envp;
    for (auto& entry : v.kept) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve("/proc/self/exe", argv, envp.data());
    return "the daemon could not start again without the dynamic loader's settings: " +
           std::string(std::strerror(errno));
  }
  for (const auto& n : v.dropped) ::unsetenv(n.c_str());

  const char* allow = std::getenv(std::string(kForeignNamespacesVariable).c_str());
  const bool allowed = development && allow != nullptr && std::string_view(allow) == "1";
  if (!development) ::unsetenv(std::string(kForeignNamespacesVariable).c_str());
  return namespace_refusal(own_namespaces(), development, allowed);
}

}  // namespace vantrel_daemon_server::clean_start
