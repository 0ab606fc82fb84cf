// One case of the engine model check, made from arbitrary bytes: a random catalog (with lists held
// by locked profiles of this device only), a random account on the cloud model, random pull and
// push answers (lost, short, conflicting) and a user edit landing in the middle of a round. Run by
// the fuzz target and, over seeded inputs, by a unit test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vantrel_sync::engine::testing {

// What the case broke, or nothing: a held list that lost a kept entry (or gained one it must not),
// a user's pending edit overwritten, or a push answered with the wrong count that changed something.
std::optional<std::string> run_engine_model(std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& folder);

}  // namespace vantrel_sync::engine::testing
