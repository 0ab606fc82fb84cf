#include "tests/fakes/network_manager/mock_network_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantrel_test::fake_network_manager {
namespace {

namespace rt = vantrel_runtime;
namespace dbus = vantrel_platform::dbus;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
const std::string kService = "org.freedesktop.NetworkManager";
const std::string kManagerPath = "/org/freedesktop/NetworkManager";
const std::string kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
const std::string kMock = "org.freedesktop.DBus.Mock";
const std::string kWireless = "org.freedesktop.NetworkManager.Device.Wireless";

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A GVariant text literal for a string.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// A GVariant text literal for bytes (ay).
std::string bytestring(const std::string& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += "byte " + std::to_string(static_cast<unsigned char>(s[i]));
  }
  if (s.empty()) return "@ay []";
  return out + "]";
}

}  // namespace

std::string missing_parts() {
  if (::access(kDbusDaemon, X_OK) != 0) return "dbus-daemon is not installed";
  if (::access(kPython, X_OK) != 0) return "python3 is not installed at /usr/bin";
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock/templates/networkmanager.py"))
    return "python3-dbusmock is not installed";
  return "";
}

rt::Result<std::unique_ptr<MockNetworkManager>> MockNetworkManager::start() {
  if (auto missing = missing_parts(); !missing.empty()) return rt::fail(missing, rt::ErrorCode::Unavailable);
  std::unique_ptr<MockNetworkManager> m(new MockNetworkManager());
  char dir_template[] = "/tmp/vantrel-nm-mock-XXXXXX";
  if (!::mkdtemp(dir_template)) return rt::fail("mkdtemp failed");
  m->dir_ = dir_template;
  ::chmod(m->dir_.c_str(), 0755);
  const std::string socket = m->dir_ + "/system_bus_socket";
  m->address_ = "unix:path=" + socket;
  {
    std::ofstream conf(m->dir_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>"
         << m->address_
         << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  }
  m->bus_pid_ = spawn({kDbusDaemon, "--nofork", "--nopidfile", "--config-file=" + m->dir_ + "/bus.conf"},
                      {"PATH=/usr/bin:/bin"}, m->dir_ + "/bus.log");
  if (m->bus_pid_ <= 0) return rt::fail("could not start dbus-daemon");
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::chmod(socket.c_str(), 0777);
  auto control = dbus::Connection::open(m->address_);
  for (int i = 0; i < 100 && !control; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    control = dbus::Connection::open(m->address_);
  }
  if (!control) return std::unexpected(std::move(control.error()));
  m->control_ = *control;
  m->mock_pid_ = spawn({kPython, "-m", "dbusmock", "--system", "--template", "networkmanager"},
                       {"PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + m->address_, "LC_ALL=C.UTF-8"},
                       m->dir_ + "/mock.log");
  if (m->mock_pid_ <= 0) return rt::fail("could not start python3-dbusmock");
  for (int i = 0; i < 1000; ++i) {
    auto owned = m->control_->name_has_owner(kService);
    if (owned && *owned) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return rt::fail("python3-dbusmock did not take NetworkManager's name");
}

MockNetworkManager::~MockNetworkManager() {
  control_.reset();
  end(mock_pid_);
  end(bus_pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

rt::Result<dbus::Value> MockNetworkManager::call(const std::string& path, const std::string& interface,
                                                 const std::string& method, const dbus::Value& args,
                                                 const std::string& reply_type) {
  return control_->call(kService, path, interface, method, args, reply_type, std::chrono::seconds(10));
}

void MockNetworkManager::mock_call(const std::string& path, const std::string& method,
                                   const std::string& type, const std::string& text,
                                   const std::string& reply_type) {
  auto args = dbus::Value::parse(type, text);
  if (!args) std::abort();
  auto r = call(path, kMock, method, *args, reply_type);
  if (!r) {
    std::fprintf(stderr, "mock NetworkManager: %s: %s\n", method.c_str(), r.error().message.c_str());
    std::abort();
  }
}

std::string MockNetworkManager::add_wifi_device(const std::string& name, const std::string& iface) {
  auto args = dbus::Value::parse("(ssu)", "(" + quoted(name) + ", " + quoted(iface) + ", uint32 30)");
  auto r = call(kManagerPath, kMock, "AddWiFiDevice", *args, "(s)");
  if (!r) std::abort();
  const std::string path = *r->children()[0].string();
  // What the template leaves out: the association and the time of the last scan, and a scan
  // request that finishes a scan at once.
  mock_call(path, "AddProperty", "(ssv)",
            "(" + quoted(kWireless) + ", 'ActiveAccessPoint', <objectpath '/'>)");
  mock_call(path, "AddProperty", "(ssv)", "(" + quoted(kWireless) + ", 'LastScan', <int64 1000>)");
  mock_call(
      path, "AddMethod", "(sssss)",
      "(" + quoted(kWireless) +
          ", 'RequestScan', 'a{sv}', '', "
          "'self.Set(\"org.freedesktop.NetworkManager.Device.Wireless\", \"LastScan\", "
          "dbus.Int64(self.Get(\"org.freedesktop.NetworkManager.Device.Wireless\", \"LastScan\") + 1))')");
  return path;
}

std::string MockNetworkManager::add_access_point(const std::string& device, const std::string& name,
                                                 const std::string& ssid, const std::string& bssid,
                                                 std::uint32_t frequency_mhz, std::uint8_t strength) {
  auto args = dbus::Value::parse(
      "(ssssuuuyu)", "(" + quoted(device) + ", " + quoted(name) + ", " + quoted(ssid) + ", " + quoted(bssid) +
                         ", uint32 2, uint32 " + std::to_string(frequency_mhz) + ", uint32 54000, byte " +
                         std::to_string(strength) + ", uint32 0)");
  auto r = call(kManagerPath, kMock, "AddAccessPoint", *args, "(s)");
  if (!r) std::abort();
  return *r->children()[0].string();
}

void MockNetworkManager::remove_access_point(const std::string& device, const std::string& ap) {
  mock_call(kManagerPath, "RemoveAccessPoint", "(oo)",
            "(objectpath " + quoted(device) + ", objectpath " + quoted(ap) + ")");
}

void MockNetworkManager::refuse_scans(const std::string& device) {
  mock_call(device, "AddMethod", "(sssss)",
            "(" + quoted(kWireless) +
                ", 'RequestScan', 'a{sv}', '', "
                "'raise dbus.exceptions.DBusException(\"Scanning not allowed immediately following previous "
                "scan\", name=\"org.freedesktop.NetworkManager.Device.NotAllowed\")')");
}

void MockNetworkManager::associate(const std::string& device, const std::string& ap) {
  mock_call(kManagerPath, "SetProperty", "(ossv)",
            "(objectpath " + quoted(device) + ", " + quoted(kWireless) +
                ", 'ActiveAccessPoint', <objectpath " + quoted(ap) + ">)");
}

std::string MockNetworkManager::add_saved_connection(const std::string& id, const std::string& ssid,
                                                     const std::vector<std::string>& seen_bssids,
                                                     std::uint64_t timestamp) {
  std::string seen = "@as [";
  for (std::size_t i = 0; i < seen_bssids.size(); ++i) seen += (i ? ", " : "") + quoted(seen_bssids[i]);
  seen += "]";
  const std::string text = "({'connection': {'id': <" + quoted(id) +
                           ">, 'type': <'802-11-wireless'>, 'timestamp': <uint64 " +
                           std::to_string(timestamp) + ">}, '802-11-wireless': {'ssid': <" +
                           bytestring(ssid) + ">, 'seen-bssids': <" + seen + ">}},)";
  auto args = dbus::Value::parse("(a{sa{sv}})", text);
  if (!args) std::abort();
  auto r = call(kSettingsPath, "org.freedesktop.NetworkManager.Settings", "AddConnection", *args, "(o)");
  if (!r) std::abort();
  return *r->children()[0].string();
}

std::string MockNetworkManager::add_wired_connection(const std::string& id) {
  auto args =
      dbus::Value::parse("(a{sa{sv}})", "({'connection': {'id': <" + quoted(id) +
                                            ">, 'type': <'802-3-ethernet'>, 'timestamp': <uint64 5>}},)");
  auto r = call(kSettingsPath, "org.freedesktop.NetworkManager.Settings", "AddConnection", *args, "(o)");
  if (!r) std::abort();
  return *r->children()[0].string();
}

void MockNetworkManager::stop_service() {
  end(mock_pid_);
  for (int i = 0; i < 500; ++i) {
    auto owned = control_->name_has_owner(kService);
    if (owned && !*owned) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantrel_test::fake_network_manager
