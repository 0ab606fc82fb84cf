// The daemon-backed commands through the dispatch table, against the fake daemon: each call
// family's answer and its own error texts; and the payload conversions as tables.
#include <gtest/gtest.h>

#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace gc = grpc_client;
using nlohmann::json;
using testing::Reply;
using testing::run;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

using CommandsTest = testing::DaemonCommandsTest;

TEST_F(CommandsTest, ControlDnsReportsTheDaemonsStateAndItsRefusals) {
  pb::GetControlDnsResponse get;
  get.set_enabled(true);
  daemon.script("GetControlDns", Reply::message(get));
  EXPECT_EQ(invoke("get_control_dns_command"), Answer::success({{"enabled", true}, {"message", nullptr}}));

  pb::SetControlDnsResponse set;
  set.set_ok(true);
  set.set_enabled(false);
  daemon.script("SetControlDns", Reply::message(set));
  set.set_ok(false);
  daemon.script("SetControlDns", Reply::message(set));
  set.set_message("helper missing");
  daemon.script("SetControlDns", Reply::message(set));
  EXPECT_EQ(invoke("set_control_dns_command", {{"enabled", true}}),
            Answer::success({{"enabled", false}, {"message", nullptr}}));
  EXPECT_EQ(invoke("set_control_dns_command", {{"enabled", true}}),
            Answer::error("control DNS request failed"));
  EXPECT_EQ(invoke("set_control_dns_command", {{"enabled", true}}), Answer::error("helper missing"));
  EXPECT_TRUE(request<pb::SetControlDnsRequest>("SetControlDns").enabled());

  // A bad argument is refused before any connection.
  run(gc::reset_grpc_client_cache());
  auto before = gc::connections_made();
  auto bad = invoke("set_control_dns_command", {{"enabled", "true"}});
  EXPECT_EQ(
      bad, Answer::error("invalid args `enabled` for command `set_control_dns_command`: invalid type: string "
                         "\"true\", expected a boolean"));
  EXPECT_EQ(gc::connections_made(), before);
}

TEST_F(CommandsTest, PreferencesNeedTheirRecordAndStrictnessItsOk) {
  daemon.script("GetNotificationPreferences", Reply::message(pb::NotificationPreferencesResponse()));
  EXPECT_EQ(invoke("get_notification_preferences_command"), Answer::error("missing preferences"));
  pb::NotificationPreferencesResponse n;
  n.mutable_preferences()->set_show_app_blocked(false);
  daemon.script("SetNotificationPreferences", Reply::message(n));
  EXPECT_EQ(invoke("set_notification_preferences_command", {{"showAppBlocked", true}}),
            Answer::success({{"showAppBlocked", false}}));

  pb::SetBlockStrictnessPreferencesResponse s;
  s.mutable_preferences()->set_extension_reenable_seconds(60);
  daemon.script("SetBlockStrictnessPreferences", Reply::message(s));
  s.set_ok(true);
  daemon.script("SetBlockStrictnessPreferences", Reply::message(s));
  json args{{"blockUnsupportedBrowsers", true},
            {"extensionReenableSeconds", 4294967295u},
            {"blockEmbeddedContent", false},
            {"requireIncognitoAccess", true}};
  EXPECT_EQ(invoke("set_block_strictness_preferences_command", args),
            Answer::error("SetBlockStrictnessPreferences rejected"));
  EXPECT_EQ(invoke("set_block_strictness_preferences_command", args),
            Answer::success({{"blockUnsupportedBrowsers", false},
                             {"extensionReenableSeconds", 60},
                             {"blockEmbeddedContent", false},
                             {"requireIncognitoAccess", false}}));
  EXPECT_EQ(request<pb::SetBlockStrictnessPreferencesRequest>("SetBlockStrictnessPreferences")
                .preferences()
                .extension_reenable_seconds(),
            4294967295u);
  for (json bad : {json(-1), json(1.5), json(4294967296u)}) {
    args["extensionReenableSeconds"] = bad;
    EXPECT_FALSE(invoke("set_block_strictness_preferences_command", args).ok) << bad;
  }
  EXPECT_EQ(daemon.calls("SetBlockStrictnessPreferences"), 2u);
}

TEST_F(CommandsTest, NetworkCallsShowHashesAsHexAndDropWhatIsMalformed) {
  pb::ListCapturedNetworksResponse list;
  auto* good = list.add_networks();
  good->set_nickname("  Home  ");
  good->set_last_seen_unix(-5);
  good->add_bssid_hashes(std::string(32, '\x01'));
  auto* bad = list.add_networks();
  bad->add_bssid_hashes(std::string(32, '\x01'));
  bad->add_bssid_hashes(std::string(16, '\x02'));
  list.add_networks()->set_nickname("no hashes");
  daemon.script("ListCapturedNetworks", Reply::message(list));
  auto rows = invoke("list_captured_networks_command");
  ASSERT_TRUE(rows.ok);
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0],
            (nlohmann::ordered_json{
                {"nickname", "Home"}, {"lastSeenUnix", -5}, {"bssidHashes", {repeat("01", 32)}}}));

  pb::GetConnectedWifiBssidResponse wifi;
  wifi.set_bssid(" aa:bb:cc:dd:ee:0f ");
  wifi.set_ssid("   ");
  daemon.script("GetConnectedWifiBssid", Reply::message(wifi));
  EXPECT_EQ(invoke("get_connected_wifi_bssid_command"),
            Answer::success({{"bssid", "AA:BB:CC:DD:EE:0F"}, {"ssid", nullptr}}));

  daemon.script("ListKnownWifiNetworks", Reply::message(pb::ListKnownWifiNetworksResponse()));
  EXPECT_EQ(invoke("list_known_wifi_networks_command"), Answer::success({{"networks", json::array()}}));

  pb::SuggestNetworkNicknameResponse nick;
  nick.set_ssid("  Cafe ");
  daemon.script("SuggestNetworkNickname", Reply::message(nick));
  EXPECT_EQ(invoke("suggest_network_nickname_command", {{"allowLocationRead", true}}),
            Answer::success("Cafe"));
  EXPECT_FALSE(invoke("suggest_network_nickname_command", json::object()).ok);
  EXPECT_EQ(daemon.calls("SuggestNetworkNickname"), 1u);
}

TEST(NetworkPayloads, CaptureStatusesAndPermissionNames) {
  struct Case {
    int status;
    std::vector<std::size_t> lengths;
    std::string want;
    std::size_t hashes;
  };
  const Case cases[] = {{6, {32, 32}, "captured", 2}, {6, {32, 31, 32}, "unavailable", 0},
                        {6, {}, "unavailable", 0},    {2, {32, 32}, "off_network", 0},
                        {3, {}, "stale", 0},          {5, {}, "permission_denied", 0},
                        {0, {}, "unavailable", 0},    {1, {}, "unavailable", 0},
                        {4, {32}, "unavailable", 0},  {9, {}, "unavailable", 0}};
  for (const auto& c : cases) {
    pb::CaptureCurrentNetworkResponse r;
    r.set_status(static_cast<pb::CaptureNetworkStatus>(c.status));
    for (auto n : c.lengths) r.add_bssid_hashes(std::string(n, '\xab'));
    auto p = gc::capture_payload_from(r);
    EXPECT_EQ(p["status"], c.want) << c.status;
    EXPECT_EQ(p["bssidHashes"].size(), c.hashes) << c.status;
    if (c.hashes) {
      EXPECT_EQ(p["bssidHashes"][0], repeat("ab", 32));
    }
  }
  EXPECT_EQ(gc::network_identity_payload(4, true)["permission"], "NETWORK_PERMISSION_STATE_NOT_DETERMINED");
  EXPECT_EQ(gc::network_identity_payload(7, false)["permission"], "NETWORK_PERMISSION_STATE_UNSPECIFIED");
  EXPECT_EQ(gc::network_identity_payload(-1, false)["permission"], "NETWORK_PERMISSION_STATE_UNSPECIFIED");
}

TEST_F(CommandsTest, GeofencesSealAsBase64AndOpenToTextOrNull) {
  pb::SealGeofenceDefinitionResponse sealed;
  sealed.set_sealed_blob("\x01\x02\x03");
  daemon.script("SealGeofenceDefinition", Reply::message(sealed));
  EXPECT_EQ(invoke("seal_geofence_command", {{"geofenceId", "g"}, {"plaintext", "home"}}),
            Answer::success("AQID"));
  daemon.script("SealGeofenceDefinition",
                Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "plaintext required"));
  EXPECT_EQ(invoke("seal_geofence_command", {{"geofenceId", "g"}, {"plaintext", ""}}),
            Answer::error("plaintext required"));

  pb::UnsealGeofenceDefinitionResponse opened;
  opened.set_unsealed(true);
  opened.set_plaintext("home");
  daemon.script("UnsealGeofenceDefinition", Reply::message(opened));
  EXPECT_EQ(invoke("unseal_geofence_command", {{"geofenceId", "g"}, {"sealedBlob", " AQID\n"}}),
            Answer::success("home"));
  EXPECT_EQ(request<pb::UnsealGeofenceDefinitionRequest>("UnsealGeofenceDefinition").sealed_blob(),
            "\x01\x02\x03");
  EXPECT_EQ(invoke("unseal_geofence_command", {{"geofenceId", "g"}, {"sealedBlob", "AQI"}}),
            Answer::success(nullptr));
  EXPECT_EQ(daemon.calls("UnsealGeofenceDefinition"), 1u) << "a malformed text never reaches the daemon";
  opened.set_unsealed(false);
  daemon.script("UnsealGeofenceDefinition", Reply::message(opened));
  EXPECT_EQ(invoke("unseal_geofence_command", {{"geofenceId", "g"}, {"sealedBlob", ""}}),
            Answer::success(nullptr));

  pb::GetCurrentLocationResponse here;
  here.set_reading("no-fix");
  daemon.script("GetCurrentLocation", Reply::message(here));
  EXPECT_EQ(invoke("get_current_location_command"), Answer::success({{"reading", "no-fix"},
                                                                     {"latitude", nullptr},
                                                                     {"longitude", nullptr},
                                                                     {"accuracyMeters", nullptr}}));
}

TEST(Capabilities, UnnamedValuesAreDroppedOrUnspecified) {
  pb::GetDaemonCapabilitiesResponse r;
  r.mutable_exec_gate()->set_state(static_cast<pb::ExecGateState>(9));
  EXPECT_EQ(gc::capabilities_payload(r).error(), "daemon returned no capabilities");
  auto* c = r.mutable_capabilities();
  c->set_platform("linux");
  struct Entry {
    int type, status, cause;
  };
  for (auto e : std::vector<Entry>{
           {0, 0, 0}, {1, 1, 0}, {11, 1, 0}, {-1, 1, 0}, {2, 5, 0}, {2, -1, 0}, {9, 4, 9}, {10, 1, 3}}) {
    auto* s = c->add_condition_sensing();
    s->set_type(static_cast<pb::ConditionType>(e.type));
    s->set_status(static_cast<pb::ConditionSensingStatus>(e.status));
    s->set_cause(static_cast<pb::ConditionSensingCause>(e.cause));
  }
  auto p = gc::capabilities_payload(r).value();
  EXPECT_TRUE(p["execGate"].is_null());
  EXPECT_TRUE(p["reason"].is_null());
  EXPECT_TRUE(p["browserEnforcementBlindReason"].is_null());
  ASSERT_EQ(p["conditionSensing"].size(), 3u);
  EXPECT_EQ(p["conditionSensing"][0]["kind"], "CONDITION_TYPE_UNSPECIFIED");
  EXPECT_EQ(p["conditionSensing"][0]["status"], "CONDITION_SENSING_STATUS_UNSPECIFIED");
  EXPECT_EQ(p["conditionSensing"][1]["kind"], "GEOFENCE");
  EXPECT_EQ(p["conditionSensing"][1]["cause"], "CONDITION_SENSING_CAUSE_UNSPECIFIED");
  EXPECT_EQ(p["conditionSensing"][2]["cause"], "CONDITION_SENSING_CAUSE_LOCATION_OS_NOT_DELIVERING");
  for (int state : {0, 9}) {
    r.mutable_exec_gate()->set_state(static_cast<pb::ExecGateState>(state));
    EXPECT_TRUE(gc::capabilities_payload(r).value()["execGate"].is_null()) << state;
  }
  r.mutable_exec_gate()->set_state(static_cast<pb::ExecGateState>(7));
  r.mutable_exec_gate()->set_reason("");
  EXPECT_EQ(gc::capabilities_payload(r).value()["execGate"],
            (nlohmann::ordered_json{{"state", "EXEC_GATE_STATE_ENABLED"}, {"reason", ""}}));
}

TEST_F(CommandsTest, SyncStatusDeviceIdentityIconsAndVault) {
  pb::GetCloudSyncStatusResponse status;
  status.set_hold(static_cast<pb::CloudSyncHold>(3));
  daemon.script("GetCloudSyncStatus", Reply::message(status));
  status.set_hold(static_cast<pb::CloudSyncHold>(1));
  daemon.script("GetCloudSyncStatus", Reply::message(status));
  EXPECT_EQ(invoke("get_sync_status_command"),
            Answer::success({{"updateRequired", false}, {"updateRequiredMessage", ""}}));
  EXPECT_EQ(invoke("get_sync_status_command").value["syncHold"], "cannot_save");
  // What the user is told of an account too large to sync whole comes through as the daemon says it.
  status.set_push_held_back("2 changes were not synced");
  status.set_pull_too_large("This account holds more than a device can pull at once");
  daemon.script("GetCloudSyncStatus", Reply::message(status));
  const auto told = invoke("get_sync_status_command").value;
  EXPECT_EQ(told["pushHeldBack"], "2 changes were not synced");
  EXPECT_EQ(told["pullTooLarge"], "This account holds more than a device can pull at once");

  pb::GetCloudSyncDeviceIdResponse id;
  id.set_device_id(" \n");
  id.set_device_name("Mac");
  daemon.script("GetCloudSyncDeviceId", Reply::message(id));
  id.set_device_id(" dev-1\n");
  id.set_device_name(" My laptop ");
  daemon.script("GetCloudSyncDeviceId", Reply::message(id));
  EXPECT_EQ(invoke("get_cloud_sync_device_identity_command"),
            Answer::error("empty device id from vantrel_daemon"));
  EXPECT_EQ(invoke("get_cloud_sync_device_identity_command"),
            Answer::success({{"deviceId", "dev-1"}, {"deviceName", " My laptop "}}));
  daemon.script("SetCloudSyncDeviceName", Reply::message(pb::SetCloudSyncDeviceNameResponse()));
  EXPECT_EQ(invoke("set_cloud_sync_device_name_command", {{"deviceName", ""}}), Answer::success(nullptr));

  pb::GetSiteIconsResponse icons;
  auto add = [&](std::string host, std::string png) {
    auto* e = icons.add_icons();
    e->set_host(std::move(host));
    e->set_png(std::move(png));
  };
  add("a.example", "x");
  add("a.example", "\x01\x02\x03");
  add("b.example", "");
  add("", "png");
  daemon.script("GetSiteIcons", Reply::message(icons));
  EXPECT_EQ(invoke("get_site_icons_command", {{"hosts", {"a.example", "b.example"}}}),
            Answer::success({{"a.example", "data:image/png;base64,AQID"}}));
  stop_daemon_and_wait_until_noticed();
  EXPECT_EQ(invoke("get_site_icons_command", {{"hosts", json::array()}}), Answer::success(json::object()))
      << "no icons asked for: no daemon call, even with no daemon";
  ASSERT_TRUE(daemon.start());

  pb::GetVaultEnrollmentStateResponse vault;
  vault.set_status(static_cast<pb::VaultEnrollmentStatus>(7));
  daemon.script("ReopenVaultEnrollment", Reply::message(vault));
  EXPECT_EQ(invoke("reopen_vault_enrollment_command"), Answer::success({{"status", "unspecified"},
                                                                        {"keyFingerprint", ""},
                                                                        {"deviceId", ""},
                                                                        {"holdsVaultKey", false},
                                                                        {"error", ""}}));
  EXPECT_EQ(daemon.calls("GetVaultEnrollmentState"), 0u);
  daemon.script("ListVaultEnrollments", Reply::message(pb::ListPendingVaultEnrollmentsResponse()));
  EXPECT_EQ(invoke("list_vault_enrollments_command"), Answer::success(json::array()));
  daemon.script("ApproveVaultEnrollment", Reply::message(pb::VaultEnrollmentDecisionResponse()));
  EXPECT_EQ(invoke("approve_vault_enrollment_command", {{"deviceId", " d "}}), Answer::success(nullptr));
  EXPECT_EQ(request<pb::VaultEnrollmentDecisionRequest>("ApproveVaultEnrollment").device_id(), " d ");
  EXPECT_FALSE(invoke("deny_vault_enrollment_command").ok);
  EXPECT_EQ(daemon.calls("DenyVaultEnrollment"), 0u);
}

// The entry checks answer without a daemon: one verdict per entry, in order, nulls where nothing is
// wrong or no whole host is named; a kind outside the two is refused by the dispatch.
TEST_F(CommandsTest, EntryChecksNeedNoDaemon) {
  daemon.stop();
  auto a =
      invoke("check_block_entries_command", {{"kind", "websites"}, {"entries", {"news.example", "a b"}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value,
            nlohmann::ordered_json::parse(R"([{"entry":"news.example","problem":null,"host":"news.example"},
    {"entry":"a b","problem":"has a space in it: an entry is one name, like news.example","host":null}])"));
  auto d = invoke("check_block_entries_command", {{"kind", "dns"}, {"entries", {"news.example/x"}}});
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.value[0]["problem"].is_string());
  EXPECT_TRUE(d.value[0]["host"].is_null());
  EXPECT_FALSE(invoke("check_block_entries_command", {{"kind", "apps"}, {"entries", json::array()}}).ok);
  ASSERT_TRUE(daemon.start());
}

TEST_F(CommandsTest, BrowserProtectionKeepsExactCountsAndNulls) {
  pb::GetBrowserProtectionStatusResponse r;
  auto* w = r.add_setup_windows();
  w->set_family("chrome");
  w->set_remaining_ms((1ull << 53) + 1);
  daemon.script("GetBrowserProtectionStatus", Reply::message(r));
  auto a = invoke("get_browser_protection_status_command");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["setupWindows"][0]["remainingMs"].get<std::uint64_t>(), (1ull << 53) + 1);
  EXPECT_TRUE(a.value["enforcementBlindReason"].is_null());
  EXPECT_TRUE(a.value["browsers"].empty());
  pb::RequestAccessibilityPermissionResponse t;
  t.set_trusted(true);
  daemon.script("RequestAccessibilityPermission", Reply::message(t));
  EXPECT_EQ(invoke("request_accessibility_permission_command"), Answer::success(true));
}

TEST_F(CommandsTest, ActivationWatchCommandRestartsTheWatch) {
  pb::ActivationState s;
  s.set_active(true);
  daemon.script("WatchActivation", Reply::stream({&s}, Reply::End::Hang));
  EXPECT_EQ(invoke("start_watch_activation_command", {{"profileId", "p"}}), Answer::success(nullptr));
  ASSERT_TRUE(emitter->wait_for(2));
  EXPECT_EQ(emitter->events()[0].payload, (json{{"profile_id", "p"}, {"is_active", true}}));
}

// ---- Conversions ----------------------------------------------------------------------------------

TEST(UsagePayloads, NullsStatesAndTheRowCount) {
  pb::GetDesktopUsageStatisticsResponse r;
  for (int i = 0; i < 2; ++i) r.add_window_times();
  r.add_executable_times();
  for (int i = 0; i < 3; ++i) r.add_website_times();
  auto* block = r.add_recent_blocks();
  block->add_profile_ids("b");
  block->add_profile_ids("a");
  r.add_profile_totals();
  auto* day = r.add_days();
  day->add_window_times();
  day->add_executable_times();
  day->add_website_times();
  day->add_website_times();
  day->add_block_totals();
  auto* pday = r.add_profile_days();
  pday->add_profiles();
  pday->add_profiles();
  auto p = gc::desktop_usage_statistics_from_proto(r);
  EXPECT_EQ(gc::statistics_row_count(p), 15u);
  EXPECT_TRUE(p["probeStatus"].is_null());
  EXPECT_TRUE(p["currentFocus"].is_null());
  EXPECT_TRUE(p["recentBlocks"][0]["bundleId"].is_null());
  EXPECT_EQ(p["recentBlocks"][0]["profileIds"], (json{"b", "a"}));
  EXPECT_EQ(p["profileTotals"][0]["currentState"], "unknown");
  EXPECT_TRUE(p["profileTotals"][0]["currentStreakSinceUnixMs"].is_null());

  std::pair<int, const char*> capabilities[] = {
      {0, "unknown"}, {1, "full"}, {2, "app_only"}, {3, "unavailable"}, {7, "unknown"}};
  for (auto [value, text] : capabilities) {
    r.mutable_probe_status()->set_capability(static_cast<pb::DesktopProbeCapability>(value));
    EXPECT_EQ(gc::desktop_usage_statistics_from_proto(r)["probeStatus"]["capability"], text);
  }
  auto* run = r.add_profile_runs();
  run->set_state(static_cast<pb::ProfileActivityState>(0));
  EXPECT_TRUE(gc::desktop_usage_statistics_from_proto(r)["profileRuns"][0]["endUnixMs"].is_null());
  EXPECT_EQ(gc::desktop_usage_statistics_from_proto(r)["profileRuns"][0]["state"], "unknown");
}

TEST(UnlockAttempts, PayloadsPurposesAndUnlockData) {
  pb::UnlockAttemptState s;
  s.set_attempt_id("a1");
  s.set_status(static_cast<pb::UnlockAttemptStatus>(3));
  s.set_purpose(static_cast<pb::UnlockPurpose>(2));
  auto p = gc::unlock_attempt_state_payload(s);
  EXPECT_EQ(p.size(), 12u);
  EXPECT_EQ(p["status"], "completed");
  EXPECT_EQ(p["purpose"], "break");
  EXPECT_TRUE(p["breakUntilUnix"].is_null());
  EXPECT_TRUE(p["emergencyRemaining"].is_null());
  s.set_status(static_cast<pb::UnlockAttemptStatus>(9));
  s.set_purpose(static_cast<pb::UnlockPurpose>(0));
  s.set_break_until_unix(5);
  p = gc::unlock_attempt_state_payload(s);
  EXPECT_EQ(p["status"], "unspecified");
  EXPECT_TRUE(p["purpose"].is_null());
  EXPECT_EQ(p["breakUntilUnix"], 5);
  auto expired = gc::expired_attempt_payload("a9");
  EXPECT_EQ(expired.size(), 12u);
  EXPECT_EQ(expired["attemptId"], "a9");
  EXPECT_EQ(expired["status"], "expired");
  EXPECT_EQ(expired["groupText"], "");

  EXPECT_EQ(gc::attempt_purpose_from_name("restock").value(), 3);
  for (std::string_view bad : {"Unlock", " unlock", "edit ", ""})
    EXPECT_EQ(gc::attempt_purpose_from_name(bad).error(),
              "Unknown unlock attempt purpose: " + std::string(bad));

  struct Case {
    std::string variant, value, error;
    std::uint32_t held = 0;
  };
  const Case cases[] = {
      {"hold", " 90 ", "", 90},
      {"hold", "+4294967295", "", 4294967295u},
      {"hold", "-5", "Invalid hold length: \"-5\""},
      {"hold", "", "Invalid hold length: \"\""},
      {"hold", "+", "Invalid hold length: \"+\""},
      {"hold", "4294967296", "Invalid hold length: \"4294967296\""},
      {"hold", "9\"0", "Invalid hold length: \"9\\\"0\""},
      {"Password", "x", "Invalid unlock data variant: Password"},
  };
  for (const auto& c : cases) {
    auto d = gc::unlock_data_proto({c.variant, c.value});
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.value;
      EXPECT_EQ(d->hold().held_seconds(), c.held);
    } else {
      EXPECT_EQ(d.error(), c.error);
    }
  }
  EXPECT_EQ(gc::unlock_data_proto({"password", " pw "}).value().password().password(), " pw ");

  // The labels that spans carry in place of the value.
  EXPECT_EQ(gc::unlock_method(nullptr), "none");
  const std::pair<const char*, const char*> labels[] = {
      {"password", "password"}, {"random_text", "random_text"}, {"partner_approval", "partner_approval"},
      {"hold", "hold"},         {"Password", "unknown"},        {" hold", "unknown"}};
  for (auto [variant, label] : labels) {
    gc::UnlockDataRequest r{variant, "secret"};
    EXPECT_EQ(gc::unlock_method(&r), label) << variant;
  }
  EXPECT_EQ(gc::unlock_data_proto({"partner_approval", "tok"}).value().partner_approval().approval_token(),
            "tok");
}

// The page reads these records by their keys' order too: each payload's text, key for key.
TEST(PayloadTexts, KeysGoOutInTheRecordsOrder) {
  pb::ListCapturedNetworksResponse captured;
  auto* net = captured.add_networks();
  net->set_nickname(" Home ");
  net->set_last_seen_unix(7);
  net->add_bssid_hashes(std::string(32, '\x01'));
  pb::GetConnectedWifiBssidResponse wifi;
  wifi.set_bssid("aa:bb");
  wifi.set_ssid("Cafe");
  pb::GetCurrentLocationResponse location;
  location.set_reading("fix");
  location.set_latitude(1.5);
  pb::GetDaemonCapabilitiesResponse capabilities;
  capabilities.mutable_capabilities()->set_platform("linux");
  pb::VantrelSyncDevice device;
  device.set_device_id("d1");
  device.set_device_name("");
  device.set_platform("linux");
  device.set_device_kind("desktop");
  pb::UnlockAttemptState attempt;
  attempt.set_attempt_id("a1");
  pb::GetDesktopUsageStatisticsResponse statistics;
  auto* block = statistics.add_recent_blocks();
  block->set_unix_ms(3);
  block->set_kind("app");
  block->set_target("t");
  auto* run = statistics.add_profile_runs();
  run->set_profile_id("p");
  run->set_start_unix_ms(1);

  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {gc::captured_network_rows(captured),
       R"([{"nickname":"Home","lastSeenUnix":7,"bssidHashes":["0101010101010101010101010101010101010101010101010101010101010101"]}])"},
      {gc::connected_wifi_payload(wifi), R"({"bssid":"AA:BB","ssid":"Cafe"})"},
      {gc::network_identity_payload(1, true),
       R"({"permission":"NETWORK_PERMISSION_STATE_NOT_REQUIRED","bssidIdentitySupported":true})"},
      {gc::current_location_payload(location),
       R"({"reading":"fix","latitude":1.5,"longitude":null,"accuracyMeters":null})"},
      {gc::capabilities_payload(capabilities).value(),
       R"({"platform":"linux","appBlockingAvailable":false,"internetDnsBlockingAvailable":false,"tamperResistant":false,"reason":null,"browserEnforcementBlind":false,"browserEnforcementBlindReason":null,"dnsProxyFault":null,"conditionSensing":[],"execGate":null})"},
      {gc::sync_device_info(device),
       R"({"deviceId":"d1","deviceName":"","platform":"linux","deviceKind":"desktop","sensableConditions":[]})"},
      {gc::unlock_attempt_state_payload(attempt),
       R"({"attemptId":"a1","status":"unspecified","groupText":"","groupIndex":0,"groupCount":0,"codeLength":0,"expiresAtUnix":0,"purpose":null,"unlocked":false,"breakUntilUnix":null,"emergencyRemaining":null,"groupReleasedAtUnix":0})"},
      {gc::expired_attempt_payload("a9"),
       R"({"attemptId":"a9","status":"expired","groupText":"","groupIndex":0,"groupCount":0,"codeLength":0,"expiresAtUnix":0,"purpose":null,"unlocked":false,"breakUntilUnix":null,"emergencyRemaining":null,"groupReleasedAtUnix":0})"},
      {gc::desktop_usage_statistics_from_proto(statistics),
       R"({"windowTimes":[],"executableTimes":[],"windowFocusSegments":[],"currentFocus":null,"websiteTimes":[],"probeStatus":null,"days":[],"recentBlocks":[{"unixMs":3,"kind":"app","target":"t","profileIds":[],"bundleId":null}],"profileRuns":[{"profileId":"p","profileName":"","state":"unknown","startUnixMs":1,"endUnixMs":null}],"profileDays":[],"profileTotals":[]})"},
  };
  for (const auto& [payload, text] : cases) EXPECT_EQ(payload.dump(), text);
}

}  // namespace
}  // namespace vantrel_ui_commands
