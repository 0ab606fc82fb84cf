#include "platform/dbus/testing/fake_peer.h"

#include <gio/gio.h>
#include <unistd.h>

namespace vantrel_platform::dbus::testing {

struct FakePeer::State {
  Handler handler;
  FakePeerOptions options;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  guint filter = 0;
  bool authed = false;

  std::mutex mutex;
  std::vector<PeerCall> calls;
  int pings = 0;
  std::vector<GDBusMessage*> held;

  ~State() {
    for (auto* m : held) g_object_unref(m);
    g_object_unref(cancellable);
  }
};

namespace {

using State = FakePeer::State;

std::string text_of(const gchar* s) {
  return s ? s : "";
}

void send(GDBusConnection* c, GDBusMessage* m) {
  g_dbus_connection_send_message(c, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(m);
}

// Runs on GDBus's thread for every message in and out; answers the calls itself.
GDBusMessage* on_message(GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer data) {
  if (!incoming) return m;
  State& st = **static_cast<std::shared_ptr<State>*>(data);
  std::vector<GDBusMessage*> due;
  {
    std::lock_guard lock(st.mutex);
    due.swap(st.held);
  }
  for (auto* held : due) send(c, held);
  if (g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(m);
    return nullptr;
  }
  PeerCall call{text_of(g_dbus_message_get_path(m)), text_of(g_dbus_message_get_interface(m)),
                text_of(g_dbus_message_get_member(m)), text_of(g_dbus_message_get_destination(m)), Value()};
  GVariant* body = g_dbus_message_get_body(m);
  call.args = body ? Value::adopt(g_variant_ref(body)) : Value::adopt(g_variant_new_tuple(nullptr, 0));
  PeerReply r;
  if (call.interface == "org.freedesktop.DBus.Peer" && call.member == "Ping") {
    std::lock_guard lock(st.mutex);
    ++st.pings;
  } else {
    {
      std::lock_guard lock(st.mutex);
      st.calls.push_back(call);
    }
    r = st.handler(call);
  }
  if (r.silent) {
    g_object_unref(m);
    return nullptr;
  }
  GDBusMessage* reply = r.error_name.empty() ? g_dbus_message_new_method_reply(m)
                                             : g_dbus_message_new_method_error_literal(
                                                   m, r.error_name.c_str(), r.error_text.c_str());
  if (r.error_name.empty() && r.body.raw()) g_dbus_message_set_body(reply, r.body.raw());
  g_object_unref(m);
  if (st.options.hold_answers) {
    std::lock_guard lock(st.mutex);
    st.held.push_back(reply);
  } else {
    send(c, reply);
  }
  return nullptr;
}

// A refusal as a peer says it: every way to authenticate rejected, the connection left open.
gboolean allow(GDBusAuthObserver*, const gchar*, gpointer data) {
  return static_cast<State*>(data)->options.refuse ? FALSE : TRUE;
}

void serve(const std::shared_ptr<State>& st, int fd) {
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  if (!socket) {
    ::close(fd);
    return;
  }
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  GDBusAuthObserver* observer = g_dbus_auth_observer_new();
  g_signal_connect(observer, "allow-mechanism", G_CALLBACK(allow), st.get());
  gchar* guid = g_dbus_generate_guid();
  GDBusConnection* c = g_dbus_connection_new_sync(
      G_IO_STREAM(stream), guid,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                        G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
      observer, st->cancellable, nullptr);
  g_free(guid);
  g_object_unref(observer);
  if (!c) g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
  g_object_unref(stream);
  if (!c) return;
  st->filter = g_dbus_connection_add_filter(c, on_message, new std::shared_ptr<State>(st), [](gpointer data) {
    delete static_cast<std::shared_ptr<State>*>(data);
  });
  g_dbus_connection_start_message_processing(c);
  st->connection = c;
  st->authed = true;
}

}  // namespace

FakePeer::FakePeer(int fd, Handler handler, FakePeerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  authenticating_ = std::thread([st = state_, fd] { serve(st, fd); });
}

FakePeer::~FakePeer() {
  g_cancellable_cancel(state_->cancellable);
  if (authenticating_.joinable()) authenticating_.join();
  if (GDBusConnection* c = state_->connection) {
    g_dbus_connection_remove_filter(c, state_->filter);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
}

bool FakePeer::authenticated() {
  if (authenticating_.joinable()) authenticating_.join();
  return state_->authed;
}

std::vector<PeerCall> FakePeer::calls() {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

int FakePeer::pings() {
  std::lock_guard lock(state_->mutex);
  return state_->pings;
}

}  // namespace vantrel_platform::dbus::testing
