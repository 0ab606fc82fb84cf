// The terminal's short lines beside the developer file: which events a person at the terminal sees.
#include "shared/types/telemetry/text_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/notice.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_types::logging {
namespace {

using testing::CapturedLines;

enum class Kind { Plain, Notice };

struct Case {
  const char* what;
  Kind kind;
  Level level;
  const char* target;
  const char* message;
  bool on_terminal;
  bool in_file;
};

void emit_case(const Case& c) {
  if (c.kind == Kind::Notice) {
    VANTREL_NOTICE(c.level, c.target, c.message, {"pid", 42});
  } else {
    VANTREL_LOG(c.level, c.target, c.message, {"pid", 42});
  }
}

bool holds(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The terminal and the file as the set-up builds them, with `filter` on both.
void install(CapturedLines& terminal, CapturedLines& file, std::string_view filter) {
  const Filter f = *Filter::parse(filter);
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(make_text_line_sink(f, terminal.writer(), "daemon", {}, text_lines_for(f)));
  sinks.push_back(make_line_sink(f, file.writer()));
  replace_dispatcher_for_test(std::make_unique<Dispatcher>(std::move(sinks)));
}

void check(const std::vector<Case>& cases, std::string_view filter) {
  CapturedLines terminal, file;
  install(terminal, file, filter);
  for (const auto& c : cases) emit_case(c);
  testing::uninstall();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " under \"" + std::string(filter) + "\"");
    EXPECT_EQ(holds(terminal.lines, std::string("daemon: ") + c.message), c.on_terminal);
    EXPECT_EQ(holds(file.lines, std::string("\"message\":\"") + c.message + "\""), c.in_file);
  }
}

TEST(TextLines, TheTerminalShowsNoticesAndErrorsAndTheFileKeepsEverything) {
  const std::vector<Case> cases = {
      {"the start", Kind::Notice, Level::Info, "vantrel_daemon_server", "the daemon started", true, true},
      {"the helper lost", Kind::Notice, Level::Warn, "vantrel_daemon_executor::privileged_client",
       "lost the root helper", true, true},
      {"a program ended", Kind::Notice, Level::Info, "vantrel_app_blocker", "ended Focus Thief", true, true},
      {"an error", Kind::Plain, Level::Error, "vantrel_daemon_backend", "the store could not be read", true,
       true},
      {"a round that found nothing", Kind::Plain, Level::Info, "vantrel_app_blocker",
       "enforce tick found nothing to kill", false, true},
      {"a warning before the helper runs", Kind::Plain, Level::Warn,
       "vantrel_daemon_executor::privileged_client", "load the provisioned mTLS material", false, true},
      {"a focus change", Kind::Plain, Level::Info, "vantrel_daemon_backend::desktop",
       "desktop: window focus changed", false, true},
      {"a notice below the filter", Kind::Notice, Level::Debug, "vantrel_daemon_server", "a quiet notice",
       false, false},
  };
  check(cases, "info");
}

TEST(TextLines, ATargetNamedByTheFilterOrADebugFilterShowsItsPlainEvents) {
  check(
      {{"a named target's info", Kind::Plain, Level::Info, "vantrel::asked", "asked for by name", true, true},
       {"another target's info", Kind::Plain, Level::Info, "vantrel::other", "not asked for", false, true}},
      "info,vantrel::asked=info");
  check({{"info under debug", Kind::Plain, Level::Info, "vantrel::other", "everything at debug", true, true},
         {"debug under debug", Kind::Plain, Level::Debug, "vantrel::other", "a debug line", true, true}},
        "debug");
}

}  // namespace
}  // namespace vantrel_types::logging
