// Small text helpers of the policy core over the shared Unicode helpers (trim with
// vantrel_runtime::trim_white_space). Input is UTF-8; an invalid
// sequence reads as U+FFFD so that no helper ever splits or misreads a character.
#pragma once

#include <string>
#include <string_view>

namespace vantrel_core::text {

// Full Unicode lower-casing (may change the length).
std::string to_lower(std::string_view s);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
// Letters and numerals of any script.
bool is_alphanumeric(char32_t c);
// Decodes one code point at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i);

inline bool ends_with_dot_boundary(std::string_view host, std::string_view suffix) {
  return host.size() > suffix.size() && host.ends_with(suffix) &&
         host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace vantrel_core::text
