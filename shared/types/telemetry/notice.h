// Notices: the events a person at the terminal acts on (the start, the root helper's arrival and
// loss, a profile switching, a block). The terminal's short lines (text_line.h) show notices and
// errors and leave every other event to the files; every other sink takes a notice as any event of
// its level.
//
//   VLOG_NOTICE("vantrel_daemon_server", "Starting VantrelDaemon server");
//   VLOG_NOTICE_WARN(kTarget, "lost the root helper ...", {"error", why});
#pragma once

#include "shared/types/telemetry/log.h"

namespace vantrel_types::logging {

// `emit_at` for a notice.
void emit_notice_at(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, const char* file, unsigned line) noexcept;

}  // namespace vantrel_types::logging

#define VANTREL_NOTICE(level, target, message, ...)                                                   \
  do {                                                                                                \
    if (::vantrel_types::logging::enabled((level), (target)))                                         \
      ::vantrel_types::logging::emit_notice_at((level), (target), (message), {__VA_ARGS__}, __FILE__, \
                                               static_cast<unsigned>(__LINE__));                      \
  } while (0)

// At INFO for what happens as it should, at WARN for what the person should act on (the root helper
// lost, a blocked program that outlived its end).
#define VLOG_NOTICE(target, message, ...) \
  VANTREL_NOTICE(::vantrel_types::logging::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_NOTICE_WARN(target, message, ...) \
  VANTREL_NOTICE(::vantrel_types::logging::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
