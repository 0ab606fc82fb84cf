// The agent's command line: at most one option. No option or "--run" serves, "--help" or "-h"
// prints the usage, "--register" and "--unregister" are refused (no startup entry exists on this
// platform: the desktop app installs the user unit), anything else is a usage error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_location_agent::cli {

enum class Mode { Run, Register, Unregister, Help };

inline constexpr std::string_view kVersion = "0.1.0";

std::string usage();
std::string agent_version();
vantrel_runtime::Result<Mode> parse(const std::vector<std::string>& args);

struct OneShot {
  int status = 0;
  std::string out;
  std::string err;
};
// What a one-shot mode prints and its exit status; nothing for Run.
std::optional<OneShot> answer_one_shot(Mode mode);
// The message, usage and status 2 of a command-line error.
OneShot usage_error(const std::string& error);

}  // namespace vantrel_location_agent::cli
