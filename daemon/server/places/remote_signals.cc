#include "daemon/server/places/remote_signals.h"

#include "daemon/backend/sensing/remote_leaf.h"
#include "sync/client.h"
#include "sync/cloud_endpoint.h"
#include "sync/load_shed/retry.h"

namespace vantrel_daemon_server::remote_signals {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace rl = vantrel_daemon_backend::remote_leaf;
namespace sc = vantrel_sync::client;
using vantrel_sync::grpc_call::ServerStream;

// Hands the stream's items to the leaf until the leaf lets go (its receiver closes the channel).
asio::awaitable<void> pump(ServerStream<pb::Signal> stream,
                           vantrel_runtime::ChannelSender<rl::SignalItem> out) {
  while (true) {
    auto item = co_await stream.next();
    if (!item) {
      rl::SignalItem failed = std::unexpected("watch_signals: " + item.error().message);
      co_await out.send(std::move(failed));
      co_return;
    }
    const bool ended = !item->has_value();
    rl::SignalItem next = std::move(*item);
    if (!co_await out.send(std::move(next)) || ended) {
      stream.cancel();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<std::expected<rl::Subscription, std::string>> subscribe(
    std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens, vantrel_runtime::Clock* clock,
    vantrel_runtime::TaskSet* tasks) {
  sc::CallEnv env;
  env.clock = clock;
  auto client = sc::connect(sc::vantrel_sync_uri(), env);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::int64_t ms = clock->now_unix_ms();
  auto request =
      vantrel_sync::auth::apply_to_request(vantrel_sync::call::Request<pb::WatchSignalsRequest>{}, *tokens,
                                           ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000));
  if (!request) co_return std::unexpected(std::move(request.error().message));
  auto stream = co_await sc::within<ServerStream<pb::Signal>>(
      *clock, sc::kDirectBound, client->server_stream<pb::Signal>("WatchSignals", std::move(*request)));
  if (!stream) {
    const auto& status = stream.error();
    co_return std::unexpected(vantrel_sync::load_shed::with_hint_marker(
        vantrel_sync::auth::format_rpc_error("watch_signals",
                                             status.code == grpc::StatusCode::UNAUTHENTICATED, status),
        vantrel_sync::load_shed::status_hint(status)));
  }
  auto [tx, rx] = vantrel_runtime::make_channel<rl::SignalItem>(16);
  tasks->spawn("remote-leaf-signals", pump(std::move(*stream), std::move(tx)));
  co_return std::move(rx);
}

vantrel_daemon_backend::SharedRemoteLeafSource make_source(
    std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens, vantrel_runtime::Clock& clock,
    vantrel_runtime::TaskSet& tasks, std::string device_id) {
  rl::StreamDeps deps;
  deps.clock = &clock;
  deps.jitter = [] { return vantrel_sync::load_shed::jitter(); };
  auto* clock_ptr = &clock;
  auto* tasks_ptr = &tasks;
  deps.subscribe = [tokens, clock_ptr, tasks_ptr]() { return subscribe(tokens, clock_ptr, tasks_ptr); };
  auto held = [tokens] { return tokens->current().has_value(); };
  return std::make_shared<rl::WatchSignalsLeafSource>(std::move(device_id), std::move(deps), std::move(held));
}

}  // namespace vantrel_daemon_server::remote_signals
