// A daemon whose data folder fills up, or turns read-only, answers every write it could not store with
// an error naming the file and the reason (RESOURCE_EXHAUSTED for a full disk, UNAVAILABLE for a
// read-only one), holds in memory only what the disk holds, and after a SIGKILL comes back with
// exactly the writes it acknowledged; a sync credential it could not keep is refused the same way, and
// the one it kept before is still held after a restart. Root only: the data folder is a small tmpfs,
// then a read-only bind mount, in a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;

// Runs `scenario` in a forked child in a mount namespace of its own; its verdict ("" is success).
std::string in_private_mounts(const std::function<std::string()>& scenario) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string verdict;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      verdict = "no private mount namespace";
    else
      verdict = scenario();
    if (verdict.empty()) verdict = "ok";
    (void)!::write(pipe_fds[1], verdict.data(), verdict.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

grpc::Status create(pb::ProfileService::Stub& stub, int i, std::string* id) {
  pb::CreateProfileRequest q;
  q.set_name("profile " + std::to_string(i));
  for (int j = 0; j < 30; ++j)
    q.mutable_rules()->add_blocked_websites("site" + std::to_string(j) + "-" + std::to_string(i) +
                                            ".example");
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::ProfileResponse r;
  auto status = stub.CreateProfile(&ctx, q, &r);
  if (status.ok()) *id = r.profile().id();
  return status;
}

std::optional<std::set<std::string>> listed(DaemonProcess& daemon) {
  auto stub = daemon.client();
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::ListProfilesResponse r;
  if (!stub->ListProfiles(&ctx, {}, &r).ok()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& p : r.profiles()) ids.insert(p.id());
  return ids;
}

// Creates until `refusals` creates were refused (at most `attempts`), each refusal with `code` and a
// text naming profiles.json and `reason`; the acknowledged ids are added to `acked`.
std::string create_until_refused(DaemonProcess& daemon, grpc::StatusCode code, std::string_view reason,
                                 std::set<std::string>& acked, int& next, int refusals, int attempts) {
  auto stub = daemon.client();
  int refused = 0;
  for (int i = 0; i < attempts && refused < refusals; ++i) {
    std::string id;
    auto status = create(*stub, next++, &id);
    if (status.ok()) {
      acked.insert(id);
      continue;
    }
    if (status.error_code() != code)
      return "a refused create answered " + std::to_string(status.error_code()) + ": " +
             status.error_message();
    if (status.error_message().find("profiles.json") == std::string::npos ||
        status.error_message().find(reason) == std::string::npos)
      return "the refusal does not name the file and the reason: " + status.error_message();
    ++refused;
    // Memory holds what the disk holds: the refused profile is nowhere.
    auto ids = listed(daemon);
    if (!ids || *ids != acked)
      return "after a refusal, ListProfiles does not answer the acknowledged profiles";
  }
  return refused < refusals ? "the store never refused a write" : "";
}

// `before_restart` runs between the SIGKILL and the new start (the daemon takes a lock file in its
// data folder, so it starts only on a folder it can write).
std::string after_sigkill_has(DaemonProcess& daemon, const std::set<std::string>& acked,
                              std::string_view when,
                              const std::function<std::string()>& before_restart = {}) {
  daemon.kill_now();
  if (before_restart)
    if (auto e = before_restart(); !e.empty()) return std::string(when) + ": " + e;
  DaemonProcess again(daemon.root());
  if (!again.start()) return std::string(when) + ": the daemon did not start again: " + again.output();
  auto ids = listed(again);
  again.kill_now();
  if (!ids) return std::string(when) + ": no ListProfiles after the restart";
  if (*ids != acked)
    return std::string(when) + ": after a SIGKILL the daemon has " + std::to_string(ids->size()) +
           " profiles, but acknowledged " + std::to_string(acked.size());
  return "";
}

std::string scenario() {
  DaemonProcess daemon;
  const std::string instance = daemon.instance_dir().string();
  std::filesystem::create_directories(instance);
  // Room for the start-up's stores and some twenty profiles.
  if (::mount("tmpfs", instance.c_str(), "tmpfs", 0, "size=160k,mode=0700") != 0) return "no tmpfs";
  if (!daemon.start()) return "the daemon did not start on the tmpfs: " + daemon.output();
  std::set<std::string> acked;
  int next = 0;
  if (auto e = create_until_refused(daemon, grpc::StatusCode::RESOURCE_EXHAUSTED, "No space left on device",
                                    acked, next, 3, 400);
      !e.empty())
    return "full disk: " + e;
  if (acked.empty()) return "full disk: nothing was acknowledged";
  if (auto e = after_sigkill_has(daemon, acked, "full disk"); !e.empty()) return e;

  // Room again, then the same folder read-only.
  if (::mount(nullptr, instance.c_str(), nullptr, MS_REMOUNT, "size=8m,mode=0700") != 0) return "no remount";
  if (!daemon.start()) return "the daemon did not start after the disk had room";
  {
    std::string id;
    auto stub = daemon.client();
    if (!create(*stub, next++, &id).ok()) return "a create on a disk with room was refused";
    acked.insert(id);
  }
  if (::mount(instance.c_str(), instance.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, instance.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return "no read-only bind mount";
  if (auto e = create_until_refused(daemon, grpc::StatusCode::UNAVAILABLE, "Read-only file system", acked,
                                    next, 3, 3);
      !e.empty())
    return "read-only: " + e;
  auto writable_again = [&instance]() -> std::string {
    return ::umount(instance.c_str()) == 0 ? "" : "the read-only bind mount did not come off";
  };
  if (auto e = after_sigkill_has(daemon, acked, "read-only", writable_again); !e.empty()) return e;
  return "";
}

// The app's token with a refresh credential; the answer, or the refusal.
grpc::Status hand_off(pb::ProfileService::Stub& stub, const std::string& token, const std::string& refresh,
                      pb::SetVantrelSyncJwtResponse& answer) {
  pb::SetVantrelSyncJwtRequest q;
  q.set_jwt(token);
  q.set_interactive(true);
  q.set_refresh_token(refresh);
  q.set_oidc_issuer("https://id.test");
  q.set_oidc_client_id("app");
  grpc::ClientContext ctx;
  with_deadline(ctx, std::chrono::seconds(30));
  return stub.SetVantrelSyncJwt(&ctx, q, &answer);
}

// Whether the daemon holds a credential for the token's account (a re-send without a refresh token).
std::optional<bool> held_for(pb::ProfileService::Stub& stub, const std::string& token) {
  pb::SetVantrelSyncJwtResponse answer;
  if (!hand_off(stub, token, "", answer).ok()) return std::nullopt;
  return answer.credential_held();
}

std::string credential_scenario() {
  namespace fake = vantrel_test::fake_cloud;
  fake::FakeCloud cloud;
  const std::string token = fake::make_test_token(
      "https://id.test", "owner", static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600);
  DaemonProcess daemon;
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env("VANTREL_DEVICE_ID", "device-a");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  const std::string instance = daemon.instance_dir().string();
  std::filesystem::create_directories(instance);
  if (::mount("tmpfs", instance.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) return "no tmpfs";
  if (!daemon.start()) return "the daemon did not start on the tmpfs: " + daemon.output();
  {
    auto stub = daemon.client();
    pb::SetVantrelSyncJwtResponse answer;
    auto status = hand_off(*stub, token, "rt-kept", answer);
    if (!status.ok() || !answer.credential_held())
      return "the first hand-off was not kept: " + status.error_message() + "\n" + daemon.output();
  }
  auto refused_with = [&](grpc::StatusCode code, std::string_view reason) -> std::string {
    auto stub = daemon.client();
    pb::SetVantrelSyncJwtResponse answer;
    auto status = hand_off(*stub, token, "rt-lost", answer);
    if (status.ok()) return "a credential that could not be stored was answered ok";
    if (status.error_code() != code || status.error_message().find(reason) == std::string::npos)
      return "the refusal does not say why: " + std::to_string(status.error_code()) + " " +
             status.error_message();
    auto held = held_for(*stub, token);
    if (!held || !*held) return "after the refusal the credential held before is gone";
    return "";
  };
  auto kept_after_restart = [&](std::string_view when) -> std::string {
    daemon.kill_now();
    if (::umount(instance.c_str()) != 0) return std::string(when) + ": the mount did not come off";
    if (!daemon.start()) return std::string(when) + ": the daemon did not start again";
    auto stub = daemon.client();
    auto held = held_for(*stub, token);
    if (!held || !*held) return std::string(when) + ": after a restart the credential kept before is gone";
    std::ifstream in(daemon.data_dir() / "vantrel_sync_credential.json");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find("rt-kept") == std::string::npos)
      return std::string(when) + ": the credential file does not hold the one kept before";
    return "";
  };

  // Read-only: a bind mount of the folder over itself.
  if (::mount(instance.c_str(), instance.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, instance.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return "no read-only bind mount";
  if (auto e = refused_with(grpc::StatusCode::UNAVAILABLE, "Read-only file system"); !e.empty())
    return "read-only: " + e;
  if (auto e = kept_after_restart("read-only"); !e.empty()) return e;

  // Full: the small tmpfs filled up.
  {
    std::ofstream fill(std::filesystem::path(instance) / "fill", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  if (auto e = refused_with(grpc::StatusCode::RESOURCE_EXHAUSTED, "No space left on device"); !e.empty())
    return "full: " + e;
  daemon.kill_now();
  std::filesystem::remove(std::filesystem::path(instance) / "fill");
  if (!daemon.start()) return "full: the daemon did not start again";
  auto stub = daemon.client();
  auto held = held_for(*stub, token);
  if (!held || !*held) return "full: after a restart the credential kept before is gone";
  daemon.kill_now();
  return "";
}

TEST(DaemonStoreFailure, ACredentialThatCouldNotBeKeptIsRefusedAndTheOneBeforeStays) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: a tmpfs and a read-only bind mount in a private namespace";
  EXPECT_EQ(in_private_mounts(credential_scenario), "ok");
}

TEST(DaemonStoreFailure, AWriteThatCouldNotBeStoredIsRefusedAndNothingAcknowledgedIsLost) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: a tmpfs and a read-only bind mount in a private namespace";
  EXPECT_EQ(in_private_mounts(scenario), "ok");
}

}  // namespace
}  // namespace vantrel_tests
