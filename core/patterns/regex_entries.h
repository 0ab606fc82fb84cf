// Parsing helpers of block entries: which entries the expression engine accepts, and how a
// `|`-joined compound splits into entries without cutting a group or a character class apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel_core::regex_entries {

// True when the expression engine's parser accepts the whole entry.
bool is_parsable_entry(std::string_view entry);

// Splits at every `|` outside parentheses, outside a character class and not behind a backslash; a
// run held together by grouping is kept as one entry only when it parses.
std::vector<std::string> split_pipe_compound(std::string_view text);

// The entries, in order and unchanged, whose trimmed text is plain or parses.
std::vector<std::string> without_unparsable_regex_entries(const std::vector<std::string>& entries);

}  // namespace vantrel_core::regex_entries
