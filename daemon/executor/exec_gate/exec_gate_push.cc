#include "daemon/executor/exec_gate/exec_gate_push.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstdlib>

#include "privileged.grpc.pb.h"
#include "shared/daemon_shared/installed_apps.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::exec_gate_push {
namespace {

constexpr std::string_view kLogTarget = "vantrel_daemon_executor::exec_gate_push";
namespace pb = vantrel_daemon_protobuf;

std::string status_kind(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
      return "cancelled";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "deadline_exceeded";
    case grpc::StatusCode::UNAVAILABLE:
      return "unavailable";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "unimplemented";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "permission_denied";
    case grpc::StatusCode::INTERNAL:
      return "internal";
    default:
      return "unknown";
  }
}

GateError rpc_error(std::string_view call, const grpc::Status& status) {
  return GateError{status_kind(status.error_code()), std::string(call) + ": " + status.error_message()};
}

std::unique_ptr<grpc::ClientContext> call_context() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  return ctx;
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<GatePush> push, vantrel_runtime::Runtime* runtime,
                                     vantrel_runtime::Clock* clock, std::chrono::milliseconds period,
                                     LockSource lock_held) {
  bool failing = false;
  for (;;) {
    co_await clock->sleep_for(period);
    auto beat = [push, lock_held] {
      return push->heartbeat_carrying_the_lock_as_it_stands(lock_held ? lock_held() : false);
    };
    GateResult r = co_await runtime->spawn_blocking(std::move(beat));
    if (r) {
      failing = false;
    } else if (!failing) {
      failing = true;
      VLOG_WARN(kLogTarget, "exec gate heartbeat: " + r.error().message, {"kind", r.error().kind});
    } else {
      VLOG_DEBUG(kLogTarget, "exec gate heartbeat: " + r.error().message, {"kind", r.error().kind});
    }
  }
}

}  // namespace

std::vector<BundleRoot> bundle_roots(const std::vector<std::string>& patterns,
                                     const std::vector<std::pair<std::string, std::string>>& apps) {
  std::vector<BundleRoot> out;
  if (patterns.empty() || apps.empty()) return out;
  for (const auto& pattern : patterns) {
    if (std::any_of(out.begin(), out.end(), [&](const BundleRoot& r) { return r.pattern == pattern; }))
      continue;
    for (const auto& [id, path] : apps) {
      if (id == pattern && !path.empty()) {
        out.push_back(BundleRoot{pattern, path});
        break;
      }
    }
  }
  return out;
}

std::vector<BundleRoot> resolve_bundle_roots(const std::vector<std::string>& patterns) {
  std::vector<std::pair<std::string, std::string>> apps;
  auto installed = vantrel_daemon_shared::installed_apps::discover_installed_apps();
  if (!installed) {
    VLOG_WARN(kLogTarget, "exec gate push: installed-app discovery failed (" + installed.error().message +
                              "); the gate resolves roots itself");
  } else {
    for (auto& a : *installed) apps.emplace_back(std::move(a.bundle_id), std::move(a.path));
  }
  return bundle_roots(patterns, apps);
}

std::shared_ptr<GatePush> GatePush::create(Options options) {
  return std::shared_ptr<GatePush>(new GatePush(std::move(options)));
}

GatePush::~GatePush() {
  {
    std::lock_guard lock(worker_mutex_);
    stop_ = true;
  }
  worker_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void GatePush::start_worker(std::chrono::milliseconds period) {
  std::lock_guard lock(worker_mutex_);
  if (worker_started_) return;
  worker_started_ = true;
  worker_ = std::thread([this, period] {
    vantrel_runtime::set_current_thread_name("vantrel-exec-gate");
    worker_loop(period);
  });
}

void GatePush::worker_loop(std::chrono::milliseconds period) {
  bool failing = false;
  auto next_beat = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(worker_mutex_);
  for (;;) {
    worker_cv_.wait_until(lock, next_beat, [&] { return stop_ || wake_deliver_ || wake_beat_; });
    if (stop_) return;
    const bool deliver_now = std::exchange(wake_deliver_, false);
    const bool beat = std::exchange(wake_beat_, false) || std::chrono::steady_clock::now() >= next_beat;
    lock.unlock();
    if (deliver_now) {
      if (auto r = deliver_traced(true); !r)
        VLOG_WARN(kLogTarget, "exec gate push: " + r.error().message, {"kind", r.error().kind});
    }
    if (beat) {
      auto r = heartbeat_carrying_the_lock_as_it_stands(lock_held_.load());
      if (r) {
        failing = false;
      } else if (!failing) {
        failing = true;
        VLOG_WARN(kLogTarget, "exec gate heartbeat: " + r.error().message, {"kind", r.error().kind});
      } else {
        VLOG_DEBUG(kLogTarget, "exec gate heartbeat: " + r.error().message, {"kind", r.error().kind});
      }
      next_beat = std::chrono::steady_clock::now() + period;
    }
    lock.lock();
  }
}

void GatePush::set_lock_held(bool held) {
  lock_held_.store(held);
}

void GatePush::attach(vantrel_runtime::Runtime& runtime) {
  std::lock_guard lock(runtime_mutex_);
  runtime_ = &runtime;
}

void GatePush::issue(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  const std::uint64_t n = issue_counter_.fetch_add(1) + 1;
  {
    std::lock_guard lock(pending_mutex_);
    pending_.emplace(
        Pending{n, std::move(list), telemetry_glue::Issued::capture(), std::chrono::steady_clock::now()});
  }
  {
    std::lock_guard lock(worker_mutex_);
    if (worker_started_) {
      wake_deliver_ = true;
      worker_cv_.notify_all();
      return;
    }
  }
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_ || runtime_->is_shut_down()) {
    VLOG_WARN(kLogTarget,
              "exec gate push: no asynchronous runtime is running; the next heartbeat delivers the list");
    return;
  }
  // One delivery waiting is enough: it sends whatever list is pending when it starts.
  if (delivery_queued_.exchange(true)) return;
  asio::post(runtime_->blocking_executor(), [self = shared_from_this()] {
    self->delivery_queued_ = false;
    if (auto r = self->deliver_traced(true); !r) {
      VLOG_WARN(kLogTarget, "exec gate push: " + r.error().message, {"kind", r.error().kind});
    }
  });
}

bool GatePush::delivered() const {
  std::optional<std::uint64_t> pending;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_) pending = pending_->issue;
  }
  if (!pending) return false;
  std::lock_guard lock(ack_mutex_);
  return ack_ && ack_->issue == *pending && ack_->generation == generation_.load();
}

bool GatePush::socket_present() const {
  struct stat st {};
  return ::lstat(options_.socket_path.c_str(), &st) == 0;
}

void GatePush::forget_channel() {
  std::lock_guard lock(channel_mutex_);
  channel_.reset();
}

std::expected<std::shared_ptr<grpc::Channel>, GateError> GatePush::channel() {
  std::lock_guard lock(channel_mutex_);
  if (channel_) return channel_;
  auto connected = options_.connector(options_.socket_path);
  if (!connected) return std::unexpected(GateError{"connect", connected.error().message});
  if (!options_.trusted_peer(connected->peer_uid)) {
    // Whoever serves this socket is not the gate: it is never told what is blocked, and nothing it
    // answers counts.
    return std::unexpected(
        GateError{"connect", "the exec gate at " + options_.socket_path.string() + " is served by uid " +
                                 std::to_string(connected->peer_uid) + ", not root; ignored"});
  }
  generation_.fetch_add(1);
  // The channel runs over the socket connected above, so it names no endpoint of its own (and has
  // none that could be invalid). The client layers of every call to a helper: trace propagation and
  // the diagnostics relay.
  channel_ = grpc::experimental::CreateCustomInsecureChannelWithInterceptorsFromFd(
      "exec-gate", connected->socket.release(), grpc::ChannelArguments(),
      vantrel_types::telemetry::grpc::client_interceptors({.client_span = true, .relay_diagnostics = true}));
  return channel_;
}

GateResult GatePush::send(std::uint64_t issue, std::vector<std::string> list) {
  std::vector<BundleRoot> roots;
  try {
    roots = options_.resolver ? options_.resolver(list) : std::vector<BundleRoot>{};
  } catch (const std::exception& e) {
    return std::unexpected(GateError{"internal", std::string("resolving bundle roots failed: ") + e.what()});
  }
  auto ch = channel();
  if (!ch) return std::unexpected(ch.error());
  pb::SetAppBlacklistRequest request;
  const std::size_t count = list.size();
  for (auto& p : list) request.add_patterns(std::move(p));
  for (const auto& r : roots) {
    auto* root = request.add_bundle_roots();
    root->set_pattern(r.pattern);
    root->set_path(r.path);
  }
  auto stub = pb::PrivilegedService::NewStub(*ch);
  const std::uint64_t before = generation_.load();
  pb::SetAppBlacklistResponse response;
  auto ctx = call_context();
  grpc::Status status = stub->SetAppBlacklist(ctx.get(), request, &response);
  const std::uint64_t now = generation_.load();
  auto clear_ack = [this] {
    std::lock_guard lock(ack_mutex_);
    ack_.reset();
  };
  if (!status.ok()) {
    clear_ack();
    forget_channel();
    return std::unexpected(rpc_error("exec gate SetAppBlacklist", status));
  }
  if (!response.ok()) {
    clear_ack();
    return std::unexpected(GateError{
        "rejected", "the gate refused the list: " +
                        (response.has_message() ? response.message() : std::string("no reason given"))});
  }
  if (now != before) {
    clear_ack();
    return std::unexpected(
        GateError{"unavailable", "the gate reconnected while the list was in flight; it is re-sent"});
  }
  {
    std::lock_guard lock(ack_mutex_);
    ack_ = Ack{issue, now};
  }
  VLOG_INFO(kLogTarget, "exec gate push: list delivered (patterns=" + std::to_string(count) + " roots=" +
                            std::to_string(roots.size()) + " issue=" + std::to_string(issue) + ")");
  return {};
}

GateResult GatePush::deliver_traced(bool after_issue) {
  std::lock_guard lock(delivery_mutex_);
  std::optional<Pending> pending;
  {
    std::lock_guard p(pending_mutex_);
    pending = pending_;
  }
  if (!pending || delivered()) return {};
  if (!socket_present()) {
    // No gate on this machine, or not running: nothing to say.
    forget_channel();
    return {};
  }
  if (!after_issue) return send(pending->issue, std::move(pending->list));
  telemetry_glue::PushSpan span("ExecGate SetAppBlacklist", pending->issued, pending->queued);
  auto sent = send(pending->issue, std::move(pending->list));
  if (!sent) span.fail(sent.error().kind, sent.error().message);
  return sent;
}

GateResult GatePush::heartbeat_carrying_the_lock_as_it_stands(bool lock_held) {
  std::lock_guard lock(heartbeat_mutex_);
  if (!socket_present()) {
    forget_channel();
    return {};
  }
  auto ch = channel();
  if (!ch) return std::unexpected(ch.error());
  auto stub = pb::PrivilegedService::NewStub(*ch);
  pb::PingPrivilegedRequest request;
  request.set_lock_held(lock_held);
  pb::PingPrivilegedResponse response;
  auto ctx = call_context();
  grpc::Status status = stub->Ping(ctx.get(), request, &response);
  if (!status.ok()) {
    forget_channel();
    return std::unexpected(rpc_error("exec gate Ping", status));
  }
  return deliver_traced();
}

void GatePush::spawn_heartbeat(vantrel_runtime::TaskSet& tasks, vantrel_runtime::Clock& clock,
                               std::chrono::milliseconds period, LockSource lock_held) {
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) {
    VLOG_WARN(kLogTarget,
              "exec gate heartbeat: no asynchronous runtime is running; the heartbeat is not started");
    return;
  }
  tasks.spawn("exec-gate-heartbeat",
              heartbeat_loop(shared_from_this(), runtime_, &clock, period, std::move(lock_held)));
}

void GatePush::heartbeat_now(LockSource lock_held) {
  {
    // With its own thread, the push's worker sends it: the state is read now, the beat goes at once.
    std::lock_guard lock(worker_mutex_);
    if (worker_started_) {
      if (lock_held) lock_held_.store(lock_held());
      wake_beat_ = true;
      worker_cv_.notify_all();
      return;
    }
  }
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_ || runtime_->is_shut_down()) {
    VLOG_WARN(
        kLogTarget,
        "exec gate lock ping: no asynchronous runtime is running; the next heartbeat carries the lock state");
    return;
  }
  asio::post(runtime_->blocking_executor(), [self = shared_from_this(), lock_held = std::move(lock_held)] {
    if (auto r = self->heartbeat_carrying_the_lock_as_it_stands(lock_held ? lock_held() : false); !r) {
      VLOG_DEBUG(kLogTarget, "exec gate lock ping: " + r.error().message, {"kind", r.error().kind});
    }
  });
}

std::shared_ptr<GatePush> exec_gate() {
  // Never destroyed: its worker may still run while the process ends.
  static const auto* gate = new std::shared_ptr<GatePush>(GatePush::create(GatePush::Options{}));
  return *gate;
}

}  // namespace vantrel_daemon_executor::exec_gate_push
