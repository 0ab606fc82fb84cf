// A stand-in exec gate for tests: serves SetAppBlacklist and Ping on a Unix socket, records what it
// was sent, and answers as the test scripts it. restart() ends the server and starts a new one on
// the same path, as a gate restarted by the system would: every old connection is closed.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "privileged.grpc.pb.h"

namespace vantrel_platform::exec_gate {

class FakeGateServer {
 public:
  explicit FakeGateServer(std::filesystem::path socket_path);
  ~FakeGateServer();

  // Answers every SetAppBlacklist with `ok` (and `message` when given) from now on.
  void answer(bool ok, std::optional<std::string> message = std::nullopt);
  void restart();
  void stop();

  std::vector<vantrel_daemon_protobuf::SetAppBlacklistRequest> lists() const;
  std::vector<bool> pings() const;  // the lock_held of each Ping
  // Waits up to `seconds` until at least `n` lists arrived.
  bool wait_for_lists(std::size_t n, int seconds = 10) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  class Service;
  void start();
  std::filesystem::path path_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace vantrel_platform::exec_gate
