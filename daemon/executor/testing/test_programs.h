// The build's own test programs (the sleeper, the test binaries themselves), found in the folder that
// VANTREL_BIN_DIR names; ctest sets it for every test. A test binary run by hand without it fails
// the test that needs one, with a message that says what to set, instead of crashing on a null name.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vantrel_daemon_executor::testing {

// The build's "bin" folder; a path that names nothing (and a failure of the running test) when
// VANTREL_BIN_DIR is not set.
inline std::filesystem::path test_bin_dir() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  ADD_FAILURE() << "VANTREL_BIN_DIR is not set: run this test through ctest, or set it to the build's "
                   "bin folder (VANTREL_BIN_DIR=<build>/bin), where vantrel_test_sleeper is";
  return "/nonexistent/VANTREL_BIN_DIR-is-not-set";
}

inline std::filesystem::path test_program(std::string_view name) {
  return test_bin_dir() / name;
}

}  // namespace vantrel_daemon_executor::testing
