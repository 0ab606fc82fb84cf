#include "shared/types/text_form/text_form.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "block_lists.pb.h"
#include "conditions.pb.h"
#include "groups.pb.h"
#include "location_agent.pb.h"
#include "locks.pb.h"
#include "networks.pb.h"
#include "partners.pb.h"
#include "preferences.pb.h"
#include "profile_service.pb.h"
#include "profiles.pb.h"
#include "sync.pb.h"

namespace vantrel_types::text_form {
namespace {

namespace pb = vantrel_daemon_protobuf;

TEST(TextFormTest, GoldenForms) {
  pb::BlockList list;
  list.set_id("l1");
  list.set_name("News \"daily\"\nfeed");
  list.set_kind(pb::WEBSITES);
  list.add_entries("a.com");
  list.add_entries("b\\c");

  pb::Lock timer;
  timer.set_lock_type_set(true);
  timer.mutable_timer()->set_duration_seconds(60);

  pb::Lock password;
  password.set_lock_type_set(true);
  password.mutable_password()->set_password("hunter2");

  pb::RandomTextLock random;
  random.set_length(4);
  random.set_challenge("abcd");

  pb::Condition dow;
  dow.set_type(pb::DAY_OF_WEEK);
  dow.mutable_day_of_week()->add_days(1);
  dow.mutable_day_of_week()->add_days(7);

  pb::Condition unknown_type;
  unknown_type.set_type(static_cast<pb::ConditionType>(99));

  pb::GeofenceCondition geofence;
  geofence.set_geofence_id("g");
  geofence.set_sealed_blob("\x01\x02");
  geofence.set_where_unsensable(pb::DEACTIVATE_PROFILE);

  pb::OnNetworkCondition network;
  network.set_nickname("home");
  network.add_bssid_hashes("hi");
  network.add_bssid_hashes("");

  pb::GetFixResponse fix;
  fix.set_kind(pb::FIX_KIND_SENSED);
  fix.set_latitude(1.0);
  fix.set_longitude(0.25);
  fix.set_accuracy_meters(1e-7);
  fix.set_fix_age_seconds(3);

  pb::GetFixResponse big;
  big.set_latitude(1e16);
  big.set_longitude(-123.456);
  big.set_accuracy_meters(std::nan(""));

  pb::TimerLock optional_set;
  optional_set.set_expires_at_unix(0);

  pb::SetVantrelSyncJwtRequest jwt;
  jwt.set_jwt("eyJ.secret");
  jwt.set_refresh_token("r-1");
  jwt.set_interactive(true);

  pb::Rules rules;
  (*rules.mutable_dns_remapping())["x.com"] = "y.com";

  const std::pair<const google::protobuf::Message*, std::string> cases[] = {
      {&list,
       R"(BlockList { id: "l1", name: "News \"daily\"\nfeed", kind: Websites, entries: ["a.com", "b\\c"] })"},
      {&timer,
       "Lock { lock_type_set: true, lock_type: Some(Timer(TimerLock { duration_seconds: 60, expires_at_unix: "
       "None })) }"},
      {&password,
       "Lock { lock_type_set: true, lock_type: Some(Password(PasswordLock { password: [redacted] })) }"},
      {&random, "RandomTextLock { length: 4, challenge: [redacted] }"},
      {&dow, "Condition { type: DayOfWeek, config: Some(DayOfWeek(DayOfWeekCondition { days: [1, 7] })) }"},
      {&unknown_type, "Condition { type: 99, config: None }"},
      {&geofence,
       R"(GeofenceCondition { geofence_id: "g", leader_device_id: "", sealed_blob: [redacted], where_unsensable: DeactivateProfile })"},
      {&network, R"(OnNetworkCondition { nickname: "home", bssid_hashes: [[104, 105], []] })"},
      {&fix,
       R"(GetFixResponse { kind: Sensed, latitude: 1.0, longitude: 0.25, accuracy_meters: 1e-7, fix_age_seconds: 3, agent_version: "", os_never_attached: false, os_attached: false })"},
      {&big,
       R"(GetFixResponse { kind: Unspecified, latitude: 1e16, longitude: -123.456, accuracy_meters: NaN, fix_age_seconds: 0, agent_version: "", os_never_attached: false, os_attached: false })"},
      {&optional_set, "TimerLock { duration_seconds: 0, expires_at_unix: Some(0) }"},
      {&pb::ListProfilesRequest::default_instance(), "ListProfilesRequest"},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(text_form(*message), expected) << message->GetTypeName();
  }

  const std::string jwt_text = text_form(jwt);
  EXPECT_EQ(jwt_text.find("eyJ"), std::string::npos) << jwt_text;
  EXPECT_EQ(jwt_text.find("r-1"), std::string::npos) << jwt_text;
  EXPECT_NE(jwt_text.find("interactive: true"), std::string::npos);

  const std::string rules_text = text_form(rules);
  EXPECT_NE(rules_text.find(R"(dns_remapping: {"x.com": "y.com"})"), std::string::npos) << rules_text;
  EXPECT_NE(rules_text.find("blocked_apps: [], "), std::string::npos) << rules_text;
}

TEST(TextFormTest, UnknownConditionTypeOneRendersAsNumber) {
  pb::Condition c;
  c.set_type(static_cast<pb::ConditionType>(1));
  EXPECT_EQ(field_text_form(c, c.GetDescriptor()->FindFieldByName("type")), "1");
  c.set_type(pb::IN_TIME_WINDOW);
  EXPECT_EQ(field_text_form(c, c.GetDescriptor()->FindFieldByName("type")), "InTimeWindow");
}

TEST(TextFormTest, StringEscapes) {
  pb::BlockList l;
  l.set_id(std::string("t\tr\rz\0b\x7f\u200b\u00e9", 13));
  EXPECT_EQ(field_text_form(l, l.GetDescriptor()->FindFieldByName("id")),
            "\"t\\tr\\rz\\0b\\u{7f}\\u{200b}\u00e9\"");
}

TEST(TextFormTest, FloatsTable) {
  const std::pair<double, const char*> cases[] = {{1.0, "1.0"},
                                                  {0.25, "0.25"},
                                                  {1e-7, "1e-7"},
                                                  {1e16, "1e16"},
                                                  {1.5e16, "1.5e16"},
                                                  {0.0001, "0.0001"},
                                                  {1e15, "1000000000000000.0"},
                                                  {-0.5, "-0.5"},
                                                  {0.1, "0.1"},
                                                  {-0.0, "-0.0"},
                                                  {INFINITY, "inf"},
                                                  {-INFINITY, "-inf"},
                                                  {123456.789, "123456.789"}};
  for (auto [v, text] : cases) {
    pb::GetFixResponse f;
    f.set_latitude(v);
    EXPECT_EQ(field_text_form(f, f.GetDescriptor()->FindFieldByName("latitude")), text) << v;
  }
}

TEST(TextFormTest, EnumNamesAndLookup) {
  const auto* exec = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
      "vantrel_daemon_protobuf.ExecGateState");
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(enum_text_form(exec, 4), "NoFullDiskAccess");
  EXPECT_EQ(enum_text_form(exec, 6), "OsTooOld");
  const auto* permission = pb::NetworkPermissionState_descriptor();
  EXPECT_EQ(enum_text_form(permission, 4), "NotDetermined");
  EXPECT_EQ(enum_text_form(pb::ConditionType_descriptor(), 0), "Unspecified");

  EXPECT_EQ(from_str_name(pb::ConditionType_descriptor(), "ON_NETWORK"), 10);
  EXPECT_EQ(from_str_name(pb::ConditionType_descriptor(), "on_network"), std::nullopt);
  EXPECT_EQ(from_str_name(exec, "EXEC_GATE_STATE_ENABLED"), 7);
  EXPECT_EQ(from_str_name(exec, "EXEC_GATE_STATE_ENABLED "), std::nullopt);
  EXPECT_EQ(from_str_name(exec, ""), std::nullopt);
  EXPECT_EQ(upper_camel("time_window"), "TimeWindow");
}

TEST(TextFormTest, ClearMatchesANewMessage) {
  pb::Profile p;
  p.set_id("x");
  p.set_enabled(true);
  p.mutable_lock()->mutable_timer()->set_duration_seconds(5);
  p.mutable_rules()->add_blocked_apps("a");
  p.set_disabled_until_unix(9);
  clear(p);
  EXPECT_EQ(text_form(p), text_form(pb::Profile()));
}

TEST(TextFormTest, PrettyLayout) {
  pb::Condition dow;
  dow.set_type(pb::DAY_OF_WEEK);
  dow.mutable_day_of_week()->add_days(1);
  EXPECT_EQ(text_form_pretty(dow),
            "Condition {\n"
            "    type: DayOfWeek,\n"
            "    config: Some(\n"
            "        DayOfWeek(\n"
            "            DayOfWeekCondition {\n"
            "                days: [\n"
            "                    1,\n"
            "                ],\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
  pb::DayOfWeekCondition empty;
  EXPECT_EQ(text_form_pretty(empty), "DayOfWeekCondition {\n    days: [],\n}");
  EXPECT_EQ(text_form_pretty(pb::ListProfilesRequest()), "ListProfilesRequest");
}

// Every string or bytes field whose name says it holds a secret is redacted, in every message of the
// schema: a new message gets the rule without a list to update.
TEST(TextFormTest, NoSecretSurvivesInAnyMessage) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pb::Profile::descriptor()->file();
  std::vector<const google::protobuf::FileDescriptor*> files{file};
  for (int i = 0; i < file->dependency_count(); ++i) files.push_back(file->dependency(i));
  for (const char* name :
       {"locks.proto", "preferences.proto", "partners.proto", "profile_service.proto", "networks.proto",
        "sync.proto", "groups.proto", "location_agent.proto", "conditions.proto"}) {
    if (const auto* f = pool->FindFileByName(name)) files.push_back(f);
  }
  int redacted = 0;
  for (const auto* f : files) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      const auto* d = f->message_type(i);
      for (int k = 0; k < d->field_count(); ++k) {
        const auto* field = d->field(k);
        if (!is_secret_field(field) || field->is_repeated()) continue;
        ++redacted;
        std::unique_ptr<google::protobuf::Message> m(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
        m->GetReflection()->SetString(m.get(), field, "SECRET-VALUE");
        EXPECT_EQ(text_form(*m).find("SECRET-VALUE"), std::string::npos) << d->name() << "." << field->name();
        EXPECT_EQ(text_form_pretty(*m).find("SECRET-VALUE"), std::string::npos) << d->name();
      }
    }
  }
  EXPECT_GT(redacted, 10);
}

// The secrets of the schema, listed by hand from the message definitions rather than taken from the
// library's own rule, so a field the rule misses fails here.
constexpr const char* kSecretFields[] = {
    "PasswordLock.password",
    "RandomTextLock.challenge",
    "GeofenceCondition.sealed_blob",
    "PasswordUnlockData.password",
    "RandomTextUnlockData.text",
    "SubmitUnlockGroupRequest.text",
    "UnlockAttemptState.group_text",
    "PartnerApprovalUnlockData.approval_token",
    "ApproveUnlockRequestResponse.approval_token",
    "ClaimUnlockApprovalResponse.approval_token",
    "VerifyApprovalTokenRequest.approval_token",
    "UnlockApprovalGranted.approval_token",
    "Partnership.invite_code",
    "CreatePartnershipInviteResponse.invite_code",
    "PreviewPartnershipInviteRequest.invite_code",
    "AcceptPartnershipInviteRequest.invite_code",
    "Group.invite_code",
    "JoinGroupViaInviteRequest.invite_code",
    "PreviewGroupInviteRequest.invite_code",
    "RegenerateInviteResponse.invite_code",
    "GetVantrelSyncJwtResponse.jwt",
    "SetVantrelSyncJwtRequest.jwt",
    "SetVantrelSyncJwtRequest.refresh_token",
    "SealGeofenceDefinitionRequest.plaintext",
    "SealGeofenceDefinitionResponse.sealed_blob",
    "UnsealGeofenceDefinitionRequest.sealed_blob",
    "UnsealGeofenceDefinitionResponse.plaintext",
    "ApproveVaultEnrollmentRequest.wrapped_vault_key",
    "FetchWrappedVaultKeyResponse.wrapped_vault_key",
    "SealedRelay.payload",
    "BlePush.envelope",
};

// Text and byte fields whose names sound like secrets but are not: public keys, fingerprints, hashes,
// identifiers of what the user blocks or wrote as a label.
constexpr const char* kReviewedNotSecret[] = {
    "UserDevice.public_key",
    "RegisterDeviceKeyRequest.public_key",
    "VaultEnrollment.public_key",
    "GetVaultEnrollmentStateResponse.key_fingerprint",
    "PendingVaultEnrollment.key_fingerprint",
    "VaultEnrollment.key_fingerprint",
    "DesktopWindowTimeEntry.bucket_key",
    "DesktopWebsiteTimeEntry.site_key",
    "DesktopFocusTimeSegment.bucket_key",
    "DesktopUsageCurrentFocus.bucket_key",
    "DesktopUsageKeyHours.key",
    "DesktopUsageSpan.key",
    "SetBeaconRequest.precision_demand",
};

TEST(TextFormTest, SecretsOfAnIndependentListAreRedacted) {
  // Reference one message of each file so its descriptors are linked in.
  const google::protobuf::Descriptor* anchors[] = {
      pb::Profile::descriptor(),
      pb::PasswordLock::descriptor(),
      pb::GeofenceCondition::descriptor(),
      pb::Partnership::descriptor(),
      pb::Group::descriptor(),
      pb::SealedRelay::descriptor(),
      pb::BlePush::descriptor(),
      pb::FetchWrappedVaultKeyResponse::descriptor(),
      pb::SubmitUnlockGroupRequest::descriptor(),
      pb::GetVantrelSyncJwtResponse::descriptor(),
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::set<std::string> secrets;
  for (const char* name : kSecretFields) {
    const std::string full = std::string("vantrel_daemon_protobuf.") + name;
    secrets.insert(full);
    const auto* field = pool->FindFieldByName(full);
    ASSERT_NE(field, nullptr) << name;
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(field->containing_type())->New());
    if (field->is_repeated()) {
      m->GetReflection()->AddString(m.get(), field, "SECRET-VALUE");
    } else {
      m->GetReflection()->SetString(m.get(), field, "SECRET-VALUE");
    }
    EXPECT_EQ(text_form(*m).find("SECRET-VALUE"), std::string::npos) << name;
    EXPECT_EQ(text_form_pretty(*m).find("SECRET-VALUE"), std::string::npos) << name;
    EXPECT_NE(text_form(*m).find(kRedacted), std::string::npos) << name;
  }
  std::set<std::string> reviewed;
  for (const char* name : kReviewedNotSecret) reviewed.insert(std::string("vantrel_daemon_protobuf.") + name);

  // Every text or byte field of the schema whose name sounds like a secret is on one of the two lists,
  // so a new one is reviewed rather than printed by default.
  const std::vector<std::string> suspicious = {"pass",     "token",     "jwt",   "secret", "key",
                                               "code",     "text",      "seal",  "blob",   "payload",
                                               "envelope", "challenge", "demand"};
  std::set<const google::protobuf::FileDescriptor*> files;
  for (const auto* d : anchors) {
    files.insert(d->file());
    for (int i = 0; i < d->file()->dependency_count(); ++i) files.insert(d->file()->dependency(i));
  }
  std::vector<const google::protobuf::Descriptor*> pending;
  for (const auto* f : files)
    for (int i = 0; i < f->message_type_count(); ++i) pending.push_back(f->message_type(i));
  int checked = 0;
  while (!pending.empty()) {
    const auto* d = pending.back();
    pending.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) pending.push_back(d->nested_type(i));
    if (d->options().map_entry()) continue;  // "key" and "value" of a map
    for (int k = 0; k < d->field_count(); ++k) {
      const auto* field = d->field(k);
      if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) continue;
      if (field->full_name() == "vantrel_daemon_protobuf.ProposedEdit.draft" ||
          field->full_name() == "vantrel_daemon_protobuf.ProposedEdit.base")
        continue;  // profile texts: redacted inside, below
      const bool sounds_secret = std::any_of(suspicious.begin(), suspicious.end(), [&](const std::string& w) {
        return field->name().find(w) != std::string::npos;
      });
      if (!sounds_secret) continue;
      ++checked;
      EXPECT_TRUE(secrets.contains(field->full_name()) || reviewed.contains(field->full_name()))
          << field->full_name() << " sounds like a secret: add it to one of the lists";
      EXPECT_EQ(is_secret_field(field),
                secrets.contains(field->full_name()) ||
                    field->full_name() == "vantrel_daemon_protobuf.SetBeaconRequest.precision_demand")
          << field->full_name();
    }
  }
  EXPECT_GT(checked, 30);
}

// A partner's proposed edit carries whole profile texts: the secrets inside them are redacted, the
// rest stays readable, and a text that is not JSON is redacted whole.
TEST(TextFormTest, ProposedEditRedactsSecretsInsideProfileTexts) {
  pb::ProposedEdit edit;
  edit.set_draft(R"({"id":"p1","name":"Evenings","lock":{"password":{"password":"hunter2"}},)"
                 R"("activation_condition":{"geofence":{"geofence_id":"g1","sealed_blob":"c2VhbGVk"}}})");
  edit.set_base(
      R"({"id":"p1","name":"Evenings","lock":{"random_text":{"length":8,"challenge":"Xy7pQ2aZ"}}})");
  for (const std::string& text : {text_form(edit), text_form_pretty(edit)}) {
    for (const char* secret : {"hunter2", "c2VhbGVk", "Xy7pQ2aZ"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(text.find("Evenings"), std::string::npos) << text;
    EXPECT_NE(text.find("g1"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(\"length\":8)"), std::string::npos) << text;
  }
  // Secrets nested in arrays are found too.
  edit.set_draft(R"({"profiles":[{"lock":{"password":{"password":"hunter2"}}}]})");
  EXPECT_EQ(text_form(edit).find("hunter2"), std::string::npos);

  pb::ProposedEdit broken;
  broken.set_draft("password: hunter2");
  broken.set_base("{\"password\":\"hunter2\"");  // cut short
  EXPECT_EQ(text_form(broken), R"(ProposedEdit { draft: "[redacted]", base: "[redacted]" })");
  // Deep nesting is refused, not recursed into.
  broken.set_draft(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(text_form(broken).find("[["), std::string::npos);
}

}  // namespace
}  // namespace vantrel_types::text_form
