// vantrel-daemon-server-test-clock: the daemon for cross-process tests that move time and verify
// partner tokens. It is the same server as vantrel-daemon-server, with two stand-ins that only
// this test executable has, so nothing a user can reach loosens a lock with them:
//   - VANTREL_TEST_CLOCK_FILE: a file holding the wall time in Unix milliseconds, read at every
//     clock read (the real time while it is missing or unreadable). Sleeps run on real time.
//   - VANTREL_TEST_PARTNER_TOKENS: the grants of a fake partner service, one per line (see
//     FakePartnerService).
// It is built with the tests and installed nowhere.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "daemon/server/run_server.h"
#include "daemon/server/testing/fake_partner_service.h"
#include "shared/process_start/process_start.h"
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
  auto verifier = std::make_shared<vantrel_daemon_server::testing::FakePartnerService>(
      env_or_empty("VANTREL_TEST_PARTNER_TOKENS"));
  return vantrel_process_start::run_process_with(
      spec,
      [verifier](vantrel_process_start::Process& process) {
        // Moving the test clock is time passing: the boot clock the locks are reckoned on moves with it.
        auto boot = [&clock = process.clock()] {
          return std::optional<vantrel_platform::boot_clock::BootReading>(
              {"test-clock", clock.now_unix_ms()});
        };
        return vantrel_daemon_server::run_server_with(process, verifier, boot);
      },
      vantrel_test::clock_from_environment(), std::make_unique<vantrel_runtime::SystemRandom>(), true);
}
