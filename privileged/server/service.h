// PrivilegedService over gRPC's callback API. Every handler hands its body to the blocking pool (the
// bodies run tools) and finishes from there; no method ends a call with an error status.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "privileged.grpc.pb.h"
#include "privileged/server/privileged_server.h"

namespace vantrel_privileged {

namespace pb = vantrel_daemon_protobuf;

class PrivilegedServiceImpl final : public pb::PrivilegedService::CallbackService {
 public:
  // Serve it through `privileged_router` (request_layers.h): the relay and trace layers live there,
  // and each handler runs inside its call's server span when one was opened.
  PrivilegedServiceImpl(std::shared_ptr<PrivilegedServer> server, asio::any_io_executor blocking);

  using Ctx = grpc::CallbackServerContext;
  grpc::ServerUnaryReactor* Ping(Ctx* c, const pb::PingPrivilegedRequest* q,
                                 pb::PingPrivilegedResponse* r) override;
  grpc::ServerUnaryReactor* RestoreAll(Ctx* c, const pb::RestoreAllRequest* q,
                                       pb::RestoreAllResponse* r) override;
  grpc::ServerUnaryReactor* BlockInternet(Ctx* c, const pb::BlockInternetRequest* q,
                                          pb::BlockInternetResponse* r) override;
  grpc::ServerUnaryReactor* UnblockInternet(Ctx* c, const pb::UnblockInternetRequest* q,
                                            pb::UnblockInternetResponse* r) override;
  grpc::ServerUnaryReactor* ApplyDnsPolicy(Ctx* c, const pb::ApplyDnsPolicyRequest* q,
                                           pb::ApplyDnsPolicyResponse* r) override;
  grpc::ServerUnaryReactor* ClearDnsPolicy(Ctx* c, const pb::ClearDnsPolicyRequest* q,
                                           pb::ClearDnsPolicyResponse* r) override;
  grpc::ServerUnaryReactor* EnsureDnsProxy(Ctx* c, const pb::EnsureDnsProxyRequest* q,
                                           pb::EnsureDnsProxyResponse* r) override;
  grpc::ServerUnaryReactor* GetDnsProxyStatus(Ctx* c, const pb::GetDnsProxyStatusRequest* q,
                                              pb::GetDnsProxyStatusResponse* r) override;
  grpc::ServerUnaryReactor* FlushSystemDnsCache(Ctx* c, const pb::FlushSystemDnsCacheRequest* q,
                                                pb::FlushSystemDnsCacheResponse* r) override;
  grpc::ServerUnaryReactor* SetAppBlacklist(Ctx* c, const pb::SetAppBlacklistRequest* q,
                                            pb::SetAppBlacklistResponse* r) override;
  grpc::ServerUnaryReactor* SetProtectedProcesses(Ctx* c, const pb::SetProtectedProcessesRequest* q,
                                                  pb::SetProtectedProcessesResponse* r) override;
  grpc::ServerUnaryReactor* StartAppBlocker(Ctx* c, const pb::StartAppBlockerRequest* q,
                                            pb::StartAppBlockerResponse* r) override;
  grpc::ServerUnaryReactor* StopAppBlocker(Ctx* c, const pb::StopAppBlockerRequest* q,
                                           pb::StopAppBlockerResponse* r) override;
  grpc::ServerWriteReactor<pb::BlockEventNotice>* StreamBlockEvents(
      Ctx* c, const pb::StreamBlockEventsRequest* q) override;

 private:
  // Runs `body` on the blocking pool, then finishes the call.
  template <class Body>
  grpc::ServerUnaryReactor* offload(Ctx* c, Body body);
  // Runs `body` on gRPC's thread (it must not block), then finishes the call.
  template <class Body>
  grpc::ServerUnaryReactor* answer(Ctx* c, Body body);

  std::shared_ptr<PrivilegedServer> server_;
  asio::any_io_executor blocking_;
};

}  // namespace vantrel_privileged
