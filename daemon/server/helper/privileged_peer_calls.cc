#include "daemon/server/helper/privileged_peer_calls.h"

#include "daemon/executor/privileged_client/client.h"
#include "privileged.pb.h"

namespace vantrel_daemon_server::privileged_peer_calls {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace pc = vantrel_daemon_executor::privileged_client;

template <class Reply>
vantrel_runtime::Result<void> refusal(const Reply& reply, std::string_view fallback) {
  return vantrel_runtime::fail(reply.has_message() ? reply.message() : std::string(fallback));
}

class HelperCalls final : public privileged_calls::PrivilegedCalls {
 public:
  explicit HelperCalls(std::function<bool()> lock_held) : lock_held_(std::move(lock_held)) {}

  asio::awaitable<vantrel_runtime::Result<void>> ensure_dns_proxy() override {
    pb::EnsureDnsProxyResponse reply;
    auto sent = co_await call("EnsureDnsProxy", pb::EnsureDnsProxyRequest{}, reply);
    if (!sent) co_return sent;
    if (!reply.running()) co_return refusal(reply, privileged_calls::kEnsureDnsProxyRefused);
    co_return vantrel_runtime::Result<void>{};
  }
  asio::awaitable<vantrel_runtime::Result<void>> flush_system_dns_cache() override {
    pb::FlushSystemDnsCacheResponse reply;
    co_return co_await ok_call("FlushSystemDnsCache", pb::FlushSystemDnsCacheRequest{}, reply,
                               privileged_calls::kFlushRefused);
  }
  asio::awaitable<vantrel_runtime::Result<void>> clear_dns_policy() override {
    pb::ClearDnsPolicyResponse reply;
    co_return co_await ok_call("ClearDnsPolicy", pb::ClearDnsPolicyRequest{}, reply,
                               privileged_calls::kClearDnsPolicyRefused);
  }
  asio::awaitable<vantrel_runtime::Result<void>> unblock_internet() override {
    pb::UnblockInternetResponse reply;
    co_return co_await ok_call("UnblockInternet", pb::UnblockInternetRequest{}, reply,
                               privileged_calls::kUnblockInternetRefused);
  }
  asio::awaitable<vantrel_runtime::Result<std::string>> ping_for_instance_id() override {
    auto id = co_await pc::process_client().ping_for_instance_id([this] { return lock_held(); });
    if (!id) co_return vantrel_runtime::fail(id.error().message());
    co_return std::move(*id);
  }
  bool lock_held() override {
    return (lock_held_ && lock_held_()) || pc::process_client().lock_statement().held();
  }

 private:
  static asio::awaitable<vantrel_runtime::Result<void>> call(std::string_view method,
                                                             const google::protobuf::Message& request,
                                                             google::protobuf::Message& reply) {
    auto done = co_await pc::helper().call(method, pc::path(method), request, reply);
    if (!done) co_return vantrel_runtime::fail(done.error().message());
    co_return vantrel_runtime::Result<void>{};
  }

  // Replies that carry `ok` and an optional `message`.
  template <class Reply>
  static asio::awaitable<vantrel_runtime::Result<void>> ok_call(std::string_view method,
                                                                const google::protobuf::Message& request,
                                                                Reply& reply, std::string_view fallback) {
    auto sent = co_await call(method, request, reply);
    if (!sent) co_return sent;
    if (!reply.ok()) co_return refusal(reply, fallback);
    co_return vantrel_runtime::Result<void>{};
  }

  std::function<bool()> lock_held_;
};

}  // namespace

std::shared_ptr<privileged_calls::PrivilegedCalls> make_helper_calls(std::function<bool()> lock_held) {
  return std::make_shared<HelperCalls>(std::move(lock_held));
}

}  // namespace vantrel_daemon_server::privileged_peer_calls
