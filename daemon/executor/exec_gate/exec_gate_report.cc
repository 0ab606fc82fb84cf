#include "daemon/executor/exec_gate/exec_gate_report.h"

#include <charconv>
#include <vector>

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_executor::exec_gate_report {
namespace {

namespace pb = vantrel_daemon_protobuf;
using vantrel_runtime::trim_white_space;

constexpr std::string_view kLogin =
    "System Settings \u2192 General \u2192 Login Items & Extensions \u2192 Endpoint Security Extensions";
constexpr std::string_view kFda = "System Settings \u2192 Privacy & Security \u2192 Full Disk Access";

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<ClientStatus> ClientStatus::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = trim_white_space(first_line(text));
  if (line == "up") return ClientStatus{Up, {}};
  if (line == "not-entitled") return ClientStatus{NotEntitled, {}};
  if (line == "no-full-disk-access") return ClientStatus{NoFullDiskAccess, {}};
  if (line == "not-root") return ClientStatus{NotRoot, {}};
  if (line.starts_with("failed ") && line.size() > 7)
    return ClientStatus{Failed, std::string(line.substr(7))};
  return std::nullopt;
}

std::optional<std::uint32_t> os_major(std::string_view version) {
  std::string_view head = trim_white_space(version.substr(0, version.find('.')));
  if (head.starts_with('+')) head.remove_prefix(1);
  if (head.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  if (ec != std::errc{} || end != head.data() + head.size()) return std::nullopt;
  return v;
}

SysextState parse_extension_listing(std::string_view listing, std::string_view id) {
  SysextState best;
  for (std::string_view line : split(listing, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool about = false;
    for (std::string_view field : split(line, '\t')) {
      field = trim_white_space(field);
      if (field == id || (field.starts_with(id) && field.substr(id.size()).starts_with(" ("))) about = true;
    }
    if (!about) continue;
    auto bracket = line.rfind('[');
    if (bracket == std::string_view::npos) continue;
    std::string_view state = line.substr(bracket + 1);
    while (!state.empty() && (state.back() == ']' || state.back() == ' ' || state.back() == '\t')) {
      state.remove_suffix(1);
    }
    state = trim_white_space(state);
    SysextState s;
    if (state == "activated enabled") {
      s.kind = SysextState::Enabled;
    } else if (state == "activated waiting for user") {
      s.kind = SysextState::WaitingForUser;
    } else if (state == "activated disabled") {
      s.kind = SysextState::Disabled;
    } else {
      s = SysextState{SysextState::Other, std::string(state)};
    }
    if (s.kind > best.kind) best = std::move(s);
  }
  return best;
}

GateReport decide(const GateInputs& in) {
  if (in.os_major && *in.os_major < kRequiredMajor) {
    return {pb::EXEC_GATE_STATE_OS_TOO_OLD, "Stopping a blocked app before it opens needs macOS " +
                                                std::to_string(kRequiredMajor) +
                                                " or later; this Mac runs macOS " + in.os_version + "."};
  }
  switch (in.extension.kind) {
    case SysextState::NotFound:
      if (in.guard_installed)
        return {pb::EXEC_GATE_STATE_NOT_TURNED_ON, "The app gate isn\u2019t turned on."};
      if (!in.has_extensions)
        return {pb::EXEC_GATE_STATE_NOT_SET_UP,
                "This computer has no gate that stops a blocked app before it opens; blocked apps are "
                "ended as soon as they start."};
      return {pb::EXEC_GATE_STATE_NOT_SET_UP,
              "Stopping a blocked app before it opens needs the protection that asks for this Mac\u2019s "
              "password."};
    case SysextState::WaitingForUser:
      return {
          pb::EXEC_GATE_STATE_WAITING_FOR_APPROVAL,
          "macOS is waiting for you to allow \u201cVantrel App Gate\u201d in " + std::string(kLogin) + "."};
    case SysextState::Disabled:
      return {pb::EXEC_GATE_STATE_WAITING_FOR_APPROVAL, "\u201cVantrel App Gate\u201d is switched off in " +
                                                            std::string(kLogin) +
                                                            ". Switch it on to use it."};
    case SysextState::Other:
      return {pb::EXEC_GATE_STATE_NOT_RUNNING,
              "macOS reports the app gate as \u201c" + in.extension.text + "\u201d."};
    case SysextState::Enabled:
      break;
  }
  if (!in.status)
    return {pb::EXEC_GATE_STATE_NOT_RUNNING, "The app gate is allowed and hasn\u2019t started yet."};
  switch (in.status->kind) {
    case ClientStatus::Up:
      if (!in.answering) {
        return {pb::EXEC_GATE_STATE_NOT_RUNNING,
                "The app gate started earlier and isn\u2019t answering now."};
      }
      if (in.list_delivered) return {pb::EXEC_GATE_STATE_ENABLED, ""};
      return {pb::EXEC_GATE_STATE_NOT_RUNNING,
              "The app gate is running, but Vantrel hasn\u2019t handed it your blocked apps, so it stops "
              "nothing yet."};
    case ClientStatus::NotEntitled:
      return {pb::EXEC_GATE_STATE_NOT_ENTITLED,
              "This copy of Vantrel isn\u2019t signed with Apple\u2019s permission to stop apps before they "
              "open, so "
              "macOS won\u2019t run the app gate."};
    case ClientStatus::NoFullDiskAccess:
      return {pb::EXEC_GATE_STATE_NO_FULL_DISK_ACCESS,
              "The app gate is allowed, but macOS won\u2019t let it see apps start until it has Full Disk "
              "Access: turn "
              "on \u201cVantrel App Gate\u201d in " +
                  std::string(kFda) + "."};
    case ClientStatus::NotRoot:
      return {pb::EXEC_GATE_STATE_NOT_RUNNING,
              "The app gate isn\u2019t running with the rights macOS requires."};
    case ClientStatus::Failed:
      return {pb::EXEC_GATE_STATE_NOT_RUNNING,
              "The app gate couldn\u2019t start (" + in.status->reason + ")."};
  }
  return {pb::EXEC_GATE_STATE_NOT_RUNNING, ""};
}

GateReport read_report(vantrel_platform::exec_gate::GateHost& host, const exec_gate_push::GatePush& push) {
  auto facts = host.read();
  GateInputs in;
  in.os_version = facts.os_version;
  in.os_major = os_major(facts.os_version);
  in.guard_installed = facts.guard_installed;
  in.has_extensions = facts.extension_listing.has_value();
  if (facts.extension_listing) in.extension = parse_extension_listing(*facts.extension_listing);
  if (facts.status_text) in.status = ClientStatus::parse(*facts.status_text);
  in.answering = facts.answering;
  in.list_delivered = push.delivered();
  return decide(in);
}

GateReport read_this_machine() {
  auto host = vantrel_platform::exec_gate::linux_gate_host();
  return read_report(*host, *exec_gate_push::exec_gate());
}

}  // namespace vantrel_daemon_executor::exec_gate_report
