#include "daemon/server/stubs/profile_service_server.h"

#include <google/protobuf/message.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/server/stubs/flag_bytes.h"
#include "daemon/server/stubs/request_bounds.h"
#include "shared/types/messages/codec.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/log.h"

// gRPC core keeps the encoding a client declares ("grpc-encoding") out of the request metadata it
// hands over; its call object answers it here. The library exports this accessor (1.51) without
// declaring it in its public headers.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
// The same for the flags of the message last received, whose compressed mark (below) says the
// message's flag byte was not 0. Read once the read of that message completed.
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace vantrel_daemon_server::stubs {

namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server::stubs";
namespace codec = vantrel_types::protobuf_types;
using Message = google::protobuf::Message;
using Encoded = std::expected<std::string, grpc::Status>;

// A stream whose items are already encoded.
class EncodedStream {
 public:
  virtual ~EncodedStream() = default;
  virtual asio::awaitable<std::optional<Encoded>> next() = 0;
};

template <class T>
class EncodingStream final : public EncodedStream {
 public:
  explicit EncodingStream(std::unique_ptr<ItemStream<T>> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<Encoded>> next() override {
    auto item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return Encoded(std::unexpected(std::move(item->error())));
    co_return Encoded(codec::encode(**item));
  }

 private:
  std::unique_ptr<ItemStream<T>> inner_;
};

// A unary answer: its bytes, and the message they were encoded from, which is freed off the call's
// path once the bytes are on their way (ten thousand profiles take tens of milliseconds to free).
struct UnaryAnswer {
  Encoded bytes;
  std::shared_ptr<const Message> message;
};

using UnaryInvoke = asio::awaitable<UnaryAnswer> (*)(std::shared_ptr<ProfileService>,
                                                     std::unique_ptr<Message>, Metadata);
using BytesInvoke = asio::awaitable<UnaryAnswer> (*)(std::shared_ptr<ProfileService>, std::string, Metadata);
using StreamInvoke = asio::awaitable<std::expected<std::unique_ptr<EncodedStream>, grpc::Status>> (*)(
    std::shared_ptr<ProfileService>, std::unique_ptr<Message>, Metadata);

template <class Req, class Resp, asio::awaitable<Reply<Resp>> (ProfileService::*Op)(Request<Req>)>
asio::awaitable<UnaryAnswer> invoke_unary(std::shared_ptr<ProfileService> handler,
                                          std::unique_ptr<Message> message, Metadata metadata) {
  Request<Req> request{std::move(static_cast<Req&>(*message)), std::move(metadata)};
  message.reset();
  auto reply = co_await ((*handler).*Op)(std::move(request));
  if (!reply) co_return UnaryAnswer{Encoded(std::unexpected(std::move(reply.error()))), nullptr};
  auto answer = std::make_shared<const Resp>(std::move(*reply));
  Encoded bytes(codec::encode(*answer));
  co_return UnaryAnswer{std::move(bytes), std::move(answer)};
}

// A unary answer the operation gives already encoded.
template <class Req, asio::awaitable<Reply<std::string>> (ProfileService::*Op)(Request<Req>)>
asio::awaitable<UnaryAnswer> invoke_encoded(std::shared_ptr<ProfileService> handler,
                                            std::unique_ptr<Message> message, Metadata metadata) {
  Request<Req> request{std::move(static_cast<Req&>(*message)), std::move(metadata)};
  message.reset();
  auto reply = co_await ((*handler).*Op)(std::move(request));
  if (!reply) co_return UnaryAnswer{Encoded(std::unexpected(std::move(reply.error()))), nullptr};
  co_return UnaryAnswer{Encoded(std::move(*reply)), nullptr};
}

// A unary operation given the request's checked bytes rather than its message.
template <asio::awaitable<Reply<std::string>> (ProfileService::*Op)(Request<std::string>)>
asio::awaitable<UnaryAnswer> invoke_bytes(std::shared_ptr<ProfileService> handler, std::string bytes,
                                          Metadata metadata) {
  Request<std::string> request{std::move(bytes), std::move(metadata)};
  auto reply = co_await ((*handler).*Op)(std::move(request));
  if (!reply) co_return UnaryAnswer{Encoded(std::unexpected(std::move(reply.error()))), nullptr};
  co_return UnaryAnswer{Encoded(std::move(*reply)), nullptr};
}

template <class Req, class Item, asio::awaitable<StreamReply<Item>> (ProfileService::*Op)(Request<Req>)>
asio::awaitable<std::expected<std::unique_ptr<EncodedStream>, grpc::Status>> invoke_stream(
    std::shared_ptr<ProfileService> handler, std::unique_ptr<Message> message, Metadata metadata) {
  Request<Req> request{std::move(static_cast<Req&>(*message)), std::move(metadata)};
  message.reset();
  auto reply = co_await ((*handler).*Op)(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::unique_ptr<EncodedStream> stream = std::make_unique<EncodingStream<Item>>(std::move(*reply));
  co_return stream;
}

struct Route {
  MethodInfo info;
  UnaryInvoke unary = nullptr;
  StreamInvoke stream = nullptr;
  // Set for a unary method whose operation takes the request's bytes once they passed the strict
  // decoder's checks; it then also applies the bound on ids (`unary` stays the message form).
  BytesInvoke bytes = nullptr;
  // Set when that operation puts the bytes through the strict decoder's checks itself.
  bool checks_own_bytes = false;
  const Message* prototype = nullptr;  // of the request type, looked up once
  // A read (Get..., List...) answers from memory without blocking: its handler may start on the gRPC
  // thread that completed the request. Every other method may write a store and flush it to disk,
  // which must never hold gRPC's few threads: it starts on the runtime.
  bool starts_in_place = false;
};

#define VANTREL_PATH(Method) "/vantrel_daemon_protobuf.ProfileService/" #Method

const std::vector<Route>& routes() {
  static const std::vector<Route> table = [] {
    std::vector<Route> r;
#define VANTREL_PROFILE_UNARY(Method, operation, Req, Resp)                                               \
  r.push_back(Route{{#Method, #operation, VANTREL_PATH(Method), MethodKind::Unary, pb::Req::descriptor(), \
                     pb::Resp::descriptor()},                                                             \
                    &invoke_unary<pb::Req, pb::Resp, &ProfileService::operation>,                         \
                    nullptr});
#define VANTREL_PROFILE_STREAM(Method, operation, Req, Item)                                 \
  r.push_back(Route{{#Method, #operation, VANTREL_PATH(Method), MethodKind::ServerStreaming, \
                     pb::Req::descriptor(), pb::Item::descriptor()},                         \
                    nullptr,                                                                 \
                    &invoke_stream<pb::Req, pb::Item, &ProfileService::operation>});
    VANTREL_PROFILE_SERVICE_METHODS
#undef VANTREL_PROFILE_UNARY
#undef VANTREL_PROFILE_STREAM
    for (auto& route : r) {
      if (route.info.name == "ListProfiles")
        route.unary = &invoke_encoded<pb::ListProfilesRequest, &ProfileService::list_profiles_encoded>;
      if (route.info.name == "GetBlockList")
        route.unary = &invoke_encoded<pb::GetBlockListRequest, &ProfileService::get_block_list_encoded>;
      if (route.info.name == "CreateBlockList")
        route.bytes = &invoke_bytes<&ProfileService::create_block_list_from_bytes>;
      if (route.info.name == "UpdateBlockList") {
        route.bytes = &invoke_bytes<&ProfileService::update_block_list_from_bytes>;
        route.checks_own_bytes = true;
      }
      route.prototype =
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(route.info.request_type);
      route.starts_in_place = route.info.kind == MethodKind::Unary &&
                              (route.info.name.starts_with("Get") || route.info.name.starts_with("List"));
    }
    return r;
  }();
  return table;
}

const std::vector<MethodInfo>& catalogue() {
  static const std::vector<MethodInfo> infos = [] {
    std::vector<MethodInfo> out;
    for (const auto& r : routes()) out.push_back(r.info);
    return out;
  }();
  return infos;
}

const Route* find_route(std::string_view path) {
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (!path.starts_with(kPathPrefix)) return nullptr;
  for (const auto& r : routes())
    if (r.info.path == path) return &r;
  return nullptr;
}

// Replaces `out` with the buffer's bytes, copied once: straight from its one slice, or slice after
// slice into a string sized to the whole message.
void copy_bytes(const grpc::ByteBuffer& buffer, std::string& out) {
  grpc::Slice single;
  if (buffer.TrySingleSlice(&single).ok()) {
    out.assign(reinterpret_cast<const char*>(single.begin()), single.size());
    return;
  }
  out.clear();
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return;
  std::size_t total = 0;
  for (const auto& s : slices) total += s.size();
  out.resize_and_overwrite(total, [&](char* to, std::size_t) {
    for (const auto& s : slices) {
      if (s.size() != 0) std::memcpy(to, s.begin(), s.size());
      to += s.size();
    }
    return total;
  });
}

// Runs `use` on the buffer's bytes: in place when gRPC holds them in one slice (a small message
// always is), else on a flattened copy.
template <class F>
auto with_bytes(const grpc::ByteBuffer& buffer, F&& use) {
  grpc::Slice single;
  if (buffer.TrySingleSlice(&single).ok())
    return use(std::string_view(reinterpret_cast<const char*>(single.begin()), single.size()));
  std::string bytes;
  copy_bytes(buffer, bytes);
  return use(std::string_view(bytes));
}

// A large answer is handed to gRPC as it is, the slice owning the string; a small one is copied,
// which costs less than the slice's own allocation.
constexpr std::size_t kAnswerHandedOver = 16 * 1024;

// The message of an answer this long is freed on the runtime; a shorter one costs less to free here
// than the wake-up of a runtime thread would.
constexpr std::size_t kAnswerFreedOffPath = 64 * 1024;

grpc::ByteBuffer to_buffer(std::string bytes) {
  if (bytes.size() < kAnswerHandedOver) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
  }
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* s) { delete static_cast<std::string*>(s); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

Metadata copy_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  Metadata out;
  for (const auto& [k, v] : in) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

namespace trace = vantrel_types::telemetry::grpc;

// Runs what it is given at once, on the calling thread. A unary call's coroutine has nothing left to
// do when it ends (it answered from inside), so its completion runs in place through this executor
// rather than being posted back to the strand, which would wake another worker for nothing.
struct InlineExecutor {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  // Posting asks for an executor that never runs work in place; the completion here does nothing, so
  // running it in place cannot re-enter anything.
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  bool operator==(const InlineExecutor&) const noexcept { return true; }
  bool operator!=(const InlineExecutor&) const noexcept { return false; }
};

// True while the calling thread lets a call's strand run its first steps in place (see MethodCall).
thread_local bool caller_runs = false;

class CallerRunsScope {
 public:
  CallerRunsScope() noexcept : previous_(caller_runs) { caller_runs = true; }
  ~CallerRunsScope() { caller_runs = previous_; }
  CallerRunsScope(const CallerRunsScope&) = delete;
  CallerRunsScope& operator=(const CallerRunsScope&) = delete;

 private:
  bool previous_;
};

// The runtime's executor, except that work handed to it while the calling thread is in a
// CallerRunsScope runs right there, unless it was asked never to block the caller (a post). A call's
// strand stands on it: when gRPC's thread hands the complete request to an idle strand, the handler
// starts on that thread, and a handler that answers without waiting answers from it, with no other
// thread woken. Whatever resumes later (after a wait) goes through the runtime as always.
class CallerRunsExecutor {
 public:
  // Both arguments are required: a constructor callable with one argument would be a candidate for
  // every copy, and asking whether this type is an executor would then ask it again (clang refuses).
  CallerRunsExecutor(asio::any_io_executor inner, bool never) noexcept
      : inner_(std::move(inner)), never_(never) {}

  template <class Property>
  auto query(const Property& p) const
      -> std::enable_if_t<asio::can_query<const asio::any_io_executor&, Property>::value,
                          typename asio::query_result<const asio::any_io_executor&, Property>::type> {
    return asio::query(inner_, p);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  CallerRunsExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return CallerRunsExecutor(inner_, true);
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<asio::can_prefer<const asio::any_io_executor&, Property>::value,
                          CallerRunsExecutor> {
    return CallerRunsExecutor(asio::prefer(inner_, p), never_);
  }

  template <class Function>
  void execute(Function&& f) const {
    if (!never_ && caller_runs) {
      std::decay_t<Function> local(std::forward<Function>(f));
      std::move(local)();
      return;
    }
    if (never_)
      asio::execution::execute(asio::require(inner_, asio::execution::blocking.never),
                               std::forward<Function>(f));
    else
      asio::execution::execute(inner_, std::forward<Function>(f));
  }

  bool operator==(const CallerRunsExecutor& other) const noexcept {
    return never_ == other.never_ && inner_ == other.inner_;
  }

 private:
  asio::any_io_executor inner_;
  bool never_;
};

// gRPC core's mark on a received message whose flag byte said compressed (its
// GRPC_WRITE_INTERNAL_COMPRESS, not in the public headers).
constexpr uint32_t kCompressedMessageFlag = 0x80000000u;

// The refusal of a call whose request body is compressed, before any of it is read; none when the
// body is plain. The name the socket watch saw declared comes first: gRPC reads a name it does not
// know as none at all.
std::optional<grpc::Status> refuse_compressed(grpc::GenericCallbackServerContext* ctx) {
  std::optional<std::string_view> declared;
  for (const auto& [key, value] : ctx->client_metadata())
    if (std::string_view(key.data(), key.size()) == request_bounds::kDeclaredEncodingKey)
      declared = std::string_view(value.data(), value.size());
  if (declared) return request_bounds::compressed_request(*declared);
  const grpc_compression_algorithm algorithm = grpc_call_test_only_get_compression_algorithm(ctx->c_call());
  if (algorithm == GRPC_COMPRESS_NONE) return std::nullopt;
  const char* name = nullptr;
  if (!grpc_compression_algorithm_name(algorithm, &name) || name == nullptr) name = "unknown";
  return request_bounds::compressed_request(name);
}

// The refusal of a message marked compressed: naming its flag byte when the socket watch noted one
// above 1 under the request's tag (the last one: the watch's own), else as compressed.
grpc::Status flagged_message_refusal(grpc::GenericCallbackServerContext* ctx) {
  std::optional<std::string_view> tag_text;
  for (const auto& [key, value] : ctx->client_metadata())
    if (std::string_view(key.data(), key.size()) == flag_bytes::kTagKey)
      tag_text = std::string_view(value.data(), value.size());
  std::uint64_t tag = 0;
  if (tag_text &&
      std::from_chars(tag_text->data(), tag_text->data() + tag_text->size(), tag).ec == std::errc())
    if (auto flag = flag_bytes::take(tag)) return request_bounds::invalid_flag_byte(*flag);
  return request_bounds::compressed_without_encoding();
}

// The call's "grpc.server" span, joined to the trace the client sent. The stub opens it itself
// rather than through a gRPC interceptor, whose batch machinery costs more than the rest of a
// small call.
vantrel_types::logging::SpanHandle open_server_span(grpc::GenericCallbackServerContext* ctx) {
  return trace::server_span(ctx->method(), ctx->client_metadata());
}

// Records the answer on the span and closes it (the span outlives this while children hold it).
void close_server_span(vantrel_types::logging::SpanHandle& span, const grpc::Status& status) {
  trace::record_status(span, static_cast<std::int64_t>(status.error_code()), status.error_message(), true);
  span.reset();
}

// The answer to a path outside the catalogue: UNIMPLEMENTED, no message, nothing read.
class UnknownMethod final : public grpc::ServerGenericBidiReactor {
 public:
  explicit UnknownMethod(grpc::GenericCallbackServerContext* ctx) {
    auto span = open_server_span(ctx);
    grpc::Status status(grpc::StatusCode::UNIMPLEMENTED, "");
    close_server_span(span, status);
    Finish(std::move(status));
  }
  void OnDone() override { delete this; }
};

// One call of a catalogue method. gRPC's callbacks only start reads and post to the call's strand;
// everything after the request body is complete happens on that strand, so the cancellation flag,
// the signal and the choice of the next step never race. At every moment exactly one thing is
// outstanding (a read, a handler coroutine or a write), and Finish is called once, after it.
class MethodCall final : public grpc::ServerGenericBidiReactor {
 public:
  MethodCall(const Route& route, grpc::GenericCallbackServerContext* ctx,
             std::shared_ptr<ProfileService> handler, asio::any_io_executor executor)
      : route_(route),
        ctx_(ctx),
        handler_(std::move(handler)),
        strand_(
            std::make_shared<StrandState>(asio::make_strand(CallerRunsExecutor(std::move(executor), false)))),
        span_(open_server_span(ctx)) {
    if (auto refused = refuse_compressed(ctx)) {
      ctx_->AddTrailingMetadata(std::string(request_bounds::kAcceptEncodingKey),
                                std::string(request_bounds::kAcceptEncodingIdentity));
      finish_now(std::move(*refused));
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok && (grpc_call_test_only_get_message_flags(ctx_->c_call()) & kCompressedMessageFlag) != 0) {
      in_.Clear();
      finish_now(flagged_message_refusal(ctx_));
      return;
    }
    if (ok) {
      if (const std::size_t length = in_.Length(); length > request_bounds::kMaxRequestBytes) {
        in_.Clear();
        finish_now(request_bounds::request_too_long(length));
        return;
      }
      vantrel_runtime::Result<void> read;
      if (route_.bytes && !received_) {
        // The bytes are copied once, into the ones kept for the handler, and checked there (or by
        // the operation, as it reads them).
        copy_bytes(in_, request_bytes_);
        if (!route_.checks_own_bytes)
          read = codec::check_decodable(request_bytes_, *route_.info.request_type);
        if (!read) std::string().swap(request_bytes_);
        received_ = static_cast<bool>(read);
      } else if (!request_ && !route_.bytes) {
        auto message = std::unique_ptr<Message>(route_.prototype->New());
        read = with_bytes(in_, [&](std::string_view bytes) { return codec::merge(bytes, *message); });
        if (read) request_ = std::move(message);
        received_ = static_cast<bool>(read);
      } else {
        // A further message is read and dropped, but it must still be a valid one.
        read = with_bytes(
            in_, [&](std::string_view bytes) { return codec::validate(bytes, *route_.info.request_type); });
      }
      in_.Clear();
      if (!read) {
        // The client sent something that is not the method's request: its fault, not ours.
        finish_now(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, read.error().message));
        return;
      }
      StartRead(&in_);
      return;
    }
    if (!received_) {
      finish_now(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    // (A route that takes its request's bytes bounds its ids in the operation.)
    if (auto refused = request_ ? request_bounds::refuse_long_ids(*request_) : std::nullopt) {
      finish_now(std::move(*refused));
      return;
    }
    if (!route_.starts_in_place) {
      asio::post(strand_->strand, [this] { dispatch(); });
      return;
    }
    // The request of a read is complete: its handler starts here, on gRPC's thread, when the call's
    // strand is idle (it is, unless a cancellation came first).
    CallerRunsScope here;
    asio::dispatch(strand_->strand, [this] { dispatch(); });
  }

  void OnWriteDone(bool ok) override {
    asio::post(strand_->strand, [this, ok] {
      if (!ok || strand_->cancelled) {
        finish_once(grpc::Status::CANCELLED);
        return;
      }
      pull();
    });
  }

  void OnCancel() override {
    // The state outlives this reactor: the posted step may run after OnDone.
    auto state = strand_;
    asio::post(state->strand, [state] {
      state->cancelled = true;
      state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  void OnDone() override { delete this; }

 private:
  struct StrandState {
    explicit StrandState(asio::strand<CallerRunsExecutor> s) : strand(std::move(s)) {}
    asio::strand<CallerRunsExecutor> strand;
    asio::cancellation_signal signal;
    bool cancelled = false;
  };

  // Before the strand is involved (request decoding): nothing else is outstanding.
  void finish_now(grpc::Status status) {
    finished_ = true;
    status = request_bounds::bounded(status);
    close_server_span(span_, status);
    Finish(std::move(status));
  }

  // On the strand.
  void finish_once(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    status = request_bounds::bounded(status);
    close_server_span(span_, status);
    Finish(std::move(status));
  }

  static grpc::Status failure_status(std::exception_ptr error, std::string_view method) {
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return grpc::Status::CANCELLED;
      VLOG_ERROR(kTarget, "handler failed", {"method", method}, {"error", e.what()});
    } catch (const std::exception& e) {
      VLOG_ERROR(kTarget, "handler failed", {"method", method}, {"error", e.what()});
    } catch (...) {
      VLOG_ERROR(kTarget, "handler failed", {"method", method});
    }
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }

  // On the strand, once the request body is complete.
  void dispatch() {
    if (strand_->cancelled) {
      finish_once(grpc::Status::CANCELLED);
      return;
    }
    Metadata metadata = copy_metadata(ctx_->client_metadata());
    auto slot = strand_->signal.slot();
    // The handler's first step runs inside co_spawn below (we are on its strand), so its request
    // span opens as a child of the call's "grpc.server" span.
    auto entered = span_.enter();
    if (route_.unary || route_.bytes) {
      // The answer is written from the coroutine itself, not from a completion handler posted
      // after it: one hop through the runtime fewer per call.
      asio::co_spawn(
          strand_->strand, serve_unary(std::move(metadata)),
          asio::bind_cancellation_slot(slot, asio::bind_executor(InlineExecutor{}, asio::detached)));
      return;
    }
    asio::co_spawn(strand_->strand, route_.stream(handler_, std::move(request_), std::move(metadata)),
                   asio::bind_cancellation_slot(
                       slot, [this](std::exception_ptr error,
                                    std::expected<std::unique_ptr<EncodedStream>, grpc::Status> reply) {
                         if (error) return finish_once(failure_status(error, route_.info.name));
                         if (strand_->cancelled) return finish_once(grpc::Status::CANCELLED);
                         if (!reply) return finish_once(std::move(reply.error()));
                         stream_ = std::move(*reply);
                         // The response headers go out before the first item.
                         StartSendInitialMetadata();
                         pull();
                       }));
  }

  // On the strand: runs the unary operation and answers. Nothing of the call is touched after
  // StartWriteAndFinish or Finish, since the reactor may then be gone.
  asio::awaitable<void> serve_unary(Metadata metadata) {
    std::exception_ptr error;
    UnaryAnswer answer;
    try {
      if (route_.bytes)
        answer = co_await route_.bytes(handler_, std::move(request_bytes_), std::move(metadata));
      else
        answer = co_await route_.unary(handler_, std::move(request_), std::move(metadata));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) co_return finish_once(failure_status(error, route_.info.name));
    if (strand_->cancelled) co_return finish_once(grpc::Status::CANCELLED);
    if (!answer.bytes) co_return finish_once(std::move(answer.bytes.error()));
    const std::size_t answer_size = answer.bytes->size();
    out_ = to_buffer(std::move(*answer.bytes));
    finished_ = true;
    close_server_span(span_, grpc::Status::OK);
    // A long answer's message is freed on the runtime, not here: gRPC sends the answer once this
    // thread is back in gRPC. (A post never runs on the caller, nor after this call on its strand.)
    // A short one is freed as the coroutine ends, for less than a runtime thread's wake-up.
    auto runtime = strand_->strand.get_inner_executor();
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    if (answer.message && answer_size >= kAnswerFreedOffPath)
      asio::post(runtime, [message = std::move(answer.message)]() mutable { message.reset(); });
  }

  // On the strand: ask the stream for its next item.
  void pull() {
    asio::co_spawn(strand_->strand, stream_->next(),
                   asio::bind_cancellation_slot(
                       strand_->signal.slot(), [this](std::exception_ptr error, std::optional<Encoded> item) {
                         if (error) return finish_once(failure_status(error, route_.info.name));
                         if (strand_->cancelled) return finish_once(grpc::Status::CANCELLED);
                         if (!item) return finish_once(grpc::Status::OK);
                         if (!*item) return finish_once(std::move(item->error()));
                         out_ = to_buffer(std::move(**item));
                         StartWrite(&out_);
                       }));
  }

  const Route& route_;
  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<ProfileService> handler_;
  std::shared_ptr<StrandState> strand_;
  vantrel_types::logging::SpanHandle span_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::unique_ptr<Message> request_;
  std::string request_bytes_;  // for a route that takes its request's bytes
  bool received_ = false;      // the first request message was read and passed the checks
  std::unique_ptr<EncodedStream> stream_;
  bool finished_ = false;
};

}  // namespace

grpc::Status not_served(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      std::string(method) + " is not served by this daemon yet");
}

#define VANTREL_PROFILE_UNARY(Method, operation, Req, Resp)                      \
  asio::awaitable<Reply<pb::Resp>> ProfileService::operation(Request<pb::Req>) { \
    co_return std::unexpected(not_served(#Method));                              \
  }
#define VANTREL_PROFILE_STREAM(Method, operation, Req, Item)                           \
  asio::awaitable<StreamReply<pb::Item>> ProfileService::operation(Request<pb::Req>) { \
    co_return std::unexpected(not_served(#Method));                                    \
  }
VANTREL_PROFILE_SERVICE_METHODS
#undef VANTREL_PROFILE_UNARY
#undef VANTREL_PROFILE_STREAM

namespace {

template <class Resp>
Reply<std::string> encoded(Reply<Resp> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return codec::encode(*reply);
}

}  // namespace

asio::awaitable<Reply<std::string>> ProfileService::list_profiles_encoded(
    Request<pb::ListProfilesRequest> request) {
  co_return encoded(co_await list_profiles(std::move(request)));
}

asio::awaitable<Reply<std::string>> ProfileService::get_block_list_encoded(
    Request<pb::GetBlockListRequest> request) {
  co_return encoded(co_await get_block_list(std::move(request)));
}

asio::awaitable<Reply<std::string>> ProfileService::create_block_list_encoded(
    Request<pb::CreateBlockListRequest> request) {
  co_return encoded(co_await create_block_list(std::move(request)));
}

asio::awaitable<Reply<std::string>> ProfileService::update_block_list_encoded(
    Request<pb::UpdateBlockListRequest> request) {
  co_return encoded(co_await update_block_list(std::move(request)));
}

namespace {

// The message of checked bytes, under the bound on ids the stub applies to a message.
template <class M>
Reply<Request<M>> bounded_message(Request<std::string> request) {
  auto message = codec::decode<M>(request.message);
  if (!message)
    return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message.error().message));
  if (auto refused = request_bounds::refuse_long_ids(*message)) return std::unexpected(std::move(*refused));
  return Request<M>{std::move(*message), std::move(request.metadata)};
}

}  // namespace

asio::awaitable<Reply<std::string>> ProfileService::create_block_list_from_bytes(
    Request<std::string> request) {
  auto message = bounded_message<pb::CreateBlockListRequest>(std::move(request));
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return co_await create_block_list_encoded(std::move(*message));
}

asio::awaitable<Reply<std::string>> ProfileService::update_block_list_from_bytes(
    Request<std::string> request) {
  auto message = bounded_message<pb::UpdateBlockListRequest>(std::move(request));
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return co_await update_block_list_encoded(std::move(*message));
}

std::span<const MethodInfo> method_catalogue() {
  return catalogue();
}

const MethodInfo* find_method(std::string_view path) {
  const Route* r = find_route(path);
  return r ? &r->info : nullptr;
}

ProfileServiceServer::ProfileServiceServer(std::shared_ptr<ProfileService> handler,
                                           asio::any_io_executor executor)
    : handler_(std::move(handler)), executor_(std::move(executor)) {}

grpc::ServerGenericBidiReactor* ProfileServiceServer::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const Route* route = find_route(ctx->method());
  if (!route) return new UnknownMethod(ctx);
  return new MethodCall(*route, ctx, handler_, executor_);
}

}  // namespace vantrel_daemon_server::stubs
