// PrivilegedService over gRPC's callback API. Every handler hands its body to the blocking pool (the
// bodies run tools) and finishes from there; no method ends a call with an error status, except for
// a request that does not decode.
//
// Every method takes its request as raw bytes and decodes it with the strict message decoder
// (shared/types/messages/codec.h), as the daemon decodes its own: a known field that arrives with
// another wire type fails the call with INVALID_ARGUMENT and the decoder's text instead of being
// skipped (skipped, a malformed ApplyDnsPolicy would arrive as an empty policy and lift every DNS
// block). The event stream refuses a malformed request the same way, before it opens.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "privileged.grpc.pb.h"
#include "privileged/server/privileged_server.h"

namespace vantrel_privileged {

namespace pb = vantrel_daemon_protobuf;

// Every method raw (bytes in, bytes out), so that each decodes its request strictly itself.
using RawPrivilegedService =
    pb::PrivilegedService::WithRawCallbackMethod_Ping<pb::PrivilegedService::WithRawCallbackMethod_RestoreAll<
        pb::PrivilegedService::WithRawCallbackMethod_BlockInternet<
            pb::PrivilegedService::WithRawCallbackMethod_UnblockInternet<
                pb::PrivilegedService::WithRawCallbackMethod_ApplyDnsPolicy<
                    pb::PrivilegedService::WithRawCallbackMethod_ClearDnsPolicy<
                        pb::PrivilegedService::WithRawCallbackMethod_EnsureDnsProxy<
                            pb::PrivilegedService::WithRawCallbackMethod_GetDnsProxyStatus<
                                pb::PrivilegedService::WithRawCallbackMethod_FlushSystemDnsCache<
                                    pb::PrivilegedService::WithRawCallbackMethod_SetAppBlacklist<
                                        pb::PrivilegedService::WithRawCallbackMethod_SetProtectedProcesses<
                                            pb::PrivilegedService::WithRawCallbackMethod_StartAppBlocker<
                                                pb::PrivilegedService::WithRawCallbackMethod_StopAppBlocker<
                                                    pb::PrivilegedService::
                                                        WithRawCallbackMethod_StreamBlockEvents<
                                                            pb::PrivilegedService::Service>>>>>>>>>>>>>>;

class PrivilegedServiceImpl final : public RawPrivilegedService {
 public:
  // Serve it through `privileged_router` (request_layers.h): the relay and trace layers live there,
  // and each handler runs inside its call's server span when one was opened.
  PrivilegedServiceImpl(std::shared_ptr<PrivilegedServer> server, asio::any_io_executor blocking);

  using Ctx = grpc::CallbackServerContext;
  using Bytes = grpc::ByteBuffer;
  grpc::ServerUnaryReactor* Ping(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* RestoreAll(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* BlockInternet(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* UnblockInternet(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* ApplyDnsPolicy(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* ClearDnsPolicy(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* EnsureDnsProxy(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* GetDnsProxyStatus(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* FlushSystemDnsCache(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* SetAppBlacklist(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* SetProtectedProcesses(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* StartAppBlocker(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerUnaryReactor* StopAppBlocker(Ctx* c, const Bytes* in, Bytes* out) override;
  grpc::ServerWriteReactor<Bytes>* StreamBlockEvents(Ctx* c, const Bytes* in) override;

 private:
  // Decodes the request strictly, then runs `body(request, response)` on the blocking pool and
  // finishes the call with the encoded response.
  template <class Req, class Resp, class Body>
  grpc::ServerUnaryReactor* offload(Ctx* c, const Bytes* in, Bytes* out, Body body);
  // The same on gRPC's thread (`body` must not block).
  template <class Req, class Resp, class Body>
  grpc::ServerUnaryReactor* answer(Ctx* c, const Bytes* in, Bytes* out, Body body);

  std::shared_ptr<PrivilegedServer> server_;
  asio::any_io_executor blocking_;
};

}  // namespace vantrel_privileged
