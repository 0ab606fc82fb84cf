// A soak of the daemon over its socket: 100 clients, each on a connection of its own, for 5 minutes
// of unary calls (create, get, list, enable, delete) while each also holds a catalog watch open and
// reads every change the others make. Prints the calls, the streamed messages and the errors, and
// the daemon's threads, descriptors and resident set each minute.
//
//   daemon_soak_bench [--clients=N] [--seconds=S]
//
// Goal: no errors, threads and descriptors flat (the same at the end as after the first minute).
// Figures are printed, never enforced.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using Clock = std::chrono::steady_clock;

void find_daemon_beside_this_binary() {
  if (std::getenv("VANTREL_BIN_DIR")) return;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  ::setenv("VANTREL_BIN_DIR", (self.parent_path().parent_path() / "bin").c_str(), 1);
}

int flag(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with(name)) return std::atoi(std::string(a.substr(name.size())).c_str());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  find_daemon_beside_this_binary();
  const int clients = flag(argc, argv, "--clients=", 100);
  const int seconds = flag(argc, argv, "--seconds=", 300);
  vantrel_tests::DaemonProcess daemon;
  daemon.set_env("VANTREL_LOG", "warn");
  if (!daemon.start()) {
    std::fprintf(stderr, "the daemon did not start\n%s", daemon.output().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, streamed{0}, errors{0};
  std::mutex first_mu;
  std::string first_error;
  auto note = [&](const grpc::Status& s, const char* what) {
    ++errors;
    std::lock_guard lock(first_mu);
    if (first_error.empty()) first_error = std::string(what) + ": " + s.error_message();
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto stub = daemon.client();
      // The watch: read on a thread of its own until the end, when it is cancelled.
      grpc::ClientContext watch_ctx;
      auto reader = stub->WatchProfileCatalog(&watch_ctx, pb::WatchProfileCatalogRequest());
      std::thread watch([&] {
        pb::ProfileCatalogChange change;
        while (reader->Read(&change)) ++streamed;
        const auto s = reader->Finish();
        if (!stop.load() || (!s.ok() && s.error_code() != grpc::StatusCode::CANCELLED)) note(s, "watch");
      });
      std::string mine;
      for (int round = 0; !stop.load(); ++round) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        grpc::Status s;
        switch (round % 5) {
          case 0: {
            pb::CreateProfileRequest q;
            q.set_name("soak " + std::to_string(c));
            q.mutable_rules()->add_blocked_websites("soak" + std::to_string(c) + ".example");
            pb::ProfileResponse r;
            s = stub->CreateProfile(&ctx, q, &r);
            mine = r.profile().id();
            break;
          }
          case 1: {
            pb::GetProfileRequest q;
            q.set_id(mine);
            pb::ProfileResponse r;
            s = stub->GetProfile(&ctx, q, &r);
            break;
          }
          case 2: {
            pb::ListProfilesResponse r;
            s = stub->ListProfiles(&ctx, pb::ListProfilesRequest(), &r);
            break;
          }
          case 3: {
            pb::SetProfileEnabledRequest q;
            q.set_id(mine);
            q.set_enabled(round % 10 < 5);
            pb::SetProfileEnabledResponse r;
            s = stub->SetProfileEnabled(&ctx, q, &r);
            break;
          }
          case 4: {
            pb::DeleteProfileRequest q;
            q.set_id(mine);
            pb::DeleteProfileResponse r;
            s = stub->DeleteProfile(&ctx, q, &r);
            break;
          }
        }
        if (!s.ok()) note(s, "call");
        ++calls;
      }
      watch_ctx.TryCancel();
      watch.join();
    });
  }
  const auto began = Clock::now();
  std::printf("%d clients for %d s\n", clients, seconds);
  long first_threads = 0, first_fds = 0, last_threads = 0, last_fds = 0, most_threads = 0, most_fds = 0;
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(began + std::chrono::seconds(s));
    const long t = daemon.threads(), f = daemon.descriptors();
    most_threads = std::max(most_threads, t);
    most_fds = std::max(most_fds, f);
    if (s == std::min(seconds, 60)) first_threads = t, first_fds = f;
    last_threads = t, last_fds = f;
    if (s % 60 == 0 || s == seconds)
      std::printf(
          "  %4d s: %ld calls, %ld streamed, %ld errors; daemon %ld threads, %ld descriptors, %ld kB\n", s,
          calls.load(), streamed.load(), errors.load(), t, f, daemon.rss_kb());
    std::fflush(stdout);
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::printf(
      "soak: %ld calls and %ld streamed messages, %ld errors%s%s; threads %ld after the first minute, %ld at "
      "the end (at most %ld); descriptors %ld, %ld (at most %ld)\n",
      calls.load(), streamed.load(), errors.load(),
      first_error.empty() ? "" : ", the first: ", first_error.c_str(), first_threads, last_threads,
      most_threads, first_fds, last_fds, most_fds);
  daemon.terminate();
  return 0;
}
