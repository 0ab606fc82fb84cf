// Child process of the cross-process tests: claims sockets, provisions TLS material, replaces files
// in a loop, serves the test service. Each mode prints what the parent checks on standard output.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/grpc_unix.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/daemon_shared/echo_service.h"

using namespace vantrel_daemon_shared;

namespace {

// The winner holds the socket until its standard input ends, which the parent decides once both
// claimants have said how their claim went: a hold of a fixed time could end, on a loaded machine,
// before the other claimant tries, and then both win.
int claim(const char* path) {
  auto listener = daemon_ipc::bind_unix_listener(path);
  if (!listener) {
    std::printf("%s\n", listener.error().message.c_str());
    return 3;
  }
  std::printf("won\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

int provision(const char* dir) {
  auto m = mtls_provision::ensure_provisioned_in(dir);
  if (!m) {
    std::printf("error: %s\n", m.error().message.c_str());
    return 1;
  }
  std::fwrite(m->ca_cert.data(), 1, m->ca_cert.size(), stdout);
  return 0;
}

int durable(const char* target, const char* staged, std::size_t size) {
  const std::string a(size, 'a');
  const std::string b(size, 'b');
  // The first replacement is announced, so the parent kills the loop in the middle of later ones.
  if (!durable_file::replace(target, staged, b)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (unsigned long i = 0;; ++i) {
    if (!durable_file::replace(target, staged, (i % 2) ? b : a)) return 1;
  }
}

int echo_server(const char* path) {
  auto listener = daemon_ipc::bind_unix_listener(path);
  if (!listener) {
    std::printf("%s\n", listener.error().message.c_str());
    return 3;
  }
  auto service = vantrel_test::make_echo_service();
  grpc::ServerBuilder builder;
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  auto feeder = grpc_unix::ClaimedSocketServer::start(server.get(), std::move(*listener));
  if (!feeder) return 1;
  std::printf("serving\n");
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (*feeder)->stop();
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::strcmp(argv[1], "claim") == 0) return claim(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "provision") == 0) return provision(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "durable") == 0) {
    return durable(argv[2], argv[3], static_cast<std::size_t>(std::atol(argv[4])));
  }
  if (argc >= 3 && std::strcmp(argv[1], "echo-server") == 0) return echo_server(argv[2]);
  std::fprintf(stderr, "usage: %s claim|provision|durable|echo-server ...\n", argv[0]);
  return 2;
}
