// vantrel-cloud-fake: the fake cloud as a process, for tests in other languages and hand-runs. Serves
// on 127.0.0.1 (a free port unless --port), plaintext HTTP/2, or TLS with --tls-cert and --tls-key
// (PEM files). Its first line on standard output is {"port":N,"endpoint":"..."}; then it answers the
// control commands of control.h read from standard input, until SIGTERM or SIGINT.
// Test code, installed nowhere.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/fakes/cloud/control.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "vantrel-cloud-fake: cannot read " << path << "\n";
    std::_Exit(2);
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fake = vantrel_test::fake_cloud;
  std::signal(SIGPIPE, SIG_IGN);
  fake::FakeCloud::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "vantrel-cloud-fake: " << arg << " needs a value\n";
        std::_Exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port")
      options.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (arg == "--tls-cert")
      options.tls_cert_chain = read_file(value());
    else if (arg == "--tls-key")
      options.tls_private_key = read_file(value());
    else if (arg == "--accept-encoding")
      options.accept_encoding = value();
    else {
      std::cerr
          << "usage: vantrel-cloud-fake [--port N] [--tls-cert PEM --tls-key PEM] [--accept-encoding LIST]\n";
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fake::FakeCloud cloud(options);
  std::cout << nlohmann::json{{"port", cloud.port()}, {"endpoint", cloud.endpoint()}}.dump() << std::endl;

  std::thread control([&cloud] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::cout << fake::run_control_command(cloud, line) << std::endl;
    }
  });
  control.detach();
  int signal = 0;
  sigwait(&stop, &signal);
  std::cout.flush();
  // The control thread may sit in a read of standard input: leave without joining it.
  std::_Exit(0);
}
