// What a user's debugger does to a process of the user's: it seizes it and holds it.
//   tracer hold PID         seizes the process and stops it (as a debugger that attached does);
//   tracer hold-starts PID  seizes the process and follows what it starts: every process is let go
//                           on except a new program, held at its start (before its own code runs).
// It prints "seized" once the process is traced and then waits until it is ended.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tracer hold|hold-starts PID\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const pid_t target = static_cast<pid_t>(std::atoi(argv[2]));
  const bool follow = mode == "hold-starts";
  if (!follow && mode != "hold") return 2;
  const long options =
      follow ? PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC : 0;
  if (::ptrace(PTRACE_SEIZE, target, nullptr, reinterpret_cast<void*>(options)) != 0) {
    std::fprintf(stderr, "tracer: PTRACE_SEIZE %d: %s\n", target, std::strerror(errno));
    return 1;
  }
  if (!follow) {
    ::ptrace(PTRACE_INTERRUPT, target, nullptr, nullptr);
    std::printf("seized\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::printf("seized\n");
  std::fflush(stdout);
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      for (;;) ::pause();
    }
    if (!WIFSTOPPED(status)) continue;
    const int event = status >> 16;
    if (event == PTRACE_EVENT_EXEC) continue;  // held at its start
    int deliver = 0;
    // A signal on its way to the process goes on to it; stops of the tracer's own making do not.
    if (event == 0 && WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) deliver = WSTOPSIG(status);
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
}
