#include "daemon/server/privileged_peer_calls.h"

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <mutex>

#include "daemon/server/peer_call.h"
#include "privileged.pb.h"
#include "shared/daemon_shared/mtls_provision.h"

namespace vantrel_daemon_server::privileged_peer_calls {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

constexpr std::string_view kService = "/vantrel_daemon_protobuf.PrivilegedService/";
constexpr auto kConnectLimit = 2s;

std::string helper_address() {
  const char* raw = std::getenv("VANTREL_PRIVILEGED_GRPC_ADDR");
  std::string address = raw && *raw ? raw : "https://127.0.0.1:50053";
  for (std::string_view scheme : {"https://", "http://"})
    if (address.starts_with(scheme)) address.erase(0, scheme.size());
  if (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// The calls as they block on the channel.
class BlockingCalls {
 public:
  vantrel_runtime::Result<void> ensure_dns_proxy() {
    pb::EnsureDnsProxyResponse reply;
    auto sent = call("EnsureDnsProxy", pb::EnsureDnsProxyRequest{}, reply);
    if (!sent) return sent;
    if (!reply.running()) return refusal(reply, privileged_calls::kEnsureDnsProxyRefused);
    return {};
  }
  vantrel_runtime::Result<void> flush_system_dns_cache() {
    return ok_call<pb::FlushSystemDnsCacheResponse>("FlushSystemDnsCache", pb::FlushSystemDnsCacheRequest{},
                                                    privileged_calls::kFlushRefused);
  }
  vantrel_runtime::Result<void> clear_dns_policy() {
    return ok_call<pb::ClearDnsPolicyResponse>("ClearDnsPolicy", pb::ClearDnsPolicyRequest{},
                                               privileged_calls::kClearDnsPolicyRefused);
  }
  vantrel_runtime::Result<void> unblock_internet() {
    return ok_call<pb::UnblockInternetResponse>("UnblockInternet", pb::UnblockInternetRequest{},
                                                privileged_calls::kUnblockInternetRefused);
  }
  vantrel_runtime::Result<std::string> ping_for_instance_id(bool lock_held) {
    auto channel = connect();
    if (!channel) return std::unexpected(channel.error());
    auto id = peer_call::ping_for_instance_id(*channel, lock_held);
    if (!id) {
      forget();
      return vantrel_runtime::fail("Ping failed: " + id.error().error_message());
    }
    return *id;
  }

 private:
  template <class Reply>
  static vantrel_runtime::Result<void> refusal(const Reply& reply, std::string_view fallback) {
    return vantrel_runtime::fail(reply.has_message() ? reply.message() : std::string(fallback));
  }

  template <class Reply, class Req>
  vantrel_runtime::Result<void> ok_call(std::string_view method, const Req& request,
                                        std::string_view fallback) {
    Reply reply;
    auto sent = call(method, request, reply);
    if (!sent) return sent;
    if (!reply.ok()) return refusal(reply, fallback);
    return {};
  }

  vantrel_runtime::Result<void> call(std::string_view method, const google::protobuf::Message& request,
                                     google::protobuf::Message& reply) {
    auto channel = connect();
    if (!channel) return std::unexpected(channel.error());
    auto status = peer_call::unary(*channel, std::string(kService) + std::string(method), request, reply);
    if (!status.ok()) {
      forget();
      return vantrel_runtime::fail(std::string(method) + " failed: " + status.error_message());
    }
    return {};
  }

  vantrel_runtime::Result<std::shared_ptr<grpc::Channel>> connect() {
    std::lock_guard lock(mu_);
    if (channel_) return channel_;
    auto material = mtls::load_client();
    if (!material) return vantrel_runtime::fail("privileged helper: " + material.error().message);
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    std::string address = helper_address();
    auto channel = grpc::CreateCustomChannel(address, mtls::client_credentials(*material), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + kConnectLimit))
      return vantrel_runtime::fail("privileged helper at " + address + " did not answer within 2 s");
    channel_ = channel;
    return channel_;
  }

  void forget() {
    std::lock_guard lock(mu_);
    channel_.reset();
  }

  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
};

class HelperCalls final : public privileged_calls::PrivilegedCalls {
 public:
  HelperCalls(vantrel_runtime::Runtime* runtime, std::function<bool()> lock_held)
      : runtime_(runtime), lock_held_(std::move(lock_held)) {}

  asio::awaitable<vantrel_runtime::Result<void>> ensure_dns_proxy() override {
    return run([](BlockingCalls& c) { return c.ensure_dns_proxy(); });
  }
  asio::awaitable<vantrel_runtime::Result<void>> flush_system_dns_cache() override {
    return run([](BlockingCalls& c) { return c.flush_system_dns_cache(); });
  }
  asio::awaitable<vantrel_runtime::Result<void>> clear_dns_policy() override {
    return run([](BlockingCalls& c) { return c.clear_dns_policy(); });
  }
  asio::awaitable<vantrel_runtime::Result<void>> unblock_internet() override {
    return run([](BlockingCalls& c) { return c.unblock_internet(); });
  }
  asio::awaitable<vantrel_runtime::Result<std::string>> ping_for_instance_id() override {
    const bool held = lock_held();
    return run([held](BlockingCalls& c) { return c.ping_for_instance_id(held); });
  }
  bool lock_held() override { return lock_held_ && lock_held_(); }

 private:
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, BlockingCalls&>> run(F call) {
    auto job = [calls = calls_, call] { return call(*calls); };
    if (!runtime_) co_return job();
    co_return co_await runtime_->spawn_blocking(std::move(job));
  }

  vantrel_runtime::Runtime* runtime_;
  std::function<bool()> lock_held_;
  std::shared_ptr<BlockingCalls> calls_ = std::make_shared<BlockingCalls>();
};

}  // namespace

std::shared_ptr<privileged_calls::PrivilegedCalls> make_helper_calls(vantrel_runtime::Runtime* runtime,
                                                                     std::function<bool()> lock_held) {
  return std::make_shared<HelperCalls>(runtime, std::move(lock_held));
}

}  // namespace vantrel_daemon_server::privileged_peer_calls
