#include "bench/daemon/bench_support.h"

#include <grpcpp/generic/async_generic_service.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

namespace vantrel_bench {

namespace {

constexpr std::string_view kServeCannedFlag = "--serve-canned=";

// Answers every call at once with the bytes it was given, without looking at the request (gRPC
// delivers it whole).
class CannedAnswer final : public grpc::CallbackGenericService {
 public:
  explicit CannedAnswer(std::string answer) : answer_(std::move(answer)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Call(answer_);
  }

 private:
  class Call final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Call(const std::string& answer) : answer_(answer) { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      grpc::Slice slice(answer_.data(), answer_.size(), grpc::Slice::STATIC_SLICE);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    const std::string& answer_;
    grpc::ByteBuffer in_, out_;
  };
  const std::string answer_;
};

// Serves the answer stored beside the socket until SIGTERM, in a process of its own as the daemon
// is, so that it shares none of the client's gRPC threads.
int serve_canned(const std::filesystem::path& socket) {
  const vantrel_tests::ChildServerLife life;
  std::ifstream in(socket.string() + ".answer", std::ios::binary);
  CannedAnswer service(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  life.wait_for_sigterm();
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}

}  // namespace

std::string load_note() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return "[load " + (one.empty() ? std::string("?") : one) + "]";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double process_cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  // Fields after the command name, which ends at the last ')': utime and stime are the 12th and 13th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::shared_ptr<grpc::Channel> channel_to(const std::filesystem::path& socket) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials(), args);
}

CannedProcess::CannedProcess(const std::string& answer) {
  {
    std::ofstream out(socket_.string() + ".answer", std::ios::binary);
    out << answer;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string flag = std::string(kServeCannedFlag) + socket_.string();
  char* argv[] = {self.data(), flag.data(), nullptr};
  if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  channel_ = channel_to(socket_);
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) std::abort();
}

CannedProcess::~CannedProcess() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::optional<int> serve_canned_if_asked(int argc, char** argv) {
  if (argc != 2 || !std::string_view(argv[1]).starts_with(kServeCannedFlag)) return std::nullopt;
  return serve_canned(std::string(std::string_view(argv[1]).substr(kServeCannedFlag.size())));
}

}  // namespace vantrel_bench
