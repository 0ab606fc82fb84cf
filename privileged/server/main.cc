// vantrel-privileged-server: the root helper. Serves PrivilegedService on loopback TCP with mutual
// TLS, runs the loopback DNS proxy and the kill switch, and releases enforcement when the daemon
// falls silent while no lock is held.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/packet_filter/packet_filter.h"
#include "platform/resolver/system_resolver.h"
#include "privileged/server/consent_relay.h"
#include "privileged/server/privileged_server.h"
#include "privileged/server/request_layers.h"
#include "privileged/server/service.h"
#include "privileged/server/settings.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "shared/types/telemetry/errors.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/otel.h"

#ifndef VANTREL_COMMIT
#define VANTREL_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace {

constexpr std::string_view kTarget = "vantrel_privileged_server";
namespace mtls = vantrel_daemon_shared::mtls_provision;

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

vantrel_runtime::Result<void> run() {
  if (auto r = ensure_privileged_helper_privileges(); !r) return r;
  auto material = mtls::ensure_provisioned();
  if (!material)
    return vantrel_runtime::fail("provision privileged-helper mTLS material: " + material.error().message);
  auto settings = vantrel_privileged::settings_from_environment();
  if (!settings) return std::unexpected(settings.error());
  if (auto listen = vantrel_privileged::parse_socket_address(settings->grpc_addr_text); !listen)
    return vantrel_runtime::fail(std::string(vantrel_privileged::kGrpcAddrVariable) +
                         " invalid: " + listen.error().message);
  raise_descriptor_limit();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::thread_pool blocking(4);
  asio::thread_pool learning(1);
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < cores; ++i) workers.emplace_back([&io] { io.run(); });

  vantrel_privileged::ServerDeps deps{io.get_executor(),
                                      blocking.get_executor(),
                                      learning.get_executor(),
                                      vantrel_platform::packet_filter::make_nftables_filter(),
                                      vantrel_platform::resolver::make_system_resolver(),
                                      {},
                                      {}};
  auto resolver = deps.resolver;
  auto server = std::make_shared<vantrel_privileged::PrivilegedServer>(*settings, deps);
  server->start();

  // SIGTERM: clear the DNS policy, lower the kill switch, then release resolvers still pointing at
  // the proxy, and end at once.
  asio::signal_set term(io, SIGTERM);
  term.async_wait([&](std::error_code ec, int) {
    if (ec) return;
    asio::post(blocking, [server, resolver] {
      VLOG_INFO(kTarget, "SIGTERM received; running always-safe restore before exit");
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
      vantrel_types::logging::shutdown();
      std::fflush(stdout);
      ::_exit(0);
    });
  });

  VLOG_INFO(kTarget, "starting vantrel-privileged-server (mTLS, client certificates required)",
            {"listen", settings->grpc_addr_text});
  vantrel_privileged::PrivilegedServiceImpl service(server, blocking.get_executor());
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(settings->grpc_addr_text, mtls::server_credentials(*material), &bound_port);
  vantrel_privileged::privileged_router(builder, service);
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server || bound_port == 0) {
    io.stop();
    for (auto& w : workers) w.join();
    return vantrel_runtime::fail("serve failed: could not listen on " + settings->grpc_addr_text);
  }
  grpc_server->Wait();
  io.stop();
  for (auto& w : workers) w.join();
  return {};
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  vantrel_types::telemetry::otel::set_build_version("0.1.0", VANTREL_COMMIT);
  // The gate comes first so that the exporters built by the logging set-up see it.
  vantrel_privileged::consent_relay::gate_on_the_daemons_relay();
  // The helper has no error-report consent of its own: an empty gate never opens, so it sends none.
  vantrel_types::telemetry::errors::set_gate(std::filesystem::path{});
  vantrel_types::logging::init_with_component("privileged");
  auto result = run();
  if (!result) {
    VLOG_ERROR(kTarget, "vantrel-privileged-server exited with error", {"error", result.error().message});
    vantrel_types::logging::shutdown();
    return 1;
  }
  vantrel_types::logging::shutdown();
  return 0;
}
