// ListProfiles of a big catalog through the built daemon over its socket, beside a bare gRPC server
// in a process of its own that answers the same call at once with the same bytes: 40 profiles of
// about 1 MB of entries each (40 MB in all), as a user who pasted long block lists keeps them. The
// calls alternate, daemon then bare server, and each side's median and 90th percentile are printed
// with their ratio, and the CPU per call of each server from /proc. Both clients take the answer as
// bytes (gRPC's generic client), so that what the client spends decoding weighs on neither side.
// Goal: the daemon's median at most 2 times the bare server's. Printed, never enforced, with the
// machine's load.
//
//   list_profiles_bench [--rows=40] [--row-kb=1000] [--calls=15]
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bench/daemon/bench_support.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/store_files.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace storage = vantrel_daemon_backend::storage;
using vantrel_bench::CannedProcess;
using vantrel_bench::channel_to;
using vantrel_bench::load_note;
using vantrel_bench::percentile;
using vantrel_bench::process_cpu_ms;
using vantrel_tests::DaemonProcess;
using Clock = std::chrono::steady_clock;
using namespace vantrel_core::domain;

constexpr std::string_view kMethod = "/vantrel_daemon_protobuf.ProfileService/ListProfiles";

// A profile whose lists hold about `kb` kB of entries, most of them websites, a few hundred
// applications the catalog is asked about, and one of every other kind of field.
Profile big_profile(int i, int kb) {
  Profile p;
  p.id = "big-" + std::to_string(1000 + i);
  p.name = "Pasted list " + std::to_string(i);
  p.enabled = false;
  p.priority = static_cast<std::uint32_t>(i);
  std::size_t bytes = 0;
  const std::size_t goal = static_cast<std::size_t>(kb) * 1000;
  for (int j = 0; bytes < goal * 9 / 10; ++j) {
    std::string site = "site-" + std::to_string(j) + "-row" + std::to_string(i) + ".example";
    bytes += site.size() + 2;
    p.rules.blocked_websites.push_back(site);
  }
  for (int j = 0; bytes < goal; ++j) {
    std::string domain = "tracker-" + std::to_string(j) + ".example";
    bytes += domain.size() + 2;
    p.rules.dns_blocked_domains.push_back(domain);
  }
  for (int j = 0; j < 300; ++j)
    p.rules.blocked_apps.push_back(j % 3 ? "app-" + std::to_string(j) : "com.reddit.Reddit");
  p.rules.productive_websites = {"docs.example", "work.example"};
  p.rules.website_block_list_ids = {"list-1"};
  Condition leaf;
  leaf.type = ConditionType::InTimeWindow;
  leaf.config = TimeWindowCondition{"03:00", "03:01"};
  p.activation_condition = make_and({Expr(leaf)});
  return p;
}

void seed_store(const std::shared_ptr<vantrel_tests::TempDir>& root, int rows, int kb) {
  ::setenv("VANTREL_DAEMON_INSTANCE_DIR", (root->path() / "instance").c_str(), 1);
  storage::ProfileMap profiles;
  for (int i = 0; i < rows; ++i) {
    Profile p = big_profile(i, kb);
    profiles.emplace(p.id, std::move(p));
  }
  if (!storage::save_profiles(profiles)) {
    std::printf("could not seed %d profiles\n", rows);
    std::exit(1);
  }
  ::unsetenv("VANTREL_DAEMON_INSTANCE_DIR");
}

// One ListProfiles taken as bytes; the answer's bytes into `out` when given.
bool call(grpc::GenericStub& stub, std::string* out = nullptr) {
  grpc::Slice empty("", 0);
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, std::string(kMethod), grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  const grpc::Status status = done.get_future().get();
  if (!status.ok()) {
    std::printf("ListProfiles failed: %s\n", status.error_message().c_str());
    return false;
  }
  if (out) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    out->clear();
    for (const auto& s : slices) out->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return true;
}

int flag(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
      return std::atoi(std::string(a.substr(name.size() + 1)).c_str());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto served = vantrel_bench::serve_canned_if_asked(argc, argv)) return *served;
  const int rows = flag(argc, argv, "--rows", 40);
  const int row_kb = flag(argc, argv, "--row-kb", 1000);
  const int calls = std::max(3, flag(argc, argv, "--calls", 15));

  auto root = std::make_shared<vantrel_tests::TempDir>();
  seed_store(root, rows, row_kb);
  DaemonProcess daemon(root);
  daemon.unset_env("VANTREL_LOG");
  daemon.unset_env("VANTREL_DEV_LOG_DIR");
  if (!daemon.start()) {
    std::printf("the daemon did not start\n%s\n", daemon.output().c_str());
    return 1;
  }
  grpc::GenericStub daemon_stub(channel_to(daemon.socket_path()));
  std::string answer;
  if (!call(daemon_stub, &answer)) return 1;
  CannedProcess bare(answer);
  grpc::GenericStub bare_stub(bare.channel());
  std::printf("ListProfiles of %d profiles, an answer of %.1f MB, over a Unix socket %s\n", rows,
              static_cast<double>(answer.size()) / 1e6, load_note().c_str());
  // A warm call on each side first, then the calls alternate.
  if (!call(daemon_stub) || !call(bare_stub)) return 1;
  std::vector<double> daemon_ms, bare_ms;
  double daemon_cpu = 0, bare_cpu = 0;
  for (int i = 0; i < calls; ++i) {
    for (bool to_daemon : {true, false}) {
      const pid_t pid = to_daemon ? daemon.pid() : bare.pid();
      const double cpu_before = process_cpu_ms(pid);
      const auto t0 = Clock::now();
      if (!call(to_daemon ? daemon_stub : bare_stub)) return 1;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (to_daemon ? daemon_ms : bare_ms).push_back(ms);
      (to_daemon ? daemon_cpu : bare_cpu) += process_cpu_ms(pid) - cpu_before;
    }
  }
  const double d50 = percentile(daemon_ms, 0.5), b50 = percentile(bare_ms, 0.5);
  std::printf("  daemon:      p50 %7.1f ms  p90 %7.1f ms  CPU %7.1f ms a call\n", d50,
              percentile(daemon_ms, 0.9), daemon_cpu / calls);
  std::printf("  bare server: p50 %7.1f ms  p90 %7.1f ms  CPU %7.1f ms a call\n", b50,
              percentile(bare_ms, 0.9), bare_cpu / calls);
  std::printf(
      "ListProfiles of %.1f MB: daemon / bare gRPC answer of the same bytes (p50): %.2f (goal <= 2) %s\n",
      static_cast<double>(answer.size()) / 1e6, b50 > 0 ? d50 / b50 : 0.0, load_note().c_str());
  std::printf("daemon RSS after the calls: %.1f MB\n", static_cast<double>(daemon.rss_kb()) / 1024.0);
  return 0;
}
