// The location agent as its users run it: the built executable on a private runtime folder, GeoClue
// and BlueZ played by python3-dbusmock on a private system bus, and a phone played by the test
// calling the agent's exported characteristic over D-Bus.
#include "tests/location/agent_process.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "location_agent/ble_peripheral/bluez_backend.h"
#include "platform/dbus/dbus.h"
#include "tests/fakes/location_services/location_services.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
namespace fls = vantrel_test::fake_location_services;
namespace dbus = vantrel_platform::dbus;
using vantrel_test::location::AgentProcess;
using namespace std::chrono_literals;

std::filesystem::path temp_dir() {
  char tmpl[] = "/tmp/vantrel-agent-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

std::unique_ptr<fls::MockServices> mocks_or_skip() {
  if (auto missing = fls::missing_parts(); !missing.empty()) return nullptr;
  auto m = fls::MockServices::start();
  if (!m) return nullptr;
  return std::move(*m);
}

#define SKIP_WITHOUT_MOCKS(m) \
  if (!(m)) GTEST_SKIP() << "dbus-daemon and python3-dbusmock are needed: " << fls::missing_parts()

pb::GetFixResponse get_fix(AgentProcess& agent, bool precise) {
  auto stub = agent.stub();
  EXPECT_TRUE(stub);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 15s);
  pb::GetFixRequest req;
  req.set_precise(precise);
  pb::GetFixResponse resp;
  auto status = stub->GetFix(&ctx, req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return resp;
}

TEST(AgentCommandLine, OneShotAnswersAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* in_out;
    const char* in_err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "    --help         this text\n\n", ""},
      {{"-h"}, 0, "USAGE:\n", ""},
      {{"--register"}, 1, "", "vantrel-location-agent: the startup entry is a Windows registry value."},
      {{"--unregister"}, 1, "", "vantrel-location-agent.service"},
      {{"--run", "--help"},
       2,
       "",
       "vantrel-location-agent: expected at most one option\n\nvantrel-location-agent —"},
      {{"--bogus"}, 2, "", "vantrel-location-agent: unknown option \"--bogus\"\n\nvantrel-location-agent —"},
  };
  for (const auto& c : cases) {
    const auto r = vantrel_test::location::run_agent(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
  const auto help = vantrel_test::location::run_agent({"--help"});
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 11);  // ten lines, then one more break
  EXPECT_NE(
      help.out.find(
          "    --register     add the per-user startup entry so this runs at sign-in   (Windows only)\n"),
      std::string::npos);
}

TEST(AgentFix, GetFixAnswersFromGeoClueAndAPreciseAskRaisesItsAccuracy) {
  auto mocks = mocks_or_skip();
  SKIP_WITHOUT_MOCKS(mocks);
  mocks->set_location(52.52, 13.405, 25.0, 2.0);
  const auto dir = temp_dir();
  AgentProcess agent(dir / "run", mocks->bus_address());
  ASSERT_TRUE(std::filesystem::exists(agent.socket())) << agent.log();
  struct stat st {};
  ASSERT_EQ(::stat(agent.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto first = get_fix(agent, false);
  EXPECT_EQ(first.kind(), pb::FIX_KIND_SENSED) << agent.log();
  EXPECT_DOUBLE_EQ(first.latitude(), 52.52);
  EXPECT_DOUBLE_EQ(first.longitude(), 13.405);
  EXPECT_DOUBLE_EQ(first.accuracy_meters(), 25.0);
  EXPECT_LE(first.fix_age_seconds(), 10u);
  EXPECT_TRUE(first.agent_version().ends_with("linux"));
  EXPECT_EQ(mocks->geoclue_counts().second, 6u);  // street level while standing

  mocks->set_location(48.85, 2.35, 12.0);
  const auto until = std::chrono::steady_clock::now() + 5s;
  pb::GetFixResponse moved;
  do {
    moved = get_fix(agent, false);
  } while (moved.latitude() != 48.85 && std::chrono::steady_clock::now() < until);
  EXPECT_DOUBLE_EQ(moved.latitude(), 48.85);

  get_fix(agent, true);
  bool raised = false;
  for (int i = 0; i < 40 && !raised; ++i) {
    raised = mocks->geoclue_counts().second == 8u;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(raised) << "a precise ask asks GeoClue for its exact level";
  get_fix(agent, false);  // a plain ask ends the precision wish at once
  bool lowered = false;
  for (int i = 0; i < 40 && !lowered; ++i) {
    lowered = mocks->geoclue_counts().second == 6u;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(lowered);
  EXPECT_EQ(agent.terminate(), 0);
  EXPECT_NE(agent.log().find("terminating on signal"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(agent.socket()));
  std::filesystem::remove_all(dir);
}

TEST(AgentFix, ARefusedStartIsUnreadableAndAnUnansweredOneNotLookedYet) {
  auto mocks = mocks_or_skip();
  SKIP_WITHOUT_MOCKS(mocks);
  const auto dir = temp_dir();
  {
    mocks->set_refuse(true);
    AgentProcess agent(dir / "a", mocks->bus_address());
    EXPECT_EQ(get_fix(agent, false).kind(), pb::FIX_KIND_UNREADABLE) << agent.log();
  }
  {
    mocks->set_refuse(false);
    mocks->set_hang(3.0);
    AgentProcess agent(dir / "b", mocks->bus_address());
    const auto r = get_fix(agent, false);
    EXPECT_EQ(r.kind(), pb::FIX_KIND_NOT_LOOKED_YET) << agent.log();
    EXPECT_EQ(r.accuracy_meters(), -1);
    mocks->set_hang(0);
  }
  {
    // No GeoClue at all: the reader finds nobody to deliver, and says so after six empty turns.
    mocks->stop_geoclue();
    AgentProcess agent(dir / "c", mocks->bus_address());
    get_fix(agent, false);
    std::this_thread::sleep_for(3500ms);
    const auto r = get_fix(agent, false);
    EXPECT_EQ(r.kind(), pb::FIX_KIND_NO_FIX);
    EXPECT_TRUE(r.os_never_attached());
    EXPECT_NE(agent.log().find("has never attached its delivery"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

std::vector<std::uint8_t> frame_of(std::size_t n) {
  std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)};
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
  return f;
}

// The phone's write of bytes [from, from+n) of `frame` to the agent's characteristic.
vantrel_runtime::Result<dbus::Value> phone_write(fls::MockServices& mocks, const std::string& agent,
                                                 const std::vector<std::uint8_t>& frame, std::size_t from,
                                                 std::size_t n) {
  std::string bytes = "[";
  for (std::size_t i = from; i < from + n; ++i)
    bytes += (i > from ? ", " : "") + std::string("byte ") + std::to_string(frame[i]);
  bytes += "]";
  auto args = dbus::Value::parse("(aya{sv})", "(" + bytes + ", {'offset': <uint16 " + std::to_string(from) +
                                                  ">, 'device': <objectpath '/org/bluez/hci0/dev_AA'>})");
  return mocks.control()->call(agent,
                               std::string(vantrel_location_agent::ble_peripheral::kCharacteristicPath),
                               "org.bluez.GattCharacteristic1", "WriteValue", *args, "()", 5s);
}

TEST(AgentBeacon, ALeaseAdvertisesAndAChunkedPushReachesTheStream) {
  auto mocks = mocks_or_skip();
  SKIP_WITHOUT_MOCKS(mocks);
  const auto dir = temp_dir();
  {
    std::ofstream conf(dir / "main.conf");
    conf << "[General]\nPrivacy = device\n";
  }
  AgentProcess agent(dir / "run", mocks->bus_address(),
                     {"VANTREL_TEST_BLUETOOTH_MAIN_CONF=" + (dir / "main.conf").string()});
  auto stub = agent.stub();
  ASSERT_TRUE(stub);
  pb::SetBeaconRequest lease;
  lease.set_service_uuid(std::string(16, '\x5a'));
  lease.set_precision_demand("DEMAND");
  lease.set_valid_for_seconds(600);
  auto set_beacon = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::SetBeaconResponse resp;
    EXPECT_TRUE(stub->SetBeacon(&ctx, lease, &resp).ok());
    return resp;
  };
  auto first = set_beacon();
  EXPECT_FALSE(first.advertising());
  EXPECT_EQ(first.not_advertising_reason(),
            "leased; the advertiser takes it up on its next tick (within 5s)");
  pb::SetBeaconResponse on;
  for (int i = 0; i < 30 && !on.advertising(); ++i) {
    std::this_thread::sleep_for(500ms);
    on = set_beacon();
  }
  ASSERT_TRUE(on.advertising()) << on.not_advertising_reason() << agent.log();
  EXPECT_EQ(on.not_advertising_reason(), "");
  EXPECT_EQ(mocks->bluez_registrations(), std::make_pair(1u, 1u));

  const std::string name = mocks->bus_name_of(
      agent.pid(), std::string(vantrel_location_agent::ble_peripheral::kCharacteristicPath));
  ASSERT_FALSE(name.empty());
  auto read_args = dbus::Value::parse("(a{sv})", "({'offset': <uint16 2>},)");
  auto read =
      mocks->control()->call(name, std::string(vantrel_location_agent::ble_peripheral::kCharacteristicPath),
                             "org.bluez.GattCharacteristic1", "ReadValue", *read_args, "(ay)", 5s);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->children()[0].bytes().value_or(""), "MAND");
  auto service_uuid =
      mocks->control()->property(name, std::string(vantrel_location_agent::ble_peripheral::kServicePath),
                                 "org.bluez.GattService1", "UUID");
  ASSERT_TRUE(service_uuid);
  EXPECT_EQ(service_uuid->string().value_or(""), "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a");

  grpc::ClientContext watch_ctx;
  auto reader = stub->WatchPushes(&watch_ctx, pb::WatchPushesRequest());
  std::this_thread::sleep_for(300ms);
  const auto frame = frame_of(50);
  ASSERT_TRUE(phone_write(*mocks, name, frame, 0, 20));
  ASSERT_TRUE(phone_write(*mocks, name, frame, 20, 20));
  ASSERT_TRUE(phone_write(*mocks, name, frame, 40, 12));
  pb::BlePush push;
  ASSERT_TRUE(reader->Read(&push));
  EXPECT_EQ(push.envelope(), std::string(frame.begin() + 2, frame.end()));
  EXPECT_TRUE(push.has_held_for_ms());
  EXPECT_LT(push.held_for_ms(), 2000u);

  // A gap in the offsets and a frame that declares too much are the ATT errors BlueZ passes on.
  ASSERT_TRUE(phone_write(*mocks, name, frame, 0, 20));
  auto gap = phone_write(*mocks, name, frame, 30, 10);
  ASSERT_FALSE(gap);
  EXPECT_NE(gap.error().message.find("org.bluez.Error.InvalidOffset"), std::string::npos)
      << gap.error().message;
  const std::vector<std::uint8_t> huge = {0x02, 0x58, 1, 2};
  auto too_long = phone_write(*mocks, name, huge, 0, 4);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message.find("org.bluez.Error.InvalidValueLength"), std::string::npos);

  watch_ctx.TryCancel();
  reader->Finish();
  // The radio switched off: the lease answers with the reason.
  mocks->set_powered(false);
  pb::SetBeaconResponse off;
  for (int i = 0; i < 30 && off.not_advertising_reason().find("switched off") == std::string::npos; ++i) {
    std::this_thread::sleep_for(500ms);
    off = set_beacon();
  }
  EXPECT_FALSE(off.advertising());
  EXPECT_NE(off.not_advertising_reason().find("Bluetooth is switched off"), std::string::npos);
  std::filesystem::remove_all(dir);
}

int bind_socket_at(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  ::listen(fd, 4);
  return fd;
}

TEST(AgentSocket, AReplacedSocketFileIsNeverRemovedAndASecondAgentKeepsTrying) {
  const auto dir = temp_dir();
  AgentProcess first(dir / "run", "unix:path=/nonexistent");
  ASSERT_TRUE(std::filesystem::exists(first.socket())) << first.log();
  {
    AgentProcess second(dir / "run", "unix:path=/nonexistent", {}, false);
    EXPECT_TRUE(second.wait_for_log("another process already serves", 5s)) << second.log();
    EXPECT_TRUE(second.wait_for_log("\"failures\":1", 1s)) << second.log();
    second.terminate();
  }
  EXPECT_TRUE(std::filesystem::exists(first.socket()));
  // Another process puts its own socket at the path: the agent stops serving, and neither that
  // nor its exit removes the newcomer's file.
  ::unlink(first.socket().c_str());
  const int other = bind_socket_at(first.socket());
  ASSERT_GE(other, 0);
  struct stat replaced {};
  ::lstat(first.socket().c_str(), &replaced);
  EXPECT_TRUE(first.wait_for_log("stopped serving", 5s)) << first.log();
  EXPECT_EQ(first.terminate(), 0);
  struct stat after {};
  ASSERT_EQ(::lstat(first.socket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, replaced.st_ino);
  ::close(other);
  std::filesystem::remove_all(dir);
}

}  // namespace
