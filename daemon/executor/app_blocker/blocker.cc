#include "daemon/executor/app_blocker/blocker.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "daemon/executor/app_blocker/real_program.h"
#include "daemon/executor/app_fingerprint/elf.h"
#include "platform/paths/paths.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/notice.h"

namespace vantrel_daemon_executor::app_blocker {
namespace {

constexpr std::string_view kLogTarget = "vantrel_daemon_executor::app_blocker::enforce";
constexpr std::string_view kNoticeTarget = "vantrel_block_notification";
namespace af = app_fingerprint;
namespace fs = std::filesystem;
using vantrel_platform::processes::EndResult;
using vantrel_runtime::debug_quote;

std::string basename_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

// The inventory a fingerprint refresh resolves against: a pattern names the executables of the
// applications it matches; the executables of every other application must not share their prints.
class DesktopInventory final : public af::Inventory {
 public:
  explicit DesktopInventory(std::shared_ptr<const std::vector<DesktopApp>> apps) : apps_(std::move(apps)) {}
  std::vector<af::Candidate> candidates(const std::string& pattern) override {
    std::vector<af::Candidate> out;
    for (const auto& exe : pick(pattern, true))
      for (auto& c : af::candidates_of(exe)) out.push_back(std::move(c));
    return out;
  }
  // Every other application's executable and its package, whatever their length.
  std::vector<af::fs::path> system_executables_of_len(std::uint64_t, const std::string& pattern) override {
    std::vector<af::fs::path> out;
    for (const auto& exe : pick(pattern, false))
      for (auto& c : af::candidates_of(exe)) out.push_back(std::move(c.exe));
    return out;
  }

 private:
  std::vector<af::fs::path> pick(const std::string& pattern, bool named) {
    std::vector<af::fs::path> out;
    for (const auto& a : *apps_) {
      if (a.exec.empty()) continue;
      bool m = pattern_match_axis(pattern, a.file_id, a.name, {a.exec}).has_value();
      if (m == named && std::find(out.begin(), out.end(), a.exec) == out.end()) out.emplace_back(a.exec);
    }
    return out;
  }
  std::shared_ptr<const std::vector<DesktopApp>> apps_;
};

}  // namespace

BlockerState::BlockerState(BlockerConfig config)
    : config_(std::move(config)), apps_(std::make_shared<const std::vector<DesktopApp>>()) {
  if (!config_.judge) config_.judge = std::make_shared<af::ExecutableFingerprints>();
  if (!config_.runners) config_.runners = std::make_shared<RunnerIdentities>();
}

RunnerKind BlockerState::runner_of(const ProcessInfo& p) const {
  if (p.exe.empty()) return {};
  return config_.runners->kind_of(p.exe, p.exe_contents);
}

void BlockerState::set_patterns(std::vector<std::string> patterns) {
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  std::vector<std::string> old;
  auto prefilter = std::make_shared<const PathPrefilter>(patterns);
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(patterns_, patterns);
    prefilter_ = std::move(prefilter);
  }
  if (patterns.empty()) {
    {
      std::unique_lock lock(mutex_);
      bundle_paths_.clear();
    }
    VLOG_INFO(kLogTarget, "vantrel_app_blocker: cleared all block patterns");
    return;
  }
  auto listed = [](const std::vector<std::string>& list) {
    std::string out = "[";
    for (const auto& p : list) out += (out.size() > 1 ? ", " : "") + debug_quote(p);
    return out + "]";
  };
  VLOG_INFO(kLogTarget, "vantrel_app_blocker: replaced block patterns " + listed(old) +
                            " -> active blocks: " + listed(patterns));
}

std::vector<std::string> BlockerState::patterns() const {
  std::shared_lock lock(mutex_);
  return patterns_;
}

bool BlockerState::has_blocked() const {
  std::shared_lock lock(mutex_);
  return !patterns_.empty();
}

void BlockerState::refresh_applications() {
  config_.runners->refresh();
  auto apps = std::make_shared<const std::vector<DesktopApp>>(
      config_.applications ? config_.applications() : std::vector<DesktopApp>{});
  std::unique_lock lock(mutex_);
  apps_ = std::move(apps);
}

void BlockerState::resolve_bundle_paths() {
  std::vector<std::string> list;
  std::shared_ptr<const std::vector<DesktopApp>> apps;
  {
    std::shared_lock lock(mutex_);
    list = patterns_;
    apps = apps_;
  }
  std::map<std::string, std::string> resolved;
  for (const auto& a : *apps) {
    if (a.exec.empty()) continue;
    if (std::binary_search(list.begin(), list.end(), a.file_id)) resolved.emplace(a.file_id, a.exec);
  }
  for (const auto& pattern : list) {
    if (auto it = resolved.find(pattern); it != resolved.end()) {
      VLOG_DEBUG(kLogTarget, "vantrel_app_blocker: resolved the program of application " +
                                 debug_quote(pattern) + ": " + debug_quote(it->second));
    } else {
      // Its name, its executable's path and its fingerprints still match it.
      VLOG_WARN(kLogTarget,
                "vantrel_app_blocker: no installed application (.desktop entry) found for block pattern " +
                    debug_quote(pattern) + "; path-based matching unavailable");
    }
  }
  std::unique_lock lock(mutex_);
  // Only the patterns still blocked keep their entries.
  std::erase_if(bundle_paths_, [&](const auto& e) {
    return !std::binary_search(patterns_.begin(), patterns_.end(), e.first);
  });
  for (auto& [pattern, path] : resolved) bundle_paths_[pattern] = std::move(path);
}

bool BlockerState::refresh_fingerprints(std::string_view why) {
  std::shared_ptr<const std::vector<DesktopApp>> apps;
  {
    std::shared_lock lock(mutex_);
    apps = apps_;
  }
  const auto pattern_list = patterns();
  const auto started = std::chrono::steady_clock::now();
  auto refreshed = config_.judge->refresh_if_due(
      pattern_list, started, [&](const auto&) { return std::make_unique<DesktopInventory>(apps); });
  if (!refreshed) return false;
  const af::ResolveReport* report = &refreshed->report;
  const bool changed = refreshed->changed;
  if (changed) {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    VLOG_INFO(kLogTarget, "vantrel_app_blocker: app fingerprints resolved (" + std::string(why) +
                              "): patterns=" + std::to_string(pattern_list.size()) +
                              " fingerprints=" + std::to_string(report->fingerprints) +
                              " shared_runtimes=" + std::to_string(report->shared_runtimes) +
                              " collisions=" + std::to_string(report->collisions) + " too_broad=" +
                              std::to_string(report->too_broad) + " took_ms=" + std::to_string(took) +
                              " signers_verified=" + std::to_string(config_.judge->signers_verified()) +
                              " remembered=" + std::to_string(report->remembered));
  }
  return changed;
}

std::optional<BlockerState::Verdict> BlockerState::judge(
    const ProcessInfo& p, const std::vector<std::string>& patterns, const std::vector<DesktopApp>& apps,
    std::string_view reason, const PathPrefilter* prefilter, std::unordered_set<std::string>* clean,
    bool* unread) {
  if (p.pid <= 0 || p.pid == config_.self_pid || p.exe.empty() || patterns.empty()) return std::nullopt;
  // A deleted executable's path can name another file now: it is judged by its own contents.
  const bool own_known = clean && !p.exe_deleted && clean->contains(p.exe);
  if (!own_known) {
    if (auto v = judge_program(p, p.exe, p.exe_contents, patterns, apps, reason, prefilter)) return v;
    if (clean && !p.exe_deleted) clean->insert(p.exe);
  }
  // The loader or an interpreter runs another program: that program is what must not run.
  const RunnerKind runner = runner_of(p);
  if (runner.runner == Runner::None) return std::nullopt;
  return judge_run_programs(p, runner, patterns, apps, reason, prefilter, clean, unread);
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_mapped(const struct stat& st, const MappedObject& o) {
  return o.inode != 0 && major(st.st_dev) == o.major && minor(st.st_dev) == o.minor && st.st_ino == o.inode;
}

// A program as the process that runs it sees it. A path names a file in the process's own mount
// namespace, where a bind mount may put another file there than this process finds (a blocked
// program bound over a system one): that file is read through the process's folder, never through
// the path here.
struct Sighting {
  std::string program;   // the path it is judged by
  std::string contents;  // where its bytes are read from
  bool here = true;      // the same file as the path names here: judged once a pass by its path
};

// `path` as process `dir` sees it; `mapped`, when given, is the file the process maps under that
// path, read through its entry in map_files when this process may open that (root), else under the
// process's root when that is the file mapped.
Sighting sighting_of(const std::string& dir, const std::string& path, const MappedObject* mapped,
                     const std::vector<DesktopApp>& apps) {
  const auto ours = af::regular_file_stat(path);
  std::optional<struct stat> theirs;
  std::string read_from;
  if (mapped && !mapped->range.empty()) {
    read_from = dir + "/map_files/" + mapped->range;
    theirs = af::regular_file_stat(read_from);
  }
  if (!theirs && path.starts_with('/')) {
    read_from = dir + "/root" + path;
    theirs = af::regular_file_stat(read_from);
    // The path no longer names what was mapped (unmounted since): not the file to judge.
    if (theirs && mapped && ours && !is_mapped(*theirs, *mapped) && is_mapped(*ours, *mapped)) theirs.reset();
  }
  if (theirs && ours && same_file(*theirs, *ours)) return {path, path, true};
  const bool another = theirs || (mapped && !(ours && is_mapped(*ours, *mapped)));
  if (!another) return {path, path, true};
  // What the process runs is another file than the path names here, or one only it can reach: an
  // installed application's own executable is judged as that application.
  for (const auto& a : apps) {
    if (a.exec.empty()) continue;
    const auto st = af::regular_file_stat(a.exec);
    if (!st) continue;
    if ((theirs && same_file(*st, *theirs)) || (mapped && is_mapped(*st, *mapped)))
      return {a.exec, theirs ? read_from : a.exec, false};
  }
  if (theirs) return {path, read_from, false};
  return {path, path, true};
}

// The installed applications' executables that are files here, each with its metadata: looked at
// once for all the files one process has open, not once a file (a process may hold thousands).
struct AppFile {
  const std::string* exec;
  struct stat st;
};
std::vector<AppFile> app_files_of(const std::vector<DesktopApp>& apps) {
  std::vector<AppFile> out;
  for (const auto& a : apps) {
    if (a.exec.empty()) continue;
    if (const auto st = af::regular_file_stat(a.exec)) out.push_back({&a.exec, *st});
  }
  return out;
}

// A file a process has open, read through its descriptor `fd` (the very file, in whichever mount
// namespace it was opened), `theirs` its metadata there; `apps` gives the applications' files the
// first time they are needed.
Sighting sighting_of_open(const std::string& fd, const std::string& path, const struct stat& theirs,
                          const std::function<const std::vector<AppFile>&()>& apps) {
  if (const auto ours = af::regular_file_stat(path); ours && same_file(*ours, theirs))
    return {path, path, true};
  for (const auto& a : apps())
    if (same_file(a.st, theirs)) return {*a.exec, fd, false};
  return {path, fd, false};
}

}  // namespace

std::optional<BlockerState::Verdict> BlockerState::judge_run_programs(
    const ProcessInfo& p, RunnerKind runner, const std::vector<std::string>& patterns,
    const std::vector<DesktopApp>& apps, std::string_view reason, const PathPrefilter* prefilter,
    std::unordered_set<std::string>* clean, bool* unread) {
  // Its command line is read afresh for every process at every pass (a shell that execs a script
  // keeps its executable), but each file it names is judged once a pass.
  namespace pp = vantrel_platform::processes;
  const bool maps = runner.runner == Runner::Loader || runner.runner == Runner::SelfLoaded;
  const auto launch = config_.table->launch_of(p.pid, maps ? pp::kMemoryMap : 0u);
  const auto is_main_program = [&](const std::string& path) {
    return config_.runners->is_main_program(path);
  };
  std::optional<std::string> cwd;
  const auto working_folder = [&]() -> const std::string& {
    if (!cwd) cwd = config_.table->launch_of(p.pid, pp::kWorkingFolder).cwd;
    return *cwd;
  };
  auto named = programs_run_by(runner, launch.argv, {}, {}, is_main_program);
  // The working folder costs a read of its own, and most programs are named by their whole path.
  if (std::any_of(named.begin(), named.end(), [](const auto& s) { return !s.starts_with('/'); }))
    named = programs_run_by(runner, launch.argv, working_folder(), {}, is_main_program);
  const std::string dir = config_.process_dir ? config_.process_dir(p.pid) : "/proc/" + std::to_string(p.pid);
  std::vector<Sighting> seen;
  for (const auto& program : named) seen.push_back(sighting_of(dir, program, nullptr, apps));
  // Every main program the loader (or a program that needs none) mapped, whatever path its arguments
  // gave: it runs what it mapped, and that is judged by the file itself.
  if (maps) {
    for (const auto& o : mapped_objects(launch.maps, p.exe)) {
      Sighting s = sighting_of(dir, o.path, &o, apps);
      if (std::any_of(seen.begin(), seen.end(), [&](const Sighting& k) { return k.contents == s.contents; }))
        continue;
      if (is_main_program(s.contents)) seen.push_back(std::move(s));
    }
  }
  // What reads scripts: an interpreter (or a file named like one), and the loader or a program
  // without one that runs a known interpreter, which reads the rest of the loader's command line as
  // its own, and the scripts it has open, as that interpreter does.
  std::optional<Family> reads;
  if (reads_scripts(runner)) reads = runner.family;
  if (!reads && maps) {
    for (const auto& s : seen) {
      const RunnerKind k = config_.runners->kind_of(s.program, s.contents);
      if (k.runner != Runner::Interpreter) continue;
      reads = k.family;
      const auto at = runner.runner == Runner::Loader ? loader_program_at(launch.argv) : std::nullopt;
      const std::vector<std::string> own(launch.argv.begin() + static_cast<std::ptrdiff_t>(at.value_or(0)),
                                         launch.argv.end());
      auto script = interpreter_script(k.family, own, {});
      if (script && !script->starts_with('/')) script = interpreter_script(k.family, own, working_folder());
      if (script) seen.push_back(sighting_of(dir, *script, nullptr, apps));
      break;
    }
  }
  // The scripts it has open: what it reads from standard input, sources or was handed by a
  // descriptor is no argument of its, but it is open while it is read. A file the kernel cannot
  // name is still the file its descriptor reaches.
  if (reads) {
    auto open = open_files(dir + "/fd");
    if (!open) {
      note_unreadable(open.error().message);
      if (unread) *unread = true;
    }
    // A sighting is judged once: by its path when that is the file here, else by path and where its
    // bytes are read from. Looked up, not searched for: a process may hold thousands of files.
    std::unordered_set<std::string> here, pairs;
    const auto pair_of = [](const Sighting& k) { return k.program + '\0' + k.contents; };
    for (const auto& k : seen) {
      if (k.here) here.insert(k.program);
      pairs.insert(pair_of(k));
    }
    std::optional<std::vector<AppFile>> app_files;
    const std::function<const std::vector<AppFile>&()> apps_here = [&]() -> const std::vector<AppFile>& {
      if (!app_files) app_files = app_files_of(apps);
      return *app_files;
    };
    for (const auto& f : open ? *open : std::vector<OpenFileEntry>{}) {
      const std::string fd = dir + "/fd/" + f.fd;
      auto s = f.path.empty() ? Sighting{fd, fd, false} : sighting_of_open(fd, f.path, f.st, apps_here);
      if (here.contains(s.program) || !pairs.insert(pair_of(s)).second) continue;
      if (s.here) here.insert(s.program);
      seen.push_back(std::move(s));
    }
  }
  for (const auto& s : seen) {
    if (s.here && clean && clean->contains(s.program)) continue;
    if (auto v = judge_program(p, s.program, s.contents, patterns, apps, reason, prefilter)) return v;
    if (s.here && clean && s.program.starts_with('/')) clean->insert(s.program);
  }
  return std::nullopt;
}

std::optional<BlockerState::Verdict> BlockerState::judge_program(
    const ProcessInfo& p, const std::string& program, const std::string& contents,
    const std::vector<std::string>& patterns, const std::vector<DesktopApp>& apps, std::string_view reason,
    const PathPrefilter* prefilter) {
  const DesktopApp* app = nullptr;
  for (const auto& a : apps) {
    if (!a.exec.empty() && a.exec == program) {
      app = &a;
      break;
    }
  }
  std::optional<AppMatch> m;
  if (app) {
    for (const auto& pattern : patterns) {
      if (auto axis = pattern_match_axis(pattern, app->file_id, app->name, {program})) {
        m = AppMatch{pattern, *axis, std::nullopt, {}};
        break;
      }
    }
  } else if (!prefilter || prefilter->may_match(program)) {
    m = path_match(program, patterns, {});
  }
  if (m) {
    config_.judge->observe(m->pattern, program);
    return Verdict{*m, std::nullopt, app, program};
  }
  auto accept = [&](const std::string& s) {
    return std::find(patterns.begin(), patterns.end(), s) != patterns.end();
  };
  const fs::path read_from = contents;
  auto outcome = config_.judge->match_executable(program, accept, &read_from);
  if (auto* b = std::get_if<af::Blocked>(&outcome)) {
    return Verdict{AppMatch{b->pattern, MatchAxis::Fingerprint, b->kind, b->source}, b->signer, app, program};
  }
  if (auto* s = std::get_if<af::Spared>(&outcome)) {
    VLOG_INFO(kLogTarget, "vantrel_app_blocker: " + std::string(reason) + " fingerprint match SPARED (" +
                              std::string(s->reason) + "): pid=" + std::to_string(p.pid) +
                              " exe=" + debug_quote(program) + " pattern=" + debug_quote(s->hit.pattern) +
                              " via=" + std::string(af::kind_name(s->hit.kind)) +
                              " copy_of=" + debug_quote(s->hit.source->string()) +
                              " signer=" + std::string(af::signer_label(s->signer)));
  }
  return std::nullopt;
}

namespace {

// The blocker's one fault of reading the process table, for the capability rows: guarded by
// fault_mutex().
std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& fault_text() {
  static std::optional<std::string> text;
  return text;
}

}  // namespace

std::optional<std::string> scan_fault() {
  std::lock_guard lock(fault_mutex());
  return fault_text();
}

void BlockerState::note_unreadable(const std::string& what) {
  unread_in_scan_.store(true);
  {
    std::lock_guard lock(fault_mutex());
    const bool first = !fault_text();
    fault_text() = what;
    if (!first) return;
  }
  VLOG_ERROR(kLogTarget,
             "vantrel_app_blocker: cannot read the process table (" + what +
                 "); what starts meanwhile is judged once it can be read, tried again at every poll");
}

void BlockerState::scan_done() {
  if (auto cause = config_.table->take_read_fault()) {
    note_unreadable(std::string("/proc: ") + std::strerror(*cause));
    unread_in_scan_.store(false);
    return;
  }
  if (unread_in_scan_.exchange(false)) return;
  {
    std::lock_guard lock(fault_mutex());
    if (!fault_text()) return;
    fault_text().reset();
  }
  VLOG_INFO(kLogTarget, "vantrel_app_blocker: reads the process table again");
}

void BlockerState::notify_blocked(const std::string& name, const std::string& app_id) {
  if (!config_.notice) {
    VLOG_DEBUG(kNoticeTarget, "block_notification: skipped (no callback wired); name=" + debug_quote(name) +
                                  " app_id=" + debug_quote(app_id));
    return;
  }
  const std::string key = !app_id.empty() ? app_id : name;
  if (key.empty()) {
    VLOG_DEBUG(kNoticeTarget, "block_notification: skipped (anonymous kill; no application id or name)");
    return;
  }
  {
    std::lock_guard lock(notice_mutex_);
    auto now = config_.now ? config_.now() : std::chrono::steady_clock::now();
    auto it = last_notice_.find(key);
    if (it != last_notice_.end() && now - it->second < kNoticeDebounce) {
      VLOG_DEBUG(kNoticeTarget, "block_notification: debounced key=" + debug_quote(key) +
                                    " name=" + debug_quote(name) + " app_id=" + debug_quote(app_id));
      return;
    }
    std::erase_if(last_notice_, [&](const auto& e) { return now - e.second >= kNoticeDebounce; });
    last_notice_[key] = now;
  }
  VLOG_INFO(kNoticeTarget,
            "block_notification: dispatching name=" + debug_quote(name) + " app_id=" + debug_quote(app_id));
  config_.notice(name, app_id);
}

bool BlockerState::first_end_of(const ProcessInfo& p) {
  constexpr std::size_t kRemembered = 256;
  if (p.start_time == 0) return true;  // no start time read: it cannot be told from a later process
  const std::pair key{p.pid, p.start_time};
  std::lock_guard lock(ended_mutex_);
  if (!ended_.insert(key).second) return false;
  ended_order_.push_back(key);
  if (ended_order_.size() > kRemembered) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
  return true;
}

bool BlockerState::end(const ProcessInfo& p, const Verdict& judged, std::string_view reason) {
  std::shared_ptr<const std::vector<DesktopApp>> apps;
  {
    std::shared_lock lock(mutex_);
    apps = apps_;
  }
  auto app_running = [&](std::string_view exe) -> const DesktopApp* {
    for (const auto& a : *apps)
      if (!a.exec.empty() && a.exec == exe) return &a;
    return nullptr;
  };
  // Named by what was judged: a process caught between its fork and its exec was described with its
  // parent's executable, and its bytes (read through its own "exe") were the new program's by the
  // time they were judged. The name is the file its "exe" names now.
  Verdict v = judged;
  if (v.program == p.exe && !p.exe_contents.empty()) {
    std::error_code ec;
    std::string now = fs::read_symlink(p.exe_contents, ec).string();
    constexpr std::string_view deleted = " (deleted)";
    if (std::string_view(now).ends_with(deleted)) now.resize(now.size() - deleted.size());
    if (!ec && !now.empty() && now != p.exe) {
      v.program = now;
      v.app = app_running(now);
    }
  }
  const auto& m = v.match;
  // One application, one name: a copy is shown as the installed application it is a copy of (the
  // file its fingerprint was learned from, else the application the pattern names).
  const DesktopApp* shown_app = v.app;
  if (!shown_app && m.kind) shown_app = app_running(m.source);
  if (!shown_app)
    for (const auto& a : *apps)
      if (a.file_id == m.pattern) {
        shown_app = &a;
        break;
      }
  VLOG_INFO(kLogTarget,
            "vantrel_app_blocker: " + std::string(reason) + " blocked app match; terminating pid=" +
                std::to_string(p.pid) + " exe=" + debug_quote(p.exe) +
                (v.program != p.exe ? " running=" + debug_quote(v.program) : std::string()) +
                " pattern=" + debug_quote(m.pattern) + " axis=" + std::string(axis_label(m.axis)) +
                " via=" + (m.kind ? std::string(af::kind_name(*m.kind)) : std::string()) +
                " copy_of=" + (m.kind ? debug_quote(m.source) : std::string("-")) +
                " signer=" + (v.signer ? std::string(af::signer_label(*v.signer)) : std::string("-")));
  bool gone = false;
  bool survived = false;
  // The handle names the very process that was judged; a pid reused since is refused.
  if (auto h = config_.table->open(p.pid, p.start_time)) {
    auto r = h->end(config_.grace);
    gone = r == EndResult::Gone;
    if (!gone) {
      survived = true;
      VLOG_WARN(kLogTarget, "vantrel_app_blocker: process survived termination",
                {"pid", static_cast<std::int64_t>(p.pid)}, {"not_permitted", r == EndResult::NotPermitted});
    }
  }
  if (!first_end_of(p)) return gone;
  auto caught = m.disguise(v.program, now_unix_ms());
  if (caught && shown_app && !shown_app->name.empty()) caught->event.app_name = shown_app->name;
  // One line at the terminal for each process: what was ended (or outlived its end), by its name.
  {
    const std::string shown = shown_app ? shown_app->name : basename_of(v.program);
    const std::string copy = caught ? ", a renamed copy of " + caught->copy_of : std::string();
    if (gone) {
      VLOG_NOTICE(kLogTarget, "ended " + shown + copy + ": a profile blocks it",
                  {"pid", static_cast<std::int64_t>(p.pid)}, {"program", v.program});
    } else if (survived) {
      VLOG_NOTICE_WARN(kLogTarget, "could not end " + shown + copy + ", which a profile blocks",
                       {"pid", static_cast<std::int64_t>(p.pid)}, {"program", v.program});
    }
  }
  // A copy outside the application's own installation is a disguise and goes to the block log;
  // anything else is announced.
  if (caught) {
    if (config_.block_log) {
      config_.block_log->record_disguise(std::move(caught->event), af::kind_name(caught->kind),
                                         caught->copy_of, shown_app ? shown_app->file_id : std::string());
    } else {
      VLOG_DEBUG(kNoticeTarget,
                 "block_notification: disguise caught but no block log; pattern=" + debug_quote(m.pattern));
    }
  } else {
    const std::string name = shown_app ? shown_app->name : basename_of(v.program);
    const std::string id = shown_app ? shown_app->file_id : std::string();
    VLOG_DEBUG(kNoticeTarget,
               "block_notification: kill confirmed; forwarding name=" + name + " app_id=" + id);
    notify_blocked(name, id);
  }
  return gone;
}

std::uint64_t BlockerState::enforce_pass(std::string_view reason) {
  std::vector<std::string> patterns;
  std::shared_ptr<const std::vector<DesktopApp>> apps;
  std::shared_ptr<const PathPrefilter> prefilter;
  {
    std::shared_lock lock(mutex_);
    patterns = patterns_;
    apps = apps_;
    prefilter = prefilter_;
  }
  if (patterns.empty()) return 0;
  std::uint64_t terminated = 0, candidates = 0;
  const std::string label = "enforce " + std::string(reason);
  // Executables judged clean in this pass: many processes run the same file, and the verdict is the
  // file's. A deleted executable's path can name several files, so it is judged every time.
  std::unordered_set<std::string> clean;
  for (const auto& listed : config_.table->list_executables()) {
    // The loader and the interpreters run a different program in every process: they are judged
    // each time, past their own file.
    if (!listed.exe_deleted && clean.contains(listed.exe) && runner_of(listed).runner == Runner::None)
      continue;
    auto v = judge(listed, patterns, *apps, label, prefilter.get(), &clean);
    if (!v) continue;
    // The start time is read only for the processes acted on; a pid that now runs another program
    // is left to the next pass.
    auto p = config_.table->describe(listed.pid);
    if (!p || p->exe != listed.exe) continue;
    ++candidates;
    if (end(*p, *v, label + " (proc scan)")) ++terminated;
  }
  scan_done();
  std::string roots = "[";
  {
    std::shared_lock lock(mutex_);
    for (const auto& pattern : patterns) {
      auto it = bundle_paths_.find(pattern);
      if (it == bundle_paths_.end()) continue;
      roots += (roots.size() > 1 ? ", (" : "(") + debug_quote(pattern) + ", " + debug_quote(it->second) + ")";
    }
  }
  roots += "]";
  // This system has no list of running applications apart from its processes: the one scan covers
  // both, so there is no workspace count to give.
  if (terminated) {
    VLOG_INFO(kLogTarget, "vantrel_app_blocker: " + label + " terminated " + std::to_string(terminated) +
                              " process(es); app_roots=" + roots);
  } else {
    // Every tick that finds nothing says so only at the debug level: at the default level the
    // terminal shows the kills, not the quiet rounds between them.
    VLOG_DEBUG(kLogTarget, "vantrel_app_blocker: " + label + " found nothing to kill (proc_candidates=" +
                               std::to_string(candidates) + " app_roots=" + roots + ")");
  }
  return terminated;
}

bool BlockerState::check_launch(const ProcessInfo& p, bool* unread) {
  std::vector<std::string> patterns;
  std::shared_ptr<const std::vector<DesktopApp>> apps;
  std::shared_ptr<const PathPrefilter> prefilter;
  {
    std::shared_lock lock(mutex_);
    patterns = patterns_;
    apps = apps_;
    prefilter = prefilter_;
  }
  auto v = judge(p, patterns, *apps, "launch", prefilter.get(), nullptr, unread);
  return v && end(p, *v, "launch");
}

vantrel_runtime::Result<std::unique_ptr<AppBlocker>> AppBlocker::start(
    KillNoticeSink notice, std::shared_ptr<DisguiseSink> block_log,
    std::optional<asio::any_io_executor> main_loop) {
  BlockerConfig c;
  c.block_log = std::move(block_log);
  c.notice = std::move(notice);
  c.main_loop = std::move(main_loop);
  return start(std::move(c));
}

vantrel_runtime::Result<std::unique_ptr<AppBlocker>> AppBlocker::start(BlockerConfig config) {
  // What is not given is the daemon's own.
  if (config.self_pid <= 0) config.self_pid = ::getpid();
  if (!config.table) config.table = vantrel_platform::processes::linux_process_table();
  if (!config.creation_probe) config.creation_probe = vantrel_platform::processes::linux_creation_probe();
  if (!config.applications) config.applications = desktop_applications;
  if (!config.judge) {
    auto verifier = std::make_shared<const af::SystemCodeVerifier>(af::is_system_code);
    if (auto path = fingerprint_store_path()) {
      config.judge = af::ExecutableFingerprints::remembering(std::move(verifier), *path);
    } else {
      VLOG_WARN(
          kLogTarget,
          "vantrel_app_blocker: no data directory; app fingerprints are not remembered across restarts");
      config.judge =
          af::ExecutableFingerprints::over(std::make_unique<af::FingerprintAxis>(), std::move(verifier));
    }
  }
  auto state = std::make_shared<BlockerState>(std::move(config));
  state->refresh_applications();
  std::unique_ptr<AppBlocker> blocker(new AppBlocker(state));
  // The observer is there before the thread that wakes it when rules come.
  if (state->config().main_loop) blocker->observer_ = std::make_shared<LaunchObserver>(state);
  try {
    // The observer's thread first: the blocker's asks it to resume as soon as rules come.
    if (blocker->observer_)
      blocker->observer_thread_ = std::thread([b = blocker.get()] {
        ::pthread_setname_np(::pthread_self(), "vantrel-launch");
        b->run_observer_loop();
      });
    blocker->thread_ = std::thread([b = blocker.get()] {
      ::pthread_setname_np(::pthread_self(), "vantrel-app-blo");
      b->run_blocker_loop();
    });
  } catch (const std::system_error& e) {
    return vantrel_runtime::fail(std::string("failed to spawn app blocker thread: ") + e.what());
  }
  if (state->config().gate) state->config().gate->start_worker();
  if (blocker->observer_)
    VLOG_INFO(kLogTarget, "vantrel_app_blocker: registered launch observer (sync kill in callback)");
  return blocker;
}

AppBlocker::~AppBlocker() {
  {
    std::lock_guard lock(observer_mutex_);
    observer_stop_ = true;
  }
  observer_cv_.notify_all();
  if (observer_thread_.joinable()) observer_thread_.join();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AppBlocker::replace_bundle_ids(const std::vector<std::string>& patterns) {
  if (const auto& gate = state_->config().gate) gate->issue(patterns);
  {
    std::lock_guard lock(mutex_);
    pending_ = patterns;
  }
  cv_.notify_all();
}

void AppBlocker::wake_observer() {
  if (!observer_) return;
  std::unique_lock lock(observer_mutex_);
  const auto ticket = ++resumes_asked_;
  observer_cv_.notify_all();
  // An observer held up (or stopping) does not hold up the sweep for long: it then reads the table
  // a moment after it, and the next tick's sweep covers the moment between.
  observer_cv_.wait_for(lock, std::chrono::seconds(1),
                        [&] { return resumes_done_ >= ticket || observer_stop_; });
}

void AppBlocker::run_observer_loop() {
  // One timed wait a wake: the observer's state is this thread's alone.
  observer_->start_unarmed();
  std::unique_lock lock(observer_mutex_);
  const auto asked = [this] { return observer_stop_ || resumes_asked_ != resumes_done_; };
  while (!observer_stop_) {
    if (resumes_asked_ != resumes_done_) {
      const auto ticket = resumes_asked_;
      lock.unlock();
      observer_->resume();
      lock.lock();
      resumes_done_ = ticket;
      observer_cv_.notify_all();
      continue;
    }
    // At rest the observer has no next wake: nothing runs until rules come.
    const auto next = observer_->next_wake();
    if (next == LaunchObserver::Clock::time_point::max()) {
      observer_cv_.wait(lock, asked);
      continue;
    }
    if (observer_cv_.wait_until(lock, next, asked)) continue;
    lock.unlock();
    observer_->wake();
    lock.lock();
  }
}

void AppBlocker::run_blocker_loop() {
  VLOG_INFO(kLogTarget, "vantrel_app_blocker: app blocker thread started (self_pid=" +
                            std::to_string(state_->config().self_pid) + ", burst_enforcement=false)");
  const auto tick = state_->config().tick;
  auto next_apps = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::optional<std::vector<std::string>> changed;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, tick, [&] { return stop_ || pending_.has_value(); });
      if (stop_) return;
      changed.swap(pending_);
    }
    if (changed) {
      const bool blocking = !changed->empty();
      state_->set_patterns(std::move(*changed));
      if (!blocking) continue;  // cleared: nothing to end, and no fingerprints to resolve
      // The observer reads the table before the sweep does: what starts after its read is its own,
      // what runs before the sweep's is the sweep's.
      wake_observer();
      state_->refresh_applications();
      state_->resolve_bundle_paths();
      state_->refresh_fingerprints("rules changed");
      state_->enforce_pass("AddBlock");
      continue;
    }
    // At rest while nothing is blocked: the applications are read again when rules come.
    if (std::chrono::steady_clock::now() >= next_apps && state_->has_blocked()) {
      state_->refresh_applications();
      next_apps = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    }
    const bool prints_changed = state_->refresh_fingerprints("tick");
    // Launches are seen by polling here, so every tick also sweeps, as a backstop for a process that
    // started and changed its program between two polls.
    if (!state_->patterns().empty() || state_->config().judge->axis().is_armed())
      state_->enforce_pass(prints_changed ? "FingerprintRefresh" : "Tick");
  }
}

LaunchObserver::LaunchObserver(std::shared_ptr<BlockerState> state)
    : state_(std::move(state)),
      probe_(state_->config().creation_probe),
      probe_period_(state_->config().probe_period) {}

LaunchObserver::Clock::time_point LaunchObserver::now() const {
  return state_->config().now ? state_->config().now() : Clock::now();
}

LaunchObserver::Stats LaunchObserver::stats() const {
  return Stats{polls_.load(), probes_.load(), probe_scans_.load(), probe_table_reads_.load(),
               ended_by_probe_.load()};
}

LaunchObserver::RunnerLook LaunchObserver::look_at_runner(const ProcessInfo& info) const {
  namespace pp = vantrel_platform::processes;
  RunnerLook look;
  look.kind = state_->runner_of(info);
  const Runner runner = look.kind.runner;
  if (runner == Runner::None) return look;
  const bool maps = runner == Runner::Loader || runner == Runner::SelfLoaded;
  auto launch = state_->config().table->launch_of(info.pid, maps ? pp::kMemoryMap : 0u);
  look.argv = std::move(launch.argv);
  if (maps) look.mapped = mapped_files(launch.maps, info.exe);
  // The loader (or a program without one) that runs a known interpreter reads scripts as it does.
  bool reads = reads_scripts(look.kind);
  if (!reads && maps) {
    auto& runners = *state_->config().runners;
    std::vector<std::string> programs = look.mapped;
    if (runner == Runner::Loader)
      if (auto program = loader_program(look.argv, {}); program && program->starts_with('/'))
        programs.push_back(std::move(*program));
    reads = std::any_of(programs.begin(), programs.end(), [&](const std::string& path) {
      return runners.kind_of(path, {}).runner == Runner::Interpreter;
    });
  }
  if (reads) {
    const auto& dir_of = state_->config().process_dir;
    const std::string dir = dir_of ? dir_of(info.pid) : "/proc/" + std::to_string(info.pid);
    // A file the kernel cannot name is told by its descriptor and identity.
    if (auto open = open_files(dir + "/fd"))
      for (auto& f : *open)
        look.open.push_back(!f.path.empty() ? std::move(f.path)
                                            : f.fd + ":" + std::to_string(f.st.st_dev) + ":" +
                                                  std::to_string(f.st.st_ino));
  }
  return look;
}

bool LaunchObserver::recheck(Recent& recent, const ProcessInfo& info) {
  auto look = look_at_runner(info);
  if (info.exe == recent.exe) {
    // The loader or an interpreter keeps its executable when it runs another program (a shell's
    // "exec"), and its arguments are in place only once its exec has finished: its command line is
    // what changes, for the loader also what it has mapped (the program it runs comes a moment
    // after its own start), and for an interpreter the scripts it opens (one it sources).
    if (look.kind.runner == Runner::None) return false;
    if (look.argv == recent.argv && look.mapped == recent.mapped && look.open == recent.open) return false;
  } else {
    recent.exe = info.exe;
  }
  recent.argv = std::move(look.argv);
  recent.mapped = std::move(look.mapped);
  recent.open = std::move(look.open);
  recent.awaiting_exec = look.kind.runner != Runner::None && recent.argv.empty();
  return state_->check_launch(info);
}

bool LaunchObserver::read_mark() {
  if (!probe_) return false;
  auto mark = probe_->read();
  // Each change is logged, and the first state.
  if (!mark && (probing_ || !probe_logged_)) {
    VLOG_WARN(kLogTarget,
              "vantrel_app_blocker: process creation probe unreadable; launches are seen at the polls only");
  } else if (mark && !probing_) {
    VLOG_INFO(kLogTarget, "vantrel_app_blocker: launch observer probes for new processes every " +
                              std::to_string(probe_period_.count()) + " ms between polls");
  }
  probe_logged_ = true;
  probing_ = mark.has_value();
  if (mark) mark_ = mark;
  return probing_;
}

bool LaunchObserver::judge_one(pid_t pid, bool* described, std::uint64_t* start, std::uint64_t same_as,
                               bool* retry) {
  auto& table = *state_->config().table;
  auto info = table.describe(pid);
  if (described) *described = info.has_value();
  if (!info) {
    // Gone, most likely; unless this process is out of descriptors, when it is looked at again.
    if (auto cause = table.take_read_fault()) {
      state_->note_unreadable(std::string("/proc: ") + std::strerror(*cause));
      if (retry) *retry = true;
    }
    return false;
  }
  if (start) *start = info->start_time;
  // The very process judged before (a pid given out before the mark it was last looked at under).
  if (same_as != 0 && info->start_time == same_as) return false;
  // A loader's or an interpreter's arguments are read before it is judged, and those are what is
  // kept: the kernel shows the new executable a moment before the new command line, so a command
  // line that appears after this read was not judged, and the next look sees it as a change. Read
  // after the judgement, it could already be there, be kept as judged, and never be looked at.
  RunnerLook look = look_at_runner(*info);
  const bool runner = look.kind.runner != Runner::None;
  bool unread = false;
  if (state_->check_launch(*info, &unread)) return true;
  // Judged without all of what it has open: not known yet, the next scan looks at it again.
  if (unread && described) *described = false;
  if (unread && retry) *retry = true;
  bool forked_only = false;
  if (info->parent > 0 && !info->exe.empty()) {
    auto parent = table.describe(info->parent);
    forked_only = parent && parent->exe == info->exe;
  }
  Recent recent{info->start_time,       info->exe,           10, forked_only, std::move(look.argv),
                std::move(look.mapped), std::move(look.open)};
  // A loader or an interpreter caught before its exec has set up its arguments is looked at again
  // as soon as they are there.
  if (runner) recent.awaiting_exec = recent.awaiting_exec || recent.argv.empty();
  recent_[pid] = std::move(recent);
  return false;
}

namespace {

// Whether `pid` was given out after the mark `before`, up to the mark `after` (pids are given out
// in ascending order and wrap at the system's maximum); false when either mark is unknown.
bool given_out_between(pid_t pid, std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
  if (!before || !after) return false;
  const auto p = static_cast<std::uint64_t>(pid);
  if (*after >= *before) return p > *before && p <= *after;
  return p > *before || p <= *after;
}

}  // namespace

std::size_t LaunchObserver::judge_new(std::vector<pid_t> pids, std::optional<std::uint64_t> before,
                                      std::optional<std::uint64_t> after) {
  if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
  std::size_t ended = 0;
  std::vector<Known> next;
  next.reserve(pids.size());
  auto known = known_.begin();
  for (pid_t pid : pids) {
    while (known != known_.end() && known->pid < pid) ++known;
    const bool was_known = known != known_.end() && known->pid == pid;
    // A known pid is the process it was, unless it was given out again since: then it is a new
    // process under an old pid, unless its start time says it is the one judged already.
    if (was_known && !given_out_between(pid, before, after)) {
      next.push_back(*known);
      continue;
    }
    bool described = true, retry = false;
    std::uint64_t start = 0;
    if (judge_one(pid, &described, &start, was_known ? known->start : 0, &retry)) ++ended;
    // What could not be read is looked at again by the next scan, and by the polls meanwhile.
    if (described) next.push_back({pid, start});
    if (retry) unread_.try_emplace(pid, kUnreadPolls);
  }
  known_ = std::move(next);
  return ended;
}

std::size_t LaunchObserver::judge_new_among(const std::vector<pid_t>& pids) {
  std::size_t ended = 0;
  for (pid_t pid : pids) {
    // Every one of them was given out since the last look: a known pid is judged again unless its
    // start time says it is the process judged already.
    auto known = std::lower_bound(known_.begin(), known_.end(), pid,
                                  [](const Known& k, pid_t p) { return k.pid < p; });
    const bool was_known = known != known_.end() && known->pid == pid;
    bool described = true, retry = false;
    std::uint64_t start = 0;
    if (judge_one(pid, &described, &start, was_known ? known->start : 0, &retry)) ++ended;
    known = std::lower_bound(known_.begin(), known_.end(), pid,
                             [](const Known& k, pid_t p) { return k.pid < p; });
    const bool there = known != known_.end() && known->pid == pid;
    if (retry) unread_.try_emplace(pid, kUnreadPolls);
    if (!described) {
      if (there) known_.erase(known);
    } else if (there) {
      known->start = start;
    } else {
      known_.insert(known, Known{pid, start});
    }
  }
  return ended;
}

std::size_t LaunchObserver::scan_new(bool whole_unless_covered) {
  auto& table = *state_->config().table;
  const auto before = scanned_;
  read_mark();
  const auto after = probing_ ? mark_ : std::nullopt;
  // A look between polls needs a mark to tell what is new; without one it waits for the poll.
  if (!whole_unless_covered && !after) return 0;
  const bool covered = probing_ && probe_ && probe_->covers_table();
  // Nothing was created since the last look: a probe that covers the table says so for all of it.
  if (before && after && *before == *after && (covered || !whole_unless_covered)) return 0;
  scanned_ = after;
  if (!whole_unless_covered || covered) {
    // Pids are given out in ascending order until they wrap, so the new processes are those between
    // the two marks; a wrap, or more pids than a look at each is worth, reads the whole table.
    const bool between = before && after && *after > *before && *after - *before <= kProbeSpanMax &&
                         *after <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
    if (between)
      return judge_new_among(
          table.processes_between(static_cast<pid_t>(*before), static_cast<pid_t>(*after)));
  }
  ++table_reads_;
  return judge_new(table.pids(), before, after);
}

void LaunchObserver::note_faults() {
  state_->scan_done();
}

void LaunchObserver::prime() {
  // What runs already is the sweep's; the observer judges what starts from here on.
  read_mark();
  scanned_ = probing_ ? mark_ : std::nullopt;
  std::vector<pid_t> pids = state_->config().table->pids();
  if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
  known_.clear();
  known_.reserve(pids.size());
  for (pid_t pid : pids) known_.push_back({pid, 0});
  primed_ = true;
}

std::size_t LaunchObserver::poll_once() {
  auto& table = *state_->config().table;
  ++polls_;
  if (!primed_) {
    prime();
    return 0;
  }
  std::size_t ended = 0;
  for (auto it = recent_.begin(); it != recent_.end();) {
    // A process whose executable could not be read (another user's) is judged again only once it
    // can be: one read of its link tells, where a whole look costs four.
    if (it->second.exe.empty()) {
      const auto exe = table.executable_of(it->first);
      if (!exe || --it->second.polls_left <= 0) {
        it = recent_.erase(it);
        continue;
      }
      if (exe->empty()) {
        ++it;
        continue;
      }
      ++it->second.polls_left;  // counted once, below
    }
    auto info = table.describe(it->first);
    if (!info || info->start_time != it->second.start_time || --it->second.polls_left <= 0) {
      it = recent_.erase(it);
      continue;
    }
    // From here on the polls look at it; follow-ups are for the first interval only.
    it->second.awaiting_exec = false;
    if (recheck(it->second, *info)) {
      ++ended;
      it = recent_.erase(it);
      continue;
    }
    ++it;
  }
  // What could not be read at its first look (out of descriptors here, or caught mid-start) is
  // looked at again by each poll for a while: a scan that finds no new pid would not look again.
  for (auto it = unread_.begin(); it != unread_.end();) {
    const pid_t pid = it->first;
    auto known = std::lower_bound(known_.begin(), known_.end(), pid,
                                  [](const Known& k, pid_t p) { return k.pid < p; });
    bool described = true, retry = false;
    std::uint64_t start = 0;
    if (known != known_.end() && known->pid == pid) {
      it = unread_.erase(it);  // read by a scan since
      continue;
    }
    if (judge_one(pid, &described, &start, 0, &retry)) ++ended;
    if (described && !retry) {
      known_.insert(std::lower_bound(known_.begin(), known_.end(), pid,
                                     [](const Known& k, pid_t p) { return k.pid < p; }),
                    Known{pid, start});
      it = unread_.erase(it);
    } else if (!retry || --it->second <= 0) {
      it = unread_.erase(it);  // gone, or unreadable for too long (the sweep still looks)
    } else {
      ++it;
    }
  }
  // The mark before the table: a process created while the table is read moves it again, and the
  // next look sees that. A probe that could not be read is tried again here; without one (or one
  // that does not cover the table) the whole table is read.
  return ended + scan_new(true);
}

std::size_t LaunchObserver::probe_once() {
  if (!probe_ || !primed_) return 0;
  ++probes_;
  const auto reads = table_reads_;
  const auto before = scanned_;
  const auto ended = scan_new(false);
  if (scanned_ != before) ++probe_scans_;
  probe_table_reads_ += table_reads_ - reads;
  ended_by_probe_ += ended;
  return ended;
}

std::size_t LaunchObserver::follow_up_once() {
  auto& table = *state_->config().table;
  std::size_t ended = 0;
  for (auto it = recent_.begin(); it != recent_.end();) {
    if (!it->second.awaiting_exec) {
      ++it;
      continue;
    }
    auto info = table.describe(it->first);
    if (!info || info->start_time != it->second.start_time) {
      // Gone; a pid reused meanwhile is a new process, which the next scan finds.
      auto known = std::lower_bound(known_.begin(), known_.end(), it->first,
                                    [](const Known& k, pid_t p) { return k.pid < p; });
      if (known != known_.end() && known->pid == it->first) known_.erase(known);
      it = recent_.erase(it);
      continue;
    }
    if (recheck(it->second, *info)) {
      ++ended;
      it = recent_.erase(it);
      continue;
    }
    ++it;
  }
  return ended;
}

bool LaunchObserver::awaiting_exec() const {
  return std::any_of(recent_.begin(), recent_.end(), [](const auto& e) { return e.second.awaiting_exec; });
}

std::chrono::steady_clock::time_point next_poll_due(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds interval) {
  const auto next = due + interval;
  // Held up past the next poll's moment: that poll runs at once, and the cadence goes on from it.
  return next >= now ? next : now;
}

void LaunchObserver::begin(std::chrono::milliseconds interval) {
  interval_ = interval;
  idle_ = false;
  // What runs at the start is the sweep's; whatever starts from here on is the observer's, so the
  // table is read now rather than at the first poll: a program started in between (right after
  // the first rules came) would count as running already and wait for the blocker's tick.
  prime();
  const auto t = now();
  due_ = t + interval_;
  next_probe_ = t + probe_period_;
}

void LaunchObserver::rest() {
  idle_ = true;
  primed_ = false;
  known_.clear();
  recent_.clear();
  unread_.clear();
  scanned_.reset();
}

std::size_t LaunchObserver::wake() {
  // Nothing is blocked: nothing could be ended, so nothing is read until rules come (resume()).
  if (!state_->has_blocked()) {
    rest();
    return 0;
  }
  if (idle_) return 0;
  if (now() >= due_) {
    const auto ended = poll_once();
    note_faults();
    const auto t = now();
    due_ = next_poll_due(due_, t, interval_);
    next_probe_ = t + probe_period_;
    return ended;
  }
  std::size_t ended = 0;
  if (probing_ && now() >= next_probe_) {
    ended += probe_once();
    note_faults();
    // From the end of this look: at most one scan a probe period, however busy the machine.
    next_probe_ = now() + probe_period_;
  }
  if (awaiting_exec()) ended += follow_up_once();
  return ended;
}

LaunchObserver::Clock::time_point LaunchObserver::next_wake() const {
  if (idle_) return Clock::time_point::max();
  auto wake = due_;
  if (probing_ && state_->has_blocked()) wake = std::min(wake, next_probe_);
  if (awaiting_exec()) wake = std::min(wake, now() + kExecFollowUp);
  return wake;
}

void LaunchObserver::start(asio::any_io_executor executor, std::chrono::milliseconds interval) {
  timer_ = std::make_unique<asio::steady_timer>(executor);
  interval_ = interval;
  if (!state_->has_blocked()) {
    rest();
    return;
  }
  begin(interval);
  arm();
}

void LaunchObserver::start_unarmed(std::chrono::milliseconds interval) {
  interval_ = interval;
  if (!state_->has_blocked()) {
    rest();
    return;
  }
  begin(interval);
}

void LaunchObserver::resume() {
  if (stopped_ || !idle_ || !state_->has_blocked()) return;
  begin(interval_);
  if (timer_) arm();
}

void LaunchObserver::arm() {
  if (stopped_) return;
  // At rest while nothing is blocked: no timer, until resume().
  if (idle_) return;
  timer_->expires_at(next_wake());
  timer_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->stopped_) return;
    self->wake();
    self->arm();
  });
}

void LaunchObserver::stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
}

std::vector<DesktopApp> desktop_applications() {
  auto env = [](const char* k) -> std::optional<std::string> {
    const char* v = std::getenv(k);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  const char* path = std::getenv("PATH");
  return vantrel_platform::applications::scan(vantrel_platform::applications::application_dirs(env),
                                              path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::optional<std::filesystem::path> fingerprint_store_path() {
  auto dirs = vantrel_platform::paths::process_paths().daemon_dirs();
  if (!dirs) return std::nullopt;
  return dirs->data / "app_fingerprints.json";
}

}  // namespace vantrel_daemon_executor::app_blocker
