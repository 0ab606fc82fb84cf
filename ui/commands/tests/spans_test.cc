#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/dispatch.h"
#include "ui/commands/dispatch/dispatch.h"

namespace vantrel_ui_commands {
namespace {

namespace logging = vantrel_types::logging;

// Records every span that opens: name and the text of its fields.
class SpanRecorder : public logging::Sink {
 public:
  struct Opened {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  bool enabled(logging::Level, std::string_view, bool, std::string_view) const override { return true; }
  std::uint8_t most_verbose() const override { return 0; }
  void on_new_span(logging::detail::SpanData& span) override {
    Opened o{span.name, {}};
    {
      std::lock_guard lock(span.mu);
      for (const auto& f : span.fields) o.fields.emplace_back(f.key, logging::field_value_text(f.value));
    }
    std::lock_guard lock(mutex);
    opened.push_back(std::move(o));
  }
  std::mutex mutex;
  std::vector<Opened> opened;
};

TEST(CommandSpans, EveryDispatchIsMarkedWithItsKindAndRuns) {
  auto recorder = std::make_unique<SpanRecorder>();
  auto* spans = recorder.get();
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(std::move(recorder));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));

  vantrel_runtime::Runtime runtime;
  Dispatcher d(runtime.executor(), std::make_shared<CommandBodies>());
  Invocation sync;
  sync.name = "cancel_oidc_login_command";
  sync.answer = [](Answer) {};
  handle_invocation(d, std::move(sync));
  std::promise<void> done;
  Invocation async;
  async.name = "list_profiles_command";
  async.answer = [&](Answer) { done.set_value(); };
  handle_invocation(d, std::move(async));
  done.get_future().wait();

  std::lock_guard lock(spans->mutex);
  std::vector<std::string> names;
  for (const auto& o : spans->opened) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ipc::request::handler", "ipc::request::run",
                                             "ipc::request::handler", "ipc::request::run"}));
  auto field = [](const SpanRecorder::Opened& o, const std::string& key) {
    for (const auto& [k, v] : o.fields)
      if (k == key) return v;
    return std::string("<none>");
  };
  ASSERT_EQ(spans->opened.size(), 4u);
  EXPECT_EQ(field(spans->opened[0], "cmd"), "cancel_oidc_login_command");
  EXPECT_EQ(field(spans->opened[0], "kind"), "sync");
  EXPECT_EQ(field(spans->opened[0], "is_internal"), "false");
  EXPECT_EQ(field(spans->opened[2], "cmd"), "list_profiles_command");
  EXPECT_EQ(field(spans->opened[2], "kind"), "async");
  EXPECT_NE(field(spans->opened[2], "loc.line"), field(spans->opened[0], "loc.line"));
}

}  // namespace
}  // namespace vantrel_ui_commands
