// What the end-to-end enforcement test and benchmark share: the built root helper started in the
// current network namespace in front of a fake upstream on 127.0.0.1:5300, queries to its proxy on
// 127.0.0.1:53, and profiles made and switched through the daemon's ProfileService.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/daemon/daemon_process.h"
#include "tests/privileged/netns_child.h"
#include "tests/privileged/netns_test_clock.h"

namespace vantrel_tests::enforcement {

namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kHelperGrpc = "127.0.0.1:50173";

using vantrel_test::netns::ask;
using vantrel_test::netns::sh;
using vantrel_test::netns::stop;

// Polls `check` every 20 ms until it holds or `limit` passes; the time it took, or nothing.
inline std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit,
                                                       const std::function<bool()>& check) {
  const auto began = Clock::now();
  while (Clock::now() - began < limit) {
    if (check()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Polls `check` as within() does while the helper's clock (the file `clock_file`) runs on from
// `from_ms` at five times the real pace. For the helper's watchdog once the daemon is gone: a
// request the daemon sent before it ended can still be served after a single move of the clock and
// count as word from it at the moved time, and the watchdog looks only every 10 s; on a running clock
// any such word is past the 35 s silence limit within 7 s.
inline std::optional<std::chrono::milliseconds> within_on_a_running_helper_clock(
    std::chrono::milliseconds limit, const std::filesystem::path& clock_file, std::int64_t from_ms,
    const std::function<bool()>& check) {
  return within(limit, [&] {
    vantrel_test::move_file_clock(clock_file, from_ms += 100);
    return check();
  });
}

// The helper (or the build `binary`) in front of the fake upstream, its output appended to `log`.
inline pid_t start_helper(const std::filesystem::path& mtls_dir, const std::filesystem::path& log,
                          std::optional<std::filesystem::path> clock_file = std::nullopt,
                          std::string binary = vantrel_test::netns::helper_binary()) {
  return vantrel_test::netns::start_helper({.mtls_dir = mtls_dir,
                                            .grpc_addr = kHelperGrpc,
                                            .log = log,
                                            .binary = std::move(binary),
                                            .clock_file = std::move(clock_file)});
}

// A new profile with `rules` (and `lock`, when given); its id, or "" when it was refused.
inline std::string profile_with(vantrel_tests::DaemonProcess& daemon,
                                const std::function<void(pb::Rules&)>& rules,
                                const pb::Lock* lock = nullptr) {
  auto client = daemon.client();
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::CreateProfileRequest q;
  q.set_name("End to end");
  q.set_priority(3);
  rules(*q.mutable_rules());
  if (lock) {
    *q.mutable_lock() = *lock;
    q.mutable_lock()->set_lock_type_set(true);
  }
  pb::ProfileResponse r;
  if (!client->CreateProfile(&ctx, q, &r).ok()) return "";
  return r.profile().id();
}

inline bool set_enabled(vantrel_tests::DaemonProcess& daemon, const std::string& id, bool enabled,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto client = daemon.client();
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, deadline);
  pb::SetProfileEnabledRequest q;
  q.set_id(id);
  q.set_enabled(enabled);
  pb::SetProfileEnabledResponse r;
  return client->SetProfileEnabled(&ctx, q, &r).ok();
}

// A daemon with the real executor, reaching the helper started by `start_helper`.
inline void use_real_executor(vantrel_tests::DaemonProcess& daemon, const std::filesystem::path& mtls_dir) {
  daemon.set_env("VANTREL_DAEMON_EXECUTOR", "real");
  daemon.set_env("VANTREL_MTLS_DIR", mtls_dir.string());
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", std::string("https://") + kHelperGrpc);
}

}  // namespace vantrel_tests::enforcement
