// Runs an external tool with a time limit: arguments passed as a vector (never through a shell),
// optional standard input, standard output and error collected. A tool that outlives its limit is
// killed with its whole process group, so a hung tool cannot hold its caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform {

struct ToolOutput {
  int exit_code = 0;     // the exit status, or 128 + signal when killed by one
  bool success = false;  // exited with status 0
  std::string out;       // standard output (bytes as written)
  std::string err;       // standard error
};

inline constexpr std::chrono::milliseconds kDefaultToolTimeout{10000};

// Starts `program` (an absolute path, or a name looked up in PATH) with `args`. An error only when
// it cannot be started, its input cannot be written, or it ran past `timeout` (it is then killed);
// a non-zero exit is a ToolOutput with success false. With `environment` ("NAME=value" entries) the
// tool gets exactly that environment instead of the caller's.
vantrel_runtime::Result<ToolOutput> run_tool(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::string>& input = std::nullopt,
    std::chrono::milliseconds timeout = kDefaultToolTimeout,
    const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Whether an executable of that name exists in PATH (or at that absolute path).
bool tool_exists(const std::string& program);

// The program and its arguments joined with single blanks, for error texts.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

// Text decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy(const std::string& bytes);

}  // namespace vantrel_platform
