// The sensing judgement over reports this machine cannot produce by itself: the location
// permission states of a system that guards the network's identity with one.
#include "daemon/backend/sensing/condition_sensing.h"

#include <gtest/gtest.h>

namespace vantrel_daemon_backend {
namespace {

namespace ep = enforcement_plan;
using Permission = ep::LocationPermission;

TEST(ConditionSensing, TheNetworkRowFollowsThePermissionFirstThenTheIdentityThenTheVault) {
  const std::string denied =
      "Location access is off, so Vantrel cannot tell which Wi\u2011Fi network you are on. Profiles that "
      "depend on a network stay on until you turn it back on.";
  const std::string undetermined =
      "Vantrel has not been given location access yet, so it cannot tell which Wi\u2011Fi network you are "
      "on. Profiles that depend on a network stay on until it can.";
  const std::string restricted =
      "Location access is blocked by a device policy, so Vantrel cannot tell which Wi\u2011Fi network you "
      "are on. Profiles that depend on a network stay on.";
  const std::string unreadable =
      "Vantrel can't tell which Wi\u2011Fi network this computer is on right now, so profiles that depend "
      "on a network stay on until it can.";
  struct Case {
    Permission permission;
    bool vault;
    bool identity_hidden;
    std::uint8_t status;
    std::string reason;  // empty: the text of a device not let in
  };
  const Case cases[] = {
      {Permission::Denied, false, false, 1, denied},
      {Permission::Denied, true, true, 1, denied},
      {Permission::NotDetermined, false, false, 1, undetermined},
      {Permission::Restricted, true, false, 1, restricted},
      {Permission::Granted, true, true, 1, unreadable},
      {Permission::NotRequired, false, true, 1, unreadable},
      {Permission::Granted, false, false, 2, ""},
      {Permission::NotRequired, true, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.permission) * 100 + c.vault * 10 + c.identity_hidden);
    ep::SensingInputs in;
    in.window_probe_usable = true;
    in.location_access = c.permission;
    in.vault_key_on_device = c.vault;
    in.network_identity_hidden = c.identity_hidden;
    const auto rows = condition_sensing(in);
    ASSERT_EQ(rows.size(), 4u);
    const auto& row = rows[1];
    EXPECT_EQ(row.condition_type, 10u);
    EXPECT_EQ(row.status, c.status);
    EXPECT_FALSE(row.durable);
    EXPECT_EQ(row.cause, 0);
    if (c.status == 2) {
      EXPECT_EQ(row.reason.size(), 225u);
      EXPECT_TRUE(row.reason.ends_with("approve it under \"A new device wants access\".")) << row.reason;
    } else {
      EXPECT_EQ(row.reason, c.reason);
    }
  }
}

TEST(ConditionSensing, AWorkingFocusProbeIgnoresItsStatusText) {
  ep::SensingInputs in;
  in.vault_key_on_device = true;
  in.window_probe_usable = true;
  in.window_probe_reason = "wayland";
  const auto rows = condition_sensing(in);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(row, (ConditionSensingEntry{row.condition_type, 0, "", false, 0}));
  EXPECT_EQ(rows[2].condition_type, 3u);
  EXPECT_EQ(rows[3].condition_type, 4u);
}

}  // namespace
}  // namespace vantrel_daemon_backend
