#include "privileged/server/service.h"

#include <algorithm>
#include <asio/post.hpp>

#include "shared/types/messages/codec.h"
#include "shared/types/telemetry/grpc_trace.h"

namespace vantrel_privileged {
namespace {

namespace trace = vantrel_types::telemetry::grpc;

// Application blocking is the daemon's own work on this system: the three application-blocking
// requests are refused with what is true here.
constexpr std::string_view kAppListRefused =
    "on this system the daemon ends blocked applications itself, so the root helper keeps no list of them";
constexpr std::string_view kProtectedListRefused =
    "on this system the daemon ends blocked applications itself, so the root helper keeps no list of "
    "protected processes";
constexpr std::string_view kAppBlockerRefused =
    "on this system the daemon ends blocked applications itself, so the root helper runs no app blocker";

template <class Response>
void fill(Response* r, const OkAnswer& a) {
  r->set_ok(a.ok);
  if (a.message) r->set_message(*a.message);
}

// A stream that ends at once with `status`: this helper reports no block events, and a malformed
// request gets its refusal.
class FinishedStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  explicit FinishedStream(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

PrivilegedServiceImpl::PrivilegedServiceImpl(std::shared_ptr<PrivilegedServer> server,
                                             asio::any_io_executor blocking)
    : server_(std::move(server)), blocking_(std::move(blocking)) {}

namespace {

template <class Req>
vantrel_runtime::Result<Req> decode_request(const grpc::ByteBuffer* in) {
  std::string bytes;
  std::vector<grpc::Slice> slices;
  if (in && in->Valid() && in->Dump(&slices).ok())
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return vantrel_types::protobuf_types::decode<Req>(bytes);
}

void encode_response(const google::protobuf::Message& response, grpc::ByteBuffer* out) {
  grpc::Slice slice(vantrel_types::protobuf_types::encode(response));
  *out = grpc::ByteBuffer(&slice, 1);
}

// A request that does not decode is the caller's fault.
grpc::Status malformed(const vantrel_runtime::Error& error) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.message);
}

grpc::ServerUnaryReactor* refuse(grpc::CallbackServerContext* c, const vantrel_runtime::Error& error) {
  auto* reactor = c->DefaultReactor();
  reactor->Finish(malformed(error));
  return reactor;
}

}  // namespace

template <class Req, class Resp, class Body>
grpc::ServerUnaryReactor* PrivilegedServiceImpl::offload(Ctx* c, const Bytes* in, Bytes* out, Body body) {
  auto request = decode_request<Req>(in);
  // The bytes are read: give them back now rather than when the call ends (a block list's request
  // runs to megabytes, and the push's memory trim should find them freed).
  const_cast<Bytes*>(in)->Clear();
  if (!request) return refuse(c, request.error());
  auto* reactor = c->DefaultReactor();
  asio::post(blocking_, [reactor, out, span = trace::call_span(c), q = std::move(*request),
                         body = std::move(body)]() mutable {
    Resp response;
    {
      auto entered = span.enter();
      body(q, response);
    }
    span.reset();  // the call's span closes with its status, not with this task
    encode_response(response, out);
    reactor->Finish(grpc::Status::OK);
  });
  return reactor;
}

template <class Req, class Resp, class Body>
grpc::ServerUnaryReactor* PrivilegedServiceImpl::answer(Ctx* c, const Bytes* in, Bytes* out, Body body) {
  auto request = decode_request<Req>(in);
  if (!request) return refuse(c, request.error());
  Resp response;
  {
    auto span = trace::call_span(c);
    auto entered = span.enter();
    body(*request, response);
  }
  encode_response(response, out);
  auto* reactor = c->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::Ping(Ctx* c, const Bytes* in, Bytes* out) {
  // The heartbeat takes no lock and runs no tool: answered on the spot (and never traced).
  return answer<pb::PingPrivilegedRequest, pb::PingPrivilegedResponse>(
      c, in, out, [this, c](const pb::PingPrivilegedRequest& q, pb::PingPrivilegedResponse& r) {
        // Who speaks matters only to a statement that no lock is held, while names are kept.
        const auto speaker = q.lock_held() || !server_->keeps_locked_names()
                                 ? std::nullopt
                                 : locked_names::speaker_of(c->peer(), q.data_folder());
        r.set_instance_id(server_->ping(q.lock_held(), speaker));
        r.set_message("pong");
        r.set_unix_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(0, server_->now_unix_ms())));
        if (auto fault = server_->dns_proxy_fault()) r.set_dns_proxy_fault(*fault);
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::RestoreAll(Ctx* c, const Bytes* in, Bytes* out) {
  return offload<pb::RestoreAllRequest, pb::RestoreAllResponse>(
      c, in, out, [s = server_](const auto&, pb::RestoreAllResponse& r) { fill(&r, s->restore_all()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::BlockInternet(Ctx* c, const Bytes* in, Bytes* out) {
  return offload<pb::BlockInternetRequest, pb::BlockInternetResponse>(
      c, in, out,
      [s = server_](const auto&, pb::BlockInternetResponse& r) { fill(&r, s->block_internet()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::UnblockInternet(Ctx* c, const Bytes* in, Bytes* out) {
  return offload<pb::UnblockInternetRequest, pb::UnblockInternetResponse>(
      c, in, out,
      [s = server_](const auto&, pb::UnblockInternetResponse& r) { fill(&r, s->unblock_internet()); });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::ApplyDnsPolicy(Ctx* c, const Bytes* in, Bytes* out) {
  return offload<pb::ApplyDnsPolicyRequest, pb::ApplyDnsPolicyResponse>(
      c, in, out,
      [s = server_, peer = c->peer()](pb::ApplyDnsPolicyRequest& q, pb::ApplyDnsPolicyResponse& r) {
        // The compounds are moved out, not copied: the request holds no second copy of the list
        // while it is compiled.
        auto& blocked = *q.mutable_dns_blocked_pipes();
        std::vector<std::string> pipes(std::make_move_iterator(blocked.begin()),
                                       std::make_move_iterator(blocked.end()));
        q.clear_dns_blocked_pipes();
        std::map<std::string, std::string> remaps(q.dns_remapping().begin(), q.dns_remapping().end());
        fill(&r, s->apply_dns_policy(std::move(pipes), remaps, q.locked_pipes(),
                                     locked_names::speaker_of(peer, q.data_folder())));
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::ClearDnsPolicy(Ctx* c, const Bytes* in, Bytes* out) {
  return offload<pb::ClearDnsPolicyRequest, pb::ClearDnsPolicyResponse>(
      c, in, out,
      [s = server_, peer = c->peer()](const pb::ClearDnsPolicyRequest& q, pb::ClearDnsPolicyResponse& r) {
        fill(&r, s->clear_dns_policy(locked_names::speaker_of(peer, q.data_folder())));
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::EnsureDnsProxy(Ctx* c, const Bytes* in, Bytes* out) {
  return offload<pb::EnsureDnsProxyRequest, pb::EnsureDnsProxyResponse>(
      c, in, out, [s = server_](const auto&, pb::EnsureDnsProxyResponse& r) {
        s->liveness().stamp();
        auto running = s->ensure_dns_proxy_inner();
        r.set_running(running ? *running : false);
        if (!running) r.set_message(running.error().message);
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::GetDnsProxyStatus(Ctx* c, const Bytes* in, Bytes* out) {
  return answer<pb::GetDnsProxyStatusRequest, pb::GetDnsProxyStatusResponse>(
      c, in, out, [this](const auto&, pb::GetDnsProxyStatusResponse& r) {
        auto [running, bind] = server_->dns_proxy_status();
        r.set_running(running);
        r.set_bind_addr(bind);
        if (auto fault = server_->dns_proxy_fault()) r.set_message(*fault);
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::FlushSystemDnsCache(Ctx* c, const Bytes* in, Bytes* out) {
  return offload<pb::FlushSystemDnsCacheRequest, pb::FlushSystemDnsCacheResponse>(
      c, in, out, [s = server_](const auto&, pb::FlushSystemDnsCacheResponse& r) {
        fill(&r, s->flush_system_dns_cache());
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::SetAppBlacklist(Ctx* c, const Bytes* in, Bytes* out) {
  return answer<pb::SetAppBlacklistRequest, pb::SetAppBlacklistResponse>(
      c, in, out, [this](const auto&, pb::SetAppBlacklistResponse& r) {
        server_->liveness().stamp();
        fill(&r, OkAnswer{false, std::string(kAppListRefused)});
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::SetProtectedProcesses(Ctx* c, const Bytes* in, Bytes* out) {
  return answer<pb::SetProtectedProcessesRequest, pb::SetProtectedProcessesResponse>(
      c, in, out, [this](const auto&, pb::SetProtectedProcessesResponse& r) {
        server_->liveness().stamp();
        fill(&r, OkAnswer{false, std::string(kProtectedListRefused)});
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::StartAppBlocker(Ctx* c, const Bytes* in, Bytes* out) {
  return answer<pb::StartAppBlockerRequest, pb::StartAppBlockerResponse>(
      c, in, out, [this](const auto&, pb::StartAppBlockerResponse& r) {
        server_->liveness().stamp();
        r.set_running(false);
        r.set_message(std::string(kAppBlockerRefused));
      });
}

grpc::ServerUnaryReactor* PrivilegedServiceImpl::StopAppBlocker(Ctx* c, const Bytes* in, Bytes* out) {
  return answer<pb::StopAppBlockerRequest, pb::StopAppBlockerResponse>(
      c, in, out, [this](const auto&, pb::StopAppBlockerResponse& r) {
        server_->liveness().stamp();
        r.set_ok(true);
      });
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* PrivilegedServiceImpl::StreamBlockEvents(Ctx* c,
                                                                                     const Bytes* in) {
  auto request = decode_request<pb::StreamBlockEventsRequest>(in);
  if (!request) return new FinishedStream(malformed(request.error()));
  {
    auto span = trace::call_span(c);
    auto entered = span.enter();
    server_->liveness().stamp();
  }
  return new FinishedStream(grpc::Status::OK);
}

}  // namespace vantrel_privileged
