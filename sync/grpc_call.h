// gRPC C++ calls as coroutines: one attempt of a unary call, the opening of a server stream and its
// reads, each started on gRPC's callback API and resumed on the awaiting coroutine's executor.
//
// The cloud calls go through gRPC's generic client with the request already serialised, so that a
// resend reuses the same bytes and each attempt gets its own ClientContext. Answers are decoded
// with the system's strict protobuf decoder.
//
// Cancelling the awaiting coroutine (a deadline, an aborted task) cancels the call: the peer sees the
// stream reset, and the wait ends with operation_aborted. An answer that arrived before the
// cancellation took effect is returned all the same. Metadata that gRPC C++ would abort the process
// on is never handed to it: such an attempt fails with INTERNAL before anything is sent.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "shared/runtime/completion_gate.h"
#include "shared/runtime/detail/task_executor.h"
#include "shared/types/messages/codec.h"
#include "sync/call.h"

namespace vantrel_sync::grpc_call {

// One value handed from a gRPC thread to one waiting coroutine, with a way to cancel what will
// produce it. Thread-safe.
template <class R>
class Shot {
 public:
  using Waiter = std::function<void(std::optional<R>)>;

  // What cancel() runs (at most once); set before the producer starts.
  void set_canceller(std::function<void()> canceller) {
    std::lock_guard lock(mutex_);
    canceller_ = std::move(canceller);
  }
  // Hands the value over (once). Never blocks on the waiter.
  void deliver(R value) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiter_) {
        waiter = std::move(waiter_);
        waiter_ = nullptr;
      } else {
        value_.emplace(std::move(value));
        return;
      }
    }
    waiter(std::optional<R>(std::move(value)));
  }
  // Runs `waiter` with the value, now when it is there already, else when it is delivered.
  void wait(Waiter waiter) {
    std::optional<R> ready;
    {
      std::lock_guard lock(mutex_);
      if (!value_) {
        waiter_ = std::move(waiter);
        return;
      }
      ready = std::move(value_);
      value_.reset();
    }
    waiter(std::move(ready));
  }
  // Asks the producer to stop; its value still comes.
  void cancel() {
    std::function<void()> canceller;
    {
      std::lock_guard lock(mutex_);
      cancel_requested_ = true;
      canceller = std::move(canceller_);
      canceller_ = nullptr;
    }
    if (canceller) canceller();
  }
  bool cancel_requested() const {
    std::lock_guard lock(mutex_);
    return cancel_requested_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<R> value_;
  Waiter waiter_;
  std::function<void()> canceller_;
  bool cancel_requested_ = false;
};

namespace detail {

// The asynchronous operation behind await_shot. Not a coroutine, so no capturing lambda sits inside
// a co_await expression (g++ 12 destroys such a closure twice).
template <class R>
asio::awaitable<std::optional<R>> wait_for_shot(std::shared_ptr<Shot<R>> shot) {
  auto initiation = [shot](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([shot](asio::cancellation_type) { shot->cancel(); });
    // The value comes on a gRPC thread, which may run after the awaiting runtime is gone: it
    // reaches the handler through the context's completion gate (see completion_gate.h).
    auto ticket = vantrel_runtime::completion_gate::park(std::move(handler));
    shot->wait([ticket](std::optional<R> value) { ticket.complete(nullptr, std::move(value)); });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(std::move(initiation),
                                                                                      asio::use_awaitable);
}
}  // namespace detail

// Awaits the shot's value on the awaiting coroutine's executor. A cancellation of the coroutine is
// passed to Shot::cancel; when `ended_by_cancel` then says the value is only the cancellation's echo,
// the wait throws operation_aborted instead of returning it.
template <class R>
asio::awaitable<R> await_shot(std::shared_ptr<Shot<R>> shot, bool (*ended_by_cancel)(const R&)) {
  auto box = co_await detail::wait_for_shot(shot);
  if (shot->cancel_requested() && ended_by_cancel(*box))
    throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*box);
}

// One attempt of a unary call as the wire gave it.
struct UnaryAttempt {
  call::Status status{grpc::StatusCode::OK, ""};  // trailing metadata in status.metadata
  call::Metadata initial_metadata;
  // False for a trailers-only answer (the status came in the only headers). A unary attempt is one
  // batch of gRPC operations, which does not tell a call that got no answer at all (a transport
  // failure, the deadline) from one whose answer began with headers: both are true. Neither is a
  // refusal. A stream's opening that failed is false.
  bool headers_received = false;
  grpc::ByteBuffer message;  // Valid() when the answer carried one

  bool ok() const { return status.code == grpc::StatusCode::OK; }

  // grpc::ByteBuffer has no move: its "move" shares the slices, and the moved-from attempt would
  // keep a 32 MiB answer alive while it is decoded. These moves hand the slices over.
  UnaryAttempt() = default;
  UnaryAttempt(const UnaryAttempt&) = default;
  UnaryAttempt& operator=(const UnaryAttempt&) = default;
  UnaryAttempt(UnaryAttempt&& other) noexcept
      : status(std::move(other.status)),
        initial_metadata(std::move(other.initial_metadata)),
        headers_received(other.headers_received) {
    message.Swap(&other.message);
  }
  UnaryAttempt& operator=(UnaryAttempt&& other) noexcept {
    status = std::move(other.status);
    initial_metadata = std::move(other.initial_metadata);
    headers_received = other.headers_received;
    message.Clear();
    message.Swap(&other.message);
    return *this;
  }
};

// Sends one unary request and completes when its answer (or failure) is in. OK without a message is
// returned as it came: callers decide (see decode_unary).
// With a deadline, gRPC ends the call there (DEADLINE_EXCEEDED; the peer sees the stream reset).
asio::awaitable<UnaryAttempt> unary_attempt(
    std::shared_ptr<grpc::Channel> channel, std::string path, grpc::ByteBuffer request,
    const call::Metadata& metadata,
    std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

// Whether a failed attempt was one the channel never carried: the channel was not ready when it was
// made and is still not ready, and the attempt ended UNAVAILABLE with no word of a server (no
// headers, no trailers). A server's own UNAVAILABLE comes over a ready connection.
bool never_ready(const UnaryAttempt& attempt, grpc_connectivity_state before, grpc_connectivity_state after);
// The attempt as a readiness failure: code UNKNOWN, "Service was not ready: " and the transport's text.
UnaryAttempt not_ready(UnaryAttempt attempt);

class StreamCall;

// An open server stream of raw messages. Dropping it cancels the call.
class RawStream {
 public:
  RawStream() = default;  // no stream: every read gives CANCELLED
  explicit RawStream(std::shared_ptr<StreamCall> call);
  RawStream(RawStream&&) noexcept = default;
  RawStream& operator=(RawStream&&) noexcept = default;
  ~RawStream();

  // The next message; nothing when the stream ended OK; the status when it failed. After the end,
  // every further call gives the same end again. One read at a time.
  asio::awaitable<std::expected<std::optional<grpc::ByteBuffer>, call::Status>> next();
  // Cancels the call (the peer sees the stream reset); a pending or later read gives CANCELLED.
  void cancel();
  const call::Metadata& initial_metadata() const;

 private:
  std::shared_ptr<StreamCall> call_;
};

// The opening of a server stream: the stream when the answer's headers arrived, else how it ended.
struct StreamOpening {
  std::optional<RawStream> stream;
  UnaryAttempt failure;  // when no stream: status, trailers and headers_received
};

// Sends the request of a server-streaming method and completes when the answer's headers arrive (the
// stream is open) or the call ends without them (a trailers-only refusal, a failure).
asio::awaitable<StreamOpening> open_stream_attempt(std::shared_ptr<grpc::Channel> channel, std::string path,
                                                   grpc::ByteBuffer request, const call::Metadata& metadata);

// The message as one contiguous byte string view, dumping it into a single slice when it arrived
// in several (the buffer is emptied then, so the bytes are held once).
std::string_view contiguous(grpc::ByteBuffer& buffer, grpc::Slice& keep);

// Serialises a request.
grpc::ByteBuffer serialise(const google::protobuf::Message& message);

// The nesting budget of the cloud's answers. A pulled row carries a profile three levels below the
// answer, where a request carries it one level down: an activation condition at the deepest nesting
// the system takes in (each node two levels, a leaf three) needs more than the decoder's 100 levels
// there. The margin leaves room for a wrapper the cloud may add.
inline constexpr int kCloudRecursionLimit = vantrel_types::protobuf_types::kRecursionLimit + 16;

// Decodes the answer in `buffer` (emptied) into `into` with the strict decoder (kCloudRecursionLimit
// levels). A big answer is copied into pages of its own, and each is handed back to the system once
// the decoder has read past it: the answer's bytes and the message decoded from them are not held
// whole at once.
vantrel_runtime::Result<void> merge_answer(grpc::ByteBuffer& buffer, google::protobuf::Message& into);

// Decodes an answer with the strict decoder: INTERNAL with the decoder's text when it does not decode.
template <class M>
call::Outcome<M> decode(grpc::ByteBuffer& buffer) {
  M message;
  if (auto merged = merge_answer(buffer, message); !merged)
    return std::unexpected(call::Status(grpc::StatusCode::INTERNAL, merged.error().message));
  return message;
}

// A unary attempt as its caller sees it: the failure status, INTERNAL "Missing response message."
// for OK without a message, or the decoded answer with the server's initial metadata.
template <class M>
call::Outcome<call::Response<M>> decode_unary(UnaryAttempt attempt) {
  if (!attempt.ok()) return std::unexpected(std::move(attempt.status));
  if (!attempt.message.Valid())
    return std::unexpected(call::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  auto message = decode<M>(attempt.message);
  if (!message) return std::unexpected(std::move(message.error()));
  return call::Response<M>{std::move(*message), std::move(attempt.initial_metadata)};
}

// A server stream of messages of type T.
template <class T>
class ServerStream {
 public:
  ServerStream() = default;
  explicit ServerStream(RawStream raw) : raw_(std::move(raw)) {}
  // The next item; nothing at the stream's OK end; the status of a failure (a message that does not
  // decode is INTERNAL and ends the stream).
  asio::awaitable<std::expected<std::optional<T>, call::Status>> next() {
    auto raw = co_await raw_.next();
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    if (!*raw) co_return std::optional<T>();
    auto item = decode<T>(**raw);
    if (!item) {
      raw_.cancel();
      co_return std::unexpected(std::move(item.error()));
    }
    co_return std::optional<T>(std::move(*item));
  }
  void cancel() { raw_.cancel(); }
  const call::Metadata& initial_metadata() const { return raw_.initial_metadata(); }

 private:
  RawStream raw_;
};

}  // namespace vantrel_sync::grpc_call
