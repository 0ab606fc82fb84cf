// The spans of the social commands: each command's span carries the fields it names, a kind only
// from the fixed set, and never an invite code or an approval token.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "shared/types/telemetry/dispatch.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "ui/commands/account/account_commands.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace logging = vantrel_types::logging;
namespace uc = vantrel_ui_commands;
using nlohmann::json;

// Every span as it closes: its name and the text of its fields.
class ClosedSpans : public logging::Sink {
 public:
  struct Closed {
    std::string name;
    std::map<std::string, std::string> fields;
  };
  bool enabled(logging::Level, std::string_view, bool, std::string_view) const override { return true; }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(logging::detail::SpanData& span) override {
    Closed c{span.name, {}};
    {
      std::lock_guard lock(span.mu);
      for (const auto& f : span.fields) c.fields[std::string(f.key)] = logging::field_value_text(f.value);
    }
    std::lock_guard lock(mutex);
    closed.push_back(std::move(c));
  }
  // The closed spans of `name`, waiting a little for one: a span closes just after its answer.
  std::vector<Closed> named(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        std::vector<Closed> out;
        for (const auto& c : closed)
          if (c.name == name) out.push_back(c);
        if (!out.empty()) return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  std::vector<Closed> all() {
    std::lock_guard lock(mutex);
    return closed;
  }
  std::mutex mutex;
  std::vector<Closed> closed;
};

class TokenCtx : public uc::testing::SignedOutCtx {
 public:
  explicit TokenCtx(std::string token)
      : SignedOutCtx(std::make_shared<uc::testing::RecordingEmitter>()), token_(std::move(token)) {}
  asio::awaitable<uc::uictx::Outcome<std::string>> auth_jwt() override { co_return token_; }

 private:
  std::string token_;
};

TEST(SocialSpans, FieldsAreTheNamedOnesAndNoSpanHoldsACodeOrAToken) {
  auto recorder = std::make_unique<ClosedSpans>();
  auto* spans = recorder.get();
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(std::move(recorder));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));
  (void)uc::testing::test_runtime();
  fake::FakeCloud cloud;
  ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
  auto app = [](const char* sub) {
    auto bodies = std::make_shared<uc::CommandBodies>();
    uc::uicmd::register_account_commands(
        *bodies, std::make_shared<TokenCtx>(fake::make_test_token("https://id.example", sub, 4'000'000'000)));
    return std::make_unique<uc::Dispatcher>(uc::testing::test_runtime().executor(), bodies);
  };
  auto a = app("ada");
  auto b = app("bob");
  auto run = [](uc::Dispatcher& d, const char* name, json args = json::object()) {
    return uc::testing::invoke(d, name, std::move(args));
  };
  ASSERT_TRUE(run(*a, "create_partnership_invite_command").ok);
  ASSERT_TRUE(run(*b, "preview_partnership_invite_command", {{"inviteCode", "pcode-1"}}).ok);
  ASSERT_TRUE(run(*b, "accept_partnership_invite_command", {{"inviteCode", "pcode-1"}}).ok);
  auto asked =
      run(*a, "create_unlock_request_command", {{"profileId", "work"}, {"message", "m"}, {"kind", "unlock"}});
  ASSERT_TRUE(asked.ok) << asked.value.dump();
  ASSERT_TRUE(run(*b, "approve_unlock_request_command", {{"requestId", asked.value["id"]}}).ok);
  auto claim = run(*a, "claim_unlock_approval_command", {{"profileId", "work"}});
  ASSERT_TRUE(claim.ok);
  ASSERT_FALSE(run(*a, "join_group_via_invite_command", {{"inviteCode", "gcode-secret"}}).ok);
  ASSERT_TRUE(run(*a, "set_group_member_cap_command", {{"groupId", "g"}, {"memberCap", -1}}).ok == false);

  auto created = spans->named("shell.create_unlock_request");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].fields["profile_id"], "work");
  EXPECT_EQ(created[0].fields["kind"], "other") << "free text never reaches the span";
  auto approved = spans->named("shell.approve_unlock_request");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].fields["request_id"], asked.value["id"].get<std::string>());
  auto capped = spans->named("shell.set_group_member_cap");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].fields["member_cap"], "-1");
  EXPECT_EQ(spans->named("shell.preview_partnership_invite").at(0).fields.count("invite_code"), 0u);
  for (const auto& span : spans->all())
    for (const auto& [key, value] : span.fields) {
      EXPECT_EQ(value.find("pcode-"), std::string::npos) << span.name << " " << key;
      EXPECT_EQ(value.find("gcode-secret"), std::string::npos) << span.name << " " << key;
      EXPECT_EQ(value.find("approval-"), std::string::npos) << span.name << " " << key;
    }
  ::unsetenv("VANTREL_SYNC_URI");
}

}  // namespace
