// A real daemon and the fake cloud with the largest accounts: the largest account pushes allow pulls
// whole in a memory group of 1 GiB and the window's client then reads the whole list; an account no
// pull carries is told to the user in the sync status while the daemon goes on enforcing and taking
// edits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/proto_form.h"
#include "profile_service.grpc.pb.h"
#include "shared/runtime/sanitizer.h"
#include "shared/types/messages/message_limits.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_tests {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
namespace limits = vantrel_types::message_limits;
using namespace std::chrono_literals;

constexpr const char* kAccount = "https://id.test|owner";
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return f();
}

std::string token() {
  return fake::make_test_token("https://id.test", "owner",
                               static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600);
}

bool sign_in(pb::ProfileService::Stub& c) {
  pb::SetVantrelSyncJwtRequest q;
  q.set_jwt(token());
  q.set_interactive(true);
  pb::SetVantrelSyncJwtResponse r;
  grpc::ClientContext ctx;
  with_deadline(ctx, 60s);
  return c.SetVantrelSyncJwt(&ctx, q, &r).ok();
}

// A profile of site entries of the usual length, about `bytes` long as a pull carries it.
pb::Profile site_profile(const std::string& id, std::size_t bytes) {
  vantrel_core::domain::Profile p;
  p.id = id;
  p.name = "Profile " + id;
  std::size_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    p.rules.blocked_websites.push_back("site-" + std::to_string(i) + "-of-" + id + ".example");
    total += p.rules.blocked_websites.back().size() + 2;
  }
  return vantrel_core::encode::profile(p);
}

bool holds(pb::ProfileService::Stub& c, const std::string& id) {
  pb::GetProfileRequest g;
  g.set_id(id);
  pb::ProfileResponse r;
  grpc::ClientContext ctx;
  with_deadline(ctx, 30s);
  return c.GetProfile(&ctx, g, &r).ok();
}

// A memory group this test made for the daemon, cgroup v2 or the v1 memory controller, removed when
// it goes (the daemon must have left it by then). Empty `why_not` once made.
class MemoryGroup {
 public:
  explicit MemoryGroup(std::uint64_t limit) {
    if (::geteuid() != 0) {
      why_not_ = "making a memory group needs root";
      return;
    }
    const std::string name = "vantrel-big-account-" + std::to_string(::getpid());
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string line;
    if (controllers && std::getline(controllers, line) && line.find("memory") != std::string::npos) {
      dir_ = fs::path("/sys/fs/cgroup") / name;
      v2_ = true;
    } else if (fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
      dir_ = fs::path("/sys/fs/cgroup/memory") / name;
    } else {
      why_not_ = "no cgroup memory controller is mounted (neither v2 nor v1)";
      return;
    }
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      why_not_ = "cannot make " + dir_.string() + ": " + std::strerror(errno);
      dir_.clear();
      return;
    }
    const std::string bytes = std::to_string(limit);
    if (v2_) {
      if (!put("memory.max", bytes) || (fs::exists(dir_ / "memory.swap.max") && !put("memory.swap.max", "0")))
        why_not_ = "cannot set memory.max in " + dir_.string();
    } else {
      if (!put("memory.limit_in_bytes", bytes))
        why_not_ = "cannot set memory.limit_in_bytes in " + dir_.string();
      if (fs::exists(dir_ / "memory.memsw.limit_in_bytes")) (void)put("memory.memsw.limit_in_bytes", bytes);
    }
  }
  ~MemoryGroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& why_not() const { return why_not_; }
  bool enter(pid_t pid) { return put("cgroup.procs", std::to_string(pid)); }
  // The group's peak charge in bytes (memory.peak where the kernel has it, else v1's max usage); 0
  // when it is not told.
  std::uint64_t peak() const { return number(v2_ ? "memory.peak" : "memory.max_usage_in_bytes"); }
  // How many times the kernel killed a process of the group for want of memory.
  std::uint64_t oom_kills() const {
    std::ifstream in(dir_ / (v2_ ? "memory.events" : "memory.oom_control"));
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
      if (key == "oom_kill") return value;
    return 0;
  }

 private:
  bool put(const std::string& file, const std::string& value) {
    std::ofstream out(dir_ / file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  std::uint64_t number(const std::string& file) const {
    std::ifstream in(dir_ / file);
    std::uint64_t v = 0;
    in >> v;
    return v;
  }

  fs::path dir_;
  bool v2_ = false;
  std::string why_not_;
};

long hwm_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The largest account pushes let a device leave in the cloud, pulled whole by a daemon signing in
// inside a memory group of 1 GiB: every row arrives, the kernel kills nothing, and the window's client
// (its receive limit) reads the whole list from the daemon.
TEST(BigAccount, TheLargestAccountPushesAllowIsPulledWholeInOneGiBOfMemory) {
  if (vantrel_runtime::kSanitizedBuild)
    GTEST_SKIP() << "the memory a pull takes is a figure of the plain build: a sanitizer's daemon keeps "
                    "shadow memory and freed blocks of its own";
  MemoryGroup group(kGiB);
  if (!group.why_not().empty()) GTEST_SKIP() << group.why_not();

  fake::FakeCloud cloud;
  constexpr int kRows = 112;
  const std::size_t each = limits::kAccountBytes / kRows - 4096;
  std::size_t account = 0;
  cloud.with_account(kAccount, [&](fake::Account& acc) {
    for (int i = 0; i < kRows; ++i) {
      pb::Profile p = site_profile("big-" + std::to_string(i), each);
      account += p.ByteSizeLong();
      acc.put_profile(std::move(p));
    }
  });
  ASSERT_LE(account, limits::kAccountBytes);
  ASSERT_GT(account, limits::kAccountBytes - limits::kAccountBytes / 50);

  DaemonProcess daemon;
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env("VANTREL_DEVICE_ID", "device-small");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  ASSERT_TRUE(group.enter(daemon.pid()));
  auto c = daemon.client();
  ASSERT_TRUE(sign_in(*c)) << daemon.output();
  const bool all =
      eventually([&] { return holds(*c, "big-" + std::to_string(kRows - 1)) && holds(*c, "big-0"); }, 240s);
  const std::uint64_t peak = group.peak();
  const long hwm = hwm_kb(daemon.pid());
  RecordProperty("account_bytes", std::to_string(account));
  RecordProperty("group_peak_bytes", std::to_string(peak));
  RecordProperty("daemon_vmhwm_kb", std::to_string(hwm));
  std::printf("account %zu bytes; memory group peak %llu bytes; daemon VmHWM %ld kB\n", account,
              static_cast<unsigned long long>(peak), hwm);
  ASSERT_TRUE(all) << "not every row arrived; the group's kills: " << group.oom_kills() << "\n"
                   << daemon.output().substr(0, 20000);
  EXPECT_EQ(group.oom_kills(), 0u);
  EXPECT_EQ(::kill(daemon.pid(), 0), 0) << "the daemon is gone";

  // The window reads the whole list through its own receive limit.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(limits::kDaemonAnswerBytes));
  auto window = pb::ProfileService::NewStub(grpc::CreateCustomChannel(
      "unix:" + daemon.socket_path().string(), grpc::InsecureChannelCredentials(), args));
  pb::ListProfilesResponse listed;
  grpc::ClientContext ctx;
  with_deadline(ctx, 60s);
  const grpc::Status status = window->ListProfiles(&ctx, pb::ListProfilesRequest(), &listed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(listed.profiles_size(), kRows);
  EXPECT_GT(listed.ByteSizeLong(), std::size_t{64} * limits::kMiB);
  EXPECT_EQ(daemon.terminate(), 0);
}

// An account larger than a pull carries: the daemon says so in the sync status, in the user's words,
// and goes on enforcing what it holds and taking edits.
TEST(BigAccount, AnAccountNoPullCarriesIsToldAndTheDaemonGoesOn) {
  fake::FakeCloud cloud;
  cloud.with_account(kAccount, [&](fake::Account& acc) {
    // Rows of one long entry each: cheap to hold here, and the daemon refuses the answer before it
    // reads a row.
    const std::string entry(limits::kMiB, 'x');
    for (std::size_t i = 0; i * limits::kMiB <= limits::kPullAnswerBytes + 2 * limits::kMiB; ++i) {
      pb::Profile p;
      p.set_id("over-" + std::to_string(i));
      p.set_name("Over " + std::to_string(i));
      p.mutable_rules()->add_blocked_websites(entry + ".example");
      acc.put_profile(std::move(p));
    }
  });
  DaemonProcess daemon;
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env("VANTREL_DEVICE_ID", "device-over");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto c = daemon.client();
  // A new profile blocking `site`, switched on: its id, or empty when the daemon refused it.
  auto create = [&](const std::string& name, const std::string& site) {
    pb::CreateProfileRequest q;
    q.set_name(name);
    q.mutable_rules()->add_blocked_websites(site);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx, 30s);
    if (!c->CreateProfile(&ctx, q, &r).ok()) return std::string();
    pb::SetProfileEnabledRequest on;
    on.set_id(r.profile().id());
    on.set_enabled(true);
    pb::SetProfileEnabledResponse enabled;
    grpc::ClientContext on_ctx;
    with_deadline(on_ctx, 30s);
    return c->SetProfileEnabled(&on_ctx, on, &enabled).ok() ? r.profile().id() : std::string();
  };
  // Whether the profile's rules are in force, as the window's activation watch first says.
  auto in_force = [&](const std::string& id) {
    pb::WatchActivationRequest q;
    q.set_profile_id(id);
    grpc::ClientContext ctx;
    with_deadline(ctx, 10s);
    auto reader = c->WatchActivation(&ctx, q);
    pb::ActivationState state;
    const bool read = reader->Read(&state);
    ctx.TryCancel();
    return read && state.active();
  };
  const std::string before = create("Before", "before-sign-in.example");
  ASSERT_FALSE(before.empty()) << daemon.output();
  ASSERT_TRUE(sign_in(*c)) << daemon.output();

  std::string told;
  const bool refused = eventually(
      [&] {
        pb::GetCloudSyncStatusResponse s;
        grpc::ClientContext ctx;
        with_deadline(ctx, 10s);
        if (!c->GetCloudSyncStatus(&ctx, pb::GetCloudSyncStatusRequest(), &s).ok()) return false;
        told = s.pull_too_large();
        return !told.empty();
      },
      120s);
  ASSERT_TRUE(refused) << daemon.output().substr(0, 20000);
  EXPECT_NE(told.find("more than a device can pull at once (128 MiB)"), std::string::npos) << told;
  EXPECT_NE(told.find("still enforced"), std::string::npos) << told;
  EXPECT_NE(daemon.output().find("Received message larger than max"), std::string::npos);

  // Edits are taken and enforced: the profile made before and one made after the refusal are in force.
  const std::string after = create("After", "after-refusal.example");
  ASSERT_FALSE(after.empty()) << daemon.output();
  for (const std::string& id : {before, after})
    EXPECT_TRUE(eventually([&] { return in_force(id); }, 30s)) << id;
  EXPECT_EQ(::kill(daemon.pid(), 0), 0);
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace vantrel_tests
