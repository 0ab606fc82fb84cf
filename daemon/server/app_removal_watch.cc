#include "daemon/server/app_removal_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::app_removal_watch {

namespace {

constexpr const char* kTarget = "vantrel_daemon::app_removal_watch";
namespace ar = vantrel_daemon_shared::app_removal;

enum class Here { Yes, No, Unknown };

// Whether something is at the path (a link counts as itself); a failure other than "no such
// entry" leaves it unknown.
Here is_here(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return Here::Yes;
  return errno == ENOENT || errno == ENOTDIR ? Here::No : Here::Unknown;
}

std::optional<std::string> read_record(const fs::path& p, bool& failed) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    failed = is_here(p) != Here::No;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    failed = true;
    return std::nullopt;
  }
  return ss.str();
}

void remove_entry(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);  // a link goes itself; what it points at stays
}

}  // namespace

fs::path Places::bin_dir() const {
  return home / ".local/lib/vantrel";
}
fs::path Places::unit_dir() const {
  return home / ".config/systemd/user";
}
fs::path Places::guard_unit() const {
  return root / "etc/systemd/system/vantrel-guard.service";
}
std::vector<fs::path> Places::desktop_entries() const {
  return {home / ".local/share/applications" / kDesktopEntry, root / "usr/share/applications" / kDesktopEntry,
          root / "usr/local/share/applications" / kDesktopEntry};
}

AppPresence look_for_the_app(const Places& places) {
  bool failed = false;
  auto contents = read_record(places.record(), failed);
  if (failed) return AppPresence::Undetermined;
  auto recorded = ar::recorded_app(contents);
  if (!recorded) return AppPresence::Undetermined;
  bool unknown = false;
  for (const auto& p : [&] {
         auto v = places.desktop_entries();
         v.insert(v.begin(), fs::path(*recorded));
         return v;
       }()) {
    switch (is_here(p)) {
      case Here::Yes:
        return AppPresence::Present;
      case Here::Unknown:
        unknown = true;
        break;
      case Here::No:
        break;
    }
  }
  return unknown ? AppPresence::Undetermined : AppPresence::Missing;
}

void native_messaging_manifests(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_directory(e) || entry.is_symlink(e) || e) continue;
    const std::string name = entry.path().filename().string();
    if (name == "NativeMessagingHosts" || name == "native-messaging-hosts") {
      const fs::path manifest = entry.path() / kManifestFile;
      if (fs::is_regular_file(fs::symlink_status(manifest, e))) out.push_back(manifest);
      continue;
    }
    if (depth > 1) native_messaging_manifests(entry.path(), depth - 1, out);
  }
}

std::vector<pid_t> processes_running(const std::vector<fs::path>& programs, uid_t uid, const fs::path& proc) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::error_code e;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", e);
    if (e) continue;
    if (std::find(programs.begin(), programs.end(), exe) != programs.end())
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool Watch::tick(std::chrono::milliseconds elapsed) {
  if (is_here(d_.places.guard_unit()) != Here::No) {
    // The guarded tier (or a look that cannot tell): the root guard's to notice.
    missing_.observe(false, elapsed);
    return false;
  }
  const AppPresence presence = look_for_the_app(d_.places);
  if (!missing_.observe(presence == AppPresence::Missing, elapsed)) return false;
  if (auto refusal = d_.refuse_teardown ? d_.refuse_teardown() : std::nullopt) {
    VLOG_WARN(kTarget, "the desktop application was removed, but a profile is locked: the blocker stays",
              {"reason", *refusal});
    missing_.observe(false, elapsed);
    return false;
  }
  VLOG_WARN(kTarget, "the desktop application was deleted; removing the blocker it installed for this user");
  remove_what_the_app_installed();
  return true;
}

void Watch::remove_what_the_app_installed() {
  namespace sm = vantrel_platform::service_manager;
  const Places& p = d_.places;
  (void)d_.user_units->disable_and_stop(std::string(sm::kLocationAgentUnit));
  remove_entry(p.unit_dir() / sm::kLocationAgentUnit);
  remove_entry(p.unit_dir() / sm::kDaemonUnit);
  (void)d_.user_units->daemon_reload();
  std::vector<fs::path> manifests;
  for (const char* folder : {".config", ".mozilla"})
    native_messaging_manifests(p.home / folder, 3, manifests);
  for (const auto& m : manifests) remove_entry(m);
  const std::vector<fs::path> helpers{p.bin_dir() / "vantrel-nm-host",
                                      p.bin_dir() / "vantrel-location-agent"};
  for (pid_t pid : processes_running(helpers, d_.uid))
    if (d_.end_process) d_.end_process(pid);
  std::error_code ec;
  fs::remove_all(p.bin_dir(), ec);  // links inside go themselves, never what they point at
  if (ec) VLOG_WARN(kTarget, "could not remove the blocker's copy", {"error", ec.message()});
  VLOG_INFO(kTarget, "removed; forgetting this user's Vantrel data and stopping the blocker for good");
  auto kept = ar::what_vantrel_keeps_in(p.home);
  kept.push_back(p.data_dir);
  for (const auto& k : kept) {
    std::error_code e;
    fs::remove_all(k, e);
  }
  if (d_.flush_logs) d_.flush_logs();
  // The unit file is gone: stopping the running unit leaves nothing to start again.
  (void)d_.user_units->disable_and_stop(std::string(sm::kDaemonUnit));
  if (d_.exit_for_good) d_.exit_for_good();
}

asio::awaitable<void> watch(std::shared_ptr<Watch> w, vantrel_runtime::Clock& clock) {
  const auto start = clock.now_steady();
  auto next = start;
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_steady() - start);
    if (w->tick(elapsed)) co_return;
    next += kLookEvery;
    // A late look starts the next at once and moves the later ones, rather than bunching them.
    if (next < clock.now_steady()) next = clock.now_steady();
    co_await clock.sleep_until(next);
  }
}

bool watches(const fs::path& executable, const Places& places) {
  const fs::path standard = places.bin_dir() / "vantrel-daemon-server";
  return std::equal(executable.begin(), executable.end(), standard.begin(), standard.end());
}

}  // namespace vantrel_daemon_server::app_removal_watch
