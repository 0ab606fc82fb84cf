// GetControlDns and SetControlDns on the built daemon, with no root helper to be reached: switching on
// is refused before anything is changed, the same value is a no-op, and the switch survives a restart
// in the state the file says.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using vantrel_tests::DaemonProcess;

std::string read(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

grpc::Status set(DaemonProcess& d, bool enabled, pb::SetControlDnsResponse& r) {
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, std::chrono::seconds(20));
  pb::SetControlDnsRequest q;
  q.set_enabled(enabled);
  return d.client()->SetControlDns(&ctx, q, &r);
}

bool get(DaemonProcess& d) {
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::GetControlDnsResponse r;
  EXPECT_TRUE(d.client()->GetControlDns(&ctx, {}, &r).ok());
  EXPECT_FALSE(r.has_message());
  return r.enabled();
}

TEST(ControlDnsProcess, WithoutTheHelperSwitchingOnIsRefusedAndNothingChanges) {
  const std::string resolv_before = read("/etc/resolv.conf");
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  EXPECT_FALSE(get(daemon));

  pb::SetControlDnsResponse same;
  ASSERT_TRUE(set(daemon, false, same).ok());
  EXPECT_TRUE(same.ok());
  EXPECT_FALSE(same.enabled());
  EXPECT_FALSE(same.has_message());

  pb::SetControlDnsResponse refused;
  auto status = set(daemon, true, refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message().rfind("privileged DNS proxy unavailable: ", 0), 0u)
      << status.error_message();
  EXPECT_FALSE(get(daemon));
  EXPECT_FALSE(std::filesystem::exists(daemon.data_dir() / "control_dns.json"));
  EXPECT_EQ(read("/etc/resolv.conf"), resolv_before);
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(ControlDnsProcess, TheStoredSwitchIsWhatTheNextStartServes) {
  DaemonProcess daemon;
  std::filesystem::create_directories(daemon.data_dir());
  // On, with a service that does not exist here: the start-up step cannot reach the helper and
  // leaves the resolvers alone; the switch still reads on.
  std::ofstream(daemon.data_dir() / "control_dns.json")
      << R"({"schema_version": 1, "enabled": true, "backup": {"services": {"no-such-link": ["192.0.2.1"]}}})";
  ASSERT_TRUE(daemon.start()) << daemon.output();
  EXPECT_TRUE(get(daemon));
  EXPECT_NE(daemon.output().find("the privileged DNS proxy is not answering on startup"), std::string::npos);

  // Switching off would change the resolvers; with a profile lock that is refused, without one the
  // hand-back itself fails here (no such service) and the switch stays on.
  pb::SetControlDnsResponse r;
  auto status = set(daemon, false, r);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message().rfind("control DNS disable failed: ", 0), 0u) << status.error_message();
  EXPECT_TRUE(get(daemon));
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
