// Whether the exec gate works, in one sentence for the user: the facts of the host (platform/
// exec_gate/exec_gate.h) and the push's acknowledgement, decided into a state the desktop shows and
// a text. Every fact is read anew for each report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/executor/exec_gate/exec_gate_push.h"
#include "platform/exec_gate/exec_gate.h"
#include "preferences.pb.h"

namespace vantrel_daemon_executor::exec_gate_report {

inline constexpr std::string_view kGateExtensionId = "com.vantrel.vantrelui.execgate";
inline constexpr std::uint32_t kRequiredMajor = 11;

// The gate extension as the host lists it, ranked: a higher value wins over a lower one.
struct SysextState {
  enum Kind { NotFound = 0, Other = 1, Disabled = 2, WaitingForUser = 3, Enabled = 4 } kind = NotFound;
  std::string text;  // for Other: the state the host printed
  bool operator==(const SysextState&) const = default;
};

// The gate's own status, from the first line of its status file.
struct ClientStatus {
  enum Kind { Up, NotEntitled, NoFullDiskAccess, NotRoot, Failed } kind = Up;
  std::string reason;  // for Failed
  bool operator==(const ClientStatus&) const = default;
  static std::optional<ClientStatus> parse(std::string_view text);
};

struct GateInputs {
  std::string os_version;
  std::optional<std::uint32_t> os_major;
  bool guard_installed = false;
  // Whether the host has a facility for system extensions at all (this Linux machine has none).
  bool has_extensions = true;
  SysextState extension;
  std::optional<ClientStatus> status;
  bool answering = false;
  bool list_delivered = false;
};

struct GateReport {
  vantrel_daemon_protobuf::ExecGateState state = vantrel_daemon_protobuf::EXEC_GATE_STATE_NOT_SET_UP;
  std::string text;  // empty when the gate works
  bool operator==(const GateReport&) const = default;
};

// The number before the first ".", white space trimmed, an optional leading "+"; none otherwise.
std::optional<std::uint32_t> os_major(std::string_view version);
// The gate extension's state in the host's extension listing (tab-separated fields, the state in
// the last bracket of its line); the best-ranked line wins, the first among equals.
SysextState parse_extension_listing(std::string_view listing,
                                    std::string_view extension_id = kGateExtensionId);

GateReport decide(const GateInputs& in);

// The facts of `host` and whether `push` has its list delivered, decided.
GateReport read_report(vantrel_platform::exec_gate::GateHost& host, const exec_gate_push::GatePush& push);
// This machine with the daemon's push. Blocking (it reads files and connects a socket).
GateReport read_this_machine();

}  // namespace vantrel_daemon_executor::exec_gate_report
