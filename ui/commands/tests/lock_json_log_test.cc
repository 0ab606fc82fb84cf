// A lock text that does not read keeps the stored lock, and the warning names the fault without
// the text's bytes: a lock password must never reach a log.
#include <gtest/gtest.h>

#include <mutex>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_client/daemon_calls.h"

namespace {

namespace logging = vantrel_types::logging;
namespace pb = vantrel_daemon_protobuf;

class MessageSink : public logging::Sink {
 public:
  bool enabled(logging::Level, std::string_view, bool, std::string_view) const override { return true; }
  std::uint8_t most_verbose() const override { return 0; }
  void on_event(const logging::Event& e) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(e.message);
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST(LockJson, AFaultyLockTextIsLoggedWithoutItsBytes) {
  auto sink = std::make_unique<MessageSink>();
  auto* seen = sink.get();
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(std::move(sink));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));

  pb::Profile current;
  current.set_id("p");
  current.mutable_lock()->set_lock_type_set(true);
  current.mutable_lock()->mutable_restart();
  for (const char* text :
       {R"({"lock_type_set":true,"lock_type":{"type":"Password","value":{"password":"s3cret-pw)",
        R"({"lock_type_set":true,"lock_type":{"type":"Password","value":{"password":["s3cret-pw"]}}})",
        R"({"lock_type_set":"s3cret-pw"})"}) {
    SCOPED_TRACE(text);
    vantrel_ui_commands::grpc_client::ProfileEdit edit;
    edit.id = "p";
    edit.lock_json = text;
    auto out = vantrel_ui_commands::grpc_client::apply_edit(current, edit);
    EXPECT_TRUE(out.lock().has_restart()) << "the stored lock stays";
  }
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->messages.size(), 3u);
  for (const auto& m : seen->messages) {
    EXPECT_TRUE(m.starts_with("update_profile: lock JSON parse failed (")) << m;
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  }
  // The strict reader's own words for the text cut short inside the password.
  EXPECT_NE(seen->messages[0].find("EOF while parsing a string"), std::string::npos) << seen->messages[0];
}

}  // namespace
