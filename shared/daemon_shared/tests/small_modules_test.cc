#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "shared/daemon_shared/ble_beacon.h"
#include "shared/daemon_shared/consent.h"
#include "shared/daemon_shared/location.h"
#include "shared/daemon_shared/network_hash.h"
#include "shared/daemon_shared/tests/temp_dir.h"
#include "shared/vault/beacon.h"

namespace vantrel_daemon_shared {
namespace {

using testing::TempDir;

TEST(NetworkHashTest, HexRoundTripAndErrors) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const network_hash::NetworkHash h(bytes);
  const std::string hex = h.to_hex();
  EXPECT_EQ(network_hash::NetworkHash::from_hex(hex), h);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(network_hash::NetworkHash::from_hex("  " + upper + "\n"), h);
  EXPECT_EQ(h.debug(), "NetworkHash(" + hex + ")");
  EXPECT_EQ(network_hash::NetworkHash::from_hex(hex.substr(1)).error().message(),
            "network hash must be 32 bytes, got 63");
  std::string bad = hex;
  bad[10] = 'g';
  EXPECT_EQ(network_hash::NetworkHash::from_hex(bad).error().message(),
            "network hash contains a non-hex character");
  EXPECT_EQ(network_hash::NetworkHash::from_bytes(std::vector<std::uint8_t>(31)).error().length, 31u);
  EXPECT_EQ(network_hash::NetworkHash::from_bytes(h.to_vec()), h);
}

TEST(IbeaconTest, BodyAndStrictUuid) {
  const vantrel_vault::BeaconUuid id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto body = ibeacon::ibeacon_manufacturer_body(id, 1, 258, -59);
  EXPECT_EQ(body[0], 0x02);
  EXPECT_EQ(body[1], 0x15);
  EXPECT_EQ(body[2], 1);
  const std::array<std::uint8_t, 5> tail{0x00, 0x01, 0x01, 0x02, 0xC5};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), body.end() - 5));

  const std::string text = vantrel_vault::format_beacon_uuid(id);
  EXPECT_EQ(ibeacon::uuid_bytes_from_text(text), id);
  EXPECT_EQ(ibeacon::uuid_bytes_from_text("0102030405060708090a0b0c0d0e0f10").error(),
            ibeacon::UuidTextError::NotCanonical);
  EXPECT_EQ(ibeacon::uuid_bytes_from_text(" " + text).error(), ibeacon::UuidTextError::NotCanonical);
  std::string bad = text;
  bad[0] = 'z';
  EXPECT_EQ(ibeacon::uuid_bytes_from_text(bad).error(), ibeacon::UuidTextError::NonHexDigit);
  EXPECT_EQ(ibeacon::uuid_text_error_message(ibeacon::UuidTextError::NonHexDigit),
            "UUID contains a non-hex digit");
}

TEST(PushFramingTest, FrameAndReassemble) {
  using namespace ble_beacon;
  const std::vector<std::uint8_t> payload(512, 7);
  auto frame = frame_push(payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 514u);
  EXPECT_EQ((*frame)[0], 0x02);
  EXPECT_EQ((*frame)[1], 0x00);
  EXPECT_EQ(frame_push(std::vector<std::uint8_t>(513)).error(), PushError{PushError::TooLong{513}});
  EXPECT_EQ(*frame_push({}), (std::vector<std::uint8_t>{0, 0}));

  PushReassembler r;
  for (std::size_t off = 0; off < frame->size(); off += 20) {
    const std::size_t n = std::min<std::size_t>(20, frame->size() - off);
    WriteResult w = r.write(off, std::span(frame->data() + off, n));
    if (off + n < frame->size()) {
      ASSERT_TRUE(std::holds_alternative<Pending>(w)) << off;
    } else {
      ASSERT_TRUE(std::holds_alternative<Complete>(w));
      EXPECT_EQ(std::get<Complete>(w).payload, payload);
    }
  }
  const std::vector<std::uint8_t> ten(10, 1);
  ASSERT_TRUE(std::holds_alternative<Pending>(r.write(0, std::vector<std::uint8_t>{0, 50})));
  r.write(2, std::vector<std::uint8_t>(8, 1));
  auto mismatch = r.write(20, ten);
  ASSERT_TRUE(std::holds_alternative<Failed>(mismatch));
  EXPECT_EQ(std::get<Failed>(mismatch).error, (PushError{PushError::OffsetMismatch{10, 20}}));
  EXPECT_EQ(r.buffered(), 0u);

  auto too_long = r.write(0, std::vector<std::uint8_t>{0x02, 0x58});  // 600
  EXPECT_EQ(std::get<Failed>(too_long).error, PushError{PushError::TooLong{600}});
  r.write(0, std::vector<std::uint8_t>{0x02, 0x00});
  auto past = r.write(2, std::vector<std::uint8_t>(513));
  EXPECT_EQ(std::get<Failed>(past).error, PushError{PushError::TooLong{515}});
}

TEST(LePrivacyTest, MainConf) {
  using ble_beacon::LePrivacy;
  EXPECT_EQ(LePrivacy::from_main_conf("[General]\nPrivacy = device\n"),
            (LePrivacy{LePrivacy::Kind::Configured, "device"}));
  EXPECT_EQ(LePrivacy::from_main_conf("PRIVACY=Off\r\n").kind, LePrivacy::Kind::Off);
  EXPECT_EQ(LePrivacy::from_main_conf("#Privacy = network\n").kind, LePrivacy::Kind::Off);
  EXPECT_EQ(LePrivacy::from_main_conf("Privacy=network\nprivacy = Device\n").text, "device");
  EXPECT_EQ(ble_beacon::le_privacy_from_disk("/nonexistent/main.conf").kind, LePrivacy::Kind::Off);
  EXPECT_EQ(LePrivacy::from_main_conf("Privacy=network").debug(), "Configured(\"network\")");
  ble_beacon::BeaconUnavailable u{ble_beacon::BeaconUnavailable::Kind::PrivacyNotConfigured};
  EXPECT_EQ(
      u.message(),
      "LE privacy is not configured (Off); advertising would broadcast this machine's permanent Bluetooth "
      "address beside the rotating identifier. Set `Privacy = network/on` in /etc/bluetooth/main.conf and "
      "restart bluetooth.service");
  ble_beacon::BeaconUnavailable busy{ble_beacon::BeaconUnavailable::Kind::NoFreeInstance, {}, 4, 4};
  EXPECT_EQ(busy.message(), "no advertising instance free (4 of 4 in use)");
}

TEST(ConsentTest, MarkerPaths) {
  consent::MarkerInputs in;
  in.instance_dir = " /tmp/inst ";
  EXPECT_EQ(error_reports_consent::resolve_marker_path(in), "/tmp/inst/config/error-reports/enabled");
  EXPECT_EQ(diagnostics_consent::resolve_marker_path(in), "/tmp/inst/config/diagnostics/enabled");
  EXPECT_EQ(diagnostics_consent::resolve_destination_path(in), "/tmp/inst/config/diagnostics/destination");
  in = {};
  in.platform = consent::Platform::MacOs;
  in.home = "relative/home";
  EXPECT_FALSE(error_reports_consent::resolve_marker_path(in));
  in.home = "/Users/u";
  EXPECT_EQ(error_reports_consent::resolve_marker_path(in),
            "/Users/u/Library/Application Support/com.vantrel_daemon.vantrel_daemon/error-reports/enabled");
  in.platform = consent::Platform::Linux;
  EXPECT_EQ(error_reports_consent::resolve_marker_path(in),
            "/Users/u/.config/vantrel_daemon/error-reports/enabled");
  // Where the daemon, which starts without the XDG variables, reads it too.
  in.xdg_config_home = "/cfg";
  EXPECT_EQ(error_reports_consent::resolve_marker_path(in),
            "/Users/u/.config/vantrel_daemon/error-reports/enabled");
  in.xdg_config_home = "relative";
  EXPECT_EQ(error_reports_consent::resolve_marker_path(in),
            "/Users/u/.config/vantrel_daemon/error-reports/enabled");
  in.home = "relative/home";
  in.xdg_config_home.reset();
  EXPECT_FALSE(error_reports_consent::resolve_marker_path(in));
  in.platform = consent::Platform::Windows;
  in.appdata = "C:\\Users\\u\\AppData";
  EXPECT_TRUE(error_reports_consent::resolve_marker_path(in));
  in.appdata = "relative";
  EXPECT_FALSE(error_reports_consent::resolve_marker_path(in));
}

TEST(ConsentTest, RecordAndWithdraw) {
  TempDir dir;
  const auto marker = dir / "config/error-reports/enabled";
  ASSERT_TRUE(error_reports_consent::record(marker, true));
  ASSERT_TRUE(error_reports_consent::record(marker, true));
  EXPECT_TRUE(error_reports_consent::is_granted(marker));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(error_reports_consent::record(marker, false));
  EXPECT_TRUE(error_reports_consent::record(marker, false));
  EXPECT_FALSE(error_reports_consent::is_granted(marker));
  EXPECT_EQ(error_reports_consent::record("enabled", true).error().message,
            "the marker path has no directory");

  std::filesystem::create_directories(dir / "d");
  EXPECT_FALSE(error_reports_consent::is_granted(dir / "d"));
  testing::write_text(dir / "real", "");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(error_reports_consent::is_granted(dir / "link"));

  const auto dest = dir / "config/error-reports/destination";
  ASSERT_TRUE(error_reports_consent::record_destination(dest, consent::Destination::Local));
  EXPECT_EQ(testing::read_text(dest), "local");
  ASSERT_TRUE(error_reports_consent::record_destination(dest, consent::Destination::Production));
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(PortalPermissionTest, Classify) {
  using portal_permission::Decision;
  EXPECT_EQ(portal_permission::classify({" Yes "}), Decision::Granted);
  EXPECT_EQ(portal_permission::classify({"maybe", "NO"}), Decision::Denied);
  EXPECT_EQ(portal_permission::classify({}), Decision::Undecided);
  EXPECT_EQ(portal_permission::first_denial({{"org.b", {"no"}}, {"org.a", {"no"}}, {"org.0", {"yes"}}}),
            "org.a");
  EXPECT_EQ(portal_permission::first_denial({{"org.b", {"yes"}}}), std::nullopt);
  EXPECT_EQ(location_permission::wire_value(location_permission::PermissionState::Granted), 2);
  EXPECT_EQ(location_permission::location_permission(), location_permission::PermissionState::NotRequired);
  EXPECT_EQ(location_permission::from_authorization(location_permission::AuthorizationStatus::Other),
            location_permission::PermissionState::Denied);
}

TEST(LocationAnswerTest, ClaimsGradesAndAlarms) {
  using namespace location_agent;
  FixAnswer sensed{kSensed, 45, 7, 10, std::chrono::duration<double>(600.0), false, false};
  EXPECT_TRUE(std::holds_alternative<Usable>(grade(sensed)));
  sensed.age = std::chrono::duration<double>(600.001);
  EXPECT_TRUE(std::holds_alternative<Unusable>(grade(sensed)));
  FixAnswer far = sensed;
  far.age = {};
  far.latitude = 90.5;
  EXPECT_TRUE(std::holds_alternative<Unusable>(grade(far)));
  FixAnswer neg_accuracy = sensed;
  neg_accuracy.age = {};
  neg_accuracy.accuracy_meters = -1;
  EXPECT_FALSE(std::get<Usable>(grade(neg_accuracy)).accuracy_meters);
  EXPECT_TRUE(std::holds_alternative<NoFix>(grade(FixAnswer{kNoFix})));

  EXPECT_EQ(attachment_claim_of(FixAnswer{kNoFix, 0, 0, 0, {}, true, false}), AttachmentClaim::NeverAttached);
  EXPECT_EQ(attachment_claim_of(FixAnswer{kNoFix, 0, 0, 0, {}, true, true}), AttachmentClaim::Unknown);
  EXPECT_EQ(attachment_claim_of(FixAnswer{kNoFix, 0, 0, 0, {}, false, true}), AttachmentClaim::Attached);
  EXPECT_EQ(attachment_claim_of(FixAnswer{kSensed, NAN, 0, 0, {}, false, false}), AttachmentClaim::Unknown);

  AlarmLog log;
  const auto t0 = std::chrono::steady_clock::time_point{};
  using std::chrono::seconds;
  EXPECT_EQ(log.note(AttachmentClaim::NeverAttached, t0), AttachmentClaim::NeverAttached);
  EXPECT_EQ(log.note(AttachmentClaim::NeverAttached, t0 + seconds(600)), std::nullopt);
  EXPECT_EQ(log.note(AttachmentClaim::NeverAttached, t0 + seconds(1300)), AttachmentClaim::NeverAttached);
  EXPECT_EQ(log.note(AttachmentClaim::Attached, t0), AttachmentClaim::Attached);
  EXPECT_EQ(log.note(AttachmentClaim::Attached, t0 + seconds(99999)), std::nullopt);
  EXPECT_EQ(log.note(AttachmentClaim::Unknown, t0), std::nullopt);
  EXPECT_EQ(log.note(AttachmentClaim::NeverAttached, t0), AttachmentClaim::NeverAttached);
  EXPECT_EQ(log.note(AttachmentClaim::Attached, t0), AttachmentClaim::Attached);
}

TEST(DisguiseTest, DisguisedName) {
  disguise::DisguiseEvent e{"p", "Foo", "/Applications/Foo Copy.app/Contents/MacOS/Foo ", 0};
  EXPECT_EQ(e.disguised_name(), "Foo");
  e.path = "/Applications/Foo Copy.app/";
  EXPECT_EQ(e.disguised_name(), "Foo Copy.app");
  e.path = "C:\\apps\\bar.exe";
  EXPECT_EQ(e.disguised_name(), "bar.exe");
}

}  // namespace
}  // namespace vantrel_daemon_shared
