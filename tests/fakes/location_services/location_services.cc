#include "tests/fakes/location_services/location_services.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantrel_test::fake_location_services {
namespace {

namespace rt = vantrel_runtime;
namespace dbus = vantrel_platform::dbus;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
const std::string kGeoClue = "org.freedesktop.GeoClue2";
const std::string kGeoClueManager = "/org/freedesktop/GeoClue2/Manager";
const std::string kGeoClueMock = "org.freedesktop.GeoClue2.Mock";
const std::string kBluez = "org.bluez";
const std::string kAdapter = "/org/bluez/hci0";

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
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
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

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s = buf;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string missing_parts() {
  if (::access(kDbusDaemon, X_OK) != 0) return "dbus-daemon is not installed";
  if (::access(kPython, X_OK) != 0) return "python3 is not installed at /usr/bin";
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock/templates/bluez5.py"))
    return "python3-dbusmock is not installed";
  return "";
}

rt::Result<std::unique_ptr<MockServices>> MockServices::start() {
  if (auto missing = missing_parts(); !missing.empty()) return rt::fail(missing, rt::ErrorCode::Unavailable);
  std::unique_ptr<MockServices> m(new MockServices());
  char dir_template[] = "/tmp/vantrel-loc-mock-XXXXXX";
  if (!::mkdtemp(dir_template)) return rt::fail("mkdtemp failed");
  m->dir_ = dir_template;
  ::chmod(m->dir_.c_str(), 0755);
  const std::string socket = m->dir_ + "/system_bus_socket";
  m->address_ = "unix:path=" + socket;
  {
    std::ofstream conf(m->dir_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>system</type>\n  <listen>"
         << m->address_
         << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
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
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + m->address_,
                                        "LC_ALL=C.UTF-8"};
  m->geoclue_pid_ = spawn({kPython, "-m", "dbusmock", "--system", "--template", VANTREL_GEOCLUE_TEMPLATE},
                          env, m->dir_ + "/geoclue.log");
  m->bluez_pid_ =
      spawn({kPython, "-m", "dbusmock", "--system", "--template", "bluez5"}, env, m->dir_ + "/bluez.log");
  if (m->geoclue_pid_ <= 0 || m->bluez_pid_ <= 0) return rt::fail("could not start python3-dbusmock");
  for (const auto& name : {kGeoClue, kBluez}) {
    bool owned = false;
    for (int i = 0; i < 1000 && !owned; ++i) {
      auto o = m->control_->name_has_owner(name);
      owned = o && *o;
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!owned) return rt::fail("python3-dbusmock did not take " + name);
  }
  m->call_or_abort(kBluez, "/", "org.bluez.Mock", "AddAdapter", "(ss)", "('hci0', 'vantrel-test')", "(s)");
  for (const char* iface : {"org.bluez.GattManager1", "org.bluez.LEAdvertisingManager1"}) {
    const std::string reg = std::string(iface) == "org.bluez.GattManager1" ? "Application" : "Advertisement";
    m->call_or_abort(kBluez, kAdapter, "org.freedesktop.DBus.Mock", "AddMethod", "(sssss)",
                     "('" + std::string(iface) + "', 'Register" + reg + "', 'oa{sv}', '', '')");
    m->call_or_abort(kBluez, kAdapter, "org.freedesktop.DBus.Mock", "AddMethod", "(sssss)",
                     "('" + std::string(iface) + "', 'Unregister" + reg + "', 'o', '', '')");
  }
  return m;
}

MockServices::~MockServices() {
  control_.reset();
  end(geoclue_pid_);
  end(bluez_pid_);
  end(bus_pid_);
  if (!dir_.empty() && !std::getenv("VANTREL_KEEP_MOCK_DIR")) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void MockServices::call_or_abort(const std::string& dest, const std::string& path, const std::string& iface,
                                 const std::string& method, const std::string& type, const std::string& text,
                                 const std::string& reply) {
  auto args = dbus::Value::parse(type, text);
  if (!args) {
    std::fprintf(stderr, "mock call %s: %s\n", method.c_str(), args.error().message.c_str());
    std::abort();
  }
  auto r = control_->call(dest, path, iface, method, *args, reply, std::chrono::seconds(10));
  if (!r) {
    std::fprintf(stderr, "mock call %s: %s\n", method.c_str(), r.error().message.c_str());
    std::abort();
  }
}

void MockServices::set_location(double latitude, double longitude, double accuracy, double age_seconds) {
  call_or_abort(kGeoClue, kGeoClueManager, kGeoClueMock, "SetLocation", "(dddd)",
                "(" + number(latitude) + ", " + number(longitude) + ", " + number(accuracy) + ", " +
                    number(age_seconds) + ")",
                "(o)");
}

void MockServices::set_refuse(bool refuse) {
  call_or_abort(kGeoClue, kGeoClueManager, kGeoClueMock, "SetRefuse", "(b)", refuse ? "(true,)" : "(false,)");
}

void MockServices::set_hang(double seconds) {
  call_or_abort(kGeoClue, kGeoClueManager, kGeoClueMock, "SetHang", "(d)", "(" + number(seconds) + ",)");
}

std::pair<std::uint32_t, std::uint32_t> MockServices::geoclue_counts() {
  auto r = control_->call(kGeoClue, kGeoClueManager, kGeoClueMock, "Counts", dbus::Value(), "(uu)",
                          std::chrono::seconds(10));
  if (!r) return {0, 0};
  auto kids = r->children();
  return {static_cast<std::uint32_t>(kids[0].unsigned_integer().value_or(0)),
          static_cast<std::uint32_t>(kids[1].unsigned_integer().value_or(0))};
}

void MockServices::stop_geoclue() {
  end(geoclue_pid_);
}

void MockServices::set_powered(bool powered) {
  call_or_abort(kBluez, kAdapter, "org.freedesktop.DBus.Properties", "Set", "(ssv)",
                std::string("('org.bluez.Adapter1', 'Powered', <") + (powered ? "true" : "false") + ">)");
}

std::pair<std::uint32_t, std::uint32_t> MockServices::bluez_registrations() {
  auto count = [&](const char* method) -> std::uint32_t {
    auto args = dbus::Value::parse("(s)", std::string("('") + method + "',)");
    auto r = control_->call(kBluez, kAdapter, "org.freedesktop.DBus.Mock", "GetMethodCalls", *args,
                            "(a(tav))", std::chrono::seconds(10));
    if (!r) return 0;
    return static_cast<std::uint32_t>(r->children()[0].children().size());
  };
  return {count("RegisterApplication"), count("RegisterAdvertisement")};
}

std::string MockServices::bus_name_of(pid_t pid, const std::string& exported_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto names = control_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "ListNames", dbus::Value(), "(as)", std::chrono::seconds(5));
    if (names) {
      for (const auto& n : names->children()[0].strings().value_or(std::vector<std::string>{})) {
        if (n.empty() || n[0] != ':') continue;
        auto owner = control_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", dbus::Value::strings({n}), "(u)",
                                    std::chrono::seconds(5));
        if (!owner || owner->children()[0].unsigned_integer() != static_cast<std::uint64_t>(pid)) continue;
        if (exported_path.empty()) return n;
        auto xml = control_->call(n, exported_path, "org.freedesktop.DBus.Introspectable", "Introspect",
                                  dbus::Value(), "(s)", std::chrono::seconds(5));
        if (xml && xml->children()[0].string().value_or("").find("<interface") != std::string::npos) return n;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

}  // namespace vantrel_test::fake_location_services
