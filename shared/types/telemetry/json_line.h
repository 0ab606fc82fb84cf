// One JSON object per line for console and developer-file output, with the trace and span ids of
// the span an event belongs to appended when the trace pipeline knows them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/runtime/json_text.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/filter.h"

namespace vantrel_types::logging {

// The runtime's: a JSON string literal with invalid UTF-8 as U+FFFD, and the UTF-8 repair.
using vantrel_runtime::append_json_string;
using vantrel_runtime::sanitize_utf8;
// Appends a field value as JSON (text as string, numbers, booleans; non-finite floats as text).
void append_json_value(std::string& out, const FieldValue& v);
// RFC 3339 UTC with six fraction digits and "Z".
void append_rfc3339_micros(std::string& out, std::chrono::system_clock::time_point t);

// Formats one event as a line ending in "\n".
void format_event_line(std::string& out, const Event& event);

// Receives one whole line (with its newline). Must be safe to call from any thread.
using LineWriter = std::function<void(std::string_view line)>;

// Writes whole lines to a file descriptor with one write(2) each, retrying short writes.
void write_all_fd(int fd, std::string_view data);

// The console and developer-file sink.
std::unique_ptr<Sink> make_line_sink(Filter filter, LineWriter writer);

}  // namespace vantrel_types::logging
