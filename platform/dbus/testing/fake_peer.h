// A D-Bus peer for tests: serves one connected socket in GDBus's own thread, authenticates the
// client (or refuses it), and answers each method call with what the test's handler says. It can
// hold its answers back until the connection brings it another message, as some peers do.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus/dbus.h"

namespace vantrel_platform::dbus::testing {

struct PeerCall {
  std::string path, interface, member, destination;
  Value args;  // the body tuple, "()" for none
};

// What the fake answers: a reply body (a tuple; null for none), an error, or nothing at all.
struct PeerReply {
  Value body;
  std::string error_name, error_text;
  bool silent = false;

  static PeerReply of(Value body) { return PeerReply{std::move(body), "", "", false}; }
  static PeerReply error(std::string name, std::string text) {
    return PeerReply{Value(), std::move(name), std::move(text), false};
  }
  static PeerReply none() { return PeerReply{Value(), "", "", true}; }
};

struct FakePeerOptions {
  // Every answer waits until the next message comes in.
  bool hold_answers = false;
  // The client's authentication is refused.
  bool refuse = false;
};

class FakePeer {
 public:
  using Handler = std::function<PeerReply(const PeerCall&)>;

  // Serves `fd` (a connected stream socket; taken) from now on. Peer.Ping is answered by the fake
  // itself (counted, never passed to `handler`); `handler` runs on GDBus's thread.
  FakePeer(int fd, Handler handler, FakePeerOptions options = {});
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Waits for the client's authentication to end; whether it was accepted.
  bool authenticated();
  // The calls received so far (pings not among them), in order.
  std::vector<PeerCall> calls();
  int pings();

  // For the filter on GDBus's thread.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread authenticating_;
};

}  // namespace vantrel_platform::dbus::testing
