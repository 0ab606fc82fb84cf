#include "daemon/executor/testing/fake_privileged.h"

#include <asio/steady_timer.hpp>

#include "privileged.grpc.pb.h"

namespace vantrel_daemon_executor::testing {

namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;

// One call waiting for its answer: the reactor and how to fill the response.
struct FakePrivilegedService::Pending {
  grpc::ServerUnaryReactor* reactor = nullptr;
  std::string method;
  HelperAnswer answer;
  std::function<void(const HelperAnswer&)> fill;
  std::atomic<bool> done{false};
};

namespace {

class Service final : public pb::PrivilegedService::CallbackService {
 public:
  explicit Service(FakePrivilegedService& fake) : fake_(fake) {}
  using Ctx = grpc::CallbackServerContext;

  template <class Response>
  grpc::ServerUnaryReactor* ok_answer(Ctx* c, const std::string& method, Response* r,
                                      ReceivedCall call = {}) {
    auto pending = std::make_shared<FakePrivilegedService::Pending>();
    pending->reactor = c->DefaultReactor();
    pending->method = method;
    pending->fill = [r](const HelperAnswer& a) {
      r->set_ok(a.ok);
      if (a.message) r->set_message(*a.message);
    };
    call.method = method;
    auto* reactor = pending->reactor;
    fake_.arrive(std::move(call), std::move(pending));
    return reactor;
  }

  grpc::ServerUnaryReactor* Ping(Ctx* c, const pb::PingPrivilegedRequest* q,
                                 pb::PingPrivilegedResponse* r) override {
    auto pending = std::make_shared<FakePrivilegedService::Pending>();
    pending->reactor = c->DefaultReactor();
    pending->method = "Ping";
    auto id = fake_.instance_id();
    pending->fill = [r, id](const HelperAnswer& a) {
      r->set_message("pong");
      r->set_instance_id(id);
      // A scripted Ping's message is the fault of the helper's DNS proxy.
      if (a.message) r->set_dns_proxy_fault(*a.message);
    };
    ReceivedCall call;
    call.method = "Ping";
    call.lock_held = q->lock_held();
    auto* reactor = pending->reactor;
    fake_.arrive(std::move(call), std::move(pending));
    return reactor;
  }
  grpc::ServerUnaryReactor* RestoreAll(Ctx* c, const pb::RestoreAllRequest*,
                                       pb::RestoreAllResponse* r) override {
    return ok_answer(c, "RestoreAll", r);
  }
  grpc::ServerUnaryReactor* BlockInternet(Ctx* c, const pb::BlockInternetRequest*,
                                          pb::BlockInternetResponse* r) override {
    return ok_answer(c, "BlockInternet", r);
  }
  grpc::ServerUnaryReactor* UnblockInternet(Ctx* c, const pb::UnblockInternetRequest*,
                                            pb::UnblockInternetResponse* r) override {
    return ok_answer(c, "UnblockInternet", r);
  }
  grpc::ServerUnaryReactor* ApplyDnsPolicy(Ctx* c, const pb::ApplyDnsPolicyRequest* q,
                                           pb::ApplyDnsPolicyResponse* r) override {
    ReceivedCall call;
    call.dns_blocked_pipes.assign(q->dns_blocked_pipes().begin(), q->dns_blocked_pipes().end());
    call.locked_pipes = q->locked_pipes();
    call.dns_remapping.insert(q->dns_remapping().begin(), q->dns_remapping().end());
    return ok_answer(c, "ApplyDnsPolicy", r, std::move(call));
  }
  grpc::ServerUnaryReactor* ClearDnsPolicy(Ctx* c, const pb::ClearDnsPolicyRequest*,
                                           pb::ClearDnsPolicyResponse* r) override {
    return ok_answer(c, "ClearDnsPolicy", r);
  }
  grpc::ServerUnaryReactor* EnsureDnsProxy(Ctx* c, const pb::EnsureDnsProxyRequest*,
                                           pb::EnsureDnsProxyResponse* r) override {
    auto pending = std::make_shared<FakePrivilegedService::Pending>();
    pending->reactor = c->DefaultReactor();
    pending->method = "EnsureDnsProxy";
    pending->fill = [r](const HelperAnswer& a) {
      r->set_running(a.ok);
      if (a.message) r->set_message(*a.message);
    };
    auto* reactor = pending->reactor;
    fake_.arrive(ReceivedCall{.method = "EnsureDnsProxy"}, std::move(pending));
    return reactor;
  }

 private:
  FakePrivilegedService& fake_;
};

}  // namespace

FakePrivilegedService::FakePrivilegedService() {
  privileged_client::hold_callback_queue();
  auto material = mtls::generate_material();
  if (!material) throw std::runtime_error("fake helper: " + material.error().message);
  material_ = std::move(*material);
  work_.emplace(timers_.get_executor());
  timer_thread_ = std::thread([this] { timers_.run(); });
  start();
}

FakePrivilegedService::~FakePrivilegedService() {
  stop();
  work_.reset();
  timers_.stop();
  if (timer_thread_.joinable()) timer_thread_.join();
}

void FakePrivilegedService::start() {
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  int bound = 0;
  const std::string where = "127.0.0.1:" + std::to_string(port_);
  builder.AddListeningPort(where, mtls::server_credentials(material_), &bound);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) throw std::runtime_error("fake helper: cannot listen on " + where);
  port_ = static_cast<std::uint16_t>(bound);
}

void FakePrivilegedService::stop() {
  if (!server_) return;
  // Held calls end so that the server can shut down.
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (auto& [m, list] : held_)
      for (auto& p : list) waiting.push_back(p);
    held_.clear();
    holding_.clear();
    for (auto& p : delayed_) waiting.push_back(p);
    delayed_.clear();
  }
  for (auto& p : waiting)
    if (!p->done.exchange(true))
      p->reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "helper stopped"));
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server_->Wait();
  server_.reset();
}

void FakePrivilegedService::restart() {
  stop();
  {
    std::lock_guard lock(mutex_);
    instance_id_ = "fake-" + std::to_string(++instances_);
  }
  start();
}

std::string FakePrivilegedService::address() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

privileged_client::ChannelSettings FakePrivilegedService::settings(
    std::chrono::milliseconds connect_limit, std::chrono::milliseconds call_deadline) const {
  privileged_client::ChannelSettings s;
  s.address = address();
  auto material = material_;
  material.server_key.clear();
  material.server_cert.clear();
  s.load_material = [material]() -> vantrel_runtime::Result<mtls::MtlsMaterial> { return material; };
  s.connect_limit = connect_limit;
  s.call_deadline = call_deadline;
  return s;
}

void FakePrivilegedService::script(const std::string& method, HelperAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[method] = std::move(answer);
}

void FakePrivilegedService::set_instance_id(std::string id) {
  std::lock_guard lock(mutex_);
  instance_id_ = std::move(id);
}

std::string FakePrivilegedService::instance_id() const {
  std::lock_guard lock(mutex_);
  return instance_id_;
}

void FakePrivilegedService::hold(const std::string& method) {
  std::lock_guard lock(mutex_);
  holding_[method] = true;
}

void FakePrivilegedService::release(const std::string& method) {
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mutex_);
    holding_.erase(method);
    waiting = std::move(held_[method]);
    held_.erase(method);
  }
  for (auto& p : waiting) finish(p);
}

void FakePrivilegedService::arrive(ReceivedCall call, std::shared_ptr<Pending> pending) {
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    call.instance_id = instance_id_;
    calls_.push_back(std::move(call));
    if (auto it = answers_.find(pending->method); it != answers_.end()) pending->answer = it->second;
    if (holding_.contains(pending->method)) {
      held_[pending->method].push_back(pending);
      held = true;
    }
  }
  changed_.notify_all();
  if (held) return;
  if (pending->answer.delay.count() > 0) {
    {
      std::lock_guard lock(mutex_);
      delayed_.push_back(pending);
    }
    auto timer = std::make_shared<asio::steady_timer>(timers_, pending->answer.delay);
    timer->async_wait([this, timer, pending](std::error_code) { finish(pending); });
    return;
  }
  finish(std::move(pending));
}

void FakePrivilegedService::finish(std::shared_ptr<Pending> pending) {
  if (pending->done.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    std::erase(delayed_, pending);
  }
  if (pending->answer.status) {
    pending->reactor->Finish(
        grpc::Status(*pending->answer.status, pending->answer.message.value_or("scripted")));
    return;
  }
  pending->fill(pending->answer);
  pending->reactor->Finish(grpc::Status::OK);
}

std::vector<ReceivedCall> FakePrivilegedService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakePrivilegedService::methods() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.method);
  return out;
}

std::size_t FakePrivilegedService::count(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.method == method;
  return n;
}

bool FakePrivilegedService::wait_for_calls(std::size_t n, std::chrono::milliseconds limit,
                                           const std::string& method) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    if (method.empty()) return calls_.size() >= n;
    std::size_t k = 0;
    for (const auto& c : calls_) k += c.method == method;
    return k >= n;
  });
}

void FakePrivilegedService::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

HungHandshakeListener::HungHandshakeListener()
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

HungHandshakeListener::~HungHandshakeListener() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void HungHandshakeListener::accept() {
  auto socket = std::make_unique<asio::ip::tcp::socket>(io_);
  auto* raw = socket.get();
  acceptor_.async_accept(*raw, [this, socket = std::move(socket)](std::error_code ec) mutable {
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
      held_.push_back(std::move(socket));
    }
    accept();
  });
}

std::size_t HungHandshakeListener::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::uint16_t unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace vantrel_daemon_executor::testing
