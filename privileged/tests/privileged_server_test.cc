#include "privileged/server/privileged_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/packet_filter/fake_packet_filter.h"
#include "platform/resolver/fake_system_resolver.h"
#include "privileged/server/consent_relay.h"
#include "privileged/server/grpc_log_limit.h"
#include "privileged/server/service.h"
#include "privileged/tests/server_harness.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vp = vantrel_privileged;
namespace pf = vantrel_platform::packet_filter;
namespace rs = vantrel_platform::resolver;
namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

namespace {

using vantrel_privileged::testing::Harness;
namespace logcap = vantrel_types::logging::testing;

// The messages of the captured ERROR lines, each with its `error` field.
std::vector<std::pair<std::string, std::string>> errors_of(logcap::CapturedLines& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& j : lines.json())
    out.emplace_back(j["fields"]["message"].get<std::string>(), j["fields"].value("error", ""));
  return out;
}

}  // namespace

TEST(Watchdog, ReleasesAfterSilenceUnlessALockIsHeld) {
  Harness h;
  auto& live = h.server->liveness();
  int restores = 0;
  auto restore = [&] { ++restores; };

  // Never stamped: nothing, however long.
  h.advance_ms(10'000'000);
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 0);

  h.server->ping(false);
  h.server->apply_dns_policy({"blocked.example"}, {{"a.example", "b.example"}});
  EXPECT_TRUE(h.server->would_block("blocked.example"));
  h.advance_ms(35'000);  // exactly the limit: not stale
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 0);
  h.advance_ms(1);
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 1);
  EXPECT_FALSE(h.server->would_block("blocked.example"));
  EXPECT_FALSE(live.policy_active());
  int flushes = h.resolver->flushes.load();
  h.advance_ms(10'000);
  live.watchdog_tick(restore);  // every silent tick restores; the policy is already clear
  EXPECT_EQ(restores, 2);
  EXPECT_EQ(h.resolver->flushes.load(), flushes);

  // With a lock held the daemon's enforcement stays, however long the silence.
  h.server->ping(true);
  h.server->apply_dns_policy({"blocked.example"}, {});
  h.advance_ms(3'600'000);
  live.watchdog_tick(restore);
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 2);
  EXPECT_TRUE(h.server->would_block("blocked.example"));
  // Lock released in the last ping, then silence: restored.
  h.server->ping(false);
  h.advance_ms(35'001);
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 3);
}

TEST(PrivilegedServer, DnsPolicyIsReplacedWhole) {
  Harness h;
  EXPECT_TRUE(h.server->apply_dns_policy({"", "x.example|y.example"}, {}).ok);
  EXPECT_TRUE(h.server->liveness().policy_active());
  EXPECT_TRUE(h.server->would_block("y.example"));
  EXPECT_TRUE(h.server->apply_dns_policy({"z.example"}, {}).ok);
  EXPECT_FALSE(h.server->would_block("y.example"));
  EXPECT_TRUE(h.server->apply_dns_policy({}, {}).ok);
  EXPECT_FALSE(h.server->liveness().policy_active());
  // An empty entry still counts as a policy.
  h.server->apply_dns_policy({""}, {});
  EXPECT_TRUE(h.server->liveness().policy_active());
}

// A scratch folder of the test's own, removed at the end.
class StateDir {
 public:
  StateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-helper-state-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path path() const { return root_ / "helper"; }
  std::filesystem::path file() const { return path() / "locked_dns_names"; }

 private:
  std::filesystem::path root_;
};

TEST(KeptLockedNames, AHelperStartedAgainBlocksTheLockedNamesBeforeAnyDaemonSpeaks) {
  StateDir state;
  {
    Harness before(state.path());
    ASSERT_TRUE(
        before.server->apply_dns_policy({"locked.example|www.locked.example", "open.example"}, {}, 1).ok);
    EXPECT_TRUE(before.server->would_block("open.example"));
  }  // killed: nothing of it but its files is left

  Harness after(state.path());
  after.server->start();
  EXPECT_TRUE(after.server->would_block("locked.example"));
  EXPECT_TRUE(after.server->would_block("www.locked.example"));
  EXPECT_FALSE(after.server->would_block("open.example"));  // not locked: the daemon states it again
  // Held as under a lock, steered like any active policy, and served by the proxy.
  EXPECT_TRUE(after.server->liveness().lock_held());
  EXPECT_TRUE(after.server->liveness().policy_active());
  for (int i = 0; i < 500 && !after.server->dns_proxy_status().first; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(after.server->dns_proxy_status().first);

  // The daemon's own statement replaces what was kept.
  ASSERT_TRUE(after.server->apply_dns_policy({"now.example"}, {}, 1).ok);
  EXPECT_FALSE(after.server->would_block("locked.example"));
  Harness again(state.path());
  EXPECT_EQ(again.server->restate_kept_names(), 1u);
  EXPECT_TRUE(again.server->would_block("now.example"));
}

// What the daemon tells the helper, and what the helper does of its own, decide whether the locked
// names stay kept for the next start.
TEST(KeptLockedNames, KeptUntilTheDaemonStatesNoLockedNames) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> step;
    bool kept;
  } cases[] = {
      {"a policy with locked names", [](Harness& h) { h.server->apply_dns_policy({"b.example"}, {}, 1); },
       true},
      {"a policy without any", [](Harness& h) { h.server->apply_dns_policy({"a.example"}, {}, 0); }, false},
      {"a policy whose locked compound is empty",
       [](Harness& h) {
         h.server->apply_dns_policy({"", "a.example"}, {}, 1);
       },
       false},
      {"the daemon clears its policy", [](Harness& h) { h.server->clear_dns_policy(); }, false},
      {"the daemon restores everything", [](Harness& h) { h.server->restore_all(); }, false},
      // A helper stopped by root while a lock is held blocks the names again at its next start.
      {"a SIGTERM of the helper", [](Harness& h) { h.server->restore_all_now(); }, true},
      {"the watchdog holding for a silent daemon under a lock",
       [](Harness& h) {
         h.server->ping(true);
         h.advance_ms(3'600'000);
         h.server->liveness().watchdog_tick([] {});
       },
       true},
  };
  for (const auto& c : cases) {
    StateDir state;
    Harness h(state.path());
    ASSERT_TRUE(h.server->apply_dns_policy({"locked.example", "open.example"}, {}, 1).ok);
    ASSERT_TRUE(std::filesystem::exists(state.file())) << c.what;
    c.step(h);
    EXPECT_EQ(std::filesystem::exists(state.file()), c.kept) << c.what;
  }
}

// A daemon of the same user started on another data folder (one without profiles) states no locked
// names: what the daemon of the folder that gave them kept stays kept and blocked, until that daemon
// says otherwise.
TEST(KeptLockedNames, OnlyTheDaemonOfTheFolderThatGaveThemReleasesThem) {
  const vp::PrivilegedServer::Speaker own = vp::locked_names::Holder{1000, "/home/u/.local/share/vantrel"};
  const vp::PrivilegedServer::Speaker elsewhere = vp::locked_names::Holder{1000, "/home/u/empty/vantrel"};
  struct Case {
    const char* what;
    std::function<void(Harness&)> step;
  } cases[] = {
      {"a policy without locked names",
       [&](Harness& h) { h.server->apply_dns_policy({"its.example"}, {}, 0, elsewhere); }},
      {"a policy from a daemon that names no folder",
       [&](Harness& h) { h.server->apply_dns_policy({"its.example"}, {}, 0, std::nullopt); }},
      {"no policy", [&](Harness& h) { h.server->clear_dns_policy(elsewhere); }},
      {"no lock held, then silence",
       [&](Harness& h) {
         h.server->ping(false, elsewhere);
         h.advance_ms(3'600'000);
         h.server->liveness().watchdog_tick([&h] { h.server->restore_all(); });
       }},
  };
  for (const auto& c : cases) {
    StateDir state;
    Harness h(state.path());
    ASSERT_TRUE(h.server->apply_dns_policy({"locked.example", "open.example"}, {}, 1, own).ok);
    c.step(h);
    EXPECT_TRUE(std::filesystem::exists(state.file())) << c.what;
    EXPECT_TRUE(h.server->would_block("locked.example")) << c.what;
    EXPECT_TRUE(h.server->liveness().lock_held()) << c.what;
    // The daemon of the folder that gave them releases them.
    ASSERT_TRUE(h.server->apply_dns_policy({"its.example"}, {}, 0, own).ok) << c.what;
    EXPECT_FALSE(std::filesystem::exists(state.file())) << c.what;
    EXPECT_FALSE(h.server->would_block("locked.example")) << c.what;
  }
  // The other daemon's own policy is in force beside them.
  StateDir state;
  Harness h(state.path());
  ASSERT_TRUE(h.server->apply_dns_policy({"locked.example"}, {}, 1, own).ok);
  ASSERT_TRUE(h.server->apply_dns_policy({"its.example"}, {}, 0, elsewhere).ok);
  EXPECT_TRUE(h.server->would_block("its.example"));
  EXPECT_TRUE(h.server->would_block("locked.example"));
}

TEST(KeptLockedNames, TheWatchdogReleasingASilentDaemonWithoutALockForgetsThem) {
  StateDir state;
  Harness h(state.path());
  h.server->start();
  h.server->ping(false);
  ASSERT_TRUE(h.server->apply_dns_policy({"locked.example"}, {}, 1).ok);
  ASSERT_TRUE(std::filesystem::exists(state.file()));
  // The watchdog ticks on the blocking pool: first at once, then every 10 s of the fake clock.
  h.advance_ms(35'001);
  for (int i = 0; i < 500 && std::filesystem::exists(state.file()); ++i) {
    h.advance_ms(10'000);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(state.file()));
  EXPECT_FALSE(h.server->would_block("locked.example"));
}

TEST(KeptLockedNames, ADamagedFileBlocksWhatStillReadsAndNeverStopsTheStart) {
  StateDir state;
  std::filesystem::create_directories(state.path());
  std::filesystem::permissions(state.path(), std::filesystem::perms::owner_all);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> blocked;
  } cases[] = {
      {"cut short",
       "vantrel locked dns names 1\nfirst.example\nsecond.example\nthi",
       {"first.example", "second.example"}},
      {"bytes that are no text", std::string("\x01\xff\x00garbage\nplain.example\n", 25), {"plain.example"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    { std::ofstream(state.file(), std::ios::binary | std::ios::trunc) << c.text; }
    logcap::CapturedLines lines;
    logcap::install_capture(lines, "error");
    Harness h(state.path());
    h.server->start();
    logcap::uninstall();
    for (const auto& name : c.blocked) EXPECT_TRUE(h.server->would_block(name)) << c.what << ": " << name;
    EXPECT_FALSE(h.server->would_block("thi")) << c.what;
    ASSERT_FALSE(errors_of(lines).empty()) << c.what;
    EXPECT_EQ(errors_of(lines)[0].first,
              "the locked names kept from the last run are damaged; every entry that still reads is blocked "
              "until the daemon states its policy")
        << c.what;
  }
}

TEST(PrivilegedServer, RestoreAllReportsAFailedLowering) {
  Harness h;
  auto raised = h.server->block_internet();
  EXPECT_TRUE(h.server->gate().is_internet_blocked());
  (void)raised;
  h.filter->failures["remove"] = "nft -f - failed: Operation not permitted";
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "error");
  auto answer = h.server->restore_all();
  logcap::uninstall();
  EXPECT_EQ(errors_of(lines), (std::vector<std::pair<std::string, std::string>>{
                                  {"restore_all: the nftables kill switch could not be lowered",
                                   "nft -f - failed: Operation not permitted"}}));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message, "nft -f - failed: Operation not permitted");
  h.filter->failures.clear();
  auto again = h.server->restore_all();
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.message);
  EXPECT_FALSE(h.filter->kernel.present);
  EXPECT_EQ(h.resolver->releases.load(), 2);  // the resolvers are released even when lowering fails
}

TEST(PrivilegedServer, BlockInternetReportsRaiseAndProxyErrors) {
  Harness h;
  h.filter->failures["inspect"] = "nft unreadable";
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "error");
  auto failed = h.server->block_internet();
  logcap::uninstall();
  EXPECT_EQ(errors_of(lines), (std::vector<std::pair<std::string, std::string>>{
                                  {"the nftables kill switch could not be raised", "nft unreadable"}}));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "nft unreadable");
  EXPECT_FALSE(h.server->dns_proxy_status().first);  // the proxy is not tried
  h.filter->failures.clear();

  // The proxy starts on an ephemeral port; the switch is up and nothing else is reported.
  auto ok = h.server->block_internet();
  EXPECT_TRUE(ok.ok) << ok.message.value_or("");
  EXPECT_TRUE(h.server->dns_proxy_status().first);
  EXPECT_TRUE(h.server->gate().is_internet_blocked());
  h.filter->failures["remove"] = "nft -f - failed: Operation not permitted";
  lines.clear();
  logcap::install_capture(lines, "error");
  EXPECT_FALSE(h.server->unblock_internet().ok);
  logcap::uninstall();
  EXPECT_EQ(
      errors_of(lines),
      (std::vector<std::pair<std::string, std::string>>{
          {"the nftables kill switch could not be lowered", "nft -f - failed: Operation not permitted"}}));
  h.filter->failures.clear();
  EXPECT_TRUE(h.server->unblock_internet().ok);
  EXPECT_FALSE(h.server->gate().is_internet_blocked());
}

TEST(ConsentRelay, KeysOpenAndClose) {
  vp::consent_relay::RelayedConsent c;
  std::string key(32, 'a');
  vp::consent_relay::renew(c, vp::consent_relay::decode_relay_value(key), 1000);
  EXPECT_EQ(c.relayed_until.load(), 1000 + 1 + 60000u);
  // Upper case and surrounding blanks are the same key.
  vp::consent_relay::renew(c, vp::consent_relay::decode_relay_value("  " + std::string(32, 'A') + " "), 2000);
  EXPECT_EQ(c.relayed_until.load(), 2000 + 1 + 60000u);
  for (std::string bad : {std::string(30, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
                          std::string(30, 'a') + "\xc3\xa9", std::string(32, 'b')}) {
    vp::consent_relay::renew(c, vp::consent_relay::decode_relay_value(bad), 3000);
    EXPECT_EQ(c.relayed_until.load(), 0u) << bad;
  }
  vp::consent_relay::renew(c, std::nullopt, 3000);
  EXPECT_EQ(c.relayed_until.load(), 0u);
  EXPECT_EQ(*c.expected_key(), std::vector<std::uint8_t>(16, 0xAA));
}

TEST(ConsentRelay, AShortFirstKeySetsNoExpectedKey) {
  vp::consent_relay::RelayedConsent c;
  vp::consent_relay::renew(c, vp::consent_relay::decode_relay_value(std::string(30, 'a')), 1000);
  EXPECT_EQ(c.relayed_until.load(), 0u);
  EXPECT_FALSE(c.expected_key());
  vp::consent_relay::renew(c, vp::consent_relay::decode_relay_value(std::string(32, 'b')), 1000);
  EXPECT_EQ(*c.expected_key(), std::vector<std::uint8_t>(16, 0xBB));
}

// Which gate the helper installs at start, from its environment.
TEST(ConsentRelay, GateChoiceFollowsTheEnvironment) {
  namespace diagnostics = vantrel_types::telemetry::diagnostics;
  const char* vars[] = {"VANTREL_DEV_LOG_DIR", "OTEL_EXPORTER_OTLP_ENDPOINT",
                        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"};
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool relayed;
  };
  const Case cases[] = {
      {{}, true},
      {{{"VANTREL_DEV_LOG_DIR", "/tmp/dev"}}, false},
      {{{"VANTREL_DEV_LOG_DIR", "  \t"}}, true},  // blank counts as absent
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}}, false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector.example:4318"}}, true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector.example:4318"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:4318/v1/traces"}},
       false},
  };
  for (const auto& c : cases) {
    for (const char* v : vars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    auto consent = vp::consent_relay::gate_on_the_daemons_relay();
    auto gate = diagnostics::gate();
    EXPECT_EQ(gate.as_relayed() != nullptr, c.relayed) << (c.env.empty() ? "" : c.env.back().second);
    EXPECT_EQ(consent != nullptr, c.relayed);
    if (c.relayed) {
      EXPECT_FALSE(consent->is_open());  // closed until the first accepted key
    }
  }
  for (const char* v : vars) ::unsetenv(v);
  diagnostics::set_gate(diagnostics::DiagnosticsGate::none());
}

TEST(GrpcLogLimit, OneLinePerCausePerMinuteWithTheCountHeldBack) {
  vantrel_runtime::FakeClock clock;
  vp::grpc_log_limit::Limiter limit(clock, std::chrono::seconds(60), 2);
  const std::string refused =
      "Handshake failed with fatal error SSL_ERROR_SSL: peer did not return a certificate.";
  EXPECT_EQ(limit.admit(refused), 0u);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limit.admit(refused));
  EXPECT_EQ(limit.admit("another cause"), 0u);  // causes are counted apart
  clock.advance(59'999ms);
  EXPECT_FALSE(limit.admit(refused));
  clock.advance(1ms);
  EXPECT_EQ(limit.admit(refused), 501u);
  EXPECT_FALSE(limit.admit(refused));

  // Past the table's size, new causes share one line.
  vp::grpc_log_limit::Limiter small(clock, std::chrono::seconds(60), 1);
  EXPECT_EQ(small.admit("first"), 0u);
  EXPECT_EQ(small.admit("second"), 0u);
  EXPECT_FALSE(small.admit("third"));
  EXPECT_FALSE(small.admit("first"));
}
