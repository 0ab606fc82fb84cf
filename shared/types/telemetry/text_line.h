// The short form of a console line, for a person at a terminal: the local time, the level, the
// component and the message, then the fields as key=value. One line per event, never coloured; the
// JSON lines stay the form of files and of consoles that are not terminals.
//
//   15:02:06 WARN  daemon: privileged helper unreachable  error="connection refused" attempt=3
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/json_line.h"

namespace vantrel_types::logging {

// Formats one event as a line ending in "\n". Text fields are quoted when they hold a space, a quote,
// an equals sign or a control character; control characters are escaped, so one event is one line.
void format_event_text(std::string& out, const Event& event, std::string_view component);

// Which of the events its filter passes the short form shows.
enum class TextLines {
  // Notices (notice.h), errors, and the events of a target the filter names (asked for by name); the
  // files keep the rest. A person at the terminal sees what they act on, not the daemon's rounds.
  Notices,
  // Everything the filter passes.
  Every,
};
// Notices, unless the filter's bare level is more verbose than info ("debug", "trace"): a developer
// who asks for more at the terminal gets it there.
TextLines text_lines_for(const Filter& filter);

// The console sink in the short form. Events of a target that starts with one of `quiet_targets` are
// left out (the file keeps them).
std::unique_ptr<Sink> make_text_line_sink(Filter filter, LineWriter writer, std::string component,
                                          std::vector<std::string> quiet_targets = {},
                                          TextLines lines = TextLines::Every);

}  // namespace vantrel_types::logging
