// Catching up without hammering the cloud. Each test runs in a network namespace of its own (root
// only), where the daemons reach the fake cloud on the loopback link through a relay of the test's:
//  - the link goes down for a while, another device of the account changes a profile meanwhile, and
//    each daemon (nothing to push) catches up within 5 s of the link's return, told by the kernel;
//  - the cloud refuses every connection (the relay accepts and closes them) for 10 minutes: the
//    daemon's attempts follow its back-off, 2^n s with equal jitter, at most 60 s apart.
// Long outages run on a daemon whose back-offs are scaled down (VANTREL_TEST_SYNC_BACKOFF_SCALE, read
// by development builds only): every wait keeps its shape, only shorter; the link's return is still
// only told through the kernel's link and route changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>

#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_tests {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "https://id.test|owner";
constexpr const char* kWatch = "SyncService/WatchSyncUpdates";

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A TCP relay on 127.0.0.1 in front of the fake cloud: it passes connections through, or, while
// refusing, closes each as soon as it is accepted (and those it passes) and notes when it came.
class Relay {
 public:
  explicit Relay(std::uint16_t to) : to_(to) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [a, b] : pairs_) ::close(a), ::close(b);
    ::close(listener_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_refusing(bool refusing) { refusing_ = refusing; }
  std::vector<Clock::time_point> refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  void loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      if (refusing_) {
        for (auto& [a, b] : pairs_) ::close(a), ::close(b);
        pairs_.clear();
      }
      if (fds[0].revents & POLLIN) {
        const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in >= 0 && refusing_) {
          std::lock_guard lock(mutex_);
          refused_.push_back(Clock::now());
          ::close(in);
        } else if (in >= 0) {
          const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(to_);
          if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pairs_.emplace_back(in, out);
          } else {
            ::close(in), ::close(out);
          }
        }
        continue;
      }
      // Bytes both ways; a side that ends ends the pair.
      for (std::size_t i = 0; i < pairs_.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
        auto [a, b] = pairs_[i];
        bool done = false;
        for (auto [from, to, at] : {std::tuple{a, b, 1 + 2 * i}, std::tuple{b, a, 2 + 2 * i}}) {
          if (!(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          const ssize_t n = ::recv(from, buf, sizeof buf, 0);
          if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
        }
        if (done) {
          ::close(a), ::close(b);
          pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
  }

  std::uint16_t to_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, refusing_{false};
  std::thread thread_;
  std::vector<std::pair<int, int>> pairs_;  // the relay thread's alone
  std::mutex mutex_;
  std::vector<Clock::time_point> refused_;
};

// The test's main thread (and so the fake cloud, the relay and the daemons it starts after this) in a
// network namespace of its own with its loopback link up.
std::string enter_private_network() {
  if (::geteuid() != 0) return "needs root: a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) return "no network namespace";
  if (!run("ip link set lo up")) return "the loopback link does not come up";
  return "";
}

class CatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = enter_private_network(); !why.empty()) GTEST_SKIP() << why;
    cloud_ = std::make_unique<fake::FakeCloud>();
    relay_ = std::make_unique<Relay>(cloud_->port());
    token_ = fake::make_test_token("https://id.test", "owner",
                                   static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600);
  }
  void TearDown() override {
    (void)run("ip link set lo up");
    for (auto* d : {&a_, &b_})
      if (d->running()) d->terminate();
  }
  void start(DaemonProcess& d, const std::string& id, double backoff_scale) {
    d.set_env("VANTREL_SYNC_URI", relay_->endpoint());
    d.set_env("VANTREL_DEVICE_ID", id);
    d.set_env("VANTREL_TEST_SYNC_BACKOFF_SCALE", std::to_string(backoff_scale));
    d.unset_env("VANTREL_TEST_SYNC_JWT");
    ASSERT_TRUE(d.start()) << d.output();
    auto c = d.client();
    pb::SetVantrelSyncJwtRequest q;
    q.set_jwt(token_);
    q.set_interactive(true);
    pb::SetVantrelSyncJwtResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx, 30s);
    ASSERT_TRUE(c->SetVantrelSyncJwt(&ctx, q, &r).ok());
  }
  std::optional<std::string> name_on(DaemonProcess& d, const std::string& id) {
    auto c = d.client();
    pb::GetProfileRequest g;
    g.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    if (!c->GetProfile(&ctx, g, &r).ok()) return std::nullopt;
    return r.profile().name();
  }
  std::string logs() { return "A:\n" + a_.output() + "\nB:\n" + b_.output(); }

  std::unique_ptr<fake::FakeCloud> cloud_;
  std::unique_ptr<Relay> relay_;
  DaemonProcess a_, b_;
  std::string token_;
};

struct Cut {
  const char* name;
  std::chrono::seconds cut;  // as the daemon counts it
  double backoff_scale;      // its back-offs, and so the cut the test waits, scaled by this
};

class LinkCut : public CatchUp, public ::testing::WithParamInterface<Cut> {};

TEST_P(LinkCut, AComputerWithNothingToPushCatchesUpWithinFiveSecondsOfTheLinksReturn) {
  const Cut cut = GetParam();
  start(a_, "device-a", cut.backoff_scale);
  start(b_, "device-b", cut.backoff_scale);
  ASSERT_TRUE(cloud_->wait_for_open_streams(kWatch, 2, 30s));
  std::string id;
  {
    auto c = a_.client();
    pb::CreateProfileRequest q;
    q.set_name("before");
    q.mutable_rules()->add_blocked_websites("news.example");
    pb::ProfileResponse made;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(c->CreateProfile(&ctx, q, &made).ok());
    id = made.profile().id();
  }
  ASSERT_TRUE(eventually([&] { return name_on(b_, id) == "before"; }, 30s)) << logs();
  const std::size_t pushes = cloud_->calls("SyncService/PushChanges").size();

  ASSERT_TRUE(run("ip link set lo down"));
  // Another device of the account renames the profile while these two cannot hear of it.
  cloud_->with_account(kAccount, [&](fake::Account& acc) {
    pb::Profile renamed = acc.profiles.at(id).profile;
    renamed.set_name("after");
    return acc.put_profile(renamed);
  });
  std::this_thread::sleep_for(
      std::chrono::duration_cast<std::chrono::milliseconds>(cut.cut * cut.backoff_scale));
  ASSERT_TRUE(run("ip link set lo up"));
  const auto back = Clock::now();
  bool a_done = false, b_done = false;
  std::chrono::milliseconds a_took{}, b_took{};
  eventually(
      [&] {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
        if (!a_done && name_on(a_, id) == "after") a_done = true, a_took = since;
        if (!b_done && name_on(b_, id) == "after") b_done = true, b_took = since;
        return a_done && b_done;
      },
      5s);
  auto took = [](bool done, std::chrono::milliseconds ms) {
    return done ? std::to_string(ms.count()) + " ms" : std::string("not within 5 s");
  };
  GTEST_LOG_(INFO) << "after a " << cut.name << " cut: A caught up in " << took(a_done, a_took) << ", B in "
                   << took(b_done, b_took);
  EXPECT_TRUE(a_done) << logs();
  EXPECT_TRUE(b_done) << logs();
  // Told by the kernel: each daemon heard of the link's return and caught up on that word.
  for (auto* d : {&a_, &b_})
    EXPECT_NE(d->output().find("cloud_sync: the network changed; catching up with a round now"),
              std::string::npos);
  // Neither had anything to push: what caught them up was the round each ran by itself.
  EXPECT_EQ(cloud_->calls("SyncService/PushChanges").size(), pushes);
}

INSTANTIATE_TEST_SUITE_P(Cuts, LinkCut, ::testing::Values(Cut{"30 s", 30s, 1.0}, Cut{"10 min", 600s, 0.25}),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           return std::string(info.param.cut.count() == 30 ? "30s" : "10min");
                         });

// The cloud refuses every connection for 10 minutes (scaled by a tenth): the daemon tries again after
// 2^n s with equal jitter (n the attempts so far), never more than 60 s apart, and never faster.
TEST_F(CatchUp, ACloudThatRefusesForTenMinutesIsTriedAfter2ToTheNSecondsAtMostAMinuteApart) {
  constexpr double kScale = 0.1;
  start(a_, "device-a", kScale);
  ASSERT_TRUE(cloud_->wait_for_open_streams(kWatch, 1, 30s));
  ASSERT_TRUE(
      eventually([&] { return a_.output().find("pull saved; nothing to push") != std::string::npos; }, 30s));
  relay_->set_refusing(true);
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(600'000 * kScale)));
  const std::vector<Clock::time_point> tried = relay_->refused();
  relay_->set_refusing(false);
  ASSERT_GE(tried.size(), 2u) << a_.output();

  // The first attempt comes when the doorbell reopens its stream (0.5-3 s after it ended); each
  // later one after the back-off of the attempts before it.
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::string gaps;
  int out_of_shape = 0;
  constexpr double kSlack = 0.25;  // scheduling, and the look that finds the channel idle
  for (std::size_t i = 1; i < tried.size(); ++i) {
    const double gap = seconds(tried[i] - tried[i - 1]);
    const double base =
        std::min(std::pow(2.0, static_cast<double>(std::min<std::size_t>(i, 6))), 60.0) * kScale;
    gaps += (i > 1 ? ", " : "") + std::to_string(gap).substr(0, 5);
    if (gap < base / 2 - kSlack || gap > base + kSlack) ++out_of_shape;
  }
  GTEST_LOG_(INFO) << tried.size() << " attempts in 600 s (scaled by " << kScale << "), the first "
                   << seconds(tried.front() - from) << " s after the refusals began; gaps (s): " << gaps;
  EXPECT_EQ(out_of_shape, 0) << gaps;
  // Five steps to the cap (at most 62 s), then one each 30-60 s: 14 to 24 in ten minutes.
  EXPECT_GE(tried.size(), 14u) << gaps;
  EXPECT_LE(tried.size(), 24u) << gaps;

  // Once the cloud takes connections again, the daemon is back within one step of the cap.
  EXPECT_TRUE(eventually([&] { return cloud_->open_streams(kWatch) >= 1; },
                         std::chrono::milliseconds(static_cast<int>(60'000 * kScale) + 5'000)))
      << a_.output();
}

}  // namespace
}  // namespace vantrel_tests
