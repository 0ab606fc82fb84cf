// Small Unicode text helpers of the lock rules (White_Space as ICU defines it).
#pragma once

#include <string>
#include <string_view>

namespace vantrel_core::lock_text {

// `text` with every White_Space character removed, wherever it stands.
std::string remove_white_space(std::string_view text);

}  // namespace vantrel_core::lock_text
