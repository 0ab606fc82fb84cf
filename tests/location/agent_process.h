// Starts the built location agent (the build that may be pointed at a private system bus) on a
// temporary runtime folder, and talks to it over its socket.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "location_agent.grpc.pb.h"

namespace vantrel_test::location {

std::string agent_binary();

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs the agent to its end with `args` (for the one-shot answers).
RunResult run_agent(const std::vector<std::string>& args);

class AgentProcess {
 public:
  // Starts the agent with XDG_RUNTIME_DIR = `runtime_dir`, the bus at `bus` and the given extra
  // environment; waits until its socket is there (unless `wait_for_socket` is false).
  AgentProcess(std::filesystem::path runtime_dir, std::string bus, std::vector<std::string> extra_env = {},
               bool wait_for_socket = true);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& socket() const { return socket_; }
  std::string log() const;
  // Sends SIGTERM and waits; the exit status.
  int terminate();
  void kill_now();
  // Waits until the log holds `text` (up to `timeout`).
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::unique_ptr<vantrel_daemon_protobuf::LocationAgentService::Stub> stub() const;

 private:
  std::filesystem::path runtime_dir_;
  std::filesystem::path socket_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace vantrel_test::location
