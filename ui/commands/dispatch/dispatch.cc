#include "ui/commands/dispatch/dispatch.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <exception>

#include "shared/runtime/json_text.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "ui/commands/dispatch/ui_telemetry.h"

namespace vantrel_ui_commands {
namespace {

using nlohmann::json;

// Delivers at most one answer, however often it is asked to.
class OnceAnswer {
 public:
  explicit OnceAnswer(AnswerChannel channel) : channel_(std::move(channel)) {}
  void operator()(Answer answer) {
    if (!channel_) return;
    auto channel = std::move(channel_);
    channel_ = nullptr;
    channel(std::move(answer));
  }

 private:
  AnswerChannel channel_;
};

// A success value the page cannot read (invalid UTF-8 in a string) becomes the serialisation
// error's text.
Answer serialisable(Answer answer) {
  if (!answer.ok || vantrel_runtime::json_strings_valid_utf8(answer.value)) return answer;
  try {
    (void)answer.value.dump();
  } catch (const json::exception& e) {
    return Answer::error(e.what());
  }
  return answer;
}

namespace logging = vantrel_types::logging;

// The dispatch mark of a command: opened, entered and closed at once. The command's place in the
// table stands in for its source location.
void mark_dispatch(const CommandSpec& spec, bool at_once) {
  auto line = static_cast<unsigned>(&spec - command_table().data()) + 1;
  logging::Span mark(logging::Level::Debug, "app_lib", "ipc::request::handler",
                     {{"cmd", spec.name},
                      {"kind", at_once ? std::string_view("sync") : std::string_view("async")},
                      {"loc.line", line},
                      {"loc.col", 1u},
                      {"is_internal", false}});
}

Answer cancel_oidc_login(const CallContext&) {
  auto seq = login_seq().load(std::memory_order_acquire);
  auto& upto = login_cancelled_upto();
  auto current = upto.load(std::memory_order_acquire);
  while (current < seq && !upto.compare_exchange_weak(current, seq, std::memory_order_acq_rel)) {
  }
  return Answer::success();
}

}  // namespace

std::atomic<std::uint64_t>& login_seq() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::atomic<std::uint64_t>& login_cancelled_upto() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::string command_not_found(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

std::optional<std::string> ui_trace_of_args(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("vnTraceId");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() != 16) return std::nullopt;
  bool hex = std::all_of(s.begin(), s.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::nullopt;
  return s;
}

bool ui_trace_is_quiet(const json& args) {
  if (!ui_trace_of_args(args)) return false;
  auto it = args.find("vnTraceQuiet");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

CommandBodies::CommandBodies() {
  (void)add_at_once("cancel_oidc_login_command", cancel_oidc_login);
}

vantrel_runtime::Result<void> CommandBodies::add_at_once(std::string_view name, AtOnceOperation op) {
  const auto* spec = find_command(name);
  if (spec == nullptr) return vantrel_runtime::fail("no such command: " + std::string(name));
  if (spec->mode != CommandMode::kAtOnce)
    return vantrel_runtime::fail("command runs as a task: " + std::string(name));
  at_once_[spec->name] = std::move(op);
  return {};
}

vantrel_runtime::Result<void> CommandBodies::add_spawned(std::string_view name, SpawnedOperation op) {
  const auto* spec = find_command(name);
  if (spec == nullptr) return vantrel_runtime::fail("no such command: " + std::string(name));
  if (spec->mode != CommandMode::kSpawned)
    return vantrel_runtime::fail("command runs at once: " + std::string(name));
  spawned_[spec->name] = std::move(op);
  return {};
}

const AtOnceOperation* CommandBodies::at_once(std::string_view name) const {
  auto it = at_once_.find(name);
  return it == at_once_.end() ? nullptr : &it->second;
}

const SpawnedOperation* CommandBodies::spawned(std::string_view name) const {
  auto it = spawned_.find(name);
  return it == spawned_.end() ? nullptr : &it->second;
}

Dispatcher::Dispatcher(asio::any_io_executor runtime, std::shared_ptr<const CommandBodies> bodies)
    : runtime_(std::move(runtime)), bodies_(std::move(bodies)) {}

bool Dispatcher::dispatch(Invocation& invocation) {
  const CommandSpec* spec = find_command(invocation.name);
  if (spec == nullptr) return false;

  if (spec->mode == CommandMode::kAtOnce) {
    mark_dispatch(*spec, true);
    logging::Span run(logging::Level::Debug, "app_lib", "ipc::request::run");
    OnceAnswer answer(std::move(invocation.answer));
    auto args = decode_args(*spec, invocation.body);
    if (!args) {
      answer(Answer::error(std::move(args.error())));
      return true;
    }
    const auto* op = bodies_->at_once(spec->name);
    if (op == nullptr) {
      answer(Answer::error(command_not_found(spec->name)));
      return true;
    }
    CallContext ctx{std::string(spec->name), std::move(*args), std::move(invocation.window_label)};
    try {
      answer(serialisable((*op)(ctx)));
    } catch (const std::exception& e) {
      answer(Answer::error(e.what()));
    }
    return true;
  }

  // Spawned: the task owns the invocation, decodes, runs the operation and answers when it ends.
  // Its run span lives as long as the task; the operation runs inside it and inside the page's
  // trace (entered around each of its steps), so the command's spans and daemon calls belong to it.
  mark_dispatch(*spec, false);
  auto run = logging::SpanHandle::create(logging::Level::Debug, "app_lib", "ipc::request::run");
  auto remote = ui_telemetry::current_remote_trace();
  auto task = [spec, bodies = bodies_, run, remote,
               inv = std::move(invocation)]() mutable -> asio::awaitable<void> {
    OnceAnswer answer(std::move(inv.answer));
    auto args = [&] {
      auto entered = run.enter();
      return decode_args(*spec, inv.body);
    }();
    if (!args) {
      answer(Answer::error(std::move(args.error())));
      co_return;
    }
    const auto* op = bodies->spawned(spec->name);
    if (op == nullptr) {
      answer(Answer::error(command_not_found(spec->name)));
      co_return;
    }
    CallContext ctx{std::string(spec->name), std::move(*args), std::move(inv.window_label)};
    std::optional<Answer> result;
    std::string failure;
    try {
      result = co_await ui_telemetry::in_trace(remote, run, (*op)(std::move(ctx)));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    answer(result ? serialisable(std::move(*result)) : Answer::error(failure));
  };
  // Each command runs on a strand of its own: time limits race two branches on the task's executor.
  asio::co_spawn(asio::make_strand(runtime_), std::move(task), asio::detached);
  return true;
}

void handle_invocation(Dispatcher& dispatcher, Invocation invocation) {
  std::optional<std::string> trace;
  bool quiet = false;
  if (!invocation.body.is_raw()) {
    trace = ui_trace_of_args(*invocation.body.json);
    quiet = ui_trace_is_quiet(*invocation.body.json);
  }
  std::optional<std::string_view> trace_view;
  if (trace) trace_view = *trace;
  bool known = vantrel_types::telemetry::in_remote_trace_as(trace_view, quiet,
                                                            [&] { return dispatcher.dispatch(invocation); });
  if (!known && invocation.answer) invocation.answer(Answer::error(command_not_found(invocation.name)));
}

}  // namespace vantrel_ui_commands
