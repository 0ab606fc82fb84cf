// An in-process stand-in for the root helper's PrivilegedService, over mutual TLS on a loopback port,
// for tests of everything that talks to the helper.
//
//   testing::FakePrivilegedService helper;                 // its own fresh certificate set
//   privileged_client::HelperChannel channel(helper.settings());
//   helper.script("BlockInternet", {.ok = false, .message = "no nft"});
//   helper.script("Ping", {.delay = 3s});                   // answers late
//   helper.hold("ApplyDnsPolicy");  ...  helper.release("ApplyDnsPolicy");
//   helper.set_instance_id("second");                       // as if the helper restarted
//   helper.wait_for_calls(3);  helper.calls();              // what arrived, in arrival order
//
// Every method answers at once with ok/running true by default and `instance_id` "fake-1" on Ping.
// A scripted answer stays until replaced. `stop()` closes the port (connects are refused);
// `restart()` serves again on the same port as a new instance. `HungHandshakeListener` accepts TCP
// connections and never says a word, the way a helper stuck before its TLS handshake looks.
// All members are thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/executor/privileged_client/channel.h"
#include "shared/daemon_shared/mtls_provision.h"

namespace vantrel_daemon_executor::testing {

struct HelperAnswer {
  // `ok` of the answer (`running` for EnsureDnsProxy).
  bool ok = true;
  // The answer's message; for Ping, the fault of the DNS proxy (`dns_proxy_fault`).
  std::optional<std::string> message;
  // Ends the call with this status instead of an answer.
  std::optional<grpc::StatusCode> status;
  // Answers this late.
  std::chrono::milliseconds delay{0};
};

struct ReceivedCall {
  std::string method;
  bool lock_held = false;                            // Ping
  std::vector<std::string> dns_blocked_pipes;        // ApplyDnsPolicy
  std::map<std::string, std::string> dns_remapping;  // ApplyDnsPolicy
  std::uint32_t locked_pipes = 0;                    // ApplyDnsPolicy
  std::string instance_id;                           // the instance that received it
};

class FakePrivilegedService {
 public:
  // Listens on 127.0.0.1, an ephemeral port.
  FakePrivilegedService();
  ~FakePrivilegedService();
  FakePrivilegedService(const FakePrivilegedService&) = delete;
  FakePrivilegedService& operator=(const FakePrivilegedService&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string address() const;
  const vantrel_daemon_shared::mtls_provision::MtlsMaterial& material() const { return material_; }
  // Channel settings that reach this fake with its client material.
  privileged_client::ChannelSettings settings(
      std::chrono::milliseconds connect_limit = std::chrono::seconds(5),
      std::chrono::milliseconds call_deadline = std::chrono::seconds(5)) const;

  void script(const std::string& method, HelperAnswer answer);
  void set_instance_id(std::string id);
  // Calls of `method` wait (after being recorded) until released.
  void hold(const std::string& method);
  void release(const std::string& method);

  std::vector<ReceivedCall> calls() const;
  std::vector<std::string> methods() const;
  std::size_t count(const std::string& method) const;
  // Waits until at least `n` calls (of `method`, when given) arrived; false after `limit`.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10),
                      const std::string& method = "") const;
  void clear_calls();

  // Closes the port; `restart` serves again on it as a new instance ("fake-<n>").
  void stop();
  void restart();

  // Answers calls: public for the service implementation in the .cc.
  struct Pending;
  void finish(std::shared_ptr<Pending> pending);
  void arrive(ReceivedCall call, std::shared_ptr<Pending> pending);
  std::string instance_id() const;

 private:
  void start();

  vantrel_daemon_shared::mtls_provision::MtlsMaterial material_;
  std::uint16_t port_ = 0;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;

  asio::io_context timers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread timer_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, HelperAnswer> answers_;
  std::map<std::string, std::vector<std::shared_ptr<Pending>>> held_;
  std::map<std::string, bool> holding_;
  std::vector<std::shared_ptr<Pending>> delayed_;
  std::vector<ReceivedCall> calls_;
  std::string instance_id_ = "fake-1";
  int instances_ = 1;
};

// Accepts TCP connections on 127.0.0.1 and keeps them open without reading or writing.
class HungHandshakeListener {
 public:
  HungHandshakeListener();
  ~HungHandshakeListener();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() const;

 private:
  void accept();
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held_;
  mutable std::mutex mutex_;
  std::size_t accepted_ = 0;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port with nobody listening (bound and closed again).
std::uint16_t unused_port();

}  // namespace vantrel_daemon_executor::testing
