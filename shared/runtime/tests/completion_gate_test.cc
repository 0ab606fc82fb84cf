// The completion gate between a foreign thread and a handler of an io_context: a completion reaches
// the handler on its strand, once, and what it carries is released there; a context destroyed first
// drops its parked handlers itself, and a completion after that touches nothing.
#include "shared/runtime/completion_gate.h"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

namespace gate = vantrel_runtime::completion_gate;

// What a completion carried and where it was let go.
struct Carried {
  std::thread::id* released_on;
  ~Carried() { *released_on = std::this_thread::get_id(); }
};

TEST(CompletionGate, AForeignCompletionRunsTheHandlerOnItsStrandOnceAndReleasesWhatItCarriedThere) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::optional<int> got;
  std::thread::id ran_on;
  std::thread::id released_on;
  auto ticket = gate::park(asio::bind_executor(strand, [&](int value) {
    got = value;
    ran_on = std::this_thread::get_id();
  }));

  bool first = false, second = true;
  std::thread foreign([&] {
    first = ticket.complete(std::make_shared<Carried>(Carried{&released_on}), 7);
    second = ticket.complete(nullptr, 8);
  });
  foreign.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(got);  // posted, not run on the foreign thread
  io.run();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(released_on, std::this_thread::get_id());
}

TEST(CompletionGate, AContextDestroyedFirstDropsItsHandlersAndALateCompletionTouchesNothing) {
  std::weak_ptr<int> handler_state;
  std::function<bool(std::shared_ptr<void>)> late;
  bool ran = false;
  {
    asio::io_context io;
    auto state = std::make_shared<int>(0);
    handler_state = state;
    auto ticket = gate::park(
        asio::bind_executor(asio::make_strand(io), [state = std::move(state), &ran](int) { ran = true; }));
    late = [ticket](std::shared_ptr<void> held) { return ticket.complete(std::move(held), 1); };
    EXPECT_FALSE(handler_state.expired());
  }
  EXPECT_TRUE(handler_state.expired());  // dropped by the context's own destruction

  std::thread::id released_on;
  bool completed = true;
  std::thread foreign([&] { completed = late(std::make_shared<Carried>(Carried{&released_on})); });
  const auto foreign_id = foreign.get_id();
  foreign.join();
  EXPECT_FALSE(completed);
  EXPECT_FALSE(ran);
  EXPECT_EQ(released_on, foreign_id);  // nowhere else to go
}

}  // namespace
