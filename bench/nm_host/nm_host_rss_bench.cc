// Peak resident memory (VmHWM) of a real vantrel-nm-host fed the worst frames an add-on could send:
// deep nesting, wide objects, the largest frames the framing allows, and a flood of large frames.
// The host runs with no daemon to reach, so it parses every frame itself. Goal: under 64 MiB for
// every input. The machine's 1-minute load is reported beside each figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bridge/frames/codec.h"
#include "nm_host/relay.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::function<void(int fd)>;

// The host: $VANTREL_BIN_DIR, else the build's bin/ beside this benchmark's folder.
std::string host_binary() {
  if (const char* dir = std::getenv("VANTREL_BIN_DIR")) return std::string(dir) + "/vantrel-nm-host";
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vantrel-nm-host")
      .string();
}

double load_now() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Starts the host, writes the frames, answers one status request at the end (so every frame was
// read), and returns its peak resident memory in KiB; -1 when it could not be run.
long peak_rss_kib(const Frames& frames) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  auto dir = fs::temp_directory_path() / ("vantrel-nm-rss-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string host = host_binary();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<std::string> env_s{"XDG_RUNTIME_DIR=" + dir.string(), "HOME=" + dir.string(),
                                   "VANTREL_BROWSER_BRIDGE_ADDR=127.0.0.1:1", "VANTREL_OTEL=0",
                                   "VANTREL_ERROR_REPORTS=0"};
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {host.data(), nullptr};
    ::execve(argv[0], argv, env.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  frames(in[1]);
  vantrel_nm_host::relay::write_frame(in[1], R"({"type":"status"})");
  auto reply = vantrel_nm_host::relay::read_frame(out[0]);
  long hwm = -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  ::close(in[1]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return reply.kind == vantrel_nm_host::relay::ReadResult::Frame ? hwm : -1;
}

std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

std::string check_url(std::size_t size) {
  std::string head = R"({"requestId":"r","url":"https://a.example/)";
  return head + std::string(size - head.size() - 2, 'x') + R"("})";
}

std::string wide_object(std::size_t size) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() + 16 < size; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  text.back() = '}';
  return text;
}

std::string flat_array(std::size_t size) {
  std::string text = "[";
  while (text.size() + 2 < size) text += "0,";
  text.back() = ']';
  return text;
}

void send(int fd, const std::string& body, int times = 1) {
  for (int i = 0; i < times; ++i) vantrel_nm_host::relay::write_frame(fd, body);
}

void run(benchmark::State& state, const Frames& frames) {
  long kib = -1;
  for (auto _ : state) kib = peak_rss_kib(frames);
  if (kib < 0) {
    state.SkipWithError("the host could not be run (build vantrel-nm-host or set VANTREL_BIN_DIR)");
    return;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(kib) / 1024.0;
  state.counters["goal_MiB"] = 64;
  state.counters["load1"] = load_now();
}

constexpr std::size_t kLimit = vantrel_bridge_frames::codec::kMaxInboundFrameJsonBytes;

void BM_Idle(benchmark::State& s) {
  run(s, [](int) {});
}
void BM_NestedArrays20MiB(benchmark::State& s) {
  run(s, [](int fd) { send(fd, nested(10u << 20, "[", "]")); });
}
void BM_NestedObjects38MiB(benchmark::State& s) {
  run(s, [](int fd) { send(fd, nested(6u << 20, "{\"a\":", "}")); });
}
void BM_NestedArraysAtTheSizeLimit(benchmark::State& s) {
  run(s, [](int fd) { send(fd, nested(kLimit / 2, "[", "]")); });
}
void BM_NestedObjectsAtTheSizeLimit(benchmark::State& s) {
  run(s, [](int fd) { send(fd, nested(kLimit / 6, "{\"a\":", "}")); });
}
void BM_FlatArrayAtTheSizeLimit(benchmark::State& s) {
  run(s, [](int fd) { send(fd, flat_array(kLimit)); });
}
void BM_WideObjectAtTheSizeLimit(benchmark::State& s) {
  run(s, [](int fd) { send(fd, wide_object(kLimit)); });
}
void BM_ArraysOfEmptyObjectsAtTheSizeLimit(benchmark::State& s) {
  std::string text = "[";
  while (text.size() + 4 < kLimit) text += "{},";
  text += "{}]";
  run(s, [&text](int fd) { send(fd, text); });
}
void BM_UrlCheckAtTheSizeLimit(benchmark::State& s) {
  run(s, [](int fd) { send(fd, check_url(kLimit)); });
}
void BM_FloodOf200UrlChecksAtTheSizeLimit(benchmark::State& s) {
  run(s, [](int fd) { send(fd, check_url(kLimit), 200); });
}
void BM_FloodOf200WideObjectsAtTheSizeLimit(benchmark::State& s) {
  run(s, [](int fd) { send(fd, wide_object(kLimit), 200); });
}
void BM_LargestFrameOfTheFraming(benchmark::State& s) {
  run(s, [](int fd) { send(fd, std::string(vantrel_nm_host::relay::kMaxInboundFrameBytes, ' ')); });
}

#define NM_RSS(name) BENCHMARK(name)->Iterations(1)->Unit(benchmark::kMillisecond)
NM_RSS(BM_Idle);
NM_RSS(BM_NestedArrays20MiB);
NM_RSS(BM_NestedObjects38MiB);
NM_RSS(BM_NestedArraysAtTheSizeLimit);
NM_RSS(BM_NestedObjectsAtTheSizeLimit);
NM_RSS(BM_FlatArrayAtTheSizeLimit);
NM_RSS(BM_WideObjectAtTheSizeLimit);
NM_RSS(BM_ArraysOfEmptyObjectsAtTheSizeLimit);
NM_RSS(BM_UrlCheckAtTheSizeLimit);
NM_RSS(BM_FloodOf200UrlChecksAtTheSizeLimit);
NM_RSS(BM_FloodOf200WideObjectsAtTheSizeLimit);
NM_RSS(BM_LargestFrameOfTheFraming);

}  // namespace

BENCHMARK_MAIN();
