// What the terminal hears of the root helper as the heartbeat's pings succeed and fail.
#include "daemon/executor/privileged_client/presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/text_line.h"

namespace {

namespace logging = vantrel_types::logging;
using vantrel_daemon_executor::privileged_client::HelperPresence;

// The terminal's lines (notices and errors, as the daemon's terminal has them) for these pings.
std::vector<std::string> said(const std::vector<bool>& pings) {
  std::vector<std::string> lines;
  const auto filter = *logging::Filter::parse("info");
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(logging::make_text_line_sink(
      filter, [&](std::string_view line) { lines.emplace_back(line); }, "daemon", {},
      logging::TextLines::Notices));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));
  HelperPresence presence;
  for (bool answered : pings) presence.saw(answered, "connection refused");
  logging::replace_dispatcher_for_test(nullptr);
  for (auto& l : lines) l = l.substr(l.find("daemon: ") + 8);
  return lines;
}

bool starts(const std::string& line, std::string_view with) {
  return line.starts_with(with);
}

TEST(HelperPresence, WaitingIsSaidOnceThenArrivalLossAndReturnEachAsTheyHappen) {
  const auto lines = said({false, false, false, true, true, false, false, true});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(starts(lines[0], "waiting for the root helper")) << lines[0];
  EXPECT_TRUE(starts(lines[1], "the root helper answered")) << lines[1];
  EXPECT_TRUE(starts(lines[2], "lost the root helper")) << lines[2];
  EXPECT_NE(lines[2].find("error=\"connection refused\""), std::string::npos) << lines[2];
  EXPECT_TRUE(starts(lines[3], "the root helper is back")) << lines[3];
}

TEST(HelperPresence, AHelperThereFromTheStartIsOnlySaidToAnswer) {
  const auto lines = said({true, true, true});
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(starts(lines[0], "the root helper answered")) << lines[0];
}

}  // namespace
