// Writing JSON text by hand (log lines, small documents built without a JSON value): the one
// string escaper of the tree.
#pragma once

#include <string>
#include <string_view>

namespace vantrel_runtime {

// Appends `text` as a JSON string literal: in double quotes, with \" \\ \n \r \t \b \f, \u00XX for
// the other control characters and DEL, and every ill-formed UTF-8 sequence replaced by U+FFFD (as
// sanitize_utf8 does), so the output is always valid JSON and valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vantrel_runtime
