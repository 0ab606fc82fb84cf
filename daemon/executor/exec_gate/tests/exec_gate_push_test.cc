#include "daemon/executor/exec_gate/exec_gate_push.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "platform/exec_gate/fake_gate_server.h"
#include "shared/types/telemetry/dispatch.h"

namespace {

namespace fs = std::filesystem;
using vantrel_daemon_executor::exec_gate_push::bundle_roots;
using vantrel_daemon_executor::exec_gate_push::BundleRoot;
using vantrel_daemon_executor::exec_gate_push::GatePush;
using vantrel_platform::exec_gate::FakeGateServer;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "gate-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> patterns_of(const vantrel_daemon_protobuf::SetAppBlacklistRequest& r) {
  return {r.patterns().begin(), r.patterns().end()};
}

std::shared_ptr<GatePush> push_at(const fs::path& socket) {
  GatePush::Options o;
  o.socket_path = socket;
  o.resolver = [](const std::vector<std::string>& patterns) {
    return bundle_roots(patterns, {{"chat", "/opt/chat/chat"}});
  };
  return GatePush::create(std::move(o));
}

TEST(ExecGatePush, WithoutAGateNothingIsSentAndNothingFails) {
  TempDir dir;
  auto push = push_at(dir.path() / "gate.sock");
  push->issue({"chat"});
  EXPECT_TRUE(push->deliver_traced());
  EXPECT_TRUE(push->heartbeat_carrying_the_lock_as_it_stands(true));
  EXPECT_FALSE(push->delivered());
  EXPECT_EQ(push->generation(), 0u);
}

TEST(ExecGatePush, OneSortedListPerChangeAndHeartbeatsDoNotResendADeliveredList) {
  TempDir dir;
  FakeGateServer gate(dir.path() / "gate.sock");
  auto push = push_at(gate.path());
  push->issue({"games", "chat", "games"});
  ASSERT_TRUE(push->deliver_traced());
  EXPECT_TRUE(push->delivered());
  EXPECT_EQ(push->generation(), 1u);
  ASSERT_TRUE(push->heartbeat_carrying_the_lock_as_it_stands(false));
  ASSERT_TRUE(push->heartbeat_carrying_the_lock_as_it_stands(true));
  ASSERT_TRUE(push->deliver_traced());
  auto lists = gate.lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(patterns_of(lists[0]), (std::vector<std::string>{"chat", "games"}));
  ASSERT_EQ(lists[0].bundle_roots_size(), 1);
  EXPECT_EQ(lists[0].bundle_roots(0).path(), "/opt/chat/chat");
  EXPECT_EQ(gate.pings(), (std::vector<bool>{false, true}));

  // The next change is one more list on the same connection; an empty list travels like any other.
  push->issue({});
  ASSERT_TRUE(push->deliver_traced());
  lists = gate.lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(patterns_of(lists[1]).empty());
  EXPECT_EQ(push->generation(), 1u);
  EXPECT_EQ(push->last_issue(), 2u);
}

TEST(ExecGatePush, IssuedListsAreDeliveredInTheBackgroundOnlyTheNewestOfABurst) {
  TempDir dir;
  FakeGateServer gate(dir.path() / "gate.sock");
  auto push = push_at(gate.path());
  // Without a runtime the lists wait for the heartbeat.
  for (int i = 1; i <= 10; ++i) push->issue({"app" + std::to_string(i)});
  EXPECT_TRUE(gate.lists().empty());
  vantrel_runtime::Runtime rt({.name = "gate", .worker_threads = 1, .blocking_threads = 2});
  push->attach(rt);
  ASSERT_TRUE(push->heartbeat_carrying_the_lock_as_it_stands(false));
  ASSERT_EQ(gate.lists().size(), 1u);
  EXPECT_EQ(patterns_of(gate.lists()[0]), (std::vector<std::string>{"app10"}));

  push->issue({"chat"});
  ASSERT_TRUE(gate.wait_for_lists(2));
  EXPECT_EQ(patterns_of(gate.lists()[1]), (std::vector<std::string>{"chat"}));
  for (int i = 0; i < 200 && !push->delivered(); ++i) ::usleep(10'000);
  EXPECT_TRUE(push->delivered());
  rt.shutdown();
}

TEST(ExecGatePush, ARestartedGateIsSentTheListAgainByTheNextHeartbeat) {
  TempDir dir;
  FakeGateServer gate(dir.path() / "gate.sock");
  auto push = push_at(gate.path());
  push->issue({"chat"});
  ASSERT_TRUE(push->deliver_traced());
  gate.restart();
  // The old connection is gone: the first heartbeat fails and forgets it, the next one connects
  // anew, which makes the list undelivered, and re-sends it.
  auto first = push->heartbeat_carrying_the_lock_as_it_stands(false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message.rfind("exec gate Ping", 0), 0u) << first.error().message;
  EXPECT_TRUE(push->delivered()) << "no new connection yet";
  ASSERT_TRUE(push->heartbeat_carrying_the_lock_as_it_stands(false));
  auto lists = gate.lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(patterns_of(lists[1]), (std::vector<std::string>{"chat"}));
  EXPECT_EQ(push->generation(), 2u);
  EXPECT_EQ(push->last_issue(), 1u) << "the same issue, sent again";
  EXPECT_TRUE(push->delivered());
}

TEST(ExecGatePush, TheWorkerDeliversIssuesResendsAfterARestartAndCarriesTheLock) {
  TempDir dir;
  FakeGateServer gate(dir.path() / "gate.sock");
  auto push = push_at(gate.path());
  push->start_worker(std::chrono::milliseconds(20));
  push->issue({"chat"});
  ASSERT_TRUE(gate.wait_for_lists(1));
  gate.restart();
  // Heartbeats find the old connection gone, connect anew and send the list again.
  ASSERT_TRUE(gate.wait_for_lists(2));
  EXPECT_EQ(patterns_of(gate.lists()[1]), (std::vector<std::string>{"chat"}));
  push->set_lock_held(true);
  for (int i = 0; i < 500; ++i) {
    auto pings = gate.pings();
    if (!pings.empty() && pings.back()) break;
    ::usleep(10'000);
  }
  ASSERT_FALSE(gate.pings().empty());
  EXPECT_TRUE(gate.pings().back());
  EXPECT_EQ(push->last_issue(), 1u);
}

namespace logging = vantrel_types::logging;

// Records each span when it closes: its name, fields and whether a span was current at its making.
class ClosedSpans final : public logging::Sink {
 public:
  struct Closed {
    std::string name;
    std::map<std::string, std::string> fields;
  };
  bool enabled(logging::Level, std::string_view, bool, std::string_view) const override { return true; }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(logging::detail::SpanData& span) override {
    Closed c{span.name, {}};
    {
      std::lock_guard data_lock(span.mu);
      for (const auto& f : span.fields) c.fields[f.key] = logging::field_value_text(f.value);
    }
    std::lock_guard lock(mutex_);
    closed_.push_back(std::move(c));
  }
  std::vector<Closed> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Closed> out;
    for (const auto& c : closed_)
      if (c.name == name) out.push_back(c);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Closed> closed_;
};

// The delivery that follows an issue runs in the push span, its failure recorded by kind; the
// heartbeat's re-sends run in none.
TEST(ExecGatePush, ADeliveryAfterAnIssueRunsInThePushSpanAndAHeartbeatsDoesNot) {
  TempDir dir;
  FakeGateServer gate(dir.path() / "gate.sock");
  auto push = push_at(gate.path());
  auto recorder = std::make_unique<ClosedSpans>();
  auto* spans = recorder.get();
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(std::move(recorder));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));

  gate.answer(false, "too many");
  push->issue({"chat"});
  EXPECT_FALSE(push->deliver_traced(true));
  gate.answer(true);
  EXPECT_TRUE(
      push->heartbeat_carrying_the_lock_as_it_stands(false));  // re-sends the refused list: no push span
  push->issue({"chat", "game"});
  EXPECT_TRUE(push->deliver_traced(true));
  logging::replace_dispatcher_for_test(nullptr);

  auto pushes = spans->named("privileged.push");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].fields["otel.name"], "privileged.push ExecGate SetAppBlacklist");
  EXPECT_EQ(pushes[0].fields["privileged.op"], "ExecGate SetAppBlacklist");
  EXPECT_EQ(pushes[0].fields["error.type"], "rejected");
  EXPECT_TRUE(pushes[0].fields.contains("privileged.queued_ms"));
  EXPECT_EQ(pushes[1].fields["privileged.op"], "ExecGate SetAppBlacklist");
  EXPECT_EQ(pushes[1].fields.count("error.type") ? pushes[1].fields["error.type"] : "", "")
      << "a success records no error";
  EXPECT_EQ(gate.lists().size(), 3u);
}

TEST(ExecGatePush, ARefusedListIsNotAcknowledgedAndGoesAgainWithEachHeartbeat) {
  struct Case {
    std::optional<std::string> message;
    std::string error;
  };
  for (const auto& c : {Case{std::nullopt, "the gate refused the list: no reason given"},
                        Case{"too many", "the gate refused the list: too many"}}) {
    TempDir dir;
    FakeGateServer gate(dir.path() / "gate.sock");
    gate.answer(false, c.message);
    auto push = push_at(gate.path());
    push->issue({"chat"});
    auto r = push->deliver_traced();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "rejected");
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(push->delivered());
    gate.answer(true);
    ASSERT_TRUE(push->heartbeat_carrying_the_lock_as_it_stands(false));
    EXPECT_EQ(gate.lists().size(), 2u);
    EXPECT_TRUE(push->delivered());
    EXPECT_EQ(push->generation(), 1u) << "the channel is kept after a refusal";
  }
}

TEST(ExecGatePush, ASocketNobodyServesIsAConnectError) {
  TempDir dir;
  const fs::path path = dir.path() / "gate.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  auto push = push_at(path);
  push->issue({"chat"});
  auto r = push->deliver_traced();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "connect");
  EXPECT_NE(r.error().message.find("connect to the exec gate at " + path.string()), std::string::npos);
  EXPECT_EQ(push->generation(), 0u);
}

// A socket served by a process that is not root is not the gate: it is never sent the list and
// nothing it could answer is recorded.
TEST(ExecGatePush, AGateServedByAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path path = dir.path() / "gate.sock";
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls here: the parent's threads do not exist in the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    int conn = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
    (void)!::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto push = push_at(path);
  push->issue({"chat"});
  auto r = push->deliver_traced();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "connect");
  EXPECT_NE(r.error().message.find("not root; ignored"), std::string::npos);
  EXPECT_FALSE(push->delivered());
  EXPECT_EQ(push->generation(), 0u);
  long received = -1;
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "not a byte went to the impostor";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
}

TEST(ExecGatePush, BundleRootsNameEachPatternOnceByItsExactIdentifier) {
  const std::vector<std::pair<std::string, std::string>> apps = {
      {"org.example.Chat", ""}, {"org.example.Chat", "/opt/chat"}, {"Games", "/opt/games"}};
  EXPECT_EQ(bundle_roots({"org.example.Chat", "games", "org.example.Chat", "none"}, apps),
            (std::vector<BundleRoot>{{"org.example.Chat", "/opt/chat"}}));
  EXPECT_TRUE(bundle_roots({}, apps).empty());
  EXPECT_TRUE(bundle_roots({"Games"}, {}).empty());
}

}  // namespace
