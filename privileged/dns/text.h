// Small text helpers of the DNS code: lossy UTF-8 decoding and Unicode white-space trimming.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantrel_core::dns_text {

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD. Never fails.
std::string lossy_utf8(std::span<const unsigned char> bytes);

// Removes Unicode White_Space characters (UTF-8 encoded) from both ends.
std::string_view trim_white_space(std::string_view text);

// Lowers ASCII A-Z to a-z and leaves every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Removes every trailing '.' character.
std::string_view strip_trailing_dots(std::string_view text);

}  // namespace vantrel_core::dns_text
