// A 32 MiB answer (the largest message the cloud connection takes) through the cloud client, and the
// client's resident set: before the call, its peak during the call (VmHWM, reset just before), and
// the growth as a multiple of the message (goal under 3).
//
// The fake cloud runs in a child process forked before any thread exists, so the fake's own copies of
// the answer are not counted.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "shared/runtime/runtime.h"
#include "sync/client.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

namespace auth = vantrel_sync::auth;
namespace client = vantrel_sync::client;
namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;

constexpr std::size_t kMessage = client::kMaxMessageBytes;

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

[[noreturn]] void serve(int port_pipe) {
  fake::FakeCloud cloud;
  pb::FetchWrappedVaultKeyResponse big;
  big.set_available(true);
  // The whole encoding at the limit: the key's tag and length take 5 bytes, `available` 2.
  big.set_wrapped_vault_key(std::string(kMessage - 7, 'v'));
  std::string bytes;
  big.SerializeToString(&bytes);
  std::string small_bytes;
  pb::FetchWrappedVaultKeyResponse().SerializeToString(&small_bytes);
  cloud.set_handler("SyncService/FetchWrappedVaultKey", [bytes, small_bytes](fake::CallContext& ctx) {
    fake::Answer a;
    a.kind = fake::Answer::Kind::Reply;
    a.payload = static_cast<const pb::FetchWrappedVaultKeyRequest&>(ctx.request).device_id() == "big"
                    ? bytes
                    : small_bytes;
    return a;
  });
  const std::uint16_t port = cloud.port();
  (void)!::write(port_pipe, &port, sizeof port);
  ::close(port_pipe);
  ::pause();
  std::_Exit(0);
}

}  // namespace

int main() {
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    serve(fds[1]);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) return 1;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("VANTREL_SYNC_URI", endpoint.c_str(), 1);

  vantrel_runtime::Runtime rt({.name = "bench", .worker_threads = 2});
  auto store = auth::new_store();
  auth::set_jwt_if_changed(*store, fake::make_test_token("i", "s", 4'000'000'000));
  client::CallEnv env;
  env.direct_bound = std::chrono::seconds(120);
  auto fetch = [&](const char* device) {
    pb::FetchWrappedVaultKeyRequest q;
    q.set_device_id(device);
    return rt.block_on(client::direct_call<pb::FetchWrappedVaultKeyResponse>(
        std::string(client::kSyncService), "connect vantrel_server sync", "FetchWrappedVaultKey",
        "fetch_wrapped_vault_key", store, q, env));
  };
  // Warm up: the channel, gRPC's threads and buffers, the runtime.
  for (int i = 0; i < 3; ++i)
    if (!fetch("small")) return 1;
  const long before = status_kb("VmRSS:");
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets VmHWM to the current resident set
  }
  const auto start = std::chrono::steady_clock::now();
  auto got = fetch("big");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kb("VmHWM:");
  const std::size_t received = got ? got->message.wrapped_vault_key().size() : 0;
  got = std::unexpected(std::string());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!received) {
    std::printf("the 32 MiB answer failed\n");
    return 1;
  }
  const double message_kb = static_cast<double>(kMessage) / 1024.0;
  std::printf("32 MiB answer (%zu bytes, key %zu bytes) in %.3f s\n", kMessage, received, seconds);
  std::printf(
      "resident set before %ld kB, peak during the call %ld kB, growth %ld kB = %.2f x the message "
      "(goal under 3)\n",
      before, peak, peak - before, static_cast<double>(peak - before) / message_kb);
  return 0;
}
