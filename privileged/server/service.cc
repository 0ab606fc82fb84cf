#include "privileged/server/service.h"

#include <asio/post.hpp>

namespace vantrel_privileged {
namespace {

template <class Response>
void fill(Response* r, const OkAnswer& a) {
  r->set_ok(a.ok);
  if (a.message) r->set_message(*a.message);
}

// A stream that ends at once: this helper reports no block events.
class EmptyStream final : public grpc::ServerWriteReactor<pb::BlockEventNotice> {
 public:
  EmptyStream() { Finish(grpc::Status::OK); }
  void OnDone() override { delete this; }
};

}  // namespace

PrivilegedServiceImpl::PrivilegedServiceImpl(std::shared_ptr<PrivilegedServer> server,
                                             asio::any_io_executor blocking,
                                             std::shared_ptr<consent_relay::RelayedConsent> consent)
    : server_(std::move(server)), blocking_(std::move(blocking)), consent_(std::move(consent)) {}

void PrivilegedServiceImpl::accept_relay(Ctx* c) {
  if (!consent_) return;
  const auto& md = c->client_metadata();
  auto it = md.find(std::string(consent_relay::kRelayKey));
  std::optional<std::string_view> value;
  if (it != md.end()) value = std::string_view(it->second.data(), it->second.size());
  consent_relay::renew_from_header(*consent_, value);
}

template <class Body>
grpc::ServerUnaryReactor* PrivilegedServiceImpl::offload(Ctx* c, Body body) {
  accept_relay(c);
  auto* reactor = c->DefaultReactor();
  asio::post(blocking_, [reactor, body = std::move(body)]() mutable {
    body();
    reactor->Finish(grpc::Status::OK);
  });
  return reactor;
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::Ping(Ctx* c, const pb::PingPrivilegedRequest* q,
                                                      pb::PingPrivilegedResponse* r) {
  // The heartbeat takes no lock and runs no tool: answered on the spot.
  accept_relay(c);
  r->set_instance_id(server_->ping(q->lock_held()));
  r->set_message("pong");
  auto* reactor = c->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::RestoreAll(Ctx* c, const pb::RestoreAllRequest*,
                                                            pb::RestoreAllResponse* r) {
  return offload(c, [s = server_, r] { fill(r, s->restore_all()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::BlockInternet(Ctx* c, const pb::BlockInternetRequest*,
                                                               pb::BlockInternetResponse* r) {
  return offload(c, [s = server_, r] { fill(r, s->block_internet()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::UnblockInternet(Ctx* c, const pb::UnblockInternetRequest*,
                                                                 pb::UnblockInternetResponse* r) {
  return offload(c, [s = server_, r] { fill(r, s->unblock_internet()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::ApplyDnsPolicy(Ctx* c, const pb::ApplyDnsPolicyRequest* q,
                                                                pb::ApplyDnsPolicyResponse* r) {
  std::vector<std::string> pipes(q->dns_blocked_pipes().begin(), q->dns_blocked_pipes().end());
  std::map<std::string, std::string> remaps(q->dns_remapping().begin(), q->dns_remapping().end());
  return offload(c, [s = server_, r, pipes = std::move(pipes), remaps = std::move(remaps)] {
    fill(r, s->apply_dns_policy(pipes, remaps));
  });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::ClearDnsPolicy(Ctx* c, const pb::ClearDnsPolicyRequest*,
                                                                pb::ClearDnsPolicyResponse* r) {
  return offload(c, [s = server_, r] { fill(r, s->clear_dns_policy()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::EnsureDnsProxy(Ctx* c, const pb::EnsureDnsProxyRequest*,
                                                                pb::EnsureDnsProxyResponse* r) {
  return offload(c, [s = server_, r] {
    s->liveness().stamp();
    auto running = s->ensure_dns_proxy_inner();
    r->set_running(running ? *running : false);
    if (!running) r->set_message(running.error().message);
  });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::GetDnsProxyStatus(Ctx* c,
                                                                   const pb::GetDnsProxyStatusRequest*,
                                                                   pb::GetDnsProxyStatusResponse* r) {
  accept_relay(c);
  auto [running, bind] = server_->dns_proxy_status();
  r->set_running(running);
  r->set_bind_addr(bind);
  auto* reactor = c->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::FlushSystemDnsCache(Ctx* c,
                                                                     const pb::FlushSystemDnsCacheRequest*,
                                                                     pb::FlushSystemDnsCacheResponse* r) {
  return offload(c, [s = server_, r] { fill(r, s->flush_system_dns_cache()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::SetAppBlacklist(Ctx* c, const pb::SetAppBlacklistRequest*,
                                                                 pb::SetAppBlacklistResponse* r) {
  accept_relay(c);
  server_->liveness().stamp();
  fill(r, OkAnswer{false, "app-blocking via the privileged helper is Linux-only"});
  auto* reactor = c->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::SetProtectedProcesses(
    Ctx* c, const pb::SetProtectedProcessesRequest*, pb::SetProtectedProcessesResponse* r) {
  accept_relay(c);
  server_->liveness().stamp();
  fill(r, OkAnswer{false, "Linux-only"});
  auto* reactor = c->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::StartAppBlocker(Ctx* c, const pb::StartAppBlockerRequest*,
                                                                 pb::StartAppBlockerResponse* r) {
  accept_relay(c);
  server_->liveness().stamp();
  r->set_running(false);
  r->set_message("Linux-only");
  auto* reactor = c->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::StopAppBlocker(Ctx* c, const pb::StopAppBlockerRequest*,
                                                                pb::StopAppBlockerResponse* r) {
  accept_relay(c);
  server_->liveness().stamp();
  r->set_ok(true);
  auto* reactor = c->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<pb::BlockEventNotice>* PrivilegedServiceImpl::StreamBlockEvents(
    Ctx* c, const pb::StreamBlockEventsRequest*) {
  accept_relay(c);
  server_->liveness().stamp();
  return new EmptyStream();
}

}  // namespace vantrel_privileged
