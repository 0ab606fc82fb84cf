#include "ui/commands/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include "shared/runtime/runtime.h"
#include "shared/types/span_state/span_state.h"

namespace vantrel_ui_commands {
namespace {

using nlohmann::json;

// Collects the answers one invocation receives.
struct Answers {
  std::mutex mutex;
  std::vector<Answer> got;
  std::promise<void> first;
  bool fulfilled = false;

  AnswerChannel channel() {
    return [this](Answer a) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(a));
      if (!fulfilled) {
        fulfilled = true;
        first.set_value();
      }
    };
  }
  Answer wait() {
    auto f = first.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(mutex);
    return got.empty() ? Answer{} : got.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

Invocation call(std::string name, json args, Answers& answers) {
  Invocation inv;
  inv.name = std::move(name);
  inv.body = InvokeBody::of_json(std::move(args));
  inv.answer = answers.channel();
  return inv;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : bodies(std::make_shared<CommandBodies>()) {}

  Dispatcher dispatcher() { return Dispatcher(runtime.executor(), bodies); }

  vantrel_runtime::Runtime runtime;
  std::shared_ptr<CommandBodies> bodies;
};

TEST_F(DispatchTest, UnknownNamesAreAnsweredOnceWithNotFoundCarryingTheNameAsSent) {
  auto d = dispatcher();
  for (const char* name :
       {"List_profiles_command", "list_profiles_command ", "list_profiles", "set_sync_endpoint_command"}) {
    Answers answers;
    Invocation inv = call(name, json::object(), answers);
    EXPECT_FALSE(d.dispatch(inv)) << name;
    EXPECT_EQ(answers.count(), 0u) << "the dispatcher leaves an unknown call to the shell";
    handle_invocation(d, call(name, json::object(), answers));
    EXPECT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.wait(), Answer::error(std::string("Command ") + name + " not found"));
  }
}

TEST_F(DispatchTest, RegisteredCommandWithoutBodyIsNotFoundAfterItsArguments) {
  auto d = dispatcher();
  Answers missing;
  Invocation inv = call("set_profile_enabled_command", json::object(), missing);
  EXPECT_TRUE(d.dispatch(inv));
  EXPECT_EQ(
      missing.wait().value,
      "invalid args `id` for command `set_profile_enabled_command`: command set_profile_enabled_command "
      "missing required key id");

  Answers unbuilt;
  handle_invocation(d, call("set_profile_enabled_command", {{"id", "p"}, {"enabled", true}}, unbuilt));
  EXPECT_EQ(unbuilt.wait(), Answer::error("Command set_profile_enabled_command not found"));

  Answers at_once;
  handle_invocation(d, call("open_external_url", {{"url", "https://example.org"}}, at_once));
  EXPECT_EQ(at_once.count(), 1u);
  EXPECT_EQ(at_once.wait(), Answer::error("Command open_external_url not found"));
}

TEST_F(DispatchTest, AtOnceRunsOnTheDeliveringThreadSpawnedOnTheRuntime) {
  std::thread::id at_once_thread, spawned_thread;
  ASSERT_TRUE(bodies
                  ->add_at_once("get_sync_endpoint_command",
                                [&](const CallContext&) {
                                  at_once_thread = std::this_thread::get_id();
                                  return Answer::success(json{{"activeUri", "x"}});
                                })
                  .has_value());
  ASSERT_TRUE(bodies
                  ->add_spawned("get_profile_command",
                                [&](CallContext ctx) -> asio::awaitable<Answer> {
                                  spawned_thread = std::this_thread::get_id();
                                  co_return Answer::success(json{{"id", ctx.args["id"]}});
                                })
                  .has_value());
  auto d = dispatcher();
  Answers a;
  handle_invocation(d, call("get_sync_endpoint_command", json::object(), a));
  EXPECT_EQ(a.count(), 1u) << "answered before the dispatch returned";
  EXPECT_EQ(a.wait().value, json({{"activeUri", "x"}}));
  EXPECT_EQ(at_once_thread, std::this_thread::get_id());

  Answers b;
  handle_invocation(d, call("get_profile_command", {{"id", "p1"}}, b));
  EXPECT_EQ(b.wait(), Answer::success(json({{"id", "p1"}})));
  EXPECT_NE(spawned_thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, OperationsOfTheWrongModeOrOutsideTheTableAreRefused) {
  auto noop_spawned = [](CallContext) -> asio::awaitable<Answer> { co_return Answer::success(); };
  EXPECT_FALSE(
      bodies->add_at_once("list_profiles_command", [](const CallContext&) { return Answer::success(); }));
  EXPECT_FALSE(bodies->add_spawned("open_external_url", noop_spawned));
  EXPECT_FALSE(bodies->add_spawned("made_up_command", noop_spawned));
}

TEST_F(DispatchTest, ErrorsAndThrowsReachThePageAsStrings) {
  ASSERT_TRUE(bodies->add_spawned(
      "delete_profile_command", [](CallContext) -> asio::awaitable<Answer> { co_return Answer::error(""); }));
  ASSERT_TRUE(bodies->add_spawned("get_profile_command", [](CallContext) -> asio::awaitable<Answer> {
    throw std::runtime_error("store unreadable");
    co_return Answer::success();
  }));
  ASSERT_TRUE(bodies->add_spawned("list_profiles_command", [](CallContext) -> asio::awaitable<Answer> {
    co_return Answer::success(json("\xff\xfe"));
  }));
  auto d = dispatcher();
  Answers empty, thrown, unserialisable;
  handle_invocation(d, call("delete_profile_command", {{"id", "p"}}, empty));
  handle_invocation(d, call("get_profile_command", {{"id", "p"}}, thrown));
  handle_invocation(d, call("list_profiles_command", json::object(), unserialisable));
  EXPECT_EQ(empty.wait(), Answer::error(""));
  EXPECT_EQ(thrown.wait(), Answer::error("store unreadable"));
  auto u = unserialisable.wait();
  EXPECT_FALSE(u.ok);
  EXPECT_TRUE(u.value.is_string());
}

TEST_F(DispatchTest, RawBytesRunCommandsWithoutParameters) {
  ASSERT_TRUE(bodies->add_spawned("list_profiles_command", [](CallContext) -> asio::awaitable<Answer> {
    co_return Answer::success(json::array());
  }));
  auto d = dispatcher();
  Answers ok, refused;
  Invocation a{"list_profiles_command", InvokeBody::of_bytes("\x00\x01"), "main", ok.channel()};
  Invocation b{"get_profile_command", InvokeBody::of_bytes("\x00\x01"), "main", refused.channel()};
  handle_invocation(d, std::move(a));
  handle_invocation(d, std::move(b));
  EXPECT_EQ(ok.wait(), Answer::success(json::array()));
  EXPECT_EQ(refused.wait().value,
            "invalid args `id` for command `get_profile_command`: command get_profile_command expected a "
            "value for key "
            "id but the IPC call used a bytes payload");
}

TEST_F(DispatchTest, TwoQuickInvocationsOfOneSpawnedCommandBothAnswer) {
  ASSERT_TRUE(bodies->add_spawned("get_profile_command", [](CallContext ctx) -> asio::awaitable<Answer> {
    co_return Answer::success(ctx.args["id"]);
  }));
  auto d = dispatcher();
  Answers one, two;
  handle_invocation(d, call("get_profile_command", {{"id", "1"}}, one));
  handle_invocation(d, call("get_profile_command", {{"id", "2"}}, two));
  EXPECT_EQ(one.wait().value, "1");
  EXPECT_EQ(two.wait().value, "2");
}

TEST_F(DispatchTest, PageTraceIsEnteredForTheDispatchAndRestoredAfter) {
  std::optional<std::uint64_t> seen;
  bool seen_quiet = false;
  ASSERT_TRUE(bodies->add_at_once("get_sync_endpoint_command", [&](const CallContext&) {
    seen = vantrel_span_state::remote_trace();
    seen_quiet = vantrel_span_state::remote_trace_is_quiet();
    return Answer::success();
  }));
  ASSERT_TRUE(bodies->add_at_once("show_desktop_notification_command",
                                  [](const CallContext&) -> Answer { throw std::runtime_error("boom"); }));
  auto d = dispatcher();
  struct Case {
    json args;
    std::optional<std::uint64_t> trace;
    bool quiet;
  };
  const Case cases[] = {
      {{{"vnTraceId", "00000000000000ab"}, {"vnTraceQuiet", true}}, 0xab, true},
      {{{"vnTraceId", "00000000000000ab"}, {"vnTraceQuiet", "true"}}, 0xab, false},
      {{{"vnTraceId", "00000000000000AB"}, {"vnTraceQuiet", true}}, std::nullopt, false},
      {{{"vnTraceId", "0000000000000ab"}}, std::nullopt, false},
      {{{"vnTraceId", "00000000000000abc"}}, std::nullopt, false},
      {{{"vnTraceId", "0000000000000000"}}, std::nullopt, false},
      {{{"vnTraceQuiet", true}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    seen.reset();
    seen_quiet = false;
    Answers a;
    handle_invocation(d, call("get_sync_endpoint_command", c.args, a));
    EXPECT_EQ(seen, c.trace) << c.args.dump();
    EXPECT_EQ(seen_quiet, c.quiet) << c.args.dump();
    EXPECT_EQ(vantrel_span_state::remote_trace(), std::nullopt);
  }
  // An operation that throws is answered, and the slot is back afterwards.
  Answers thrown;
  handle_invocation(
      d, call("show_desktop_notification_command",
              {{"title", "t"}, {"body", "b"}, {"loud", false}, {"vnTraceId", "00000000000000ab"}}, thrown));
  EXPECT_EQ(thrown.wait(), Answer::error("boom"));
  EXPECT_EQ(vantrel_span_state::remote_trace(), std::nullopt);
}

TEST_F(DispatchTest, CancellingASignInRaisesTheMarkAndNeverLowersIt) {
  auto d = dispatcher();
  login_seq().store(7);
  login_cancelled_upto().store(3);
  Answers a;
  handle_invocation(d, call("cancel_oidc_login_command", json::object(), a));
  EXPECT_EQ(a.wait(), Answer::success(nullptr));
  EXPECT_EQ(login_cancelled_upto().load(), 7u);
  login_seq().store(5);
  Answers b;
  handle_invocation(d, call("cancel_oidc_login_command", json::object(), b));
  EXPECT_EQ(login_cancelled_upto().load(), 7u);
}

}  // namespace
}  // namespace vantrel_ui_commands
