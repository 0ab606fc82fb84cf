// A small D-Bus client over GDBus: a private connection to one message bus, method calls and
// property reads with a time limit, and an owned value type for what comes back. A PeerConnection
// speaks to one peer straight over a socket, with no bus between.
//
// The connection is private (never GLib's shared bus singleton), so the bus going away closes only
// this connection and never ends the process. A BusClient reconnects on the next call after its
// connection closed.
//
// Threads: every call blocks the calling thread until the answer or the time limit; run it on a
// blocking-pool thread. A Connection and a BusClient may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace vantrel_platform::dbus {

// The system bus at its well-known place. The daemon speaks to no other system bus: an address
// from the environment would let any process of the user stand in for the system's services.
inline constexpr std::string_view kSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{5000};

// An immutable D-Bus value (a GVariant, reference counted). A default-constructed Value is null.
class Value {
 public:
  Value() = default;
  // Takes `v` (a floating reference is sunk; a full one is adopted).
  static Value adopt(GVariant* v);
  // A value from its GVariant text form, checked against `type` ("(ss)", "a{sv}", ...); for tests
  // and for constant arguments, never for text from outside.
  static vantrel_runtime::Result<Value> parse(std::string_view type, std::string_view text);
  // A tuple of strings: the arguments of most calls here.
  static Value strings(const std::vector<std::string>& items);

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  bool is_null() const { return v_ == nullptr; }
  // The type string ("s", "ao", ...); empty for null.
  std::string type() const;
  // A boxed variant's content; any other value is returned unchanged.
  Value unboxed() const;

  // Each answers nothing when the value is not of a fitting type.
  std::optional<std::string> string() const;                // s, o, g
  std::optional<std::string> bytes() const;                 // ay
  std::optional<std::uint64_t> unsigned_integer() const;    // y, q, u, t
  std::optional<std::int64_t> integer() const;              // n, i, x, and y, q, u
  std::optional<bool> boolean() const;                      // b
  std::optional<std::vector<std::string>> strings() const;  // as, ao
  // The items of an array, a tuple or a dictionary entry; empty for anything else.
  std::vector<Value> children() const;
  // The value of `key` in a dictionary with string keys (a{s...}), unboxed; nothing when absent.
  std::optional<Value> lookup(std::string_view key) const;

  GVariant* raw() const { return v_; }

 private:
  GVariant* v_ = nullptr;
};

// How a call failed. The message names the D-Bus error; the code says what the caller may do:
//   Unavailable: the bus cannot be reached, the connection closed, or no one owns the name;
//   DeadlineExceeded: no answer within the limit;
//   PermissionDenied: the bus or the service refused the caller;
//   NotFound: the object, interface, method or property does not exist;
//   Internal: anything else, including an answer of another type than asked for.
class Connection {
 public:
  // Connects to the bus at `address` and registers with it.
  static vantrel_runtime::Result<std::shared_ptr<Connection>> open(const std::string& address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Calls a method; `args` is a tuple or null. The reply must have `reply_type` (a tuple type,
  // "()" for none); the reply tuple is returned.
  vantrel_runtime::Result<Value> call(const std::string& destination, const std::string& path,
                                      const std::string& interface, const std::string& method,
                                      const Value& args, std::string_view reply_type,
                                      std::chrono::milliseconds timeout = kDefaultCallTimeout);
  // One property, unboxed.
  vantrel_runtime::Result<Value> property(const std::string& destination, const std::string& path,
                                          const std::string& interface, const std::string& name,
                                          std::chrono::milliseconds timeout = kDefaultCallTimeout);
  // Whether someone owns `name` on the bus.
  vantrel_runtime::Result<bool> name_has_owner(const std::string& name,
                                               std::chrono::milliseconds timeout = kDefaultCallTimeout);
  bool closed() const;

 private:
  explicit Connection(GDBusConnection* c) : c_(c) {}
  GDBusConnection* c_;
};

// A connection to one bus address, opened on first use and opened again after it closed.
class BusClient {
 public:
  explicit BusClient(std::string address) : address_(std::move(address)) {}
  // The open connection, or why none can be opened (code Unavailable).
  vantrel_runtime::Result<std::shared_ptr<Connection>> connection();
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::mutex mutex_;
  std::shared_ptr<Connection> current_;
};

// What a peer answered to one call: its reply, or the error it answered with.
struct PeerAnswer {
  Value reply;             // null when the peer answered with an error
  std::string error_name;  // the D-Bus error the peer named ("org.freedesktop.DBus.Error.UnknownObject")
  std::string error_text;  // the text it sent with it, empty when none
  bool is_error() const { return !error_name.empty(); }
};

struct PeerOptions {
  // While an answer is awaited and none has come for this long, the peer is sent a Peer.Ping (its
  // reply passed over), and again after each such silence; zero sends none. Some peers leave their
  // first answers on a new connection unsent until the connection brings them something more.
  std::chrono::milliseconds ping_after_silence{0};
};

// A D-Bus connection to one peer over a socket the caller connected, and checked, itself: no bus
// daemon between, so nothing registers (no Hello) and no name is looked up.
//
// Threads: one thread at a time; each call blocks it until the answer or the time limit.
class PeerConnection {
 public:
  // Speaks D-Bus over `fd`, a connected stream socket on which nothing was sent yet; takes it (it
  // is closed whatever the outcome). Authenticates as a client by the socket's own credentials.
  // Fails with DeadlineExceeded when the authentication does not end within `timeout`, Unavailable
  // when the connection breaks, PermissionDenied when the peer refuses the caller.
  static vantrel_runtime::Result<std::unique_ptr<PeerConnection>> open(int fd,
                                                                       std::chrono::milliseconds timeout,
                                                                       PeerOptions options = {});
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Calls a method; `destination` may be empty, `args` is a tuple or null. An error the peer answers
  // with is an answer. The call fails only without one: DeadlineExceeded when none came within
  // `timeout`, Unavailable when the connection broke, Internal when the reply is not a `reply_type`
  // (a tuple type, "()" for none).
  vantrel_runtime::Result<PeerAnswer> call(const std::string& destination, const std::string& path,
                                           const std::string& interface, const std::string& method,
                                           const Value& args, std::string_view reply_type,
                                           std::chrono::milliseconds timeout);
  // One property; the reply is its value, unboxed.
  vantrel_runtime::Result<PeerAnswer> property(const std::string& destination, const std::string& path,
                                               const std::string& interface, const std::string& name,
                                               std::chrono::milliseconds timeout);
  bool closed() const;

 private:
  PeerConnection(GDBusConnection* c, GMainContext* context, PeerOptions options)
      : c_(c), context_(context), options_(options) {}
  GDBusConnection* c_;
  // Where the answers of this connection's calls are delivered: iterated only while a call waits.
  GMainContext* context_;
  PeerOptions options_;
};

}  // namespace vantrel_platform::dbus
