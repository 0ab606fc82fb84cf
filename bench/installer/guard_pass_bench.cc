// CPU time of one pass of the root guard with nothing to do (goal: under 20 ms; it runs every 3 s
// as root). The guard runs verbatim in bubblewrap with the stand-ins of its tests; "stand_ins_only"
// runs the same stand-ins the way one pass calls them, so the guard's own share is the difference.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/tool.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPasses = 40;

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
    std::ofstream(dir / "unit") << "[Service]\nExecStart=/bin/true\n";
    std::ofstream(dir / "floor.sh")
        << "while :; do runuser -u nobody -- env A=1 systemctl --user show -p x -- "
           "vantrel-daemon.service >/dev/null; sleep 3; done\n";
  }
  ~Box() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void put(const std::string& name, const std::string& v) {
    std::ofstream(dir / "state" / name) << v << "\n";
    fs::permissions(dir / "state" / name, fs::perms(0666));
  }
  // Runs `script` (with `arg`) in the sandbox until the stand-in sleep ends it.
  bool run(const fs::path& script, const std::string& arg) {
    put("passes", "0");
    const fs::path fakes = VANTREL_GUARD_FAKES_DIR;
    std::vector<std::string> a{"--ro-bind",
                               "/",
                               "/",
                               "--dev",
                               "/dev",
                               "--bind",
                               "/proc",
                               "/proc",
                               "--tmpfs",
                               "/run",
                               "--bind",
                               (dir / "state").string(),
                               "/run/fake-systemd",
                               "--dir",
                               "/run/user/65534",
                               "--tmpfs",
                               "/etc/systemd/user",
                               "--ro-bind",
                               (dir / "unit").string(),
                               "/etc/systemd/user/vantrel-daemon.service",
                               "--ro-bind",
                               (fakes / "systemctl").string(),
                               "/usr/bin/systemctl",
                               "--ro-bind",
                               (fakes / "runuser").string(),
                               "/usr/sbin/runuser",
                               "--ro-bind",
                               (fakes / "sleep").string(),
                               "/usr/bin/sleep",
                               "--",
                               "/bin/sh",
                               script.string(),
                               arg};
    return vantrel_platform::run_tool("/usr/bin/bwrap", a, std::nullopt, std::chrono::seconds(120))
        .has_value();
  }
};

double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void measure(benchmark::State& state, bool guard) {
  if (::geteuid() != 0 || !vantrel_platform::tool_exists("/usr/bin/bwrap")) {
    state.SkipWithError("needs root and bubblewrap");
    return;
  }
  Box box;
  double cpu = 0;
  int passes = 0;
  for (auto _ : state) {
    const double before = children_cpu_ms();
    if (!box.run(guard ? fs::path(VANTREL_SHELL_SCRIPTS_DIR) / "vantrel-guard.sh" : box.dir / "floor.sh",
                 "65534")) {
      state.SkipWithError("the sandbox did not run");
      return;
    }
    cpu += children_cpu_ms() - before;
    passes += kPasses + 1;
  }
  state.counters["cpu_ms_per_pass"] = cpu / passes;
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
