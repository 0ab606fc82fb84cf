#include "daemon/server/run_server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "daemon/backend/activity/block_log.h"
#include "daemon/backend/activity/block_log_sink.h"
#include "daemon/backend/alerts/desktop_notifier.h"
#include "daemon/backend/alerts/disguise_alerts.h"
#include "daemon/backend/alerts/disguise_reports.h"
#include "daemon/backend/alerts/notification_prefs.h"
#include "daemon/backend/browsers/close_warning_panel.h"
#include "daemon/backend/locks/lock_clock.h"
#include "daemon/backend/sensing/geofence_sensor.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/browser_bridge/daemon_bridge.h"
#include "daemon/browser_bridge/service.h"
#include "daemon/executor/linux_executor.h"
#include "daemon/executor/test_executor.h"
#include "daemon/server/app_removal_watch.h"
#include "daemon/server/block_info_sources.h"
#include "daemon/server/block_notification.h"
#include "daemon/server/cloud/disguise_uplink.h"
#include "daemon/server/daemon_ipc_listener.h"
#include "daemon/server/desktop_activity.h"
#include "daemon/server/partners/partner_approval_watch.h"
#include "daemon/server/request_watch.h"
#include "daemon/server/stubs/profile_service_server.h"
#include "daemon/server/stubs/request_bounds.h"
#include "daemon/server/tls_front.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "platform/paths/paths.h"
#include "platform/service_manager/notify.h"
#include "platform/service_manager/service_manager.h"
#include "shared/daemon_shared/grpc_unix.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "shared/daemon_shared/teardown_refusal.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/notice.h"

namespace vantrel_daemon_server {

namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server";
// How long the start-up write waits for the first ListProfiles to be answered (a large one: and its
// memory handed back, half a second after it).
constexpr auto kStartupWriteWaitsForAList = std::chrono::milliseconds(1500);
namespace listener = daemon_ipc_listener;
namespace mtls = vantrel_daemon_shared::mtls_provision;

constexpr std::string_view kServeHint =
    ". For TCP, if the address is already in use choose another VANTREL_DAEMON_GRPC_ADDR (and matching "
    "GRPC_SERVER_ADDRESS on the desktop app), or stop the other process. For UDS, a stale socket or "
    "unwritable "
    "runtime dir is the usual cause (override with VANTREL_DAEMON_SOCK). Certificate errors (TCP) mean the "
    "per-install mTLS material (provisioned under VANTREL_MTLS_DIR) is unreadable or mismatched between "
    "peers "
    "\u2014 delete it to re-provision, or point both peers at the same VANTREL_MTLS_DIR.";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What serving holds until the teardown: the gRPC server, the accept loop of the claimed socket
// and the stub registered on the server.
struct Serving {
  std::unique_ptr<stubs::ProfileServiceServer> stub;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<vantrel_daemon_shared::grpc_unix::ClaimedSocketServer> accept;
  std::shared_ptr<request_watch::Relay> relay;
  std::unique_ptr<tls_front::TlsFront> tls;

  void stop_at_once() {
    if (accept) accept->stop();
    if (tls) tls->stop();
    if (relay) relay->stop();
    if (server) {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
    }
  }
};

// The router: the server's trace layer, then ProfileService as the only service, with no
// compression accepted or sent. The stub itself refuses compressed requests and requests over
// 4 MiB, so the transport lets them through to it (request_bounds::configure_transport). The
// streams a client may open at once are announced (and held by the socket's relay).
void profile_service_router(grpc::ServerBuilder& builder, stubs::ProfileServiceServer& stub) {
  builder.RegisterCallbackGenericService(&stub);
  stubs::request_bounds::configure_transport(builder);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             static_cast<int>(request_watch::kMaxConcurrentStreams));
}

// The TCP listener's connections: the relay's, and room for handshakes beside them, so that the
// relay's choice of an idle connection to close holds on TCP too; fewer where the descriptor limit
// leaves less for five descriptors a connection.
constexpr std::size_t kHandshakeRoom = 16;
std::size_t tcp_connections(std::size_t relay_connections) {
  return std::min(relay_connections + kHandshakeRoom,
                  tls_front::connections_for(request_watch::Relay::descriptor_limit(),
                                             request_watch::Relay::kDescriptorReserve));
}

// The data folder's claim, held from before the first store is read until the process ends: a
// second daemon given another socket still finds the store taken.
std::optional<vantrel_daemon_shared::daemon_ipc::DataDirClaim>& data_dir_claim() {
  static std::optional<vantrel_daemon_shared::daemon_ipc::DataDirClaim> claim;
  return claim;
}

vantrel_runtime::Result<void> claim_data_dir() {
  auto dir = vantrel_daemon_backend::storage::resource_manager::vault_data_dir();
  // Without a data folder every store stays in memory (their own loaders say so): nothing to share.
  if (!dir) return {};
  auto claim = vantrel_daemon_shared::daemon_ipc::claim_data_dir(*dir);
  if (!claim) {
    if (claim.error().already_served())
      return vantrel_runtime::fail(claim.error().message + std::string(listener::kOneStoreHint));
    return vantrel_runtime::fail(claim.error().message);
  }
  data_dir_claim().emplace(std::move(*claim));
  return {};
}

vantrel_runtime::Result<std::shared_ptr<Serving>> bind_and_serve(listener::ListenerChoice choice,
                                                                 std::shared_ptr<VantrelDaemonServer> server,
                                                                 vantrel_process_start::Process& process) {
  auto& runtime = process.runtime();
  auto serving = std::make_shared<Serving>();
  serving->stub = std::make_unique<stubs::ProfileServiceServer>(server, runtime.executor());
  grpc::ServerBuilder builder;
  if (choice.tcp_override) {
    auto address = listener::parse_socket_address(*choice.tcp_override);
    if (!address)
      return vantrel_runtime::fail(
          "VANTREL_DAEMON_GRPC_ADDR: invalid socket address (use e.g. 127.0.0.1:50051): " +
          address.error().message);
    // The installation's set, or the user's own server identity beside the set's authority where
    // root provisioned the set and keeps its server key.
    auto material = mtls::listener_material();
    if (!material)
      return vantrel_runtime::fail("provision daemon mTLS material: " + material.error().message);
    VLOG_NOTICE(kTarget,
                "starting VantrelDaemon gRPC listener (legacy TCP, mTLS, client certificates required)",
                {"addr", *address});
    profile_service_router(builder, *serving->stub);
    serving->server = builder.BuildAndStart();
    if (!serving->server)
      return vantrel_runtime::fail("Server failed to listen on " + choice.label() +
                                   ": the gRPC server did not start" + std::string(kServeHint));
    auto listening = tls_front::listen_tcp(*address);
    if (!listening) {
      serving->stop_at_once();
      return vantrel_runtime::fail("Server failed to listen on " + choice.label() + ": could not bind " +
                                   *address + ": " + listening.error().message + std::string(kServeHint));
    }
    // TLS ends in the daemon's own front, so that every connection is read by the relay as the Unix
    // socket's are, within the same bounds.
    serving->relay = request_watch::Relay::start();
    if (!serving->relay) {
      ::close(*listening);
      serving->stop_at_once();
      return vantrel_runtime::fail("Server failed to listen on " + choice.label() +
                                   ": the socket's relay did not start" + std::string(kServeHint));
    }
    tls_front::Options options;
    options.max_connections = tcp_connections(serving->relay->max_connections());
    options.hand_on = [relay = serving->relay, grpc_server = serving->server.get()](int plaintext) {
      const int served = relay->interpose(plaintext);
      if (served >= 0) grpc::AddInsecureChannelFromFd(grpc_server, served);  // takes it
    };
    auto front = tls_front::TlsFront::start(
        *listening, {material->ca_cert, material->server_cert, material->server_key}, std::move(options));
    if (!front) {
      serving->stop_at_once();
      return vantrel_runtime::fail("Failed to configure TLS server: " + front.error().message + ". ");
    }
    serving->tls = std::move(*front);
    return serving;
  }
  if (!choice.claim) return vantrel_runtime::fail("internal: no claim on the daemon socket in IPC mode");
  auto bound = VANTREL_TRY(listener::bind_claimed(std::move(*choice.claim)));
  VLOG_NOTICE(kTarget, "starting VantrelDaemon gRPC listener (Unix domain socket, no TLS)",
              {"socket", choice.socket_path.string()});
  profile_service_router(builder, *serving->stub);
  serving->server = builder.BuildAndStart();
  if (!serving->server)
    return vantrel_runtime::fail("Server failed to listen on " + choice.label() +
                                 ": the gRPC server did not start" + std::string(kServeHint));
  // A socket that cannot be kept in place ends the daemon with an error, so that a restart claims it.
  vantrel_daemon_shared::grpc_unix::ClaimedSocketServer::Options accept_options;
  accept_options.on_lost = [&process](const std::string&) { process.request_stop(1); };
  // gRPC reads some of what a client may send as something else (an encoding it does not know as
  // none, a bad flag byte as an empty message): every connection is read first by the watch, on the
  // relay's one loop, within its bounds.
  serving->relay = request_watch::Relay::start();
  if (!serving->relay) {
    serving->stop_at_once();
    return vantrel_runtime::fail("Server failed to listen on " + choice.label() +
                                 ": the socket's relay did not start" + std::string(kServeHint));
  }
  accept_options.interpose = [relay = serving->relay](int connection) {
    return relay->interpose(connection);
  };
  auto accept = vantrel_daemon_shared::grpc_unix::ClaimedSocketServer::start(
      serving->server.get(), std::move(bound), std::move(accept_options));
  if (!accept) {
    serving->stop_at_once();
    return vantrel_runtime::fail("Server failed to listen on " + choice.label() + ": " +
                                 accept.error().message + std::string(kServeHint));
  }
  serving->accept = std::move(*accept);
  return serving;
}

// The shutdown watcher's step: the shared start-up watches SIGTERM and SIGINT from the first moment
// (one signal set on the runtime, so there is no separate interrupt listener that could fail on its
// own) and runs this once, at the first of them, before it asks for the stop.
asio::awaitable<int> on_stop_signal(int signal_number) {
  VLOG_NOTICE(kTarget, "shutdown signal received, stopping gRPC server", {"signal", signal_number});
  co_return 0;
}

}  // namespace

bool use_test_executor() {
  const char* raw = std::getenv("VANTREL_DAEMON_EXECUTOR");
  if (!raw) return false;
  std::string_view value(raw);
  if (!vantrel_runtime::is_valid_utf8(value)) return false;
  if (ascii_iequals(value, "test")) return true;
  if (ascii_iequals(value, "real")) return false;
  VLOG_WARN(kTarget, "VANTREL_DAEMON_EXECUTOR must be \"test\" or \"real\"; defaulting to real",
            {"value", value});
  return false;
}

namespace {

// Keep-alives for the service manager's watchdog, at half its period, from the daemon's own runtime:
// a daemon that is stopped or whose runtime hangs sends none and is killed and started again.
asio::awaitable<void> keep_alive(std::chrono::microseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    vantrel_platform::service_manager::notify_manager("WATCHDOG=1");
    timer.expires_after(period / 2);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The standard copy watches for the desktop application's removal (and then removes what it
// installed for this user, unless a profile lock may be in force).
void watch_for_the_apps_removal(vantrel_process_start::Process& process) {
  namespace rw = vantrel_daemon_server::app_removal_watch;
  const auto& paths = vantrel_platform::paths::process_paths();
  auto home = paths.home_dir();
  auto dirs = paths.daemon_dirs();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!home || !dirs || ec) return;
  rw::Deps d;
  d.places.home = *home;
  d.places.data_dir = dirs->data;
  if (!rw::watches(exe, d.places)) {
    VLOG_DEBUG(kTarget, "not the standard copy; the app's removal is the guard's to notice",
               {"exe", exe.string()});
    return;
  }
  d.user_units = std::make_shared<vantrel_platform::service_manager::Systemctl>(
      vantrel_platform::service_manager::Scope::User);
  d.refuse_teardown = [] {
    return vantrel_daemon_shared::teardown_refusal::refuse_teardown_if_locked("remove the Vantrel daemon");
  };
  d.end_process = [](pid_t pid) { ::kill(pid, SIGTERM); };
  d.flush_logs = [] { vantrel_types::logging::shutdown(); };
  d.exit_for_good = [] { std::_Exit(0); };
  d.uid = ::getuid();
  process.tasks().spawn("app removal watch",
                        rw::watch(std::make_shared<rw::Watch>(std::move(d)), process.clock()));
}

// Under a notify unit: serving has begun, and the keep-alives start.
void tell_the_service_manager(vantrel_process_start::Process& process) {
  if (!vantrel_platform::service_manager::notify_manager("READY=1")) return;
  if (auto period = vantrel_platform::service_manager::watchdog_interval())
    process.tasks().spawn("watchdog keep-alive", keep_alive(*period));
}

}  // namespace

vantrel_runtime::Result<void> run_server(vantrel_process_start::Process& process) {
  return run_server_with(process, ServerHooks{});
}

vantrel_runtime::Result<void> run_server_with(vantrel_process_start::Process& process, ServerHooks hooks) {
  VLOG_NOTICE(kTarget, "Starting VantrelDaemon server");
  if (auto dir = vantrel_daemon_shared::daemon_ipc::non_empty_env("VANTREL_DAEMON_INSTANCE_DIR"))
    VLOG_INFO(kTarget, "VANTREL_DAEMON_INSTANCE_DIR set: profiles and sync state under " + *dir + "/data/",
              {"instance_dir", *dir});

  // Claimed before anything is loaded: a second daemon fails here, having changed nothing, whether
  // it was given the same socket or only the same data folder.
  auto choice = VANTREL_TRY(listener::choose_listener());
  VANTREL_TRY_VOID(claim_data_dir());

  // The block log, one for the daemon's life: in block_events.json, or in memory without a data folder.
  // Made before the executor, so enforcement that records blocks can be handed it.
  std::shared_ptr<vantrel_daemon_backend::block_log::BlockLog> block_log;
  if (auto path = vantrel_daemon_backend::storage::resource_manager::block_events_path()) {
    block_log = vantrel_daemon_backend::block_log::BlockLog::load(*path);
  } else {
    VLOG_WARN(kTarget, "block_log: no persist path; using in-memory log", {"error", path.error().message});
    block_log = vantrel_daemon_backend::block_log::BlockLog::create();
  }
  // Renamed copies of blocked apps: a desktop notice at once, then a report queued for the partners
  // (delivered once the server is built and has recovered).
  namespace reports = vantrel_daemon_backend::disguise_reports;
  std::shared_ptr<reports::DisguiseReports> disguise_queue;
  {
    namespace alerts = vantrel_daemon_backend::disguise_alerts;
    std::optional<std::filesystem::path> reports_path;
    if (auto path = vantrel_daemon_backend::storage::resource_manager::disguise_reports_path()) {
      reports_path = *path;
    } else {
      VLOG_WARN(kTarget, "disguise reports: no persist path; queueing in memory",
                {"error", path.error().message});
    }
    auto queue = reports::DisguiseReports::load(std::move(reports_path));
    disguise_queue = queue;
    auto disguise_notices = alerts::notice_queue(
        std::shared_ptr<vantrel_platform::notices::Notices>(vantrel_platform::notices::libnotify_notices()));
    block_log->attach_disguise_sink(std::make_shared<alerts::DisguiseAlerts>(
        queue, alerts::catalog_name, alerts::queue_poster(std::move(disguise_notices))));
  }

  // The time locks are judged on: the daemon's clock while the root helper's (or, without one, the
  // boot clock's count since it was last trusted) agrees with it.
  namespace lock_clock = vantrel_daemon_backend::lock_clock;
  lock_clock::Sources clock_sources;
  clock_sources.local_ms = [&clock = process.clock()] { return clock.now_unix_ms(); };
  clock_sources.boot = std::move(hooks.boot_clock);
  if (auto path = vantrel_daemon_backend::storage::resource_manager::lock_clock_path()) {
    clock_sources.anchor_file = *path;
  } else {
    VLOG_WARN(kTarget, "the lock clock's anchor is in memory only this run", {"error", path.error().message});
  }
  if (auto path = vantrel_daemon_backend::storage::resource_manager::lock_sightings_path())
    clock_sources.sightings_file = *path;

  vantrel_daemon_executor::privileged_client::PrivilegedClient* helper_client = nullptr;
  std::unique_ptr<vantrel_daemon_executor::Executor> executor;
  const bool test_executor = use_test_executor();
  if (test_executor) {
    VLOG_INFO(kTarget, "executor=TestExecutor (VANTREL_DAEMON_EXECUTOR=test)");
    executor = std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>();
  } else {
    // The real executor: the root helper's pushes and heartbeat run on the process's tasks.
    VLOG_INFO(kTarget, "executor=native OS executor (set VANTREL_DAEMON_EXECUTOR=test for TestExecutor)");
    namespace linux_executor = vantrel_daemon_executor::linux_executor;
    auto& helper = vantrel_daemon_executor::privileged_client::process_client();
    helper.attach(&process.tasks());
    process.add_teardown("privileged client", [&helper] { helper.attach(nullptr); });
    // The app blocker runs the exec gate's worker and hands it the application list.
    auto gate = vantrel_daemon_executor::exec_gate_push::exec_gate();
    // Disguised copies it ends are recorded in the daemon's block log; each ended application is told
    // to the user by a desktop notice, posted by a worker so the blocker never waits on the service.
    namespace notifier = vantrel_daemon_backend::desktop_notifier;
    auto notices = std::make_shared<notifier::NoticeQueue>(
        std::shared_ptr<vantrel_platform::notices::Notices>(vantrel_platform::notices::libnotify_notices()),
        "vantrel-notices");
    block_notification::NoticeDeps notice_deps;
    notice_deps.block_log = block_log;
    notice_deps.notice_wanted = vantrel_daemon_backend::notification_prefs::app_blocked_notice_wanted;
    notice_deps.show = [notices](std::string title, std::string body,
                                 std::function<void(std::string)> failed) {
      notices->post(std::move(title), std::move(body), std::move(failed));
    };
    auto notice = [notice_deps](const std::string& name, const std::string& app_id) {
      block_notification::on_blocked_app_notice(notice_deps, {name, app_id});
    };
    auto apps = VANTREL_TRY(
        linux_executor::start_app_blocker(process.runtime().executor(), notice,
                                          vantrel_daemon_backend::block_log::BlockLogSink::over(block_log)));
    executor = VANTREL_TRY(
        linux_executor::LinuxExecutor::create({.apps = std::move(apps), .helper = &helper, .gate = gate}));
    helper.spawn_daemon_liveness_heartbeat(process.clock());
    helper_client = &helper;
    clock_sources.helper = [&helper]() -> std::optional<lock_clock::HelperReading> {
      auto reading = helper.helper_clock();
      if (!reading) return std::nullopt;
      return lock_clock::HelperReading{reading->helper_unix_ms, std::move(reading->at)};
    };
  }
  // Browser enforcement: the executor's URL rules reach the browsers through the bridge's hub.
  auto browser_bridge = std::make_shared<vantrel_daemon_browser_bridge::daemon_bridge::DaemonBrowserBridge>();
  executor = browser_bridge->wrap(std::move(executor));
  auto cell = std::make_shared<vantrel_daemon_executor::ExecutorCell>(std::move(executor));

  ServerEnv env;
  env.runtime = &process.runtime();
  env.tasks = &process.tasks();
  env.executor = cell;
  env.clock = &process.clock();
  env.lock_clock = std::make_shared<lock_clock::LockClock>(std::move(clock_sources));
  env.random = &process.random();
  env.partner_verifier = std::move(hooks.partner_verifier);
  env.wifi = std::move(hooks.wifi);
  if (hooks.network_window) env.network_window = *hooks.network_window;
  if (hooks.geofence_poll) env.geofence_poll = *hooks.geofence_poll;
  env.sync_tokens = std::move(hooks.sync_tokens);
  if (hooks.cloud_direct_bound) env.cloud.direct_bound = *hooks.cloud_direct_bound;
  env.block_log = block_log;
  env.addon_health = browser_bridge->context()->addon_health;  // what GetBrowserProtectionStatus reports
  // The warning before a browser without its add-on is closed; its button asks the enforcer for a
  // setup window and the browser's add-ons for their settings page.
  env.close_warnings = [](std::shared_ptr<UnsupportedBrowserEnforcer> enforcer) {
    namespace panel = vantrel_daemon_backend::close_warning_panel;
    panel::PanelHooks hooks;
    hooks.request_setup = [weak = std::weak_ptr(enforcer)](const std::string& family) {
      auto e = weak.lock();
      return e ? e->begin_addon_install(family) : vantrel_daemon_backend::browser_setup::SetupGrant{};
    };
    hooks.ask_extension_settings = [](const std::string& family) {
      return vantrel_daemon_browser_bridge::service::request_extension_settings(family);
    };
    return std::shared_ptr<vantrel_daemon_backend::close_warning::CloseWarningSurface>(panel::surface(hooks));
  };
  // Desktop activity: focus and presence of the display, the usage the profiles' limits count.
  env.desktop =
      desktop_activity::start(process.tasks(), process.clock(), browser_bridge->context()->tab_feed);
  // The usage totals save once a minute while only they move: what waits is written at exit.
  process.add_teardown("desktop usage totals", [desktop = env.desktop] {
    if (!desktop) return;
    desktop->save_now();
    desktop->flush_saves();
  });
  if (!test_executor) {
    env.helper_reach = [] {
      return helper_reach::check(vantrel_daemon_executor::privileged_client::process_client(),
                                 helper_reach::this_process());
    };
  }
  env.recording_executor = test_executor;
  env.startup_writes_after_serving = true;  // the start-up's store writes wait until the daemon serves
  auto server = VantrelDaemonServer::create(env);
  // Place sensing runs its tasks on this runtime: withdrawn after serving ends, before the runtime does.
  process.add_teardown("place sensing",
                       [] { vantrel_daemon_backend::geofence_sensor::withdraw_location_access(); });
  // Browsers' reported blocks are kept there, and their block information is counted from it.
  browser_bridge->context()->block_log = server->block_log();
  // A block page is told which profiles block its site and the time spent on it today.
  browser_bridge->context()->profile_names_for_host =
      block_info_sources::host_attribution(server->backend().profiles(), server->backend().block_lists());
  browser_bridge->context()->site_seconds_for_host = block_info_sources::site_time(env.desktop);

  // Crash recovery before the socket is bound: no request sees the catalog before enforcement has
  // been re-applied.
  process.runtime().block_on(server->recover_on_startup());
  // Control DNS: taken over again when it is on, then kept in place every 60 s.
  process.runtime().block_on(server->control_dns()->reapply_on_startup());
  process.tasks().spawn("control DNS re-assertion",
                        control_dns::ControlDns::keep_reasserting(server->control_dns(), process.clock()));
  // The partner reports of renamed copies go out with the sync credential (kept queued without one).
  reports::DisguiseReports::spawn(
      disguise_queue, std::make_shared<disguise_uplink::RpcUplink>(server->sync_tokens(), env.cloud),
      server->cloud_device_id(), server->backend().profiles(), server->backend().block_lists(),
      process.tasks(), process.clock());
  // The sync doorbell (it waits for a sync token before it opens anything).
  server->spawn_vantrel_sync_remote_watch();
  server->spawn_sync_credential_renewal();
  // The partner approval watch (it opens nothing until a profile needs an approval and a token is held).
  partner_approval_watch::spawn(server);

  // One heartbeat before serving, so that the root helper's clock is known before a request has a
  // lock judged; a helper that does not answer within 2 s is waited for no longer.
  if (helper_client) {
    auto answered = helper_client->heartbeat_now();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!answered->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  process.on_signal(on_stop_signal);
  auto bound = bind_and_serve(std::move(choice), server, process);
  if (!bound) {
    server->write_startup_stores();
    return std::unexpected(std::move(bound.error()));
  }
  auto serving = std::move(*bound);
  if (hooks.on_serving) hooks.on_serving();

  process.add_teardown("serve", [&process, server, serving] {
    VLOG_INFO(kTarget,
              "shutdown signal received; tearing down without waiting for open gRPC streams to drain");
    serving->stop_at_once();
    process.runtime().block_on(server->teardown_on_shutdown());
    VLOG_NOTICE(kTarget, "VantrelDaemon server stopped");
  });
  browser_bridge->start(process.runtime(), process.clock(), process.random());
  process.add_teardown("browser-bridge", [browser_bridge] { browser_bridge->stop(); });
  tell_the_service_manager(process);
  watch_for_the_apps_removal(process);
  // Serving: now the stored profiles are written back (profiles.json once) and compiled once more,
  // after the first list a client asks for (or 1.5 s without one).
  server->wait_for_first_list(kStartupWriteWaitsForAList);
  server->write_startup_stores();
  return {};
}

}  // namespace vantrel_daemon_server
