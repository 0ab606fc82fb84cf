#include "daemon/executor/exec_gate/exec_gate_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
using namespace vantrel_daemon_executor::exec_gate_report;

TEST(ExecGateReport, VersionMajors) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"14.5", 14},          {"11", 11},          {" +10 .15", 10}, {"", std::nullopt},
      {"x.1", std::nullopt}, {"-3", std::nullopt}};
  for (const auto& [text, major] : cases) EXPECT_EQ(os_major(text), major) << text;
}

TEST(ExecGateReport, ExtensionListingKeepsTheBestLineAboutTheGate) {
  const std::string id(kGateExtensionId);
  EXPECT_EQ(parse_extension_listing("*\t*\tTEAM\t" + id + " (1.0/1)\tGate\t[activated waiting for user]\n" +
                                    "\t\tTEAM\t" + id + " (1.1/2)\tGate\t[activated enabled]\r\n")
                .kind,
            SysextState::Enabled);
  // A field that only begins with the identifier does not name it.
  EXPECT_EQ(parse_extension_listing("\tTEAM\t" + id + ".helper (1.0)\t[activated enabled]").kind,
            SysextState::NotFound);
  EXPECT_EQ(parse_extension_listing("\t" + id + "\t[terminated waiting to uninstall on reboot]"),
            (SysextState{SysextState::Other, "terminated waiting to uninstall on reboot"}));
  EXPECT_EQ(parse_extension_listing("\t" + id + "\tno bracket").kind, SysextState::NotFound);
}

TEST(ExecGateReport, StatusFileFirstLine) {
  EXPECT_EQ(ClientStatus::parse(" up \r\nlater"), (ClientStatus{ClientStatus::Up, {}}));
  EXPECT_EQ(ClientStatus::parse("failed entitlement check"),
            (ClientStatus{ClientStatus::Failed, "entitlement check"}));
  EXPECT_EQ(ClientStatus::parse("failed"), std::nullopt);
  EXPECT_EQ(ClientStatus::parse(""), std::nullopt);
  EXPECT_EQ(ClientStatus::parse("running"), std::nullopt);
}

TEST(ExecGateReport, Decisions) {
  auto enabled = [](std::optional<ClientStatus> status, bool answering, bool delivered) {
    GateInputs in;
    in.os_version = "14.5";
    in.os_major = 14;
    in.extension = {SysextState::Enabled, {}};
    in.status = std::move(status);
    in.answering = answering;
    in.list_delivered = delivered;
    return in;
  };
  GateInputs old;
  old.os_version = "10.15.7";
  old.os_major = 10;
  old.extension = {SysextState::Enabled, {}};
  EXPECT_EQ(decide(old),
            (GateReport{pb::EXEC_GATE_STATE_OS_TOO_OLD,
                        "Stopping a blocked app before it opens needs macOS 11 or later; this Mac "
                        "runs macOS 10.15.7."}));
  GateInputs bare;  // this machine: nothing known, no guard, no extension
  EXPECT_EQ(decide(bare).state, pb::EXEC_GATE_STATE_NOT_SET_UP);
  bare.guard_installed = true;
  EXPECT_EQ(decide(bare),
            (GateReport{pb::EXEC_GATE_STATE_NOT_TURNED_ON, "The app gate isn\u2019t turned on."}));

  const ClientStatus up{ClientStatus::Up, {}};
  EXPECT_EQ(decide(enabled(up, true, true)), (GateReport{pb::EXEC_GATE_STATE_ENABLED, ""}));
  EXPECT_EQ(decide(enabled(up, false, true)).text,
            "The app gate started earlier and isn\u2019t answering now.");
  EXPECT_EQ(decide(enabled(up, true, false)),
            (GateReport{pb::EXEC_GATE_STATE_NOT_RUNNING,
                        "The app gate is running, but Vantrel hasn\u2019t handed it your blocked apps, so it "
                        "stops nothing yet."}));
  EXPECT_EQ(decide(enabled(std::nullopt, true, true)).text,
            "The app gate is allowed and hasn\u2019t started yet.");
  EXPECT_EQ(decide(enabled(ClientStatus{ClientStatus::Failed, "entitlement check"}, true, true)).text,
            "The app gate couldn\u2019t start (entitlement check).");
  EXPECT_EQ(decide(enabled(ClientStatus{ClientStatus::NotEntitled, {}}, true, true)).state,
            pb::EXEC_GATE_STATE_NOT_ENTITLED);
  EXPECT_EQ(decide(enabled(ClientStatus{ClientStatus::NoFullDiskAccess, {}}, true, true)).state,
            pb::EXEC_GATE_STATE_NO_FULL_DISK_ACCESS);
}

TEST(ExecGateReport, ThisMachineHasNoGateSetUp) {
  std::string t = (fs::temp_directory_path() / "gate-XXXXXX").string();
  fs::path dir = ::mkdtemp(t.data());
  // Even a status file left by something claiming to be a gate does not make one appear.
  std::ofstream(dir / "status") << "up\n";
  auto host = vantrel_platform::exec_gate::linux_gate_host(dir / "status", dir / "gate.sock");
  vantrel_daemon_executor::exec_gate_push::GatePush::Options o;
  o.socket_path = dir / "gate.sock";
  auto push = vantrel_daemon_executor::exec_gate_push::GatePush::create(o);
  auto report = read_report(*host, *push);
  EXPECT_EQ(report.state, pb::EXEC_GATE_STATE_NOT_SET_UP);
  // In this computer's words: it has no facility for the gate at all.
  EXPECT_EQ(report.text,
            "This computer has no gate that stops a blocked app before it opens; blocked apps are ended as "
            "soon as they start.");
  fs::remove_all(dir);
}

}  // namespace
