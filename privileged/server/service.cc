#include "privileged/server/service.h"

#include <asio/post.hpp>

#include "shared/types/telemetry/grpc_trace.h"

namespace vantrel_privileged {
namespace {

namespace trace = vantrel_types::telemetry::grpc;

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
                                             asio::any_io_executor blocking)
    : server_(std::move(server)), blocking_(std::move(blocking)) {}

template <class Body>
grpc::ServerUnaryReactor* PrivilegedServiceImpl::offload(Ctx* c, Body body) {
  auto* reactor = c->DefaultReactor();
  asio::post(blocking_, [reactor, span = trace::call_span(c), body = std::move(body)]() mutable {
    {
      auto entered = span.enter();
      body();
    }
    span.reset();  // the call's span closes with its status, not with this task
    reactor->Finish(grpc::Status::OK);
  });
  return reactor;
}

template <class Body>
grpc::ServerUnaryReactor* PrivilegedServiceImpl::answer(Ctx* c, Body body) {
  {
    auto span = trace::call_span(c);
    auto entered = span.enter();
    body();
  }
  auto* reactor = c->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::Ping(Ctx* c, const pb::PingPrivilegedRequest* q,
                                                      pb::PingPrivilegedResponse* r) {
  // The heartbeat takes no lock and runs no tool: answered on the spot (and never traced).
  return answer(c, [&] {
    r->set_instance_id(server_->ping(q->lock_held()));
    r->set_message("pong");
  });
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
  return answer(c, [&] {
    auto [running, bind] = server_->dns_proxy_status();
    r->set_running(running);
    r->set_bind_addr(bind);
  });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::FlushSystemDnsCache(Ctx* c,
                                                                     const pb::FlushSystemDnsCacheRequest*,
                                                                     pb::FlushSystemDnsCacheResponse* r) {
  return offload(c, [s = server_, r] { fill(r, s->flush_system_dns_cache()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::SetAppBlacklist(Ctx* c, const pb::SetAppBlacklistRequest*,
                                                                 pb::SetAppBlacklistResponse* r) {
  return answer(c, [&] {
    server_->liveness().stamp();
    fill(r, OkAnswer{false, "app-blocking via the privileged helper is Linux-only"});
  });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::SetProtectedProcesses(
    Ctx* c, const pb::SetProtectedProcessesRequest*, pb::SetProtectedProcessesResponse* r) {
  return answer(c, [&] {
    server_->liveness().stamp();
    fill(r, OkAnswer{false, "Linux-only"});
  });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::StartAppBlocker(Ctx* c, const pb::StartAppBlockerRequest*,
                                                                 pb::StartAppBlockerResponse* r) {
  return answer(c, [&] {
    server_->liveness().stamp();
    r->set_running(false);
    r->set_message("Linux-only");
  });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::StopAppBlocker(Ctx* c, const pb::StopAppBlockerRequest*,
                                                                pb::StopAppBlockerResponse* r) {
  return answer(c, [&] {
    server_->liveness().stamp();
    r->set_ok(true);
  });
}

grpc::ServerWriteReactor<pb::BlockEventNotice>* PrivilegedServiceImpl::StreamBlockEvents(
    Ctx* c, const pb::StreamBlockEventsRequest*) {
  {
    auto span = trace::call_span(c);
    auto entered = span.enter();
    server_->liveness().stamp();
  }
  return new EmptyStream();
}

}  // namespace vantrel_privileged
