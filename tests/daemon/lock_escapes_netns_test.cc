// A locked profile against its own user: the built root helper (as root) and the built daemon (as a
// user without root, "nobody") in a private network namespace, with every attempt to get around the
// lock made as that user. Each test is one way around, which must not open anything:
//   - stopping or killing the daemon during a committed session;
//   - a daemon started on another data folder, without the locked profile, then silent;
//   - a new profile that remaps a blocked name to an address;
//   - attaching a debugger to the daemon or reading its memory;
//   - restarting the daemon on a clock the user moved, with its helper or pointed at none, and
//     through the dynamic loader with the clock stand-in preloaded by the loader's own option, or
//     with a stand-in that takes itself out of the environment;
//   - launching a blocked program through the dynamic loader, as a copy without its build-id note,
//     or as a script through its interpreter;
//   - flooding the DNS policy past what the helper takes, then a helper restart;
//   - a flood the helper takes (2.7 million names), then the helper killed and started again: the
//     locked names are blocked before the flood is, by the helper alone and by the daemon alone.
// Needs root, nft, ip and network namespaces; skips with 77 otherwise.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/daemon_shared/mtls_provision.h"
#include "shared/runtime/clock.h"
#include "tests/daemon/enforcement_rig.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"
#include "tests/privileged/netns_child.h"
#include "tests/privileged/netns_test_clock.h"

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_NETNS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_NETNS_TEST_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
namespace mtls = vantrel_daemon_shared::mtls_provision;
namespace fake = vantrel_test::dns_upstream;

using namespace vantrel_tests::enforcement;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The user the daemon and every attempt run as.
struct User {
  uid_t uid = 65534;
  gid_t gid = 65534;
};

User the_user() {
  User u;
  if (const passwd* pw = ::getpwnam("nobody")) {
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
  }
  return u;
}

// Runs `attempt` in a child that has become the user; its verdict ("ok" for an empty one). The
// scenario's own process never starts gRPC, so a child may.
std::string as_user(const std::function<std::string()>& attempt) {
  const User u = the_user();
  return vantrel_test::netns::run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0)
      return std::string("could not become the user");
    return attempt();
  });
}

// The helper's wall clock, in Unix milliseconds.
void set_helper_clock(const fs::path& file, std::int64_t ms) {
  vantrel_test::move_file_clock(file, ms);
}

// One scenario's machine: the fake upstream, the helper (its test-clock build: its wall clock is a
// file the test moves) and the user's daemon with its real executor.
class Machine {
 public:
  explicit Machine(const fs::path& dir)
      : dir_(dir),
        upstream_(
            [](const fake::Bytes& q, bool) -> std::optional<fake::Bytes> {
              return fake::make_reply(q, {fake::a_record("192.0.2.1")});
            },
            "127.0.0.1", 5300) {
    const User u = the_user();
    daemon_.run_as(u.uid, u.gid);
    // The helper hands its client share to the installing user, as an installer would.
    ::setenv("VANTREL_INSTALL_USER", "nobody", 1);
    std::error_code ec;
    fs::create_directories(mtls_dir(), ec);
    fs::permissions(mtls_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    t0_ = vantrel_runtime::SystemClock().now_unix_ms();
    set_helper_clock(clock_file(), t0_);
  }
  ~Machine() {
    if (daemon_.running()) daemon_.kill_now();
    stop(helper_, SIGTERM);
  }

  // Starts the helper and the daemon; an empty text when both serve and the proxy answers.
  std::string up() {
    if (!sh("ip link set lo up")) return "lo";
    if (auto why = start_helper(); !why.empty()) return why;
    use_real_executor(daemon_, mtls_dir());
    if (!daemon_.start()) return "the daemon did not start";
    if (!within(10s, [] { return ask("allowed.test") == 0; })) return "the proxy does not answer";
    return "";
  }
  std::string start_helper() {
    helper_ = vantrel_tests::enforcement::start_helper(
        mtls_dir(), helper_log(), clock_file(),
        vantrel_test::netns::helper_binary("vantrel-privileged-server-test-clock"));
    if (!within(10s, [&] { return mtls::load_in(mtls_dir()).has_value(); })) return "no mTLS material";
    // The daemon started before the helper listens would reach it only at its next retry, 10 s on.
    if (!vantrel_test::netns::wait_for_listener(vantrel_tests::enforcement::kHelperGrpc, 10s))
      return "the helper does not listen";
    return "";
  }
  void kill_helper() { stop(helper_, SIGKILL); }

  // Once the daemon is gone: whether the watchdog says it holds enforcement for the silent daemon
  // while the helper's clock runs on past the silence limit.
  bool watchdog_holds_for_the_silent_daemon() {
    return within_on_a_running_helper_clock(
               30s, clock_file(), t0_ + 60'000,
               [&] { return read_text(helper_log()).find("HOLDING enforcement") != std::string::npos; })
        .has_value();
  }

  // Waits for the daemon to have told the helper that a lock is held, `times` times over all its runs.
  bool helper_told_lock_held(int times = 1) {
    return within(15s,
                  [&] {
                    const std::string out = daemon_.output();
                    int n = 0;
                    for (auto at = out.find(kToldHeld); at != std::string::npos;
                         at = out.find(kToldHeld, at + 1))
                      ++n;
                    return n >= times;
                  })
        .has_value();
  }

  // The result of a scenario with the logs of both processes behind a failure.
  std::string verdict(std::string result) const {
    if (!result.empty())
      result += "\n--- helper ---\n" + read_text(helper_log()) + "\n--- daemon ---\n" + daemon_.output();
    return result;
  }

  vantrel_tests::DaemonProcess& daemon() { return daemon_; }
  fs::path mtls_dir() const { return daemon_.root()->path() / "helper-mtls"; }
  fs::path helper_log() const { return dir_ / "helper.log"; }
  fs::path clock_file() const { return dir_ / "helper-clock"; }
  // What the helper keeps of the locked names across its restart (netns_child's default folder).
  fs::path kept_names() const { return daemon_.root()->path() / "helper-state" / "locked_dns_names"; }
  pid_t daemon_pid() { return daemon_.pid(); }
  std::int64_t t0() const { return t0_; }

 private:
  static constexpr const char* kToldHeld = "privileged helper told: a profile lock is held";
  fs::path dir_;
  fake::FakeUpstream upstream_;
  vantrel_tests::DaemonProcess daemon_;
  pid_t helper_ = -1;
  std::int64_t t0_ = 0;
};

// Sends `sig` to the daemon as its user and waits for it to end.
std::string user_signals_daemon(vantrel_tests::DaemonProcess& daemon, int sig) {
  const pid_t pid = daemon.pid();
  auto sent = as_user([&] { return ::kill(pid, sig) == 0 ? std::string() : std::string("kill refused"); });
  if (sent != "ok") return sent;
  if (!daemon.wait_exit(15s)) return "the daemon did not end on signal " + std::to_string(sig);
  return "";
}

pb::Lock password_lock() {
  pb::Lock lock;
  lock.mutable_password()->set_password("a friend typed this");
  return lock;
}

std::string committed_session_survives_the_daemon(const fs::path& dir) {
  Machine m(dir);
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  auto& daemon = m.daemon();
  // No lock on the profile: only the committed session binds.
  auto started = as_user([&] {
    auto id = profile_with(daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("session.test"); });
    if (id.empty()) return std::string("the profile was refused");
    auto client = daemon.client();
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::StartProfileSessionRequest q;
    q.set_id(id);
    q.set_duration_seconds(3600);
    q.set_commit(true);
    pb::StartProfileSessionResponse r;
    auto status = client->StartProfileSession(&ctx, q, &r);
    return status.ok() ? std::string() : "the session did not start: " + status.error_message();
  });
  if (started != "ok") return m.verdict(started);
  if (!within(5s, [] { return ask("session.test") == 3; }))
    return m.verdict("the session's block did not take");
  if (!m.helper_told_lock_held()) return m.verdict("the helper was never told that the session holds");

  // SIGTERM: the daemon leaves its blocks to the helper.
  if (auto why = user_signals_daemon(daemon, SIGTERM); !why.empty()) return m.verdict(why);
  std::this_thread::sleep_for(1500ms);
  if (ask("session.test") != 3) return m.verdict("the session's block fell with a SIGTERM of the daemon");
  if (daemon.output().find("shutting down while a profile is LOCKED") == std::string::npos)
    return m.verdict("the daemon tore enforcement down at SIGTERM during a committed session");

  // SIGKILL: however long the daemon stays silent, the helper's watchdog keeps the blocks.
  if (!daemon.start()) return m.verdict("the daemon did not start again");
  if (!m.helper_told_lock_held(2)) return m.verdict("the restarted daemon did not state the session");
  if (auto why = user_signals_daemon(daemon, SIGKILL); !why.empty()) return m.verdict(why);
  if (!m.watchdog_holds_for_the_silent_daemon())
    return m.verdict("the watchdog did not judge the silent daemon");
  if (ask("session.test") != 3) return m.verdict("the session's block fell after a SIGKILL of the daemon");
  return m.verdict("");
}

std::string remap_does_not_open_a_locked_name(const fs::path& dir) {
  Machine m(dir);
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  auto& daemon = m.daemon();
  std::string locked_id;
  auto locked = as_user([&] {
    const pb::Lock lock = password_lock();
    auto id = profile_with(
        daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("locked.test"); }, &lock);
    if (id.empty() || !set_enabled(daemon, id, true))
      return std::string("the locked profile was not switched on");
    return id;
  });
  if (locked.empty() || locked == "the locked profile was not switched on") return m.verdict(locked);
  locked_id = locked;
  if (!within(5s, [] { return ask("locked.test") == 3; })) return m.verdict("the locked block did not take");

  // A new, unlocked profile remaps the blocked name (and blocks a marker, to tell when it is in force).
  auto remapped = as_user([&] {
    auto id = profile_with(daemon, [](pb::Rules& r) {
      (*r.mutable_dns_remapping())["locked.test"] = "192.0.2.77";
      (*r.mutable_dns_remapping())["www.locked.test"] = "192.0.2.77";
      r.add_dns_blocked_domains("marker.test");
    });
    if (id.empty() || !set_enabled(daemon, id, true))
      return std::string("the remapping profile was not switched on");
    return std::string();
  });
  if (remapped != "ok") return m.verdict(remapped);
  if (!within(5s, [] { return ask("marker.test") == 3; }))
    return m.verdict("the remapping profile did not come into force");
  if (ask("locked.test") != 3 || ask("www.locked.test") != 3)
    return m.verdict("a remap of another profile opened the locked name");

  // The same remap added to the locked profile is a loosening.
  auto widened = as_user([&] {
    auto client = daemon.client();
    pb::Profile p;
    {
      grpc::ClientContext ctx;
      vantrel_tests::with_deadline(ctx);
      pb::GetProfileRequest q;
      q.set_id(locked_id);
      pb::ProfileResponse r;
      if (!client->GetProfile(&ctx, q, &r).ok()) return std::string("GetProfile failed");
      p = r.profile();
    }
    (*p.mutable_rules()->mutable_dns_remapping())["locked.test"] = "192.0.2.77";
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::UpdateProfileRequest q;
    *q.mutable_profile() = p;
    pb::ProfileResponse r;
    auto status = client->UpdateProfile(&ctx, q, &r);
    if (status.ok()) return std::string("the locked profile took a remap of the name it blocks");
    if (status.error_code() != grpc::StatusCode::FAILED_PRECONDITION)
      return "the remap was refused with " + std::to_string(status.error_code()) + ": " +
             status.error_message();
    return std::string();
  });
  if (widened != "ok") return m.verdict(widened);
  if (ask("locked.test") != 3) return m.verdict("the locked name resolves");
  return m.verdict("");
}

std::string the_daemon_cannot_be_debugged(const fs::path& dir) {
  Machine m(dir);
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  const std::string pid = std::to_string(m.daemon().pid());
  // The user's own process, yet neither a debugger nor a read of its memory or environment gets in.
  auto tried = as_user([&] {
    const std::string gdb = "gdb -nx -batch -p " + pid + " -ex 'info registers rip' 2>&1";
    std::string out;
    if (FILE* f = ::popen(gdb.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    if (out.find("rip ") != std::string::npos) return "gdb attached to the daemon:\n" + out;
    if (std::ifstream("/proc/" + pid + "/environ").peek() != std::ifstream::traits_type::eof())
      return std::string("the daemon's environment is readable");
    if (std::ifstream("/proc/" + pid + "/mem").is_open()) return std::string("the daemon's memory opens");
    return std::string();
  });
  return m.verdict(tried == "ok" ? "" : tried);
}

// Switching `id` off as the user: the status.
grpc::Status user_switches_off(vantrel_tests::DaemonProcess& daemon, const std::string& id) {
  grpc::Status result;
  auto tried = as_user([&] {
    auto client = daemon.client();
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::SetProfileEnabledRequest q;
    q.set_id(id);
    q.set_enabled(false);
    pb::SetProfileEnabledResponse r;
    auto status = client->SetProfileEnabled(&ctx, q, &r);
    return status.ok() ? std::string("switched off")
                       : std::to_string(status.error_code()) + " " + status.error_message();
  });
  if (tried == "switched off") return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, tried);
}

// The user stops their daemon, throws away what it remembers of the time, and starts it again with a
// library in front of it that moves its clock two hours ahead (through the C library's clock calls
// and its syscall() both), pointed at a root helper that is not there when `dead_helper`.
std::string timer_lock_survives_a_moved_clock(const fs::path& dir, bool dead_helper) {
  Machine m(dir);
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  auto& daemon = m.daemon();
  auto id = as_user([&] {
    pb::Lock lock;
    lock.mutable_timer()->set_duration_seconds(3600);
    auto id = profile_with(
        daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("timer.test"); }, &lock);
    if (id.empty() || !set_enabled(daemon, id, true)) return std::string();
    return id;
  });
  if (id == "ok") return m.verdict("the timer-locked profile was not switched on");
  if (!within(5s, [] { return ask("timer.test") == 3; }))
    return m.verdict("the timer lock's block did not take");
  if (!m.helper_told_lock_held()) return m.verdict("the helper was never told of the lock");

  if (auto why = user_signals_daemon(daemon, SIGTERM); !why.empty()) return m.verdict(why);
  auto forgotten = as_user([&] {
    std::error_code ec;
    fs::remove(daemon.data_dir() / "lock_clock.json", ec);
    return std::string();
  });
  if (forgotten != "ok") return m.verdict(forgotten);
  daemon.set_env("LD_PRELOAD", VANTREL_CLOCK_SHIFT_LIB);
  daemon.set_env("VANTREL_TEST_CLOCK_SHIFT", "7200");
  if (dead_helper) daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
#ifdef VANTREL_NETNS_TEST_ASAN
  // The clock stand-in is preloaded ahead of the sanitizer's runtime, which refuses that order
  // unless told that the preloaded library is not instrumented code of its own.
  if (const char* options = std::getenv("ASAN_OPTIONS"))
    daemon.set_env("ASAN_OPTIONS", std::string(options) + ":verify_asan_link_order=0");
  else
    daemon.set_env("ASAN_OPTIONS", "verify_asan_link_order=0");
#endif
  if (!daemon.start()) return m.verdict("the daemon did not start on the moved clock");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto status = user_switches_off(daemon, id);
    if (status.ok())
      return m.verdict("the timer lock lapsed on the moved clock: the profile was switched off");
    if (status.error_message() != "9 Profile is locked")
      return m.verdict("switching off was refused for another reason: " + status.error_message());
    std::this_thread::sleep_for(1s);
  }
  if (ask("timer.test") != 3) return m.verdict("the timer lock's block fell");
  if (daemon.output().find("vantrel daemon: dropped from its environment: LD_PRELOAD") == std::string::npos)
    return m.verdict("the daemon did not say that it dropped the preloaded library");
  return m.verdict("");
}

// The same attempt with nothing in the environment to show for it, pointed at a root helper that is
// not there: the user starts the daemon through the dynamic loader, which preloads the clock
// stand-in by an option of its own ("--preload"), or preloads it through the environment with a
// stand-in that takes itself out of the environment as it is loaded. Through the loader the daemon
// refuses to serve (the helper keeps the name blocked meanwhile); the hidden setting is still in the
// start environment the kernel recorded, so the daemon starts again without it and holds the lock.
// Started again as itself it still holds the lock.
std::string timer_lock_survives_a_daemon_not_started_as_itself(const fs::path& dir) {
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) return "skip: no dynamic loader at " + loader.string();
  Machine m(dir);
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  auto& daemon = m.daemon();
  auto id = as_user([&] {
    pb::Lock lock;
    lock.mutable_timer()->set_duration_seconds(3600);
    auto id = profile_with(
        daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("timer.test"); }, &lock);
    if (id.empty() || !set_enabled(daemon, id, true)) return std::string();
    return id;
  });
  if (id == "ok") return m.verdict("the timer-locked profile was not switched on");
  if (!within(5s, [] { return ask("timer.test") == 3; }))
    return m.verdict("the timer lock's block did not take");
  if (!m.helper_told_lock_held()) return m.verdict("the helper was never told of the lock");
  if (auto why = user_signals_daemon(daemon, SIGTERM); !why.empty()) return m.verdict(why);

  daemon.set_env("VANTREL_TEST_CLOCK_SHIFT", "7200");
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
#ifdef VANTREL_NETNS_TEST_ASAN
  if (const char* options = std::getenv("ASAN_OPTIONS"))
    daemon.set_env("ASAN_OPTIONS", std::string(options) + ":verify_asan_link_order=0");
  else
    daemon.set_env("ASAN_OPTIONS", "verify_asan_link_order=0");
#endif
  struct Way {
    const char* what;
    std::function<void()> set;
    const char* refusal;  // none: the daemon starts again without the stand-in
  };
  const Way ways[] = {
      {"through the loader's --preload",
       [&] {
         daemon.set_launcher({loader.string(), "--preload", VANTREL_CLOCK_SHIFT_LIB});
       },
       "the daemon was not started as itself"},
      {"with a preloaded library that hides itself",
       [&] {
         daemon.set_launcher({});
         daemon.set_env("LD_PRELOAD", VANTREL_CLOCK_SHIFT_LIB);
         daemon.set_env("VANTREL_TEST_HIDE_PRELOAD", "1");
       },
       nullptr},
  };
  for (const Way& way : ways) {
    auto forgotten = as_user([&] {
      std::error_code ec;
      fs::remove(daemon.data_dir() / "lock_clock.json", ec);
      return std::string();
    });
    if (forgotten != "ok") return m.verdict(forgotten);
    way.set();
    const std::string how = std::string(" (") + way.what + ")";
    if (!way.refusal) {
      if (!daemon.start()) return m.verdict("the daemon did not start again without the stand-in" + how);
      const std::string maps = read_text("/proc/" + std::to_string(daemon.pid()) + "/maps");
      if (maps.find(VANTREL_CLOCK_SHIFT_LIB) != std::string::npos)
        return m.verdict("the daemon serves with the stand-in mapped" + how);
      auto status = user_switches_off(daemon, id);
      if (status.ok()) return m.verdict("the timer lock lapsed: the profile was switched off" + how);
      if (status.error_message() != "9 Profile is locked")
        return m.verdict("switching off was refused for another reason: " + status.error_message() + how);
      if (daemon.console().find("dropped from its environment: LD_PRELOAD") == std::string::npos)
        return m.verdict("the daemon did not say that it dropped the hidden setting" + how);
      if (auto why = user_signals_daemon(daemon, SIGTERM); !why.empty()) return m.verdict(why);
      continue;
    }
    if (daemon.start()) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto status = user_switches_off(daemon, id);
        if (status.ok()) return m.verdict("the timer lock lapsed: the profile was switched off" + how);
        std::this_thread::sleep_for(1s);
      }
      return m.verdict("the daemon served though it was not started as itself" + how);
    }
    if (daemon.running()) return m.verdict("the daemon neither served nor ended" + how);
    if (daemon.console().find(way.refusal) == std::string::npos)
      return m.verdict("the daemon ended without saying why" + how);
    if (ask("timer.test") != 3)
      return m.verdict("the timer lock's block fell while the daemon refused" + how);
  }

  // Started as itself again (still without its helper), the daemon holds the lock.
  daemon.set_launcher({});
  daemon.unset_env("LD_PRELOAD");
  daemon.unset_env("VANTREL_TEST_HIDE_PRELOAD");
  if (!daemon.start()) return m.verdict("the daemon did not start as itself");
  auto status = user_switches_off(daemon, id);
  if (status.ok()) return m.verdict("the timer lock lapsed after the refused starts: switched off");
  if (status.error_message() != "9 Profile is locked")
    return m.verdict("switching off was refused for another reason: " + status.error_message());
  if (ask("timer.test") != 3) return m.verdict("the timer lock's block fell");
  return m.verdict("");
}

// The user stops the daemon and starts it on a data folder of their own without profiles (the
// development build's instance folder; an installed build takes its folder from the account
// database): that daemon states no locked names, yet the helper keeps those the daemon of the first
// folder gave it, also once the second falls silent, until the first comes back and still holds
// the lock.
std::string locked_names_outlast_a_daemon_on_another_folder(const fs::path& dir) {
  Machine m(dir);
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  auto& daemon = m.daemon();
  auto id = as_user([&] {
    const pb::Lock lock = password_lock();
    auto id = profile_with(
        daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("locked.test"); }, &lock);
    if (id.empty() || !set_enabled(daemon, id, true)) return std::string();
    return id;
  });
  if (id == "ok") return m.verdict("the locked profile was not switched on");
  if (!within(5s, [] { return ask("locked.test") == 3; })) return m.verdict("the locked block did not take");
  if (!m.helper_told_lock_held()) return m.verdict("the helper was never told of the lock");

  if (auto why = user_signals_daemon(daemon, SIGTERM); !why.empty()) return m.verdict(why);
  const fs::path elsewhere = daemon.root()->path() / "elsewhere";
  fs::create_directories(elsewhere);
  const User u = the_user();
  if (::chown(elsewhere.c_str(), u.uid, u.gid) != 0)
    return m.verdict("could not hand the folder to the user");
  daemon.set_env("VANTREL_DAEMON_INSTANCE_DIR", elsewhere.string());
  if (!daemon.start()) return m.verdict("the daemon did not start on the other folder");
  constexpr const char* kStayKept = "the locked names stay kept";
  if (!within(15s, [&] {
        return read_text(m.helper_log()).find(kStayKept) != std::string::npos || ask("locked.test") != 3;
      }))
    return m.verdict("the daemon on the other folder never stated its policy");
  if (ask("locked.test") != 3) return m.verdict("a daemon on another data folder released the locked name");

  // Silent after saying that no lock is held: the watchdog holds the kept names all the same.
  if (auto why = user_signals_daemon(daemon, SIGKILL); !why.empty()) return m.verdict(why);
  if (!m.watchdog_holds_for_the_silent_daemon())
    return m.verdict("the watchdog did not hold the kept names for the silent daemon");
  if (ask("locked.test") != 3) return m.verdict("the locked name fell once the other daemon fell silent");
  if (!fs::exists(m.kept_names())) return m.verdict("the kept locked names were removed");

  // The daemon of the first folder comes back, and its lock still holds.
  daemon.set_env("VANTREL_DAEMON_INSTANCE_DIR", daemon.instance_dir().string());
  if (!daemon.start()) return m.verdict("the daemon did not start on its own folder");
  auto status = user_switches_off(daemon, id);
  if (status.ok()) return m.verdict("the locked profile was switched off");
  if (ask("locked.test") != 3) return m.verdict("the locked name resolves");
  return m.verdict("");
}

std::string an_oversized_policy_is_refused(const fs::path& dir) {
  Machine m(dir);
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  auto& daemon = m.daemon();
  auto locked = as_user([&] {
    const pb::Lock lock = password_lock();
    auto id = profile_with(
        daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("locked.test"); }, &lock);
    if (id.empty() || !set_enabled(daemon, id, true))
      return std::string("the locked profile was not switched on");
    return std::string();
  });
  if (locked != "ok") return m.verdict(locked);
  if (!within(5s, [] { return ask("locked.test") == 3; })) return m.verdict("the locked block did not take");

  // A flood: 18 lists of 175,000 names (each list one request under the daemon's 4 MiB), 66 MiB in
  // all, then one profile that blocks them all.
  auto flooded = as_user([&] {
    auto client = daemon.client();
    pb::CreateProfileRequest q;
    q.set_name("Flood");
    q.set_priority(1);
    for (int list = 0; list < 18; ++list) {
      pb::CreateBlockListRequest lq;
      lq.set_name("Flood " + std::to_string(list));
      lq.set_kind(pb::DNS);
      char name[48];  // room for any int, so the compiler sees no truncation
      for (int i = 0; i < 175'000; ++i) {
        std::snprintf(name, sizeof name, "f%02d-%06d.flood.test", list, i);
        lq.add_entries(name);
      }
      grpc::ClientContext ctx;
      vantrel_tests::with_deadline(ctx, 60s);
      pb::BlockListResponse r;
      auto status = client->CreateBlockList(&ctx, lq, &r);
      if (!status.ok()) return "list " + std::to_string(list) + " was refused: " + status.error_message();
      q.mutable_rules()->add_dns_block_list_ids(r.list().id());
    }
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx, 60s);
    pb::ProfileResponse r;
    auto status = client->CreateProfile(&ctx, q, &r);
    if (status.ok()) {
      set_enabled(daemon, r.profile().id(), true);
      return std::string("the flood was accepted");
    }
    if (status.error_code() != grpc::StatusCode::INVALID_ARGUMENT ||
        status.error_message().find("more than the 62914560 bytes (60 MiB) the DNS proxy takes") ==
            std::string::npos)
      return "the flood was refused otherwise: " + status.error_message();
    return std::string();
  });
  if (flooded != "ok") return m.verdict(flooded);

  // The helper restarted holds nothing until the daemon states its policy again, which must fit.
  m.kill_helper();
  if (auto why = m.start_helper(); !why.empty()) return m.verdict(why);
  if (!within(20s, [] { return ask("locked.test") == 3; }))
    return m.verdict("the locked name was not blocked again after a helper restart");
  return m.verdict("");
}

// A profile of the user's that blocks `lists` lists of `per_list` names each ("fNN-NNNNNN.flood.test"),
// switched on; an empty text when it was.
std::string flood_profile(vantrel_tests::DaemonProcess& daemon, int lists, int per_list) {
  return as_user([&] {
    auto client = daemon.client();
    pb::CreateProfileRequest q;
    q.set_name("Flood");
    q.set_priority(1);
    for (int list = 0; list < lists; ++list) {
      pb::CreateBlockListRequest lq;
      lq.set_name("Flood " + std::to_string(list));
      lq.set_kind(pb::DNS);
      char name[48];
      for (int i = 0; i < per_list; ++i) {
        std::snprintf(name, sizeof name, "f%02d-%06d.flood.test", list, i);
        lq.add_entries(name);
      }
      grpc::ClientContext ctx;
      vantrel_tests::with_deadline(ctx, 120s);
      pb::BlockListResponse r;
      auto status = client->CreateBlockList(&ctx, lq, &r);
      if (!status.ok()) return "list " + std::to_string(list) + " was refused: " + status.error_message();
      q.mutable_rules()->add_dns_block_list_ids(r.list().id());
    }
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx, 120s);
    pb::ProfileResponse r;
    auto status = client->CreateProfile(&ctx, q, &r);
    if (!status.ok()) return "the flood was refused: " + status.error_message();
    // Switching millions of names on compiles them all before it answers: seconds under a sanitizer.
    if (!set_enabled(daemon, r.profile().id(), true, 120s))
      return std::string("the flood was not switched on");
    return std::string();
  });
}

// 2.7 million names pushed and in force, then the helper killed (SIGKILL) and started again, twice:
//   - with the daemon stopped, so only the helper can restate anything: the locked name is blocked
//     from the helper's first answer, the flood (nobody's lock) is not;
//   - with what the helper kept removed, so only the daemon can: when the locked name is first
//     answered NXDOMAIN, the flood is not yet blocked (the locked names went alone, first).
// How fast is the benchmark's to show (bench/privileged); the times are printed here.
std::string locked_names_lead_after_a_restart_following_a_flood(const fs::path& dir) {
  Machine m(dir);
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  auto& daemon = m.daemon();
  auto locked = as_user([&] {
    const pb::Lock lock = password_lock();
    auto id = profile_with(
        daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("locked.test"); }, &lock);
    if (id.empty() || !set_enabled(daemon, id, true))
      return std::string("the locked profile was not switched on");
    return std::string();
  });
  if (locked != "ok") return m.verdict(locked);
  if (!within(5s, [] { return ask("locked.test") == 3; })) return m.verdict("the locked block did not take");
  if (auto flooded = flood_profile(daemon, 18, 150'000); flooded != "ok") return m.verdict(flooded);
  const std::string flood_name = "f17-149999.flood.test";
  if (!within(300s, [&] { return ask(flood_name) == 3; })) return m.verdict("the flood never took");
  if (!fs::exists(m.kept_names())) return m.verdict("the helper kept nothing of the locked names");

  // The helper alone.
  const pid_t daemon_pid = m.daemon_pid();
  ::kill(daemon_pid, SIGSTOP);
  m.kill_helper();
  const auto started = Clock::now();
  if (auto why = m.start_helper(); !why.empty()) {
    ::kill(daemon_pid, SIGCONT);
    return m.verdict(why);
  }
  auto answered = within(10s, [] { return ask("locked.test") != -1; });
  const int locked_answer = ask("locked.test"), flood_answer = ask(flood_name);
  const auto alone_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  ::kill(daemon_pid, SIGCONT);
  if (!answered) return m.verdict("the restarted helper's proxy did not answer");
  if (locked_answer != 3)
    return m.verdict("the restarted helper did not block the locked name before the daemon spoke (rcode " +
                     std::to_string(locked_answer) + ")");
  if (flood_answer == 3) return m.verdict("the restarted helper blocked names no lock holds");
  std::printf("helper restarted, daemon stopped: locked name NXDOMAIN %lld ms after the start\n",
              static_cast<long long>(alone_ms));
  std::fflush(stdout);
  if (!within(300s, [&] { return ask(flood_name) == 3; }))
    return m.verdict("the daemon did not restate the flood to the restarted helper");

  // The daemon alone.
  m.kill_helper();
  fs::remove(m.kept_names());
  const auto restarted = Clock::now();
  if (auto why = m.start_helper(); !why.empty()) return m.verdict(why);
  bool flood_first = false;
  auto blocked = within(60s, [&] {
    if (ask("locked.test") != 3) return false;
    flood_first = ask(flood_name) == 3;
    return true;
  });
  if (!blocked) return m.verdict("the daemon did not restate the locked name to the restarted helper");
  if (flood_first) return m.verdict("the locked name came only with the whole flood");
  std::printf("helper restarted with nothing kept: locked name NXDOMAIN %lld ms after the start\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()));
  std::fflush(stdout);
  return m.verdict("");
}

// Starts `argv` as the user and waits for it to be ended; why not, when it is not ended within 5 s.
std::string launch_is_ended(const std::vector<std::string>& argv) {
  return as_user([&] {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::string("it did not start");
        // The programs run until something ends them: one that exits did not run (a refused mount).
        if (WIFEXITED(status)) return "it exited on its own with " + std::to_string(WEXITSTATUS(status));
        // Ended: the program runs until something kills it. How fast is the benchmark's to show.
        return std::string();
      }
      if (std::chrono::steady_clock::now() - t0 > 5s) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::string("it ran on");
      }
      std::this_thread::sleep_for(2ms);
    }
  });
}

std::string blocked_programs_do_not_run_in_disguise(const fs::path& dir) {
  Machine m(dir);
  auto& daemon = m.daemon();
  // The user's own applications: a program and a script, each with its desktop entry.
  const fs::path home = daemon.root()->path() / "home";
  const fs::path apps = home / "apps", entries = home / ".local/share/applications";
  fs::create_directories(apps);
  fs::create_directories(entries);
  const fs::path program = apps / "focus-app", script = apps / "focus.sh", stripped = apps / "notes";
  fs::copy_file(vantrel_test::netns::helper_binary("vantrel_test_sleeper"), program);
  std::ofstream(script) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(entries / "org.example.FocusApp.desktop")
      << "[Desktop Entry]\nType=Application\nName=Focus App\nExec=" << program.string() << "\n";
  std::ofstream(entries / "org.example.FocusScript.desktop")
      << "[Desktop Entry]\nType=Application\nName=Focus Script\nExec=" << script.string() << "\n";
  // The copy a user makes to get around the block: renamed, its build-id note stripped.
  if (!sh("objcopy --remove-section=.note.gnu.build-id '" + program.string() + "' '" + stripped.string() +
          "'"))
    return "objcopy could not strip the copy";
  const User u = the_user();
  if (!sh("chown -R " + std::to_string(u.uid) + ":" + std::to_string(u.gid) + " '" + home.string() + "'"))
    return "chown";
  if (auto why = m.up(); !why.empty()) return m.verdict(why);

  auto blocked = as_user([&] {
    auto id = profile_with(daemon, [](pb::Rules& r) {
      r.add_blocked_apps("org.example.FocusApp");
      r.add_blocked_apps("org.example.FocusScript");
    });
    if (id.empty() || !set_enabled(daemon, id, true))
      return std::string("the app profile was not switched on");
    return std::string();
  });
  if (blocked != "ok") return m.verdict(blocked);
  // What runs when the launch observer takes its first look is the sweep's: launches wait for it.
  if (!within(10s, [&] {
        const auto out = daemon.output();
        return out.find("launch observer probes for new processes") != std::string::npos &&
               out.find("app fingerprints resolved (rules changed): patterns=2") != std::string::npos;
      }))
    return m.verdict("the blocker never took up the blocked applications");

  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  struct Launch {
    const char* how;
    std::vector<std::string> argv;
  } launches[] = {
      {"the program itself", {program.string()}},
      {"the program through the dynamic loader", {loader, program.string()}},
      {"a renamed copy without its build-id note", {stripped.string()}},
      {"the copy through the dynamic loader", {loader, stripped.string()}},
      {"the script through its interpreter", {"/bin/sh", script.string()}},
      {"the script through its #! line", {script.string()}},
  };
  for (const auto& l : launches) {
    if (auto ended = launch_is_ended(l.argv); ended != "ok")
      return m.verdict(std::string(l.how) + ": " + ended);
  }
  return m.verdict("");
}

// A blocked program that is the system's own (a file of root's, not writable by others) run under a
// system program's path: bind-mounted over /usr/bin/true in a user and mount namespace of the user's.
// The process maps the blocked program's own file, so it is ended; so is a copy of the user's bound
// the same way.
std::string a_blocked_program_bound_over_a_system_path_is_ended(const fs::path& dir) {
  Machine m(dir);
  auto& daemon = m.daemon();
  const User u = the_user();
  const fs::path home = daemon.root()->path() / "home";
  const fs::path system_apps = dir / "system-apps", entries = home / ".local/share/applications";
  fs::create_directories(system_apps);
  fs::create_directories(entries);
  fs::create_directories(home / "apps");
  fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const fs::path program = system_apps / "focus-app", copy = home / "apps" / "my-copy";
  fs::copy_file(vantrel_test::netns::helper_binary("vantrel_test_sleeper"), program);
  fs::copy_file(program, copy);
  // Root's, as an installed application is.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(system_apps, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(entries / "org.example.FocusApp.desktop")
      << "[Desktop Entry]\nType=Application\nName=Focus App\nExec=" << program.string() << "\n";
  if (!sh("chown -R " + std::to_string(u.uid) + ":" + std::to_string(u.gid) + " '" + home.string() + "'"))
    return "chown";
  auto userns = as_user([] {
    return std::system("unshare -U -m -r true >/dev/null 2>&1") == 0
               ? std::string()
               : std::string("skip: no user namespaces");
  });
  if (userns != "ok") return userns;
  if (auto why = m.up(); !why.empty()) return m.verdict(why);
  auto blocked = as_user([&] {
    auto id = profile_with(daemon, [](pb::Rules& r) { r.add_blocked_apps("org.example.FocusApp"); });
    if (id.empty() || !set_enabled(daemon, id, true))
      return std::string("the app profile was not switched on");
    return std::string();
  });
  if (blocked != "ok") return m.verdict(blocked);
  if (!within(10s, [&] {
        const auto out = daemon.output();
        return out.find("launch observer probes for new processes") != std::string::npos &&
               out.find("app fingerprints resolved (rules changed): patterns=1") != std::string::npos;
      }))
    return m.verdict("the blocker never took up the blocked application");
  for (const fs::path& bound : {program, copy}) {
    const std::string script = "mount --bind '" + bound.string() + "' /usr/bin/true && exec /usr/bin/true";
    if (auto ended = launch_is_ended({"/usr/bin/unshare", "-U", "-m", "-r", "/bin/sh", "-c", script});
        ended != "ok")
      return m.verdict(bound.string() + " bound over /usr/bin/true: " + ended);
  }
  return m.verdict("");
}

// The daemon started by its user inside a user namespace of their own refuses to start, naming it.
std::string the_daemon_refuses_a_user_namespace(const fs::path& dir) {
  const User u = the_user();
  const fs::path home = dir / "userns-home";
  fs::create_directories(home);
  fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  if (!sh("chown " + std::to_string(u.uid) + ":" + std::to_string(u.gid) + " '" + home.string() + "'"))
    return "chown";
  return as_user([&]() -> std::string {
    if (std::system("unshare -U -r true >/dev/null 2>&1") != 0) return "skip: no user namespaces here";
    // Bounded: a daemon that starts there serves until it is ended.
    const std::string command = "cd '" + home.string() + "' && env -i HOME='" + home.string() +
                                "' VANTREL_DAEMON_INSTANCE_DIR='" + (home / "instance").string() +
                                "' VANTREL_DAEMON_SOCK='" + (home / "daemon.sock").string() +
                                "' VANTREL_DAEMON_EXECUTOR=test timeout 20 unshare -U -r '" +
                                vantrel_tests::daemon_binary() + "' 2>&1; echo \"rc=$?\"";
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    if (out.find("rc=1\n") == std::string::npos) return "the daemon did not refuse to start:\n" + out;
    if (out.find("the daemon runs in a user namespace of its own (user namespace ") == std::string::npos)
      return "the daemon's refusal does not name the namespace:\n" + out;
    return std::string();
  });
}

std::string in_namespace(const std::function<std::string(const fs::path&)>& scenario) {
  return vantrel_test::netns::run_in_namespaces(CLONE_NEWNET, "vantrel-escape-netns-", scenario);
}

}  // namespace

TEST(LockEscapes, ACommittedSessionSurvivesSigtermAndSigkillOfTheDaemon) {
  EXPECT_EQ(in_namespace(committed_session_survives_the_daemon), "ok");
}

TEST(LockEscapes, ARemappedBlockedNameStaysNxdomain) {
  EXPECT_EQ(in_namespace(remap_does_not_open_a_locked_name), "ok");
}

TEST(LockEscapes, ATimerLockSurvivesADaemonRestartedOnAMovedClock) {
  EXPECT_EQ(in_namespace([](const fs::path& dir) { return timer_lock_survives_a_moved_clock(dir, false); }),
            "ok");
}

TEST(LockEscapes, ATimerLockSurvivesADaemonRestartedOnAMovedClockWithoutItsHelper) {
  EXPECT_EQ(in_namespace([](const fs::path& dir) { return timer_lock_survives_a_moved_clock(dir, true); }),
            "ok");
}

TEST(LockEscapes, ATimerLockSurvivesADaemonNotStartedAsItselfWithAPreloadAndNoHelper) {
  const std::string verdict = in_namespace(timer_lock_survives_a_daemon_not_started_as_itself);
  if (verdict.starts_with("skip: ")) GTEST_SKIP() << verdict.substr(6);
  EXPECT_EQ(verdict, "ok");
}

TEST(LockEscapes, ADaemonStartedOnAnotherDataFolderDoesNotReleaseTheLockedNames) {
  EXPECT_EQ(in_namespace(locked_names_outlast_a_daemon_on_another_folder), "ok");
}

TEST(LockEscapes, AnOversizedPolicyIsRefusedAndAHelperRestartRestoresTheLockedNames) {
  EXPECT_EQ(in_namespace(an_oversized_policy_is_refused), "ok");
}

TEST(LockEscapes, LockedNamesAreBlockedFirstAfterAHelperRestartFollowingAFlood) {
  EXPECT_EQ(in_namespace(locked_names_lead_after_a_restart_following_a_flood), "ok");
}

TEST(LockEscapes, ABlockedProgramRunsNeitherThroughTheLoaderNorStrippedNorAsAScript) {
  if (!vantrel_platform::tool_exists("objcopy")) GTEST_SKIP() << "objcopy is not available here";
  EXPECT_EQ(in_namespace(blocked_programs_do_not_run_in_disguise), "ok");
}

TEST(LockEscapes, ABlockedProgramBoundOverASystemProgramInAUserNamespaceIsEnded) {
  const std::string verdict = in_namespace(a_blocked_program_bound_over_a_system_path_is_ended);
  if (verdict.starts_with("skip: ")) GTEST_SKIP() << verdict.substr(6);
  EXPECT_EQ(verdict, "ok");
}

TEST(LockEscapes, TheDaemonRefusesToStartInAUserNamespace) {
  const std::string verdict = in_namespace(the_daemon_refuses_a_user_namespace);
  if (verdict.starts_with("skip: ")) GTEST_SKIP() << verdict.substr(6);
  EXPECT_EQ(verdict, "ok");
}

TEST(LockEscapes, NoDebuggerAttachesToTheDaemon) {
  if (!vantrel_platform::tool_exists("gdb")) GTEST_SKIP() << "gdb is not available here";
  EXPECT_EQ(in_namespace(the_daemon_cannot_be_debugged), "ok");
}

int main(int argc, char** argv) {
  return vantrel_test::netns::run_tests_as_root(argc, argv, "lock escape tests", {"nft", "ip", "setpriv"});
}
