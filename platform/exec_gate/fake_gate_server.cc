#include "platform/exec_gate/fake_gate_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <stdexcept>

namespace vantrel_platform::exec_gate {

namespace pb = vantrel_daemon_protobuf;

class FakeGateServer::Service final : public pb::PrivilegedService::Service {
 public:
  grpc::Status SetAppBlacklist(grpc::ServerContext*, const pb::SetAppBlacklistRequest* q,
                               pb::SetAppBlacklistResponse* r) override {
    std::lock_guard lock(mutex);
    lists.push_back(*q);
    r->set_ok(ok);
    if (message) r->set_message(*message);
    cv.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, const pb::PingPrivilegedRequest* q,
                    pb::PingPrivilegedResponse* r) override {
    std::lock_guard lock(mutex);
    pings.push_back(q->lock_held());
    r->set_message("pong");
    return grpc::Status::OK;
  }

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<pb::SetAppBlacklistRequest> lists;
  std::vector<bool> pings;
  bool ok = true;
  std::optional<std::string> message;
};

FakeGateServer::FakeGateServer(std::filesystem::path socket_path)
    : path_(std::move(socket_path)), service_(std::make_unique<Service>()) {
  start();
}

FakeGateServer::~FakeGateServer() {
  stop();
}

void FakeGateServer::start() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path_.string(), grpc::InsecureServerCredentials());
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("the fake exec gate could not listen on " + path_.string());
}

void FakeGateServer::stop() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeGateServer::restart() {
  stop();
  start();
}

void FakeGateServer::answer(bool ok, std::optional<std::string> message) {
  std::lock_guard lock(service_->mutex);
  service_->ok = ok;
  service_->message = std::move(message);
}

std::vector<pb::SetAppBlacklistRequest> FakeGateServer::lists() const {
  std::lock_guard lock(service_->mutex);
  return service_->lists;
}

std::vector<bool> FakeGateServer::pings() const {
  std::lock_guard lock(service_->mutex);
  return service_->pings;
}

bool FakeGateServer::wait_for_lists(std::size_t n, int seconds) const {
  std::unique_lock lock(service_->mutex);
  return service_->cv.wait_for(lock, std::chrono::seconds(seconds),
                               [&] { return service_->lists.size() >= n; });
}

}  // namespace vantrel_platform::exec_gate
