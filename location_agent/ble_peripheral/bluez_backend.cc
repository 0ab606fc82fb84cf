#include "location_agent/ble_peripheral/bluez_backend.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_location_agent::ble_peripheral {
namespace {

namespace bb = vantrel_daemon_shared::ble_beacon;
namespace bs = beacon_state;
constexpr std::string_view kTarget = "vantrel_location_agent::ble_peripheral";
constexpr int kCallMs = 10000;

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
    <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
  </interface>
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"/>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
  </interface>
</node>)XML";

std::string error_text(GError* e) {
  std::string out = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return out;
}

class BluezBackend final : public PeripheralBackend {
 public:
  BluezBackend(GDBusConnection* conn, std::shared_ptr<BeaconChannel> channel, BluezOptions options)
      : conn_(conn), channel_(std::move(channel)), options_(std::move(options)) {}

  ~BluezBackend() override {
    stop_advertising();
    if (loop_) {
      g_main_loop_quit(loop_);
      if (queue_.joinable()) queue_.join();
      g_main_loop_unref(loop_);
    }
    if (ctx_) g_main_context_unref(ctx_);
    if (node_) g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  std::optional<std::string> start_queue() {
    GError* e = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &e);
    if (!node_) return error_text(e);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::optional<std::string> failure;
    queue_ = std::thread([&, this] {
      vantrel_runtime::set_current_thread_name("vantrel-ble-q");
      g_main_context_push_thread_default(ctx_);
      failure = register_objects();
      {
        std::lock_guard lock(m);
        ready = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
    return failure;
  }

  Radio radio() override {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
        G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &e);
    if (!reply) {
      const bool denied = e && e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_ACCESS_DENIED);
      const std::string why = error_text(e);
      if (denied) return Unavailable::no_permission();
      return Unavailable::stack_refused(
          bb::BeaconUnavailable{bb::BeaconUnavailable::Kind::BluezUnreachable, why}.message());
    }
    std::optional<std::string> adapter;
    bool powered = false;
    GVariant* objects = g_variant_get_child_value(reply, 0);
    GVariantIter it;
    g_variant_iter_init(&it, objects);
    const gchar* path = nullptr;
    GVariant* ifaces = nullptr;
    while (!adapter && g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
      GVariant* props = g_variant_lookup_value(ifaces, "org.bluez.Adapter1", G_VARIANT_TYPE("a{sv}"));
      if (props) {
        adapter = path;
        gboolean on = FALSE;
        if (g_variant_lookup(props, "Powered", "b", &on)) powered = on;
        g_variant_unref(props);
      }
      g_variant_unref(ifaces);
    }
    g_variant_unref(objects);
    g_variant_unref(reply);
    if (!adapter) return Unavailable::no_le_hardware();
    adapter_ = *adapter;
    if (!powered) return Unavailable::powered_off();
    const auto privacy = bb::le_privacy_from_disk(options_.main_conf);
    if (privacy.kind != bb::LePrivacy::Kind::Configured)
      return Unavailable::stack_refused(
          bb::BeaconUnavailable{bb::BeaconUnavailable::Kind::PrivacyNotConfigured, "", 0, 0, privacy}
              .message());
    return PoweredOn{};
  }

  void stop_advertising() override {
    if (adapter_.empty()) return;
    if (advertised_) call_adapter("org.bluez.LEAdvertisingManager1", "UnregisterAdvertisement", kAdvertPath);
    if (registered_) call_adapter("org.bluez.GattManager1", "UnregisterApplication", kAppPath);
    advertised_ = registered_ = false;
  }

  std::optional<Unavailable> start_advertising(const vantrel_vault::BeaconUuid& identifier) override {
    {
      std::lock_guard lock(mutex_);
      uuid_ = vantrel_vault::format_beacon_uuid(identifier);
    }
    if (adapter_.empty()) return Unavailable::no_le_hardware();
    auto gatt = call_adapter("org.bluez.GattManager1", "RegisterApplication", kAppPath, true);
    if (gatt) return Unavailable::stack_refused("addService: " + *gatt);
    registered_ = true;
    auto advert = call_adapter("org.bluez.LEAdvertisingManager1", "RegisterAdvertisement", kAdvertPath, true);
    if (advert) return Unavailable::not_on_air(*advert);
    advertised_ = true;
    return std::nullopt;
  }

  std::optional<Unavailable> take_reported_failure() override {
    std::lock_guard lock(mutex_);
    auto out = std::move(reported_);
    reported_.reset();
    return out;
  }

 private:
  // A call on the adapter with one object path (and an empty options dictionary when asked); the
  // failure's text, or nothing.
  std::optional<std::string> call_adapter(const char* iface, const char* method, std::string_view path,
                                          bool with_options = false) {
    GVariant* args = with_options ? g_variant_new("(o@a{sv})", std::string(path).c_str(),
                                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))
                                  : g_variant_new("(o)", std::string(path).c_str());
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, "org.bluez", adapter_.c_str(), iface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &e);
    if (!reply) {
      if (e) g_dbus_error_strip_remote_error(e);
      return error_text(e);
    }
    g_variant_unref(reply);
    return std::nullopt;
  }

  std::string uuid() const {
    std::lock_guard lock(mutex_);
    return uuid_;
  }

  GVariant* property(const gchar* iface, const gchar* name) {
    const std::string id = uuid();
    const std::string_view i(iface), n(name);
    if (i == "org.bluez.GattService1") {
      if (n == "UUID") return g_variant_new_string(id.c_str());
      if (n == "Primary") return g_variant_new_boolean(TRUE);
    } else if (i == "org.bluez.GattCharacteristic1") {
      if (n == "UUID") return g_variant_new_string(id.c_str());
      if (n == "Service") return g_variant_new_object_path(std::string(kServicePath).c_str());
      if (n == "Flags") {
        const gchar* flags[] = {"read", "write", nullptr};
        return g_variant_new_strv(flags, -1);
      }
    } else if (i == "org.bluez.LEAdvertisement1") {
      if (n == "Type") return g_variant_new_string("peripheral");
      if (n == "ServiceUUIDs") {
        const gchar* ids[] = {id.c_str(), nullptr};
        return g_variant_new_strv(ids, -1);
      }
    }
    return nullptr;
  }

  GVariant* interface_properties(const char* iface) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_, iface);
    for (GDBusPropertyInfo** p = info->properties; p && *p; ++p)
      if (GVariant* v = property(iface, (*p)->name)) g_variant_builder_add(&b, "{sv}", (*p)->name, v);
    return g_variant_builder_end(&b);
  }

  GVariant* managed_objects() {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    auto add = [&](std::string_view path, const char* iface) {
      GVariantBuilder ifs;
      g_variant_builder_init(&ifs, G_VARIANT_TYPE("a{sa{sv}}"));
      g_variant_builder_add(&ifs, "{s@a{sv}}", iface, interface_properties(iface));
      g_variant_builder_add(&b, "{o@a{sa{sv}}}", std::string(path).c_str(), g_variant_builder_end(&ifs));
    };
    add(kServicePath, "org.bluez.GattService1");
    add(kCharacteristicPath, "org.bluez.GattCharacteristic1");
    return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&b));
  }

  static std::size_t option_offset(GVariant* options) {
    guint16 offset = 0;
    if (!g_variant_lookup(options, "offset", "q", &offset)) return 0;
    return offset;
  }

  static std::string option_device(GVariant* options) {
    const gchar* device = nullptr;
    if (g_variant_lookup(options, "device", "&o", &device) && device) return device;
    return "unknown";
  }

  void method(const gchar* iface, const gchar* name, GVariant* params, GDBusMethodInvocation* inv) {
    const std::string_view i(iface), n(name);
    const auto now = std::chrono::steady_clock::now();
    if (i == "org.freedesktop.DBus.ObjectManager" && n == "GetManagedObjects") {
      g_dbus_method_invocation_return_value(inv, managed_objects());
      return;
    }
    if (i == "org.bluez.GattCharacteristic1" && n == "ReadValue") {
      GVariant* options = g_variant_get_child_value(params, 0);
      const auto demand = channel_->precision_demand_from(option_offset(options), now);
      g_variant_unref(options);
      GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, demand.data(), demand.size(), 1);
      g_dbus_method_invocation_return_value(inv, g_variant_new_tuple(&value, 1));
      return;
    }
    if (i == "org.bluez.GattCharacteristic1" && n == "WriteValue") {
      GVariant* value = g_variant_get_child_value(params, 0);
      GVariant* options = g_variant_get_child_value(params, 1);
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
      const auto result = channel_->write(option_device(options), option_offset(options),
                                          std::span<const std::uint8_t>(data, size), now);
      g_variant_unref(value);
      g_variant_unref(options);
      if (const auto* failed = std::get_if<bb::Failed>(&result)) {
        if (std::holds_alternative<bb::PushError::OffsetMismatch>(failed->error.detail))
          g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.InvalidOffset", "invalid offset");
        else
          g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.InvalidValueLength",
                                                     "invalid attribute value length");
        return;
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (i == "org.bluez.LEAdvertisement1" && n == "Release") {
      {
        std::lock_guard lock(mutex_);
        reported_ = Unavailable::not_on_air("BlueZ released the advertisement");
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    static_cast<BluezBackend*>(self)->method(iface, name, params, inv);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                          GError** error, gpointer self) {
    GVariant* v = static_cast<BluezBackend*>(self)->property(iface, name);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property");
    return v;
  }

  std::optional<std::string> register_objects() {
    static const GDBusInterfaceVTable vtable = {&BluezBackend::on_method, &BluezBackend::on_get, nullptr, {}};
    auto reg = [&](std::string_view path, const char* iface) -> std::optional<std::string> {
      GError* e = nullptr;
      const guint id = g_dbus_connection_register_object(conn_, std::string(path).c_str(),
                                                         g_dbus_node_info_lookup_interface(node_, iface),
                                                         &vtable, this, nullptr, &e);
      if (id == 0) return error_text(e);
      return std::nullopt;
    };
    if (auto f = reg(kAppPath, "org.freedesktop.DBus.ObjectManager")) return f;
    if (auto f = reg(kServicePath, "org.bluez.GattService1")) return f;
    if (auto f = reg(kCharacteristicPath, "org.bluez.GattCharacteristic1")) return f;
    if (auto f = reg(kAdvertPath, "org.bluez.LEAdvertisement1")) return f;
    return std::nullopt;
  }

  GDBusConnection* conn_;
  std::shared_ptr<BeaconChannel> channel_;
  BluezOptions options_;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread queue_;
  std::string adapter_;
  bool registered_ = false;
  bool advertised_ = false;
  mutable std::mutex mutex_;
  std::string uuid_ = "00000000-0000-0000-0000-000000000000";
  std::optional<Unavailable> reported_;
};

}  // namespace

std::variant<std::unique_ptr<PeripheralBackend>, Unavailable> open_bluez(
    BluezOptions options, std::shared_ptr<BeaconChannel> channel) {
  GError* e = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      options.bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!conn)
    return Unavailable::stack_refused(
        bb::BeaconUnavailable{bb::BeaconUnavailable::Kind::BluezUnreachable, error_text(e)}.message());
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  auto backend = std::make_unique<BluezBackend>(conn, std::move(channel), std::move(options));
  if (auto failed = backend->start_queue())
    return Unavailable::stack_refused("export the GATT objects: " + *failed);
  VLOG_DEBUG(kTarget, "exported the GATT application", {"path", std::string(kAppPath)});
  return std::unique_ptr<PeripheralBackend>(std::move(backend));
}

}  // namespace vantrel_location_agent::ble_peripheral
