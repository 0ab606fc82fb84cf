// The peer connection against a D-Bus peer of the test's own on a socket pair: calls and their
// replies, a peer's error answer, a peer that never answers (in the authentication or to a call),
// a peer that refuses the caller, and a peer that holds its answers back until it hears more.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/dbus/dbus.h"
#include "platform/dbus/testing/fake_peer.h"

namespace {

namespace dbus = vantrel_platform::dbus;
using dbus::testing::FakePeer;
using dbus::testing::PeerCall;
using dbus::testing::PeerReply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrel_runtime::ErrorCode;

struct Pair {
  int client = -1, server = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client = fds[0];
      server = fds[1];
    }
  }
};

dbus::Value parsed(std::string_view type, std::string_view text) {
  auto v = dbus::Value::parse(type, text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : dbus::Value();
}

// Answers a property read and one method; names every other call unknown.
PeerReply manager_like(const PeerCall& c) {
  if (c.interface == "org.freedesktop.DBus.Properties" && c.member == "Get") {
    const auto args = c.args.children();
    if (args.size() == 2 && args[1].string() == "ActiveState")
      return PeerReply::of(parsed("(v)", "(<'active'>,)"));
    if (args.size() == 2 && args[1].string() == "Environment")
      return PeerReply::of(parsed("(v)", "(<['A=1', 'B=2']>,)"));
    return PeerReply::error("org.freedesktop.DBus.Error.UnknownProperty", "Unknown property");
  }
  if (c.member == "StartUnit")
    return PeerReply::of(parsed("(o)", "(objectpath '/org/freedesktop/systemd1/job/7',)"));
  if (c.member == "Wait") return PeerReply::none();
  return PeerReply::error("org.freedesktop.systemd1.NoSuchUnit", "Unit x.service not found.");
}

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

TEST(PeerConnection, CallsAndPropertiesAreAnsweredWithoutRegisteringWithABus) {
  Pair p;
  FakePeer peer(p.server, manager_like);
  auto c = dbus::PeerConnection::open(p.client, 5s);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE(peer.authenticated());

  auto state = (*c)->property(kDest, "/org/freedesktop/systemd1/unit/x_2eservice",
                              "org.freedesktop.systemd1.Unit", "ActiveState", 5s);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  ASSERT_FALSE(state->is_error());
  EXPECT_EQ(state->reply.string(), "active");

  auto env = (*c)->property(kDest, kPath, kManager, "Environment", 5s);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->reply.strings(), (std::vector<std::string>{"A=1", "B=2"}));

  auto job = (*c)->call(kDest, kPath, kManager, "StartUnit", dbus::Value::strings({"x.service", "replace"}),
                        "(o)", 5s);
  ASSERT_TRUE(job.has_value()) << job.error().message;
  ASSERT_EQ(job->reply.children().size(), 1u);
  EXPECT_EQ(job->reply.children()[0].string(), "/org/freedesktop/systemd1/job/7");

  // No Hello, nothing but the calls asked for; each with its destination and arguments.
  const auto calls = peer.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].member, "Get");
  EXPECT_EQ(calls[0].destination, kDest);
  EXPECT_EQ(calls[2].member, "StartUnit");
  EXPECT_EQ(calls[2].args.children()[1].string(), "replace");
  EXPECT_EQ(peer.pings(), 0);
}

TEST(PeerConnection, APeersErrorIsAnAnswerWithItsNameAndText) {
  Pair p;
  FakePeer peer(p.server, manager_like);
  auto c = dbus::PeerConnection::open(p.client, 5s);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  auto refused = (*c)->call(kDest, kPath, kManager, "RestartUnit",
                            dbus::Value::strings({"x.service", "replace"}), "(o)", 5s);
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_TRUE(refused->is_error());
  EXPECT_EQ(refused->error_name, "org.freedesktop.systemd1.NoSuchUnit");
  EXPECT_EQ(refused->error_text, "Unit x.service not found.");
  EXPECT_TRUE(refused->reply.is_null());

  auto unknown = (*c)->property(kDest, kPath, kManager, "Nothing", 5s);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->error_name, "org.freedesktop.DBus.Error.UnknownProperty");

  // A reply of another type than asked for is no answer to take.
  auto wrong = (*c)->call(kDest, kPath, kManager, "StartUnit", dbus::Value::strings({"x.service", "replace"}),
                          "(s)", 5s);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, ErrorCode::Internal);
  EXPECT_NE(wrong.error().message.find("(o)"), std::string::npos) << wrong.error().message;

  // Names GDBus would refuse are the caller's error, said so.
  auto bad = (*c)->call(kDest, "not a path", kManager, "StartUnit", dbus::Value(), "()", 5s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidArgument);
}

TEST(PeerConnection, APeerThatNeverAnswersEndsTheWaitAtItsLimit) {
  {
    // Nobody on the other end reads or writes: the authentication never ends.
    Pair p;
    const auto began = Clock::now();
    auto c = dbus::PeerConnection::open(p.client, 300ms);
    const auto took = Clock::now() - began;
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, ErrorCode::DeadlineExceeded);
    EXPECT_NE(c.error().message.find("no answer within 300 ms"), std::string::npos) << c.error().message;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    ::close(p.server);
  }
  {
    // Authenticated, then silent on a call.
    Pair p;
    FakePeer peer(p.server, manager_like);
    auto c = dbus::PeerConnection::open(p.client, 5s);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    const auto began = Clock::now();
    auto waited = (*c)->call(kDest, kPath, kManager, "Wait", dbus::Value(), "()", 300ms);
    const auto took = Clock::now() - began;
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().code, ErrorCode::DeadlineExceeded);
    EXPECT_EQ(waited.error().message, "org.freedesktop.systemd1.Manager.Wait: no answer within 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // The connection still serves the next call.
    auto state = (*c)->property(kDest, kPath, "org.freedesktop.systemd1.Unit", "ActiveState", 5s);
    ASSERT_TRUE(state.has_value()) << state.error().message;
    EXPECT_EQ(state->reply.string(), "active");
  }
}

TEST(PeerConnection, APeerThatRefusesOrLeavesIsToldApart) {
  {
    Pair p;
    FakePeer peer(p.server, manager_like, {.refuse = true});
    auto c = dbus::PeerConnection::open(p.client, 5s);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, ErrorCode::PermissionDenied) << c.error().message;
    EXPECT_TRUE(c.error().message.starts_with("D-Bus peer: authentication: ")) << c.error().message;
    EXPECT_FALSE(peer.authenticated());
  }
  for (const bool at_once : {true, false}) {
    // Gone before the authentication, or in its midst.
    Pair p;
    std::thread leaving([&] {
      if (!at_once) {
        char first = 0;
        (void)::recv(p.server, &first, 1, 0);
      }
      ::close(p.server);
    });
    if (at_once) leaving.join();
    auto c = dbus::PeerConnection::open(p.client, 5s);
    if (!at_once) leaving.join();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, ErrorCode::Unavailable) << c.error().message;
  }
  {
    // Gone after the authentication: a call fails at once, not at its limit.
    Pair p;
    auto peer = std::make_unique<FakePeer>(p.server, manager_like);
    auto c = dbus::PeerConnection::open(p.client, 5s);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    ASSERT_TRUE(peer->authenticated());
    peer.reset();
    const auto began = Clock::now();
    auto state = (*c)->property(kDest, kPath, "org.freedesktop.systemd1.Unit", "ActiveState", 5s);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().code, ErrorCode::Unavailable) << state.error().message;
    EXPECT_LT(Clock::now() - began, 3s);
  }
}

// A peer that leaves each answer unsent until the connection brings it another message: pings on
// each silence get every answer out; without them the call waits out its limit.
TEST(PeerConnection, PingsOnSilenceBringOutAnswersAPeerHoldsBack) {
  for (const bool pinging : {true, false}) {
    SCOPED_TRACE(pinging ? "pinging" : "not pinging");
    Pair p;
    FakePeer peer(p.server, manager_like, {.hold_answers = true});
    dbus::PeerOptions options;
    if (pinging) options.ping_after_silence = 25ms;
    auto c = dbus::PeerConnection::open(p.client, 5s, options);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    const auto began = Clock::now();
    auto state = (*c)->property(kDest, kPath, "org.freedesktop.systemd1.Unit", "ActiveState", 1s);
    const auto took = Clock::now() - began;
    if (pinging) {
      ASSERT_TRUE(state.has_value()) << state.error().message;
      EXPECT_EQ(state->reply.string(), "active");
      EXPECT_LT(took, 900ms);
      EXPECT_GE(peer.pings(), 1);
      // The pings' own answers are passed over: the next call gets its own.
      auto env = (*c)->property(kDest, kPath, kManager, "Environment", 1s);
      ASSERT_TRUE(env.has_value()) << env.error().message;
      EXPECT_EQ(env->reply.strings(), (std::vector<std::string>{"A=1", "B=2"}));
    } else {
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(state.error().code, ErrorCode::DeadlineExceeded);
      EXPECT_EQ(peer.pings(), 0);
    }
  }
}

}  // namespace
