#include "daemon/executor/privileged_client/client.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/paths/paths.h"
#include "privileged.pb.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::privileged_client {

namespace {

namespace pb = vantrel_daemon_protobuf;
namespace glue = telemetry_glue;

template <class Response>
std::optional<std::string> detail_of(const Response& r) {
  if (!r.has_message()) return std::nullopt;
  return r.message();
}

}  // namespace

std::optional<std::string_view> PolicyStream::latest_op() const {
  std::lock_guard lock(mutex_);
  if (!latest_) return std::nullopt;
  return latest_->op;
}

LatestStatement PolicyStream::state(std::string_view op, std::shared_ptr<const PushFactory> factory,
                                    std::shared_ptr<const PushFactory> locked_first) {
  std::optional<policy_batch::BatchGate> gate = policy_batch::current_gate();
  std::lock_guard lock(mutex_);
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  latest_ = LatestStatement{op, std::move(factory), generation, std::move(gate), std::move(locked_first)};
  return *latest_;
}

std::optional<LatestStatement> PolicyStream::replay() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

bool HelperInstance::is_new(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(mutex_);
  if (id_ && *id_ == id) return false;
  id_ = id;
  return true;
}

std::optional<std::string> HelperInstance::last() const {
  std::lock_guard lock(mutex_);
  return id_;
}

PrivilegedClient::PrivilegedClient(HelperChannel& channel) : channel_(channel) {}

void PrivilegedClient::attach(vantrel_runtime::TaskSet* tasks) {
  tasks_.store(tasks);
}

namespace {
asio::awaitable<void> logged_push(std::string op, asio::awaitable<HelperResult<void>> push) {
  auto result = co_await std::move(push);
  if (!result)
    VLOG_WARN(kTarget, "privileged helper " + op + ": " + result.error().message(), {"op", op},
              {"error", result.error().message()}, {"error.type", result.error().kind()});
}
}  // namespace

void PrivilegedClient::spawn_privileged_op(std::string_view op, asio::awaitable<HelperResult<void>> push) {
  auto* tasks = tasks_.load();
  if (!tasks) {
    VLOG_WARN(kTarget,
              "privileged helper " + std::string(op) + ": no asynchronous runtime is running; push skipped",
              {"op", op});
    return;
  }
  tasks->spawn(std::string(op), logged_push(std::string(op), std::move(push)));
}

void PrivilegedClient::state_policy(std::string_view op, PolicyStream& stream, PushFactory factory,
                                    std::shared_ptr<const PushFactory> locked_first) {
  const LatestStatement stated =
      stream.state(op, std::make_shared<const PushFactory>(std::move(factory)), std::move(locked_first));
  QueuedPush push{&stream,
                  op,
                  stated.factory,
                  stated.generation,
                  false,
                  glue::Issued::capture(),
                  std::chrono::steady_clock::now()};
  if (!tasks_.load()) {
    VLOG_WARN(kTarget,
              "privileged helper " + std::string(op) + ": no asynchronous runtime is running; push skipped",
              {"op", op});
    return;
  }
  // Inside a batch the push takes its place when the batch closes (the close runs its callbacks in
  // the order they were registered, so the statements keep their order); outside one, at once.
  policy_batch::on_close([this, push = std::move(push)]() mutable { enter_queue(std::move(push)); });
}

void PrivilegedClient::enter_queue(QueuedPush push, bool ahead) {
  auto* tasks = tasks_.load();
  if (!tasks) {
    VLOG_WARN(
        kTarget,
        "privileged helper " + std::string(push.op) + ": no asynchronous runtime is running; push skipped",
        {"op", push.op});
    return;
  }
  bool start;
  {
    std::lock_guard lock(queue_mutex_);
    if (ahead) {
      queue_.push_front(std::move(push));
    } else {
      queue_.push_back(std::move(push));
    }
    start = !std::exchange(queue_running_, true);
  }
  if (start) tasks->spawn("PolicyQueue", run_queue());
}

asio::awaitable<void> PrivilegedClient::enter_queue_after(policy_batch::BatchGate gate, QueuedPush push) {
  co_await gate.closed();
  enter_queue(std::move(push));
}

asio::awaitable<void> PrivilegedClient::run_queue() {
  // A runner that ends early (aborted) leaves what waits queued; the next push starts a new runner.
  struct Release {
    PrivilegedClient* client;
    bool drained = false;
    ~Release() {
      if (drained) return;
      std::lock_guard lock(client->queue_mutex_);
      client->queue_running_ = false;
    }
  } release{this};
  for (;;) {
    std::optional<QueuedPush> next;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        queue_running_ = false;
        release.drained = true;
        break;
      }
      next.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    co_await send_queued(std::move(*next));
  }
}

asio::awaitable<void> PrivilegedClient::send_queued(QueuedPush push) {
  // Judged now that the turn has come: a newer statement made meanwhile is queued behind this one.
  if (push.stream->generation_.load() != push.generation) {
    if (!push.replay)
      VLOG_DEBUG(kTarget,
                 "privileged helper " + std::string(push.op) + ": superseded by a newer push; skipping",
                 {"op", push.op});
    co_return;
  }
  std::string op(push.op);
  co_await logged_push(op, glue::traced_push(op, std::move(push.issued), push.queued, (*push.factory)()));
}

void PrivilegedClient::block_internet_background() {
  state_policy("BlockInternet", internet_, [this] { return block_internet(); });
}
void PrivilegedClient::unblock_internet_background() {
  state_policy("UnblockInternet", internet_, [this] { return unblock_internet(); });
}
void PrivilegedClient::clear_dns_policy_background() {
  state_policy("ClearDnsPolicy", dns_, [this] { return clear_dns_policy(); });
}
void PrivilegedClient::apply_dns_policy_background(std::vector<std::string> dns_blocked_pipes,
                                                   std::map<std::string, std::string> dns_remapping,
                                                   std::size_t locked_pipes) {
  locked_pipes = std::min(locked_pipes, dns_blocked_pipes.size());
  auto policy =
      std::make_shared<const std::pair<std::vector<std::string>, std::map<std::string, std::string>>>(
          std::move(dns_blocked_pipes), std::move(dns_remapping));
  std::shared_ptr<const PushFactory> locked_first;
  // Worth a push of its own only when something follows it.
  if (locked_pipes > 0 && locked_pipes < policy->first.size()) {
    locked_first = std::make_shared<const PushFactory>([this, policy, locked_pipes] {
      std::vector<std::string> locked(policy->first.begin(),
                                      policy->first.begin() + static_cast<std::ptrdiff_t>(locked_pipes));
      return apply_dns_policy(std::move(locked), policy->second, locked_pipes);
    });
  }
  state_policy(
      "ApplyDnsPolicy", dns_,
      [this, policy, locked_pipes] { return apply_dns_policy(policy->first, policy->second, locked_pipes); },
      std::move(locked_first));
}

void PrivilegedClient::ensure_dns_proxy_background() {
  ensure_issued_.store(true);
  auto issued = glue::Issued::capture();
  spawn_privileged_op("EnsureDnsProxy",
                      glue::traced_push("EnsureDnsProxy", std::move(issued), std::chrono::steady_clock::now(),
                                        ensure_dns_proxy()));
}

asio::awaitable<HelperResult<void>> PrivilegedClient::ok_call(std::string_view op,
                                                              const google::protobuf::Message& request,
                                                              google::protobuf::Message& response,
                                                              std::string_view fallback) {
  auto done = co_await channel_.call(op, path(op), request, response);
  if (!done) co_return done;
  // Every answer of these pushes carries `ok` (field 1) and an optional `message` (field 2).
  const auto* d = response.GetDescriptor();
  const auto* r = response.GetReflection();
  const bool ok = r->GetBool(response, d->FindFieldByNumber(1));
  if (ok) co_return HelperResult<void>{};
  const auto* m = d->FindFieldByNumber(2);
  std::optional<std::string> detail;
  if (r->HasField(response, m)) detail = r->GetString(response, m);
  co_return std::unexpected(HelperError::rejected(std::move(detail), fallback));
}

asio::awaitable<HelperResult<void>> PrivilegedClient::block_internet() {
  pb::BlockInternetRequest request;
  pb::BlockInternetResponse response;
  co_return co_await ok_call("BlockInternet", request, response, "BlockInternet rejected");
}

asio::awaitable<HelperResult<void>> PrivilegedClient::unblock_internet() {
  pb::UnblockInternetRequest request;
  pb::UnblockInternetResponse response;
  co_return co_await ok_call("UnblockInternet", request, response, "UnblockInternet rejected");
}

asio::awaitable<HelperResult<void>> PrivilegedClient::clear_dns_policy() {
  // A refusal to clear is a refusal like any other: answering success would report a policy gone
  // that the helper still enforces (or a steering it failed to lower).
  pb::ClearDnsPolicyRequest request;
  request.set_data_folder(own_data_folder());
  pb::ClearDnsPolicyResponse response;
  co_return co_await ok_call("ClearDnsPolicy", request, response, "ClearDnsPolicy rejected");
}

asio::awaitable<HelperResult<void>> PrivilegedClient::apply_dns_policy(
    std::vector<std::string> dns_blocked_pipes, std::map<std::string, std::string> dns_remapping,
    std::size_t locked_pipes) {
  pb::ApplyDnsPolicyRequest request;
  request.set_data_folder(own_data_folder());
  request.set_locked_pipes(static_cast<std::uint32_t>(std::min(locked_pipes, dns_blocked_pipes.size())));
  for (auto& p : dns_blocked_pipes) request.add_dns_blocked_pipes(std::move(p));
  for (auto& [from, to] : dns_remapping) (*request.mutable_dns_remapping())[from] = to;
  pb::ApplyDnsPolicyResponse response;
  co_return co_await ok_call("ApplyDnsPolicy", request, response, "ApplyDnsPolicy rejected");
}

asio::awaitable<HelperResult<void>> PrivilegedClient::ensure_dns_proxy() {
  pb::EnsureDnsProxyRequest request;
  pb::EnsureDnsProxyResponse response;
  auto done = co_await channel_.call("EnsureDnsProxy", path("EnsureDnsProxy"), request, response);
  if (!done) co_return done;
  if (response.running()) co_return HelperResult<void>{};
  co_return std::unexpected(HelperError::rejected(detail_of(response), "privileged DNS proxy not running"));
}

const std::string& own_data_folder() {
  // The folders are settled once the daemon's clean start has run, before any call to the helper.
  static const std::string folder = [] {
    auto dirs = vantrel_platform::paths::process_paths().daemon_dirs();
    if (!dirs) return std::string();
    std::error_code ec;
    auto absolute = std::filesystem::absolute(dirs->data, ec);
    return ec ? std::string() : absolute.lexically_normal().string();
  }();
  return folder;
}

PrivilegedClient& process_client() {
  static PrivilegedClient client(helper());
  return client;
}

}  // namespace vantrel_daemon_executor::privileged_client
