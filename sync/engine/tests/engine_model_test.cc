// The engine model check (the fuzz target's) over seeded random inputs, so that it runs with the
// tests too.
#include "sync/engine/testing/engine_model.h"

#include <gtest/gtest.h>

#include <random>

#include "sync/engine/tests/engine_fixture.h"

namespace vantrel_sync::engine::testing {
namespace {

TEST(EngineModel, RandomCatalogsAndAnswersKeepHoldsEditsAndShortAnswers) {
  const auto folder = scratch_dir("engine-model");
  std::mt19937 gen(2026);
  for (int i = 0; i < 150; ++i) {
    std::vector<std::uint8_t> bytes(std::uniform_int_distribution<int>(8, 160)(gen));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    const auto broken = run_engine_model(bytes, folder);
    ASSERT_FALSE(broken) << "case " << i << ": " << *broken;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantrel_sync::engine::testing
