#include "platform/dbus/dbus.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel_platform::dbus {
namespace {

namespace rt = vantrel_runtime;
using rt::ErrorCode;

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

ErrorCode code_of(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        return ErrorCode::Unavailable;
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return ErrorCode::DeadlineExceeded;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return ErrorCode::PermissionDenied;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
        return ErrorCode::NotFound;
      default:
        return ErrorCode::Internal;
    }
  }
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_HOST_NOT_FOUND:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return ErrorCode::Unavailable;
      case G_IO_ERROR_TIMED_OUT:
        return ErrorCode::DeadlineExceeded;
      case G_IO_ERROR_PERMISSION_DENIED:
        return ErrorCode::PermissionDenied;
      default:
        return ErrorCode::Internal;
    }
  }
  return ErrorCode::Internal;
}

// Takes the error: its text (with the D-Bus error name when the peer sent one) and its code.
rt::Error take_error(GError* e, std::string_view what) {
  std::string message(what);
  message += ": ";
  if (gchar* remote = g_dbus_error_get_remote_error(e)) {
    message += remote;
    message += ": ";
    g_free(remote);
  }
  g_dbus_error_strip_remote_error(e);
  message += e->message ? e->message : "unknown error";
  const ErrorCode code = code_of(e);
  g_error_free(e);
  return rt::Error(std::move(message), code);
}

int timeout_ms(std::chrono::milliseconds t) {
  if (t.count() <= 0) return 1;
  if (t.count() > G_MAXINT) return G_MAXINT;
  return static_cast<int>(t.count());
}

std::string within(std::chrono::milliseconds t) {
  return "no answer within " + std::to_string(t.count()) + " ms";
}

// A call's object path and names, checked before GDBus sees them (it takes a wrong one for a bug of
// the program's and answers nothing).
std::optional<rt::Error> invalid_call(const std::string& destination, const std::string& path,
                                      const std::string& interface, const std::string& method) {
  if (!destination.empty() && !g_dbus_is_name(destination.c_str()))
    return rt::Error("D-Bus call: invalid destination " + destination, ErrorCode::InvalidArgument);
  if (!g_variant_is_object_path(path.c_str()))
    return rt::Error("D-Bus call: invalid object path", ErrorCode::InvalidArgument);
  if (!g_dbus_is_interface_name(interface.c_str()))
    return rt::Error("D-Bus call: invalid interface " + interface, ErrorCode::InvalidArgument);
  if (!g_dbus_is_member_name(method.c_str()))
    return rt::Error("D-Bus call: invalid method " + method, ErrorCode::InvalidArgument);
  return std::nullopt;
}

// One asynchronous step awaited on a connection's own main context: its result and whether it came.
struct Awaited {
  GObject* result = nullptr;  // the new connection or the reply message
  GError* error = nullptr;
  bool done = false;
};

void on_connection_made(GObject*, GAsyncResult* res, gpointer data) {
  auto* w = static_cast<Awaited*>(data);
  w->result = G_OBJECT(g_dbus_connection_new_finish(res, &w->error));
  w->done = true;
}

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* w = static_cast<Awaited*>(data);
  w->result =
      G_OBJECT(g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), res, &w->error));
  w->done = true;
}

gboolean cancel_when_due(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// A Peer.Ping to where a call went; sent on each silence while its answer is awaited.
struct Nudge {
  GDBusConnection* connection;
  const std::string* destination;
  const std::string* path;
};

gboolean send_ping(gpointer data) {
  const auto* n = static_cast<const Nudge*>(data);
  GDBusMessage* ping =
      g_dbus_message_new_method_call(n->destination->empty() ? nullptr : n->destination->c_str(),
                                     n->path->c_str(), "org.freedesktop.DBus.Peer", "Ping");
  // A failure to send shows in the call's own answer: the connection broke.
  g_dbus_connection_send_message(n->connection, ping, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(ping);
  return G_SOURCE_CONTINUE;
}

// Runs `context` (the thread's default meanwhile) until `w` is done.
void await(GMainContext* context, const Awaited& w) {
  while (!w.done) g_main_context_iteration(context, TRUE);
}

}  // namespace

// ---- Value

Value Value::adopt(GVariant* v) {
  Value out;
  out.v_ = v ? g_variant_take_ref(v) : nullptr;
  return out;
}

rt::Result<Value> Value::parse(std::string_view type, std::string_view text) {
  if (!g_variant_type_string_is_valid(std::string(type).c_str()))
    return rt::fail("D-Bus value: invalid type " + std::string(type), ErrorCode::InvalidArgument);
  GVariantType* t = g_variant_type_new(std::string(type).c_str());
  GError* error = nullptr;
  const std::string owned(text);
  GVariant* v = g_variant_parse(t, owned.c_str(), nullptr, nullptr, &error);
  g_variant_type_free(t);
  if (!v) {
    std::string message =
        std::string("D-Bus value: ") + (error && error->message ? error->message : "unparsable");
    if (error) g_error_free(error);
    return rt::fail(std::move(message), ErrorCode::InvalidArgument);
  }
  return adopt(v);
}

Value Value::strings(const std::vector<std::string>& items) {
  std::vector<GVariant*> children;
  children.reserve(items.size());
  for (const auto& s : items) children.push_back(g_variant_new_string(s.c_str()));
  return adopt(g_variant_new_tuple(children.data(), children.size()));
}

Value::Value(const Value& other) : v_(other.v_ ? g_variant_ref(other.v_) : nullptr) {}
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    GVariant* old = v_;
    v_ = other.v_ ? g_variant_ref(other.v_) : nullptr;
    if (old) g_variant_unref(old);
  }
  return *this;
}
Value::Value(Value&& other) noexcept : v_(other.v_) {
  other.v_ = nullptr;
}
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    if (v_) g_variant_unref(v_);
    v_ = other.v_;
    other.v_ = nullptr;
  }
  return *this;
}
Value::~Value() {
  if (v_) g_variant_unref(v_);
}

std::string Value::type() const {
  return v_ ? g_variant_get_type_string(v_) : "";
}

Value Value::unboxed() const {
  if (v_ && g_variant_is_of_type(v_, G_VARIANT_TYPE_VARIANT)) return adopt(g_variant_get_variant(v_));
  return *this;
}

std::optional<std::string> Value::string() const {
  if (!v_) return std::nullopt;
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v_, G_VARIANT_TYPE_OBJECT_PATH) ||
      g_variant_is_of_type(v_, G_VARIANT_TYPE_SIGNATURE)) {
    gsize len = 0;
    const gchar* s = g_variant_get_string(v_, &len);
    return std::string(s, len);
  }
  return std::nullopt;
}

std::optional<std::string> Value::bytes() const {
  if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(v_, &n, 1);
  return std::string(static_cast<const char*>(data), n);
}

std::optional<std::uint64_t> Value::unsigned_integer() const {
  if (!v_) return std::nullopt;
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v_);
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(v_);
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v_);
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(v_);
  return std::nullopt;
}

std::optional<std::int64_t> Value::integer() const {
  if (!v_) return std::nullopt;
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(v_);
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v_);
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v_);
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v_);
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(v_);
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v_);
  return std::nullopt;
}

std::optional<bool> Value::boolean() const {
  if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(v_) != FALSE;
}

std::optional<std::vector<std::string>> Value::strings() const {
  if (!v_) return std::nullopt;
  if (!g_variant_is_of_type(v_, G_VARIANT_TYPE_STRING_ARRAY) &&
      !g_variant_is_of_type(v_, G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
    return std::nullopt;
  std::vector<std::string> out;
  for (const auto& child : children())
    if (auto s = child.string()) out.push_back(std::move(*s));
  return out;
}

std::vector<Value> Value::children() const {
  std::vector<Value> out;
  if (!v_ || !g_variant_is_container(v_) || g_variant_is_of_type(v_, G_VARIANT_TYPE_VARIANT)) return out;
  const gsize n = g_variant_n_children(v_);
  out.reserve(n);
  for (gsize i = 0; i < n; ++i) out.push_back(adopt(g_variant_get_child_value(v_, i)));
  return out;
}

std::optional<Value> Value::lookup(std::string_view key) const {
  if (!v_ || !g_variant_is_container(v_)) return std::nullopt;
  const GVariantType* t = g_variant_get_type(v_);
  if (!g_variant_type_is_array(t)) return std::nullopt;
  const GVariantType* entry = g_variant_type_element(t);
  if (!g_variant_type_is_dict_entry(entry) ||
      !g_variant_type_equal(g_variant_type_key(entry), G_VARIANT_TYPE_STRING))
    return std::nullopt;
  for (const auto& e : children()) {
    auto kv = e.children();
    if (kv.size() == 2 && kv[0].string() == key) return kv[1].unboxed();
  }
  return std::nullopt;
}

// ---- Connection

rt::Result<std::shared_ptr<Connection>> Connection::open(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    rt::Error e = take_error(error, "connect to the D-Bus bus");
    e.code = ErrorCode::Unavailable;
    return std::unexpected(std::move(e));
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return std::shared_ptr<Connection>(new Connection(c));
}

Connection::~Connection() {
  if (!g_dbus_connection_is_closed(c_)) g_dbus_connection_close_sync(c_, nullptr, nullptr);
  g_object_unref(c_);
}

bool Connection::closed() const {
  return g_dbus_connection_is_closed(c_) != FALSE;
}

rt::Result<Value> Connection::call(const std::string& destination, const std::string& path,
                                   const std::string& interface, const std::string& method, const Value& args,
                                   std::string_view reply_type, std::chrono::milliseconds timeout) {
  const std::string type(reply_type);
  if (!g_variant_type_string_is_valid(type.c_str()))
    return rt::fail("D-Bus call: invalid reply type " + type, ErrorCode::InvalidArgument);
  if (!g_variant_is_object_path(path.c_str()))
    return rt::fail("D-Bus call: invalid object path", ErrorCode::InvalidArgument);
  GVariantType* t = g_variant_type_new(type.c_str());
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(c_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                  args.raw() ? g_variant_ref(args.raw()) : nullptr, t,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(timeout), nullptr, &error);
  g_variant_type_free(t);
  if (!reply) return std::unexpected(take_error(error, interface + "." + method));
  return Value::adopt(reply);
}

rt::Result<Value> Connection::property(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& name,
                                       std::chrono::milliseconds timeout) {
  auto reply = call(destination, path, kProperties, "Get", Value::strings({interface, name}), "(v)", timeout);
  if (!reply) {
    reply.error().message = interface + "." + name + ": " + reply.error().message;
    return std::unexpected(std::move(reply.error()));
  }
  auto items = reply->children();
  if (items.size() != 1) return rt::fail(interface + "." + name + ": malformed reply", ErrorCode::Internal);
  return items[0].unboxed();
}

rt::Result<bool> Connection::name_has_owner(const std::string& name, std::chrono::milliseconds timeout) {
  auto reply = call(kBusName, kBusPath, kBusName, "NameHasOwner", Value::strings({name}), "(b)", timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto items = reply->children();
  if (items.size() != 1 || !items[0].boolean()) return rt::fail("NameHasOwner: malformed reply");
  return *items[0].boolean();
}

// ---- BusClient

rt::Result<std::shared_ptr<Connection>> BusClient::connection() {
  std::lock_guard lock(mutex_);
  if (current_ && !current_->closed()) return current_;
  current_.reset();
  auto opened = Connection::open(address_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  current_ = *opened;
  return current_;
}

// ---- PeerConnection

rt::Result<std::unique_ptr<PeerConnection>> PeerConnection::open(int fd, std::chrono::milliseconds timeout,
                                                                 PeerOptions options) {
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(fd, &error);
  if (!socket) {
    ::close(fd);
    rt::Error e = take_error(error, "D-Bus peer");
    e.code = ErrorCode::Unavailable;
    return std::unexpected(std::move(e));
  }
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  // No message bus: the connection authenticates and begins, and sends nothing of its own.
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  Awaited made;
  g_main_context_push_thread_default(context);
  g_dbus_connection_new(G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                        cancellable, on_connection_made, &made);
  GSource* limit = g_timeout_source_new(static_cast<guint>(timeout_ms(timeout)));
  g_source_set_callback(limit, cancel_when_due, cancellable, nullptr);
  g_source_attach(limit, context);
  await(context, made);
  g_source_destroy(limit);
  g_source_unref(limit);
  g_main_context_pop_thread_default(context);
  const bool due = g_cancellable_is_cancelled(cancellable) != FALSE;
  g_object_unref(cancellable);
  if (!made.result) {
    if (!made.error) made.error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no connection");
    g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
    g_object_unref(stream);
    g_main_context_unref(context);
    if (due) {
      g_error_free(made.error);
      return rt::fail("D-Bus peer: authentication: " + within(timeout), ErrorCode::DeadlineExceeded);
    }
    // A peer that closed the connection is gone, not refusing: GDBus says both as a failure of its
    // own, so the socket tells (its end read, nothing left to read).
    char next = 0;
    const bool broke =
        (made.error->domain == G_IO_ERROR &&
         (made.error->code == G_IO_ERROR_CLOSED || made.error->code == G_IO_ERROR_CONNECTION_CLOSED ||
          made.error->code == G_IO_ERROR_BROKEN_PIPE || made.error->code == G_IO_ERROR_NOT_CONNECTED)) ||
        ::recv(g_socket_get_fd(g_socket_connection_get_socket(stream)), &next, 1, MSG_PEEK | MSG_DONTWAIT) ==
            0;
    rt::Error e = take_error(made.error, "D-Bus peer: authentication");
    e.code = broke ? ErrorCode::Unavailable : ErrorCode::PermissionDenied;
    return std::unexpected(std::move(e));
  }
  g_object_unref(stream);
  auto* c = G_DBUS_CONNECTION(made.result);
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return std::unique_ptr<PeerConnection>(new PeerConnection(c, context, options));
}

PeerConnection::~PeerConnection() {
  if (!g_dbus_connection_is_closed(c_)) g_dbus_connection_close_sync(c_, nullptr, nullptr);
  g_object_unref(c_);
  // What the connection still had queued there (nothing a call waits for) goes with it.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

bool PeerConnection::closed() const {
  return g_dbus_connection_is_closed(c_) != FALSE;
}

rt::Result<PeerAnswer> PeerConnection::call(const std::string& destination, const std::string& path,
                                            const std::string& interface, const std::string& method,
                                            const Value& args, std::string_view reply_type,
                                            std::chrono::milliseconds timeout) {
  const std::string type(reply_type);
  if (!g_variant_type_string_is_valid(type.c_str()))
    return rt::fail("D-Bus call: invalid reply type " + type, ErrorCode::InvalidArgument);
  if (auto invalid = invalid_call(destination, path, interface, method)) return std::unexpected(*invalid);
  if (args.raw() && !g_variant_is_of_type(args.raw(), G_VARIANT_TYPE_TUPLE))
    return rt::fail("D-Bus call: arguments are not a tuple", ErrorCode::InvalidArgument);
  const std::string what = interface + "." + method;
  GDBusMessage* m = g_dbus_message_new_method_call(destination.empty() ? nullptr : destination.c_str(),
                                                   path.c_str(), interface.c_str(), method.c_str());
  if (args.raw()) g_dbus_message_set_body(m, args.raw());
  g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  Awaited replied;
  g_main_context_push_thread_default(context_);
  g_dbus_connection_send_message_with_reply(c_, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms(timeout),
                                            nullptr, nullptr, on_reply, &replied);
  g_object_unref(m);
  Nudge nudge{c_, &destination, &path};
  GSource* pings = nullptr;
  if (options_.ping_after_silence.count() > 0) {
    pings = g_timeout_source_new(static_cast<guint>(timeout_ms(options_.ping_after_silence)));
    g_source_set_callback(pings, send_ping, &nudge, nullptr);
    g_source_attach(pings, context_);
  }
  await(context_, replied);
  if (pings) {
    g_source_destroy(pings);
    g_source_unref(pings);
  }
  g_main_context_pop_thread_default(context_);
  if (!replied.result) {
    if (!replied.error) replied.error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no reply");
    if (replied.error->domain == G_IO_ERROR && replied.error->code == G_IO_ERROR_TIMED_OUT) {
      g_error_free(replied.error);
      return rt::fail(what + ": " + within(timeout), ErrorCode::DeadlineExceeded);
    }
    rt::Error e = take_error(replied.error, what);
    if (e.code != ErrorCode::DeadlineExceeded && e.code != ErrorCode::InvalidArgument)
      e.code = ErrorCode::Unavailable;
    return std::unexpected(std::move(e));
  }
  GDBusMessage* reply = G_DBUS_MESSAGE(replied.result);
  PeerAnswer answer;
  GVariant* body = g_dbus_message_get_body(reply);
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    const gchar* name = g_dbus_message_get_error_name(reply);
    answer.error_name = name && *name ? name : "org.freedesktop.DBus.Error.Failed";
    if (body && g_variant_n_children(body) > 0) {
      GVariant* first = g_variant_get_child_value(body, 0);
      if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
        answer.error_text = g_variant_get_string(first, nullptr);
      g_variant_unref(first);
    }
    g_object_unref(reply);
    return answer;
  }
  Value got = body ? Value::adopt(g_variant_ref(body)) : Value::adopt(g_variant_new_tuple(nullptr, 0));
  g_object_unref(reply);
  if (got.type() != type)
    return rt::fail(what + ": an answer of type " + got.type() + ", not " + type, ErrorCode::Internal);
  answer.reply = std::move(got);
  return answer;
}

rt::Result<PeerAnswer> PeerConnection::property(const std::string& destination, const std::string& path,
                                                const std::string& interface, const std::string& name,
                                                std::chrono::milliseconds timeout) {
  auto answer =
      call(destination, path, kProperties, "Get", Value::strings({interface, name}), "(v)", timeout);
  if (!answer) {
    answer.error().message = interface + "." + name + ": " + answer.error().message;
    return answer;
  }
  if (!answer->is_error()) answer->reply = answer->reply.children()[0].unboxed();
  return answer;
}

}  // namespace vantrel_platform::dbus
