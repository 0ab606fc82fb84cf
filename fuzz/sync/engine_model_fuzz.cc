// The engine against the cloud model with random catalogs, pull answers and push results: no held
// list loses a kept entry, a user's edit landing mid-round is never overwritten, and a push answered
// with the wrong count changes nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "sync/engine/testing/engine_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vantrel-engine-model-" + std::to_string(::getpid()));
  if (auto broken = vantrel_sync::engine::testing::run_engine_model(std::span(data, size), folder)) {
    std::fprintf(stderr, "engine model: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
