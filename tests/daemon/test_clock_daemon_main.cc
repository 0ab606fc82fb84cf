// vantrel-daemon-server-test-clock: the daemon for cross-process tests that move time, verify
// partner tokens or hold a sync token. It is the same server as vantrel-daemon-server, with stand-ins
// that only this test executable has, so nothing a user can reach loosens a lock with them:
//   - VANTREL_TEST_CLOCK_FILE: a file holding the wall time in Unix milliseconds, read at every
//     clock read (the real time while it is missing or unreadable). Sleeps run on real time.
//   - VANTREL_TEST_PARTNER_TOKENS: the grants of a fake partner service, one per line (see
//     FakePartnerService). Without it the daemon verifies tokens with the cloud, as it does itself.
//   - VANTREL_TEST_SYNC_JWT: a sync token the daemon holds from the start (as if the desktop
//     application had handed it over).
//   - VANTREL_TEST_CLOUD_BOUND_MS: the bound of the daemon's direct cloud calls in place of 30 s.
//   - VANTREL_TEST_SYSTEM_BUS: the bus NetworkManager is on (a private bus the test started), in
//     place of the system bus; the nmcli fall-back is then off.
//   - VANTREL_TEST_NETWORK_WINDOW_MS: how often the on-network leaves read and how long a reading is
//     reused, in place of 15 s.
//   - VANTREL_TEST_GEOFENCE_POLL_MS: how often a geofence leaf reads its place, in place of 60 s.
// It is built with the tests and installed nowhere.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "daemon/server/partners/testing/fake_partner_service.h"
#include "daemon/server/run_server.h"
#include "platform/wifi/network_manager_reader.h"
#include "shared/process_start/process_start.h"
#include "sync/auth.h"
#include "tests/privileged/netns_test_clock.h"

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main() {
  vantrel_process_start::ProcessSpec spec;
  spec.component = "daemon";
  spec.version = "0.1.0-test-clock";
  spec.runtime.name = "daemon";
  spec.runtime.worker_threads = 2;
  spec.stop_signals = {SIGTERM, SIGINT};
  spec.failure_message = "VantrelDaemon server exited with error";
  spec.log_target = "vantrel_daemon_server";
  spec.non_dumpable = true;
  vantrel_daemon_server::ServerHooks hooks;
  if (const std::string grants = env_or_empty("VANTREL_TEST_PARTNER_TOKENS"); !grants.empty())
    hooks.partner_verifier = std::make_shared<vantrel_daemon_server::testing::FakePartnerService>(grants);
  if (const std::string jwt = env_or_empty("VANTREL_TEST_SYNC_JWT"); !jwt.empty()) {
    hooks.sync_tokens = vantrel_sync::auth::new_store();
    vantrel_sync::auth::set_jwt_if_changed(*hooks.sync_tokens, jwt);
  }
  if (const std::string bound = env_or_empty("VANTREL_TEST_CLOUD_BOUND_MS"); !bound.empty())
    hooks.cloud_direct_bound = std::chrono::milliseconds(std::stoll(bound));
  if (const std::string bus = env_or_empty("VANTREL_TEST_SYSTEM_BUS"); !bus.empty()) {
    vantrel_platform::wifi::NetworkManagerOptions nm;
    nm.bus_address = bus;
    nm.nmcli_path = "";
    hooks.wifi = std::make_shared<vantrel_platform::wifi::NetworkManagerReader>(nm);
  }
  if (const std::string window = env_or_empty("VANTREL_TEST_NETWORK_WINDOW_MS"); !window.empty())
    hooks.network_window = std::chrono::milliseconds(std::stoll(window));
  if (const std::string poll = env_or_empty("VANTREL_TEST_GEOFENCE_POLL_MS"); !poll.empty())
    hooks.geofence_poll = std::chrono::milliseconds(std::stoll(poll));
  return vantrel_process_start::run_process_with(
      spec,
      [hooks](vantrel_process_start::Process& process) {
        // Moving the test clock is time passing: the boot clock the locks are reckoned on moves with it.
        auto with_boot = hooks;
        with_boot.boot_clock = [&clock = process.clock()] {
          return std::optional<vantrel_platform::boot_clock::BootReading>(
              {"test-clock", clock.now_unix_ms()});
        };
        return vantrel_daemon_server::run_server_with(process, with_boot);
      },
      vantrel_test::clock_from_environment(), std::make_unique<vantrel_runtime::SystemRandom>(), true);
}
