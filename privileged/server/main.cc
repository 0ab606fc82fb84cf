// vantrel-privileged-server: the root helper. Serves PrivilegedService on loopback TCP with mutual
// TLS, runs the loopback DNS proxy and the kill switch, and releases enforcement when the daemon
// falls silent while no lock is held.
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <csignal>
#include <memory>
#include <mutex>

#include "platform/packet_filter/packet_filter.h"
#include "platform/resolver/system_resolver.h"
#include "privileged/server/consent_relay.h"
#include "privileged/server/grpc_log_limit.h"
#include "privileged/server/port_owner.h"
#include "privileged/server/privileged_server.h"
#include "privileged/server/request_layers.h"
#include "privileged/server/service.h"
#include "privileged/server/settings.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "shared/process_start/process_start.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/errors.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/notice.h"
#ifdef VANTREL_HELPER_TEST_CLOCK
#include "tests/privileged/netns_test_clock.h"
#endif

#ifndef VANTREL_COMMIT
#define VANTREL_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "vantrel_privileged_server";
namespace mtls = vantrel_daemon_shared::mtls_provision;
namespace ps = vantrel_process_start;

constexpr auto kFirstRetry = 1s;
constexpr auto kLongestRetry = 30s;

vantrel_runtime::Result<void> ensure_privileged_helper_privileges() {
  if (::geteuid() != 0)
    return vantrel_runtime::fail("vantrel-privileged-server requires root privileges (effective UID 0).");
  return {};
}

// A flood of DNS clients must not run the helper out of descriptors: take the hard limit.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The gRPC server, once it listens, and what it serves; shared by the listener task and the
// teardown.
struct Listener {
  std::mutex mutex;
  std::unique_ptr<vantrel_privileged::PrivilegedServiceImpl> service;
  std::unique_ptr<grpc::Server> server;
  bool stopped = false;
};

struct ListenPlan {
  std::string address_text;  // as set
  std::string host;          // without brackets
  std::uint16_t port = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::shared_ptr<vantrel_privileged::PrivilegedServer> server;
  asio::any_io_executor blocking;
};

// Builds and starts the gRPC server; false when it could not listen.
bool try_listen(const ListenPlan& plan, Listener& listener) {
  auto service = std::make_unique<vantrel_privileged::PrivilegedServiceImpl>(plan.server, plan.blocking);
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(plan.address_text, plan.credentials, &bound_port);
  vantrel_privileged::privileged_router(builder, *service);
  auto server = builder.BuildAndStart();
  if (!server || bound_port == 0) return false;
  std::lock_guard lock(listener.mutex);
  if (listener.stopped) {
    server->Shutdown(std::chrono::system_clock::now());
    return true;
  }
  listener.service = std::move(service);
  listener.server = std::move(server);
  return true;
}

// Serves PrivilegedService. A port held by another process never ends the helper: whatever
// enforcement it holds stays in force while it logs who holds the port and tries again, backing off
// up to 30 s. Any other failure to listen ends the process with the start error.
asio::awaitable<void> listen_until_served(ListenPlan plan, std::shared_ptr<Listener> listener,
                                          ps::Process* process) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  while (true) {
    auto probe = vantrel_privileged::port_owner::probe_tcp_bind(plan.host, plan.port);
    if (probe) {
      auto attempt = [&plan, listener] { return try_listen(plan, *listener); };
      if (co_await process->runtime().spawn_blocking(attempt)) co_return;
      // The port may have been taken in between; anything else is not worth retrying.
      probe = vantrel_privileged::port_owner::probe_tcp_bind(plan.host, plan.port);
      if (probe) {
        VLOG_ERROR(kTarget, "vantrel-privileged-server exited with error",
                   {"error", "serve failed: could not listen on " + plan.address_text});
        process->request_stop(1);
        co_return;
      }
    }
    auto owner = vantrel_privileged::port_owner::tcp_listener_of(plan.port);
    VLOG_ERROR(kTarget, "the PrivilegedService port is taken; enforcement stays as it is, retrying",
               {"listen", plan.address_text}, {"port", plan.port}, {"owner", owner.value_or("unknown")},
               {"error", probe.error().message}, {"retry_in_ms", wait.count()});
    co_await process->clock().sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry));
  }
}

// The start-up and serve sequence: root check, mTLS material, listen address, server state (which
// adopts a kill switch left up and starts the proxy when it is), the SIGTERM restore, then the
// listener. It returns once serving has been handed to its task; the shared start-up keeps the
// process running until a stop is requested, and a start error ends it with code 1.
vantrel_runtime::Result<void> run(ps::Process& process) {
  vantrel_privileged::grpc_log_limit::install(process.clock());
  if (auto r = ensure_privileged_helper_privileges(); !r) return r;
  auto material = mtls::ensure_provisioned();
  if (!material)
    return vantrel_runtime::fail("provision privileged-helper mTLS material: " + material.error().message);
  auto settings = VANTREL_TRY(vantrel_privileged::settings_from_environment());
  auto listen = vantrel_privileged::parse_socket_address(settings.grpc_addr_text);
  if (!listen)
    return vantrel_runtime::fail(std::string(vantrel_privileged::kGrpcAddrVariable) +
                                 " invalid: " + listen.error().message);
  raise_descriptor_limit();

  // The gate's address sink runs tools: a thread of its own, off the DNS path.
  auto learning = std::make_shared<asio::thread_pool>(1);
  process.add_teardown("address learning", [learning] {
    learning->stop();
    learning->join();
  });
  vantrel_privileged::ServerDeps deps{&process.runtime(),
                                      &process.tasks(),
                                      &process.clock(),
                                      &process.random(),
                                      learning->get_executor(),
                                      vantrel_platform::packet_filter::make_nftables_filter(),
                                      vantrel_platform::resolver::make_system_resolver(),
                                      {}};
  auto resolver = deps.resolver;
  auto server = std::make_shared<vantrel_privileged::PrivilegedServer>(settings, deps);
  server->start();
  process.add_teardown("dns proxy", [server] { server->stop_dns_proxy(); });

  // SIGTERM: clear the DNS policy, lower the kill switch, then release resolvers still pointing at
  // the proxy; the process then ends with code 0. The listener keeps serving meanwhile.
  process.on_signal([server, resolver, rt = &process.runtime()](int) -> asio::awaitable<int> {
    VLOG_NOTICE(kTarget, "SIGTERM received; running always-safe restore before exit");
    auto restore = [server, resolver] {
      {
        vantrel_types::logging::Span span(kTarget, "helper.shutdown_restore");
        server->restore_all_now();
      }
      auto released = resolver->release_loopback();
      if (!released) {
        VLOG_ERROR(kTarget, "could not release the local-proxy resolvers",
                   {"error", released.error().message});
      } else if (!released->empty()) {
        std::string list;
        for (const auto& r : *released) list += (list.empty() ? "" : ", ") + r;
        VLOG_WARN(kTarget, "released resolvers still pointed at the local proxy", {"released", list});
      }
    };
    co_await rt->spawn_blocking(restore);
    co_return 0;
  });

  VLOG_NOTICE(kTarget, "starting vantrel-privileged-server (mTLS, client certificates required)",
              {"listen", settings.grpc_addr_text});
  auto listener = std::make_shared<Listener>();
  process.add_teardown("grpc server", [listener] {
    std::lock_guard lock(listener->mutex);
    listener->stopped = true;
    if (listener->server) listener->server->Shutdown(std::chrono::system_clock::now());
  });
  ListenPlan plan{settings.grpc_addr_text,
                  listen->address().to_string(),
                  listen->port(),
                  mtls::server_credentials(*material),
                  server,
                  process.runtime().blocking_executor()};
  process.tasks().spawn("grpc listener", listen_until_served(std::move(plan), listener, &process));
  return {};
}

}  // namespace

int main() {
  // Few allocation arenas: policy pushes build and free large tables on whichever blocking thread
  // runs them, and an arena per thread would keep each one's freed pages mapped.
  ::mallopt(M_ARENA_MAX, 2);
  // A fixed threshold: large blocks (a policy's name tables, a request's buffers) are mapped of their
  // own and handed back when freed. Left to adjust itself, the threshold rises after the first such
  // block is freed, and the next policy's tables are carved out of the heap instead, where freed
  // pages stay resident until a trim.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ps::ProcessSpec spec;
  spec.component = "privileged";
  spec.version = "0.1.0";
  spec.commit = VANTREL_COMMIT;
  spec.before_logging = [] {
    // The gate comes first so that the exporters built by the logging set-up see it.
    vantrel_privileged::consent_relay::gate_on_the_daemons_relay();
    // The helper has no error-report consent of its own: an empty gate never opens, so it sends none.
    vantrel_types::telemetry::errors::set_gate(std::filesystem::path{});
  };
  spec.runtime.name = "privileged";
  spec.runtime.worker_threads = 2;
  spec.runtime.blocking_threads = 4;
  // SIGTERM only: SIGINT and the rest keep their default actions (no restore).
  spec.stop_signals = {SIGTERM};
  spec.failure_message = "vantrel-privileged-server exited with error";
  spec.log_target = std::string(kTarget);
  spec.non_dumpable = true;
#ifdef VANTREL_HELPER_TEST_CLOCK
  // The build for the namespace tests only: its wall clock is a file the test moves.
  return ps::run_process_with(spec, run, vantrel_test::clock_from_environment(),
                              std::make_unique<vantrel_runtime::SystemRandom>(), true);
#else
  return ps::run_process(spec, run);
#endif
}
