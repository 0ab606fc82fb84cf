// Small ASCII text helpers of the DNS code. UTF-8 repair and White_Space trimming are the runtime's
// (shared/runtime/unicode.h).
#pragma once

#include <string>
#include <string_view>

namespace vantrel_core::dns_text {

// Lowers ASCII A-Z to a-z and leaves every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Removes every trailing '.' character.
std::string_view strip_trailing_dots(std::string_view text);

}  // namespace vantrel_core::dns_text
