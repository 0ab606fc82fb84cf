#include "daemon/server/cloud/disguise_uplink.h"

#include "sync/partner/rpc.h"

namespace vantrel_daemon_server::disguise_uplink {

namespace dr = vantrel_daemon_backend::disguise_reports;
namespace rpc = vantrel_sync::partner::rpc;

namespace {

dr::ReportError::Kind kind_of(rpc::ReportDisguiseError::Kind kind) {
  switch (kind) {
    case rpc::ReportDisguiseError::Kind::SignedOut:
      return dr::ReportError::Kind::SignedOut;
    case rpc::ReportDisguiseError::Kind::RetryLater:
      return dr::ReportError::Kind::RetryLater;
    case rpc::ReportDisguiseError::Kind::Refused:
      return dr::ReportError::Kind::Refused;
  }
  return dr::ReportError::Kind::RetryLater;
}

}  // namespace

asio::awaitable<dr::ReportAnswer> RpcUplink::send(
    vantrel_daemon_protobuf::ReportDisguiseAttemptRequest request, std::uint32_t attempt) {
  auto answer = co_await rpc::report_disguise_attempt(store_, std::move(request), attempt, env_);
  if (answer) co_return std::move(*answer);
  co_return std::unexpected(dr::ReportError{.kind = kind_of(answer.error().kind),
                                            .retry_after_seconds = answer.error().retry_after_seconds,
                                            .reason = std::move(answer.error().reason)});
}

}  // namespace vantrel_daemon_server::disguise_uplink
