// Compiled stand-ins of systemctl and sleep for the guard-pass benchmark, one program that
// acts as the tool it was started as. They answer as the real tools do for the calls the guard
// makes, keep one unit's state in files under /run/fake-systemd, and cost what a small compiled
// program costs, so the benchmark measures the guard rather than a shell started per call.
//   systemctl --user show|enable|unmask|start|daemon-reload ...
//   sleep SECONDS                   (returns at once; counts passes and ends its caller at the limit)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr const char* kState = "/run/fake-systemd/";

std::string read_first_line(const std::string& name) {
  std::ifstream in(kState + name);
  std::string line;
  std::getline(in, line);
  return line;
}

void write_line(const std::string& name, const std::string& value) {
  std::ofstream(kState + name, std::ios::trunc) << value << "\n";
}

void append_line(const std::string& name, const std::string& value) {
  std::ofstream(kState + name, std::ios::app) << value << "\n";
}

int systemctl(int argc, char** argv) {
  std::string call = std::to_string(::getuid());
  for (int i = 1; i < argc; ++i) (call += ' ') += argv[i];
  append_line("calls", call);
  if (argc < 3 || std::string_view(argv[1]) != "--user") return 1;
  const std::string_view verb = argv[2];
  if (verb == "show") {
    std::string main_pid = read_first_line("main_pid");
    std::printf(
        "LoadState=loaded\nUnitFileState=%s\nActiveState=%s\nMainPID=%s\nFragmentPath=%s\n"
        "DropInPaths=%s\n",
        read_first_line("file_state").c_str(), read_first_line("active").c_str(),
        main_pid.empty() ? "0" : main_pid.c_str(), read_first_line("fragment").c_str(),
        read_first_line("drop_ins").c_str());
  } else if (verb == "enable") {
    write_line("file_state", "enabled");
  } else if (verb == "unmask") {
    if (read_first_line("file_state").starts_with("masked")) write_line("file_state", "disabled");
  } else if (verb == "start") {
    write_line("active", "active");
  } else if (verb == "daemon-reload") {
    struct stat st {};
    if (::lstat(read_first_line("fragment").c_str(), &st) != 0)
      write_line("fragment", "/etc/systemd/user/vantrel-daemon.service");
    write_line("drop_ins", "");
  } else {
    return 1;
  }
  return 0;
}

// The caller's stat fields 14 to 17: user and system time, its own and its waited-for children's,
// in nanoseconds (-1 each when unreadable).
struct CallerCpu {
  long long own = -1, children = -1;
};

CallerCpu caller_cpu(pid_t pid) {
  CallerCpu cpu;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return cpu;
  std::istringstream rest(line.substr(close + 2));
  long long ticks[18] = {};
  std::string field;
  for (int i = 3; i <= 17 && rest >> field; ++i)
    if (i >= 14) ticks[i] = std::stoll(field);
  const long long tick_ns = 1'000'000'000LL / ::sysconf(_SC_CLK_TCK);
  cpu.own = (ticks[14] + ticks[15]) * tick_ns;
  cpu.children = (ticks[16] + ticks[17]) * tick_ns;
  // The scheduler's own figure is finer than clock ticks where the kernel keeps it.
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = 0;
  if (sched >> ns && ns > 0) cpu.own = ns;
  return cpu;
}

int sleep_stand_in() {
  const std::string passes = read_first_line("passes");
  const long n = (passes.empty() ? 0 : std::stol(passes)) + 1;
  write_line("passes", std::to_string(n));
  const std::string limit = read_first_line("pass_limit");
  if (!limit.empty() && n >= std::stol(limit)) {
    // Our own process id in the sandbox's pid namespace counts the processes started in it.
    const CallerCpu cpu = caller_cpu(::getppid());
    write_line("caller_cpu_ns", std::to_string(cpu.own));
    write_line("caller_children_cpu_ns", std::to_string(cpu.children));
    write_line("last_pid", std::to_string(::getpid()));
    ::kill(::getppid(), SIGTERM);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string_view tool = slash ? slash + 1 : argv[0];
  if (tool == "systemctl") return systemctl(argc, argv);
  if (tool == "sleep") return sleep_stand_in();
  std::fprintf(stderr, "stand-in started as an unknown tool: %s\n", argv[0]);
  return 2;
}
