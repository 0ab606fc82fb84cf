// Catching up after the network returns, and a pull with unreadable rows.
//
// Reconnect: two real daemons of one account on the fake cloud. B's network goes down, each side
// creates a profile, B's network comes back; the figures are the time from B's first successful call
// to both devices holding both profiles (goal under 5 s), the whole time from the network's return,
// and B's pulls in that time (its rounds). Several runs; no local write after the network is back.
//
// Unreadable rows: one sync round of a fresh device against an account of 3,000 profiles of which 1%
// cannot be read (no activation condition); the figures are the rows applied by that one round
// (goal: all 2,970 readable ones), its time, and the rows the round named unreadable.
//
// Figures are printed, never enforced.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/proto_form.h"
#include "profile_service.grpc.pb.h"
#include "shared/runtime/runtime.h"
#include "sync/auth.h"
#include "sync/cloud_channels.h"
#include "sync/engine/round.h"
#include "sync/engine/testing/memory_catalog.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
namespace engine = vantrel_sync::engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "https://id.test|owner";

void deadline(grpc::ClientContext& ctx, std::chrono::seconds s = 20s) {
  ctx.set_deadline(std::chrono::system_clock::now() + s);
}

template <class F>
bool wait_until(F&& f, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return f();
}

bool sign_in(pb::ProfileService::Stub& c, const std::string& token) {
  pb::SetVantrelSyncJwtRequest q;
  q.set_jwt(token);
  q.set_interactive(true);
  pb::SetVantrelSyncJwtResponse r;
  grpc::ClientContext ctx;
  deadline(ctx, 30s);
  return c.SetVantrelSyncJwt(&ctx, q, &r).ok();
}

std::string create(pb::ProfileService::Stub& c, const std::string& name) {
  pb::CreateProfileRequest q;
  q.set_name(name);
  q.mutable_rules()->add_blocked_websites(name + ".example");
  pb::ProfileResponse made;
  grpc::ClientContext ctx;
  deadline(ctx);
  return c.CreateProfile(&ctx, q, &made).ok() ? made.profile().id() : std::string();
}

bool holds(pb::ProfileService::Stub& c, const std::string& id) {
  pb::GetProfileRequest g;
  g.set_id(id);
  pb::ProfileResponse r;
  grpc::ClientContext ctx;
  deadline(ctx);
  return c.GetProfile(&ctx, g, &r).ok();
}

bool from(const fake::RecordedCall& call, const std::string& token) {
  const std::string* auth = call.header("authorization");
  return auth && *auth == "Bearer " + token;
}

int reconnect_runs(int runs) {
  fake::FakeCloud cloud;
  const auto exp = static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600;
  const std::string a_token = fake::make_test_token("https://id.test", "owner", exp);
  const std::string b_token = fake::make_test_token("https://id.test", "owner", exp + 1);
  vantrel_tests::DaemonProcess a, b;
  for (auto [d, id] : {std::pair{&a, "device-a"}, std::pair{&b, "device-b"}}) {
    d->set_env("VANTREL_SYNC_URI", cloud.endpoint());
    d->set_env("VANTREL_DEVICE_ID", id);
    d->unset_env("VANTREL_TEST_SYNC_JWT");
    if (!d->start()) {
      std::fprintf(stderr, "the daemon did not start:\n%s\n", d->output().c_str());
      return 1;
    }
  }
  auto ca = a.client();
  auto cb = b.client();
  if (!sign_in(*ca, a_token) || !sign_in(*cb, b_token) ||
      !cloud.wait_for_open_streams("SyncService/WatchSyncUpdates", 2, 30s)) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  std::printf("reconnect: run, offline_ms, first_call_to_converged_ms, back_to_converged_ms, b_pulls\n");
  int failures = 0;
  for (int run = 0; run < runs; ++run) {
    cloud.set_offline(b_token, true);
    const auto went = Clock::now();
    const std::string from_a = create(*ca, "a-" + std::to_string(run));
    const std::string from_b = create(*cb, "b-" + std::to_string(run));
    // B's round failed while it was offline.
    wait_until(
        [&] {
          for (const auto& call : cloud.calls("SyncService/PushChanges"))
            if (from(call, b_token) && call.answered_status == 14 && call.at >= went) return true;
          return false;
        },
        30s);
    const auto offline_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - went).count();
    cloud.set_offline(b_token, false);
    const auto back = Clock::now();
    const bool converged = wait_until([&] { return holds(*ca, from_b) && holds(*cb, from_a); }, 120s);
    const auto done = Clock::now();
    std::optional<Clock::time_point> first_ok;
    std::size_t pulls = 0;
    for (const auto& call : cloud.calls()) {
      if (!from(call, b_token) || call.at < back || call.at > done) continue;
      if (call.answered_status == 0 && (!first_ok || call.at < *first_ok)) first_ok = call.at;
      if (call.method == "SyncService/PullChanges") ++pulls;
    }
    if (!converged) ++failures;
    auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::printf("reconnect: %d, %lld, %lld, %lld, %zu%s\n", run, static_cast<long long>(offline_ms),
                first_ok ? static_cast<long long>(ms(done - *first_ok)) : -1LL,
                static_cast<long long>(ms(done - back)), pulls,
                converged ? "" : " (did not converge in 120 s)");
  }
  a.terminate();
  b.terminate();
  return failures;
}

int unreadable_pull() {
  fake::FakeCloud cloud;
  const auto exp = static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600;
  const std::string token = fake::make_test_token("https://id.test", "owner", exp);
  constexpr int kRows = 3000;
  int bad = 0;
  cloud.with_account(kAccount, [&](fake::Account& acc) {
    for (int i = 0; i < kRows; ++i) {
      vantrel_core::domain::Profile p;
      p.id = "p-" + std::to_string(i);
      p.name = "Profile " + std::to_string(i);
      p.rules.blocked_websites = {"site-" + std::to_string(i) + ".example"};
      pb::Profile form = vantrel_core::encode::profile(p);
      if (i % 100 == 50) {
        form.clear_activation_condition();
        ++bad;
      }
      acc.put_profile(form);
    }
  });
  const auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-catch-up-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  vantrel_runtime::Runtime rt({.name = "catch-up-bench", .worker_threads = 2});
  vantrel_sync::client::CloudChannels channels;
  auto tokens = vantrel_sync::auth::new_store();
  vantrel_sync::auth::set_jwt_if_changed(*tokens, token);
  engine::testing::MemoryCatalog catalog;
  engine::EngineEnv env;
  env.endpoint = [e = cloud.endpoint()] { return e; };
  env.cloud.channels = &channels;
  env.checkpoint = dir / "vantrel_sync_state.json";
  env.accept_hint = [](const pb::PullChangesResponse&) {};
  ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
  const auto t0 = Clock::now();
  const engine::FullSync out = rt.block_on(engine::run_full_sync(catalog, tokens, false, env));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  const std::size_t applied = catalog.profiles().size();
  std::printf(
      "unreadable pull: rows %d, unreadable %d, applied in one round %zu (goal %d), named unreadable %llu, "
      "round %lld ms, error %s\n",
      kRows, bad, applied, kRows - bad, static_cast<unsigned long long>(out.unreadable_rows),
      static_cast<long long>(took), out.error ? out.error->c_str() : "none");
  rt.shutdown();
  std::filesystem::remove_all(dir);
  return applied == static_cast<std::size_t>(kRows - bad) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  const int pull = unreadable_pull();
  const int reconnect = reconnect_runs(runs);
  return pull + reconnect == 0 ? 0 : 1;
}
