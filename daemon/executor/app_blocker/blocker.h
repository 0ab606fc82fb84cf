// The app blocker: ends blocked applications when they start (the launch observer, looking at the
// processes created since its last look every 100 ms on a thread of its own, and between those as
// soon as a cheap probe shows that a process was created; at rest, reading nothing, while nothing is
// blocked) and in a sweep over every process that the blocker thread "vantrel-app-blocker" runs when
// the patterns change and every 5 s.
//
// A process is judged by pattern first (its desktop entry's identifier and name, its executable's
// path) and by fingerprint second (a program by its build-id or code, a script by its text); a process
// that runs the dynamic loader (or any program that needs none) or a known interpreter, whatever its
// name, is judged by the programs it maps or the scripts the interpreter is given and has open as
// well, and so is the loader running an interpreter and a program named like one. It is ended through a
// handle opened for exactly the process that was judged: SIGTERM, up to 250 ms for it to exit, then SIGKILL;
// it counts as ended only once gone. The daemon never ends itself. Known elsewhere as the macOS blocker.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "daemon/executor/app_blocker/disguise_sink.h"
#include "daemon/executor/app_blocker/matching.h"
#include "daemon/executor/app_blocker/real_program.h"
#include "daemon/executor/app_blocker/runner_identity.h"
#include "daemon/executor/app_fingerprint/judge.h"
#include "daemon/executor/exec_gate/exec_gate_push.h"
#include "platform/applications/applications.h"
#include "platform/processes/processes.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_executor::app_blocker {

using vantrel_platform::applications::DesktopApp;
using vantrel_platform::processes::CreationProbe;
using vantrel_platform::processes::ProcessInfo;
using vantrel_platform::processes::ProcessTable;

inline constexpr std::chrono::milliseconds kTick{5000};
inline constexpr std::chrono::milliseconds kLaunchPoll{100};
inline constexpr std::chrono::milliseconds kNoticeDebounce{5000};
// How soon a process caught between its fork and its exec is looked at again.
inline constexpr std::chrono::milliseconds kExecFollowUp{5};
// How often the launch observer reads the creation probe between polls.
inline constexpr std::chrono::milliseconds kCreationProbePeriod{10};
// The most pids between two marks of the probe that are looked at one by one; past it (or when pids
// wrapped) the whole table is read. A look at one pid costs a few microseconds, reading the table a
// few hundred.
inline constexpr std::uint64_t kProbeSpanMax = 32;

// Called with the name and identifier of an application that was ended (a desktop notice).
using KillNoticeSink = std::function<void(const std::string& name, const std::string& app_id)>;

struct BlockerConfig {
  pid_t self_pid = 0;
  std::shared_ptr<ProcessTable> table;
  // The installed applications (by default the desktop's entries).
  std::function<std::vector<DesktopApp>()> applications;
  std::shared_ptr<app_fingerprint::ExecutableFingerprints> judge;
  std::shared_ptr<DisguiseSink> block_log;  // optional
  KillNoticeSink notice;                    // optional
  std::chrono::milliseconds tick = kTick;
  std::chrono::milliseconds grace = vantrel_platform::processes::kTermGrace;
  // Where every new list also goes: the exec gate (nothing is sent while there is none). The
  // blocker starts its worker.
  std::shared_ptr<exec_gate_push::GatePush> gate = exec_gate_push::exec_gate();
  // The monotonic clock of the notice debounce and the launch observer (the steady clock unless given).
  std::function<std::chrono::steady_clock::time_point()> now;
  // What tells the launch observer between polls that processes were created (the machine's own when
  // the blocker is started and none is given; a blocker without one only polls).
  std::shared_ptr<vantrel_platform::processes::CreationProbe> creation_probe;
  std::chrono::milliseconds probe_period = kCreationProbePeriod;
  // The daemon's main loop: given one, the launch observer runs (the daemon's blocker), else only the
  // sweeps. The observer keeps a thread of its own, "vantrel-launch", rather than the loop's pool:
  // at a hundred wakes a second, each timer's hand-off between the pool's threads cost more than
  // the observer's own reads.
  std::optional<asio::any_io_executor> main_loop;
  // The folder of a process's own view of the system ("/proc/<pid>" unless given): its "root" reaches
  // into the process's mount namespace, its "map_files" the very files it maps.
  std::function<std::string(pid_t)> process_dir;
  // What tells the loader and the interpreters by their files (the system's own unless given).
  std::shared_ptr<RunnerIdentities> runners;
};

class LaunchObserver;

// The state the blocker thread and the launch observer share.
class BlockerState {
 public:
  explicit BlockerState(BlockerConfig config);

  // Replaces the set (duplicates collapse; an empty list clears it).
  void set_patterns(std::vector<std::string> patterns);
  std::vector<std::string> patterns() const;
  // Whether any application is blocked (without a pattern no process can be ended).
  bool has_blocked() const;
  // Rereads the installed applications (and the system's loaders and interpreters).
  void refresh_applications();
  // What the process's executable is: the loader, a program without one, an interpreter or none.
  RunnerKind runner_of(const ProcessInfo& p) const;
  // Maps each pattern that is an installed application's desktop file id to that application's
  // executable (its "program" in the logs) and warns of each pattern that names none.
  void resolve_bundle_paths();
  // Rebuilds the fingerprint index when due; true when its report differs from the last one (the
  // first report always does). Only a changed report is logged.
  bool refresh_fingerprints(std::string_view why);

  // One sweep over every process; the number of processes confirmed ended.
  std::uint64_t enforce_pass(std::string_view reason);
  // The launch check of one just-started process: judges it and, on a match, ends it before
  // returning. True when it was ended.
  // `unread` as for the judge.
  bool check_launch(const ProcessInfo& process, bool* unread = nullptr);

  // What the blocker could not read of the process table for want of descriptors or memory: logged
  // at ERROR once, kept as the reason the blocker is blind (scan_fault()) until a scan reads it all.
  void note_unreadable(const std::string& what);
  // A scan is over: a fault of the table's reads during it is noted as above; when it read
  // everything it looked at, a fault noted before is over (logged once).
  void scan_done();

  // Tells the notice sink that an application was ended, at most once per application (its
  // identifier, else its name) in 5 s; an application with neither is not announced.
  void notify_blocked(const std::string& name, const std::string& app_id);

  const BlockerConfig& config() const { return config_; }

 private:
  struct Verdict {
    AppMatch match;
    std::optional<app_fingerprint::Signer> signer;
    const DesktopApp* app = nullptr;
    // The program that matched: the process's executable, or what it runs through the loader or an
    // interpreter.
    std::string program;
  };
  // The process's executable first, then (for the loader or a known interpreter) the programs it
  // runs; the first that is blocked decides. `clean` (a sweep's) holds the files judged clean in
  // this pass by path, which are not judged again; the judge adds those it finds clean.
  // `unread`, when given, is set when a part of the process could not be read for want of
  // descriptors or memory here: the judgement is then not the last word on it.
  std::optional<Verdict> judge(const ProcessInfo& p, const std::vector<std::string>& patterns,
                               const std::vector<DesktopApp>& apps, std::string_view reason,
                               const PathPrefilter* prefilter = nullptr,
                               std::unordered_set<std::string>* clean = nullptr, bool* unread = nullptr);
  // The programs a loader or an interpreter runs, each as the process sees it: `clean` as for judge,
  // for the programs that are the same file here.
  std::optional<Verdict> judge_run_programs(const ProcessInfo& p, RunnerKind runner,
                                            const std::vector<std::string>& patterns,
                                            const std::vector<DesktopApp>& apps, std::string_view reason,
                                            const PathPrefilter* prefilter,
                                            std::unordered_set<std::string>* clean, bool* unread);
  // One program of the process: `program` is its path, `contents` where its bytes are read from.
  std::optional<Verdict> judge_program(const ProcessInfo& p, const std::string& program,
                                       const std::string& contents, const std::vector<std::string>& patterns,
                                       const std::vector<DesktopApp>& apps, std::string_view reason,
                                       const PathPrefilter* prefilter);
  bool end(const ProcessInfo& p, const Verdict& v, std::string_view reason);
  // True the first time a process (pid and start time) is ended: the launch check and a sweep can
  // both judge and end one new process before it is gone, and it is one launch, recorded once.
  bool first_end_of(const ProcessInfo& p);

  BlockerConfig config_;
  mutable std::shared_mutex mutex_;
  std::vector<std::string> patterns_;
  // Built once per set: compiling it for every sweep cost more than the sweep's own matching.
  std::shared_ptr<const PathPrefilter> prefilter_;
  std::shared_ptr<const std::vector<DesktopApp>> apps_;
  std::map<std::string, std::string> bundle_paths_;  // pattern -> resolved executable
  std::mutex notice_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_notice_;
  // The processes ended last, oldest first (a few hundred: a pid and start time are never reused).
  std::mutex ended_mutex_;
  std::deque<std::pair<pid_t, std::uint64_t>> ended_order_;
  std::set<std::pair<pid_t, std::uint64_t>> ended_;
  // A read failed for want of descriptors since the last scan_done().
  std::atomic<bool> unread_in_scan_{false};
};

// The blocker thread and its handle: what enforcement holds for the life of the daemon.
//
// How enforcement uses it:
//   auto blocker = AppBlocker::start(notice, block_log, main_loop);   // once, at the daemon's start
//   blocker->replace_bundle_ids(legs);                               // on every change of the set
// `legs` is the complete set of blocked application patterns now in force, each rule already split
// into its legs with app_rule_legs() (matching.h), in ascending byte order. Each call replaces the
// whole set (an empty list lifts every application block); calls queued while the thread is busy
// collapse into the last one. The same list goes to the exec gate (exec_gate_push.h) from here:
// callers issue nothing to the gate themselves; the executor tells it the lock state
// (LinuxExecutor::set_lock_held).
class AppBlocker {
 public:
  // The daemon's blocker: this machine's process table, the desktop's applications, fingerprints
  // remembered in the daemon's data folder (in memory only, with a warning, when there is none), and
  // the launch observer polling (given `main_loop`). `notice` hears of each application ended (may be
  // empty); disguised copies go to `block_log` (may be null). Fails with "failed to spawn app
  // blocker thread: {cause}" when its thread (or the observer's) cannot be made.
  static vantrel_runtime::Result<std::unique_ptr<AppBlocker>> start(
      KillNoticeSink notice, std::shared_ptr<DisguiseSink> block_log,
      std::optional<asio::any_io_executor> main_loop);
  // A blocker over the given parts; what is left unset (pid, table, applications, judge) is the
  // daemon's own, as above.
  static vantrel_runtime::Result<std::unique_ptr<AppBlocker>> start(BlockerConfig config);
  // Stops the observer and joins the thread.
  ~AppBlocker();

  // The new, complete set of blocked patterns; returns at once, never blocks (the thread applies it
  // and sweeps right after).
  void replace_bundle_ids(const std::vector<std::string>& patterns);
  // The same, under the name callers written before used.
  void replace_patterns(const std::vector<std::string>& patterns) { replace_bundle_ids(patterns); }
  std::shared_ptr<BlockerState> state() const { return state_; }
  // The launch observer (none without a main loop).
  std::shared_ptr<const LaunchObserver> observer() const { return observer_; }

 private:
  explicit AppBlocker(std::shared_ptr<BlockerState> state) : state_(std::move(state)) {}
  void run_blocker_loop();
  // Tells a resting observer that rules came, and waits (a moment at most) until it has read the
  // table.
  void wake_observer();

  // The launch observer's thread: sleeps until the observer's next wake (for good while it rests),
  // or until rules come or the blocker stops.
  void run_observer_loop();

  std::shared_ptr<BlockerState> state_;
  std::shared_ptr<LaunchObserver> observer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::vector<std::string>> pending_;
  bool stop_ = false;
  std::thread thread_;
  // What the observer's thread is asked: resumes asked and done (it has read the table), and its end.
  std::mutex observer_mutex_;
  std::condition_variable observer_cv_;
  std::uint64_t resumes_asked_ = 0, resumes_done_ = 0;
  bool observer_stop_ = false;
  std::thread observer_thread_;
};

// Polls for new processes and runs the launch check on each, synchronously. A poll reads only what
// is new: when the creation probe covers the table and its mark has not moved, nothing of the table
// at all; when it moved a little, the pids given out in between; else the table's pids, of which only
// those not known before (or known but given out again since, a new process under an old pid, told
// by its start time) are judged. A process seen in the last second is looked at again when its
// executable changes (a fork that has just exec'd). While nothing is blocked it rests: no timer, no
// read, until resume() (the blocker calls it when rules come). Polls keep a fixed cadence: each is due one
// interval after the one before was due, not after it finished, so the time a poll takes (and a kill within
// it) never stretches the wait of the next launch beyond one interval.
//
// Between polls the observer reads the creation probe every probe period: when its mark has moved, a
// process was created somewhere, and the new ones are judged at once instead of at the poll: those
// among the pids given out since the last mark, or, when there were many or they wrapped, every pid
// of the table not known before. However busy the machine, that is at most one scan a probe period.
// Without a probe, or while it cannot be read, only the polls run (each poll tries the probe again).
//
// A new process that still runs its parent's executable was caught between its fork and its exec;
// waiting for the next poll to see what it exec'd would cost it a whole interval. Until that poll it
// is looked at again every 5 ms (only such processes, one read each), and judged once it has exec'd.
//
// Held by shared ownership; start(), stop() and wake() run one at a time on the loop (a strand of it
// when the loop is a pool of threads), or all on the one thread that runs it.
class LaunchObserver : public std::enable_shared_from_this<LaunchObserver> {
 public:
  using Clock = std::chrono::steady_clock;
  // The table, the probe, its period and the clock are the state's configuration.
  explicit LaunchObserver(std::shared_ptr<BlockerState> state);
  // One poll; the number of processes ended.
  std::size_t poll_once();
  // One look at the probe, and a scan for new processes when its mark moved; the number ended.
  std::size_t probe_once();
  // One look at the processes caught before their exec; the number ended.
  std::size_t follow_up_once();
  // Whether a process caught before its exec waits for a follow-up.
  bool awaiting_exec() const;
  // Whether the probe is read between polls (there is one, and it could be read last time).
  bool probing() const { return probing_; }

  // Starts the cadence at the clock's now: the first poll one interval later.
  void begin(std::chrono::milliseconds interval = kLaunchPoll);
  // Whether it rests: nothing is blocked, so it reads nothing and no timer runs until resume().
  bool resting() const { return idle_; }
  // Rules came: a resting observer reads the table (what runs now is the sweep's) and starts its
  // cadence again. On the loop, like start().
  void resume();
  // Runs what is due at the clock's now: the poll once its moment has come; otherwise the probe, when
  // a probe period has passed since the last, and the follow-ups. The number ended.
  std::size_t wake();
  // When wake() next has something to do.
  Clock::time_point next_wake() const;

  // Polls every `interval` on `executor` until stop(); rests from the start while nothing is
  // blocked.
  void start(asio::any_io_executor executor, std::chrono::milliseconds interval = kLaunchPoll);
  void stop();
  // The same without a timer, for a caller that runs wake() at next_wake() itself (the blocker's own
  // thread for the observer): begins the cadence, or rests while nothing is blocked.
  void start_unarmed(std::chrono::milliseconds interval = kLaunchPoll);

  struct Stats {
    std::uint64_t polls = 0;
    std::uint64_t probes = 0;             // probe reads between polls
    std::uint64_t probe_scans = 0;        // scans those reads set off
    std::uint64_t probe_table_reads = 0;  // those of them that read the whole table
    std::uint64_t ended_by_probe = 0;     // processes those scans ended
  };
  // Safe to read from any thread.
  Stats stats() const;

 private:
  void arm();
  // Tells the state whether the table's reads since the last look failed for want of descriptors.
  void note_faults();
  Clock::time_point now() const;
  // Reads the probe's mark; false when it cannot be read (probing stops until a poll reads it again).
  bool read_mark();
  // The launch check of one new pid; true when it was ended. One that is not is remembered as recent.
  // `described` (when given) says whether it could be read at all: one that could not (caught in
  // the middle of its start) is not taken as known, and the next scan looks at it again.
  // `start` (when given) receives its start time; `same_as`, when not 0, is the start time of the
  // process last judged under this pid: that very process is not judged again.
  // `retry` (when given) is set when it could not be read, or not all of it, for want of
  // descriptors or memory here: the polls look at it again for a while.
  bool judge_one(pid_t pid, bool* described = nullptr, std::uint64_t* start = nullptr,
                 std::uint64_t same_as = 0, bool* retry = nullptr);
  // The launch check of every pid in `pids` (the whole table) not known before, and of each known
  // one given out again between the marks `before` and `after` (a new process under an old pid);
  // `pids` is known from here on.
  std::size_t judge_new(std::vector<pid_t> pids, std::optional<std::uint64_t> before = std::nullopt,
                        std::optional<std::uint64_t> after = std::nullopt);
  // The same for a few pids (those between two marks of the probe), which join the known ones.
  std::size_t judge_new_among(const std::vector<pid_t>& pids);
  // The processes created since the last scan: none read when the mark has not moved (for a poll,
  // only when the probe covers the table), those between the marks when they are few, else the
  // whole table (always for a poll whose probe does not cover the table). The number ended.
  std::size_t scan_new(bool whole_unless_covered);
  // Reads the table: what runs now is known, the mark is where scans start from.
  void prime();
  // Nothing is blocked: forgets what it knew and stops reading until resume().
  void rest();
  Clock::time_point due_;
  Clock::time_point next_probe_;
  struct Recent {
    std::uint64_t start_time = 0;
    std::string exe;
    int polls_left = 0;
    bool awaiting_exec = false;  // followed up until the next poll
    // The command line of the loader or an interpreter, the files the loader maps and those the
    // interpreter has open, as last judged.
    std::vector<std::string> argv;
    std::vector<std::string> mapped;
    std::vector<std::string> open;
  };
  struct RunnerLook {
    RunnerKind kind;
    std::vector<std::string> argv;
    std::vector<std::string> mapped;
    std::vector<std::string> open;
  };
  // What a loader or an interpreter runs as far as can be seen now (nothing for any other program).
  RunnerLook look_at_runner(const ProcessInfo& info) const;
  // Judges `info` again when it runs another executable than when last seen, or (the loader or an
  // interpreter) another command line; true when it was ended.
  bool recheck(Recent& recent, const ProcessInfo& info);
  std::shared_ptr<BlockerState> state_;
  std::shared_ptr<CreationProbe> probe_;
  std::chrono::milliseconds probe_period_;
  std::optional<std::uint64_t> mark_;
  // The mark read before the last scan: the processes created after it are the new ones.
  std::optional<std::uint64_t> scanned_;
  bool probing_ = false;
  bool probe_logged_ = false;
  bool primed_ = false;
  bool stopped_ = false;
  bool idle_ = false;
  // A known process: its pid, and its start time once it was judged (0 for one running when the
  // observer began, which the sweep judges).
  struct Known {
    pid_t pid;
    std::uint64_t start;
  };
  std::vector<Known> known_;  // ascending by pid
  // The pids that could not be read for want of descriptors when first looked at, with the polls
  // left to look at them.
  static constexpr int kUnreadPolls = 10;
  std::map<pid_t, int> unread_;
  std::uint64_t table_reads_ = 0;
  std::map<pid_t, Recent> recent_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::chrono::milliseconds interval_ = kLaunchPoll;
  std::atomic<std::uint64_t> polls_{0}, probes_{0}, probe_scans_{0}, probe_table_reads_{0},
      ended_by_probe_{0};
};

// When the poll after the one due at `due` is due, asked at `now`: one interval later; when that
// moment has already passed (the loop was held up), at once, and the cadence goes on from there
// (missed polls are not run back to back).
std::chrono::steady_clock::time_point next_poll_due(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds interval);

// Why the daemon's blocker cannot read the process table now (the last fault it noted, until a scan
// reads everything again); none while it reads it. For the capability rows.
std::optional<std::string> scan_fault();

// The desktop's applications of this user: the entries of the XDG application folders.
std::vector<DesktopApp> desktop_applications();

// Where the remembered fingerprints live: "app_fingerprints.json" in the daemon's data folder; none
// when that folder is unknown (nothing is then remembered across restarts).
std::optional<std::filesystem::path> fingerprint_store_path();

}  // namespace vantrel_daemon_executor::app_blocker
