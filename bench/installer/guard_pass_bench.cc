// CPU time of one pass of the root guard with nothing to do (goal: under 20 ms; it runs every 3 s
// as root). The guard runs verbatim in bubblewrap (its own pid namespace) with compiled stand-ins of
// systemctl and sleep (setpriv is the real one), as a real system has compiled tools there. Per pass it
// reports the guard's own CPU (the shell's process, its children excluded), the total with its children, the
// processes started and the systemctl calls made; "StandInsOnly" calls the stand-ins the way one
// pass does, from a minimal loop, so "children_ms_per_pass" there is the stand-ins' cost alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tool.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPasses = 100;

struct Box {
  fs::path dir;
  Box() {
    char tmpl[] = "/tmp/vantrel-guard-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::permissions(dir, fs::perms(0755));
    fs::create_directory(dir / "state");
    fs::permissions(dir / "state", fs::perms::all);
    put("file_state", "enabled");
    put("active", "active");
    put("fragment", "/etc/systemd/user/vantrel-daemon.service");
    put("drop_ins", "");
    put("calls", "");
    put("pass_limit", std::to_string(kPasses + 1));
    // The user's runtime folder, the user's own.
    fs::create_directories(dir / "runtime");
    (void)::chown((dir / "runtime").c_str(), 65534, 65534);
    // The unit's daemon: a process of the program the unit names, started before the guard.
    std::ofstream(dir / "unit") << "[Service]\nExecStart=/usr/bin/tail -f /dev/null\n";
    std::ofstream(dir / "floor.sh")
        << "while :; do s=$(XDG_RUNTIME_DIR=/run/user/65534 setpriv --reuid=65534 --regid=65534 "
           "--init-groups -- systemctl --user "
           "show -p x -- vantrel-daemon.service); sleep 3; done\n";
  }
  ~Box() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string get(const std::string& name) const {
    std::ifstream in(dir / "state" / name);
    std::string line;
    std::getline(in, line);
    return line;
  }
  long lines(const std::string& name) const {
    std::ifstream in(dir / "state" / name);
    long n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  void put(const std::string& name, const std::string& v) {
    std::ofstream(dir / "state" / name) << v << "\n";
    fs::permissions(dir / "state" / name, fs::perms(0666));
  }
  // Runs `script` (with `arg`) in the sandbox until the stand-in sleep ends it.
  bool run(const fs::path& script, const std::string& arg) {
    put("passes", "0");
    put("calls", "");
    put("caller_cpu_ns", "");
    const fs::path stand_in = VANTREL_GUARD_STAND_IN;
    std::vector<std::string> a{
        "--die-with-parent", "--unshare-pid", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
        "--tmpfs", "/run", "--bind", (dir / "state").string(), "/run/fake-systemd", "--bind",
        (dir / "runtime").string(), "/run/user/65534", "--tmpfs", "/etc/systemd/user", "--ro-bind",
        (dir / "unit").string(), "/etc/systemd/user/vantrel-daemon.service", "--ro-bind", stand_in.string(),
        "/usr/bin/systemctl",

        "--ro-bind", stand_in.string(), "/usr/bin/sleep", "--", "/bin/sh", "-c",
        // The daemon first; once the script ends, whatever is left of the sandbox.
        "env -i /usr/bin/tail -f /dev/null </dev/null >/dev/null 2>&1 & echo $! > "
        "/run/fake-systemd/main_pid; exec 3>&2 2>/dev/null; (exec /bin/sh \"$0\" \"$1\" "
        "2>&3); kill -9 -1",
        script.string(), arg};
    return vantrel_platform::run_tool("/usr/bin/bwrap", a, std::nullopt, std::chrono::seconds(120))
        .has_value();
  }
};

void measure(benchmark::State& state, bool guard) {
  if (::geteuid() != 0 || !vantrel_platform::tool_exists("/usr/bin/bwrap")) {
    state.SkipWithError("needs root and bubblewrap");
    return;
  }
  Box box;
  double own = 0, children = 0;
  long passes = 0, processes = 0, calls = 0;
  for (auto _ : state) {
    if (!box.run(guard ? fs::path(VANTREL_SHELL_SCRIPTS_DIR) / "vantrel-guard.sh" : box.dir / "floor.sh",
                 "65534")) {
      state.SkipWithError("the sandbox did not run");
      return;
    }
    const std::string own_ns = box.get("caller_cpu_ns"), children_ns = box.get("caller_children_cpu_ns");
    if (own_ns.empty() || own_ns[0] == '-' || children_ns.empty() || children_ns[0] == '-') {
      state.SkipWithError("the stand-in sleep could not read the shell's CPU");
      return;
    }
    own += std::stod(own_ns) / 1e6;
    children += std::stod(children_ns) / 1e6;
    processes += std::stol(box.get("last_pid"));
    calls += box.lines("calls");
    passes += kPasses + 1;
  }
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  state.counters["total_ms_per_pass"] = (own + children) / passes;
  state.counters["shell_own_ms_per_pass"] = own / passes;
  state.counters["children_ms_per_pass"] = children / passes;
  state.counters["processes_per_pass"] = static_cast<double>(processes) / passes;
  state.counters["systemctl_calls_per_pass"] = static_cast<double>(calls) / passes;
  state.counters["load_1min"] = load;
}

void BM_GuardPassWithNothingToDo(benchmark::State& state) {
  measure(state, true);
}
void BM_StandInsOnly(benchmark::State& state) {
  measure(state, false);
}

BENCHMARK(BM_GuardPassWithNothingToDo)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandInsOnly)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
