#include "platform/dbus/dbus.h"

#include <gio/gio.h>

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

}  // namespace vantrel_platform::dbus
