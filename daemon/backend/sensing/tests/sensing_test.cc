// The sensing report and the catalog entry records.
#include <gtest/gtest.h>

#include "daemon/backend/runtime_profile.h"
#include "daemon/backend/sensing/sensing_inputs.h"

namespace vantrel_daemon_backend::enforcement_plan {
namespace {

TEST(SensingInputs, TheReportFollowsTheHostFacts) {
  FakeHostFacts host;
  RemoteRelaySlot remote;
  SensingInputs in = sensing_inputs(host, remote, nullptr);
  EXPECT_FALSE(in.remote_relay_live);  // no remote source installed
  EXPECT_TRUE(in.window_probe_usable);

  host.set({std::unexpected(std::string("vault store unreadable")), LocationPermission::Denied, true,
            UnreadableCause::LocationOsRefused, true, "Phone"});
  {
    std::unique_lock lock(remote.mutex);
    remote.relay_live = [] { return true; };
  }
  in = sensing_inputs(host, remote, [] { return ProbeStatus{1, "accessibility"}; });
  EXPECT_TRUE(in.vault_key_on_device);  // an unreadable vault store counts as present
  EXPECT_TRUE(in.window_probe_usable);  // a missing permission still counts as usable
  EXPECT_EQ(in.window_probe_reason, "accessibility");
  EXPECT_TRUE(in.remote_relay_live);
  EXPECT_TRUE(in.network_identity_hidden);
  EXPECT_TRUE(in.location_provider_absent);
  EXPECT_EQ(in.location_access, LocationPermission::Denied);
  EXPECT_EQ(in.fix_unreadable_reason, UnreadableCause::LocationOsRefused);
  EXPECT_EQ(in.fix_lender, "Phone");

  in = sensing_inputs(host, remote, [] { return ProbeStatus{2, "no_gui_session"}; });
  EXPECT_FALSE(in.window_probe_usable);
  host.set({false});
  EXPECT_FALSE(sensing_inputs(host, remote, nullptr).vault_key_on_device);
}

TEST(SensingInputs, LiveHostNamesTheLenderByNameThenId) {
  install_live_sources({.borrowed_from = [] {
    return std::optional<std::pair<std::string, std::string>>({"id-1", ""});
  }});
  EXPECT_EQ(LiveHost().geofence_borrowed_from(), "id-1");
  install_live_sources({.borrowed_from = [] {
    return std::optional<std::pair<std::string, std::string>>({"id-1", "Phone"});
  }});
  EXPECT_EQ(LiveHost().geofence_borrowed_from(), "Phone");
  install_live_sources({});
  EXPECT_FALSE(LiveHost().geofence_borrowed_from().has_value());
  EXPECT_TRUE(LiveHost().geofence_provider_absent());
}

TEST(CatalogEntry, ActivationStartsInactiveAndEndsWithTheEntry) {
  using vantrel_daemon_backend::backend::RuntimeProfile;
  auto entry = std::make_unique<RuntimeProfile>(vantrel_core::domain::Profile{});
  auto rx = entry->activation_rx();
  EXPECT_FALSE(rx.borrow());
  entry->activation_tx->send(true);
  EXPECT_TRUE(rx.has_changed());
  int cancelled = 0;
  entry->cancel.on_cancel([&] { ++cancelled; });
  entry->cancel.cancel();
  entry->cancel.cancel();
  EXPECT_EQ(cancelled, 1);
}

TEST(CatalogEntry, RelayedReadingsCountFor90Seconds) {
  using namespace vantrel_daemon_backend::backend;
  EXPECT_TRUE(reading_counts(1000, kRelayedValidForMs, 1000 + 90'000));
  EXPECT_FALSE(reading_counts(1000, kRelayedValidForMs, 1000 + 90'001));
  EXPECT_TRUE(reading_counts(1000, kLocalValidForMs, UINT64_MAX));
}

}  // namespace
}  // namespace vantrel_daemon_backend::enforcement_plan
