// The command dispatch: the page's invocation of a named command reaches the command's operation
// through the fixed table, at once on the delivering thread or as a task on the shell's runtime,
// and is answered exactly once with a JSON value or an error string.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/runtime/error.h"
#include "ui/commands/dispatch/args.h"
#include "ui/commands/dispatch/command_table.h"

namespace vantrel_ui_commands {

// One answer to the page: a JSON value on success, a JSON string on failure. An object's keys reach
// the page in the order they were written in (a record's own field order); a plain nlohmann::json
// value becomes an answer with its keys sorted.
struct Answer {
  bool ok = true;
  nlohmann::ordered_json value;

  static Answer success(nlohmann::ordered_json v = nullptr) { return Answer{true, std::move(v)}; }
  static Answer error(std::string message) {
    return Answer{false, nlohmann::ordered_json(std::move(message))};
  }
  // The same outcome and value, whatever the order of the objects' keys.
  friend bool operator==(const Answer& a, const Answer& b) {
    return a.ok == b.ok && nlohmann::json(a.value) == nlohmann::json(b.value);
  }
};

// One-shot: called exactly once per answered invocation, from any thread.
using AnswerChannel = std::function<void(Answer)>;

struct Invocation {
  std::string name;
  InvokeBody body = InvokeBody::of_json(nlohmann::json::object());
  // The label of the window that sent the call.
  std::string window_label = "main";
  AnswerChannel answer;
};

// What an operation receives: the command's name, its decoded arguments and the calling window.
struct CallContext {
  std::string name;
  DecodedArgs args;
  std::string window_label;
};

using AtOnceOperation = std::function<Answer(const CallContext&)>;
using SpawnedOperation = std::function<asio::awaitable<Answer>(CallContext)>;

// The operations behind the table's names. A registered name whose operation is not here answers
// "Command {name} not found" once its arguments have been decoded: never a made-up success.
class CommandBodies {
 public:
  CommandBodies();  // holds the bodies the dispatch itself owns (cancelling a sign-in)

  // Errors: a name outside the table, or an operation of the other mode.
  vantrel_runtime::Result<void> add_at_once(std::string_view name, AtOnceOperation op);
  vantrel_runtime::Result<void> add_spawned(std::string_view name, SpawnedOperation op);

  const AtOnceOperation* at_once(std::string_view name) const;
  const SpawnedOperation* spawned(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, AtOnceOperation> at_once_;
  std::unordered_map<std::string_view, SpawnedOperation> spawned_;
};

// The sign-in sequence numbers that `cancel_oidc_login_command` works on: a sign-in whose number
// is at most `login_cancelled_upto` gives up.
std::atomic<std::uint64_t>& login_seq();
std::atomic<std::uint64_t>& login_cancelled_upto();

// "Command {name} not found".
std::string command_not_found(std::string_view name);

// The page's trace members: the trace identifier when `vnTraceId` is exactly 16 characters of
// 0-9 and a-f, and the quiet flag when, besides, `vnTraceQuiet` is JSON true.
std::optional<std::string> ui_trace_of_args(const nlohmann::json& args);
bool ui_trace_is_quiet(const nlohmann::json& args);

class Dispatcher {
 public:
  Dispatcher(asio::any_io_executor runtime, std::shared_ptr<const CommandBodies> bodies);

  // True when the name is registered: the invocation is consumed and answered exactly once (before
  // the call returns for an at-once command, from the task for a spawned one). False for an
  // unknown name: the invocation is left unanswered for the caller.
  bool dispatch(Invocation& invocation);

 private:
  asio::any_io_executor runtime_;
  std::shared_ptr<const CommandBodies> bodies_;
};

// The installed invoke handler: runs the dispatch inside the page's trace and answers an unknown
// name with "Command {name} not found". Any thread; takes no lock.
void handle_invocation(Dispatcher& dispatcher, Invocation invocation);

}  // namespace vantrel_ui_commands
