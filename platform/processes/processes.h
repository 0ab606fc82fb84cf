// The machine's processes as the app blocker sees them: a table read from the kernel, and handles
// that end exactly the process they were opened for.
//
// A handle is opened when the blocker first sees a process and is checked against the process's
// start time, so a pid reused by an unrelated program after the first one exited is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_platform::processes {

struct ProcessInfo {
  pid_t pid = 0;
  // Kernel start time of the process (clock ticks since boot); with the pid it names one process.
  std::uint64_t start_time = 0;
  // The executable the process runs; empty when it cannot be read (a kernel thread, another user's).
  std::string exe;
  // Where the executable's contents can be read even after its file was deleted or replaced
  // ("/proc/<pid>/exe"); empty when `exe` is.
  std::string exe_contents;
  // The parent's pid (0 when unknown). A process that still runs its parent's executable has most
  // likely been forked and not yet exec'd.
  pid_t parent = 0;
  // The executable's file was deleted or replaced since the process started: `exe` is the path it
  // had, which may now name another file.
  bool exe_deleted = false;
};

// What a process was started with, and where: what the blocker reads of a process whose executable
// only runs another program (the dynamic loader, an interpreter).
struct Launch {
  std::vector<std::string> argv;  // argv[0] first; empty when it cannot be read
  std::string cwd;                // its working folder, when asked for; empty when it cannot be read
  std::string maps;               // the text of its memory map, when asked for; else empty
};
// What launch_of() reads besides the arguments (each costs a read of its own).
inline constexpr unsigned kWorkingFolder = 1;
inline constexpr unsigned kMemoryMap = 2;

// How an ending went.
enum class EndResult {
  Gone,         // the process is confirmed gone
  StillAlive,   // signals were sent but the process has not exited yet
  NotPermitted  // the process is not ours to signal
};

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual pid_t pid() const = 0;
  // Whether the process has exited (a zombie counts as exited).
  virtual bool exited() const = 0;
  // SIGTERM, then up to `grace` waiting for the exit, then SIGKILL and a second short wait.
  virtual EndResult end(std::chrono::milliseconds grace) = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process now running, in ascending pid order.
  virtual std::vector<ProcessInfo> list() = 0;
  // Every process with its executable but without its start time (0): one read per process, for
  // sweeps that describe() only the few processes they act on.
  virtual std::vector<ProcessInfo> list_executables() = 0;
  // Only the pids, cheaply (the launch observer's poll).
  virtual std::vector<pid_t> pids() = 0;
  // The processes among the pids `after` + 1 to `upto`, in ascending order: not the threads (a new
  // thread takes a pid too), nor the pids no task holds. What a creation probe's move points at;
  // this default picks them out of pids().
  virtual std::vector<pid_t> processes_between(pid_t after, pid_t upto) {
    auto all = pids();
    std::erase_if(all, [&](pid_t p) { return p <= after || p > upto; });
    return all;
  }
  // The facts of one process, none when it is gone.
  virtual std::optional<ProcessInfo> describe(pid_t pid) = 0;
  // The executable of `pid` now, by the one read of its link: its path, empty when it cannot be read
  // (another user's process, a kernel thread), none when the process is gone. This default asks
  // describe().
  virtual std::optional<std::string> executable_of(pid_t pid) {
    auto info = describe(pid);
    if (!info) return std::nullopt;
    return info->exe;
  }
  // How `pid` was started: its arguments, and the parts of `parts` (kWorkingFolder, kMemoryMap);
  // empty fields for what cannot be read (a process gone, or not ours). This default knows nothing.
  virtual Launch launch_of(pid_t pid, unsigned parts) {
    (void)pid, (void)parts;
    return {};
  }
  // A handle on the process `pid` that started at `start_time`; none when that process is gone or
  // the pid now belongs to another one.
  virtual std::unique_ptr<ProcessHandle> open(pid_t pid, std::uint64_t start_time) = 0;
  // Why a read of the table failed since the last call for want of descriptors or memory in this
  // process (its errno value: EMFILE, ENFILE, ENOMEM), which made a process look gone or a list
  // short; none when none did. The fault is taken: the next call answers for the reads after it.
  virtual std::optional<int> take_read_fault() { return std::nullopt; }
};

// A cheap sign that processes were created since the last look: the pid the kernel allocated last in
// the reader's pid namespace. Every fork (and every new thread) moves it. Pids are given out in
// ascending order until they wrap at the system's maximum, so the pids between two marks are those
// given out in between, processes and threads alike (processes_between() picks out the processes).
class CreationProbe {
 public:
  virtual ~CreationProbe() = default;
  // The mark now; none when it cannot be read.
  virtual std::optional<std::uint64_t> read() = 0;
  // Whether every process the machine's table lists moves the mark: the probe counts the pids of
  // the very pid namespace whose processes the table shows. Only then does a mark that did not move
  // say that no process was created (a table of another namespace's /proc shows processes this
  // mark never counts).
  virtual bool covers_table() const { return false; }
};

// The probe of this machine: the last field of "/proc/loadavg" (or of the file given), read through a
// descriptor kept open (one pread a look, a few microseconds). It covers the table when /proc is the
// reader's own pid namespace's ("/proc/self" names the reader's own pid).
std::unique_ptr<CreationProbe> linux_creation_probe(std::string path = "/proc/loadavg");

// The last allocated pid out of the text of /proc/loadavg ("0.10 0.20 0.30 2/345 6789"): the fifth
// field, after the "running/total" one; none when the text has another shape.
std::optional<std::uint64_t> parse_loadavg_last_pid(std::string_view text);

// The grace period between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kTermGrace{250};

// The table of this machine, read from /proc; handles are pidfds.
std::unique_ptr<ProcessTable> linux_process_table();

// Parses the start time (field 22) out of the text of /proc/<pid>/stat. The command name in field 2
// may hold spaces and parentheses; the last ")" ends it.
std::optional<std::uint64_t> parse_stat_start_time(std::string_view stat);
// The parent's pid (field 4) out of the same text.
std::optional<pid_t> parse_stat_parent(std::string_view stat);

}  // namespace vantrel_platform::processes
