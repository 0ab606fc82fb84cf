#include "sync/grpc_call.h"

#include <grpcpp/generic/generic_stub.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shared/runtime/metadata.h"

namespace vantrel_sync::grpc_call {

namespace {

using grpc::ByteBuffer;

call::Metadata copy_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& from) {
  call::Metadata out;
  for (const auto& [k, v] : from) out.add(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// Writes `metadata` on the context; false (nothing sent) when an entry would make gRPC abort.
bool write_metadata(grpc::ClientContext& ctx, const call::Metadata& metadata, std::string* refused_key) {
  for (const auto& [k, v] : metadata.entries()) {
    if (!vantrel_runtime::metadata_entry_is_legal(k, v)) {
      *refused_key = k;
      return false;
    }
  }
  for (const auto& [k, v] : metadata.entries()) ctx.AddMetadata(k, v);
  return true;
}

// gRPC C++ 1.51 runs the reactions of callback calls on one process-wide completion queue, shared
// by every channel that made such a call, and tears it down (joining its threads) when the last of
// those channels goes. A channel whose last reference drops on one of those threads (a call's
// context releasing it in its final reaction, after its cache let go) makes that thread join
// itself, and a channel made while the queue is being torn down races with it; both end in gRPC's
// own assertion. One channel that never goes keeps the queue for the life of the process.
std::shared_ptr<grpc::Channel>* callback_queue_anchor = nullptr;  // reachable, so never taken for a leak

void pin_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    callback_queue_anchor = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/nonexistent/vantrel-callback-queue", grpc::InsecureChannelCredentials()));
    grpc::GenericStub stub(*callback_queue_anchor);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now());
    grpc::Slice empty(std::string{});
    ByteBuffer request(&empty, 1);
    ByteBuffer response;
    std::promise<void> done;
    stub.UnaryCall(&ctx, "/vantrel.anchor/Pin", grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status) { done.set_value(); });
    done.get_future().wait();
  });
}

UnaryAttempt refused_metadata(const std::string& key) {
  UnaryAttempt a;
  a.status = call::Status(grpc::StatusCode::INTERNAL, "refused to send the metadata `" +
                                                          vantrel_runtime::sanitize_metadata_value(key) +
                                                          "`: its value holds bytes no header may carry");
  return a;
}

bool cancelled_echo(const UnaryAttempt& a) {
  return a.status.code == grpc::StatusCode::CANCELLED;
}

// Whether the answer was trailers-only (its status in its only headers). gRPC C++ asks this through
// a member of its reactors, which any reactor answers for any call.
bool trailers_only(::grpc_call* call) {
  static grpc::ClientUnaryReactor probe;
  return call && probe.InternalTrailersOnly(call);
}

// One unary call made as one batch of operations (sending, the answer's headers and message, the
// status), as gRPC's own unary call does: a reactor's two batches cost a second completion, and
// with it a second hand-over between gRPC's threads, on every call.
struct UnaryCall {
  explicit UnaryCall(ByteBuffer r) : request(std::move(r)) {}
  grpc::ClientContext ctx;
  ByteBuffer request;
  ByteBuffer response;

  UnaryAttempt finish(const grpc::Status& s) {
    UnaryAttempt a;
    a.status =
        call::Status(s.error_code(), s.error_message(), copy_metadata(ctx.GetServerTrailingMetadata()));
    a.headers_received = !trailers_only(ctx.c_call());
    if (a.headers_received) a.initial_metadata = copy_metadata(ctx.GetServerInitialMetadata());
    if (response.Valid()) a.message.Swap(&response);
    return a;
  }
};

}  // namespace

asio::awaitable<UnaryAttempt> unary_attempt(std::shared_ptr<grpc::Channel> channel, std::string path,
                                            ByteBuffer request, const call::Metadata& metadata,
                                            std::optional<std::chrono::system_clock::time_point> deadline) {
  vantrel_runtime::detail::throw_if_task_aborted();
  pin_callback_queue();
  auto shot = std::make_shared<Shot<UnaryAttempt>>();
  auto call = std::make_shared<UnaryCall>(std::move(request));
  std::string refused;
  if (!write_metadata(call->ctx, metadata, &refused)) co_return refused_metadata(refused);
  if (deadline) call->ctx.set_deadline(*deadline);
  std::weak_ptr<UnaryCall> weak = call;
  shot->set_canceller([weak] {
    if (auto c = weak.lock()) c->ctx.TryCancel();
  });
  grpc::GenericStub stub(channel);
  UnaryCall* raw = call.get();
  auto done = [call = std::move(call), shot](grpc::Status s) { shot->deliver(call->finish(s)); };
  stub.UnaryCall(&raw->ctx, path, grpc::StubOptions(), &raw->request, &raw->response, std::move(done));
  // await_shot, without a coroutine frame of its own on every call.
  auto box = co_await detail::wait_for_shot(shot);
  if (shot->cancel_requested() && cancelled_echo(*box))
    throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*box);
}

bool never_ready(const UnaryAttempt& attempt, grpc_connectivity_state before, grpc_connectivity_state after) {
  if (before == GRPC_CHANNEL_READY || after == GRPC_CHANNEL_READY) return false;
  if (attempt.status.code != grpc::StatusCode::UNAVAILABLE) return false;
  return attempt.initial_metadata.empty() && attempt.status.metadata.empty() && !attempt.message.Valid();
}

UnaryAttempt not_ready(UnaryAttempt attempt) {
  attempt.status =
      call::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + attempt.status.message);
  attempt.headers_received = false;
  return attempt;
}

// ---- Server streams

// What a read of an open stream gives: a message, or the end with the call's status.
struct ReadEvent {
  std::optional<ByteBuffer> item;
  std::optional<call::Status> end;  // code OK: the stream ended normally
};

struct OpenEvent {
  bool opened = false;
  UnaryAttempt failure;
};

class StreamCall final : public grpc::ClientBidiReactor<ByteBuffer, ByteBuffer> {
 public:
  StreamCall(ByteBuffer request, std::shared_ptr<Shot<OpenEvent>> open)
      : request_(std::move(request)), open_(std::move(open)) {}

  grpc::ClientContext& context() { return ctx_; }
  const call::Metadata& initial_metadata() const { return initial_; }

  void start(grpc::GenericStub& stub, const std::string& path, std::shared_ptr<StreamCall> self) {
    self_ = std::move(self);
    stub.PrepareBidiStreamingCall(&ctx_, path, grpc::StubOptions(), this);
    // The hold keeps the call from finishing while the reader may still ask for messages; it is
    // given back when a read meets the end, when the stream is cancelled, or when it never opened.
    AddHold();
    StartWriteLast(&request_, grpc::WriteOptions());
    StartCall();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) {
      initial_ = copy_metadata(ctx_.GetServerInitialMetadata());
      {
        std::lock_guard lock(mutex_);
        opened_ = true;
      }
      open_->deliver(OpenEvent{true, {}});
    } else {
      release_hold();
    }
  }

  void OnReadDone(bool ok) override {
    std::shared_ptr<Shot<ReadEvent>> shot;
    if (ok) {
      {
        std::lock_guard lock(mutex_);
        reading_ = false;
        shot = std::move(read_);
      }
      ReadEvent e;
      e.item.emplace();
      e.item->Swap(&read_buf_);
      if (shot) shot->deliver(std::move(e));
      return;
    }
    // The stream ended (or failed): the status comes with OnDone.
    release_hold();
  }

  void OnWriteDone(bool) override {}

  void OnDone(const grpc::Status& s) override {
    call::Status status(s.error_code(), s.error_message(), copy_metadata(ctx_.GetServerTrailingMetadata()));
    std::shared_ptr<Shot<ReadEvent>> shot;
    bool opened;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      final_ = status;
      shot = std::move(read_);
      reading_ = false;
      opened = opened_;
    }
    if (!opened) {
      UnaryAttempt failure;
      failure.status = status;
      failure.headers_received = false;
      open_->deliver(OpenEvent{false, std::move(failure)});
    }
    if (shot) shot->deliver(ReadEvent{std::nullopt, std::move(status)});
    auto keep = std::move(self_);  // may destroy this object: nothing is touched after
  }

  // Starts the read that `shot` waits for; the end at once when the call is over.
  void read(std::shared_ptr<Shot<ReadEvent>> shot) {
    std::optional<call::Status> ended;
    {
      std::lock_guard lock(mutex_);
      if (done_ || hold_released_) {
        if (done_)
          ended = final_;
        else {
          // The hold is given back and the status is on its way to OnDone: it will deliver.
          read_ = std::move(shot);
          return;
        }
      } else {
        read_ = shot;
        reading_ = true;
      }
    }
    if (ended) {
      shot->deliver(ReadEvent{std::nullopt, std::move(ended)});
      return;
    }
    StartRead(&read_buf_);
  }

  void cancel() {
    ctx_.TryCancel();
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      release = opened_ && !reading_ && !done_;
    }
    // No read in flight would see the end, so the hold goes now.
    if (release) release_hold();
  }

 private:
  void release_hold() {
    {
      std::lock_guard lock(mutex_);
      if (hold_released_) return;
      hold_released_ = true;
    }
    RemoveHold();
  }

  grpc::ClientContext ctx_;
  ByteBuffer request_;
  ByteBuffer read_buf_;
  call::Metadata initial_;
  std::shared_ptr<Shot<OpenEvent>> open_;
  std::mutex mutex_;
  std::shared_ptr<Shot<ReadEvent>> read_;
  bool opened_ = false;
  bool reading_ = false;
  bool done_ = false;
  bool hold_released_ = false;
  std::optional<call::Status> final_;
  std::shared_ptr<StreamCall> self_;
};

namespace {
bool open_cancelled_echo(const OpenEvent& e) {
  return !e.opened && e.failure.status.code == grpc::StatusCode::CANCELLED;
}
bool read_cancelled_echo(const ReadEvent&) {
  return false;
}
}  // namespace

asio::awaitable<StreamOpening> open_stream_attempt(std::shared_ptr<grpc::Channel> channel, std::string path,
                                                   ByteBuffer request, const call::Metadata& metadata) {
  vantrel_runtime::detail::throw_if_task_aborted();
  pin_callback_queue();
  auto open = std::make_shared<Shot<OpenEvent>>();
  auto call = std::make_shared<StreamCall>(std::move(request), open);
  std::string refused;
  if (!write_metadata(call->context(), metadata, &refused)) {
    StreamOpening out;
    out.failure = refused_metadata(refused);
    co_return out;
  }
  std::weak_ptr<StreamCall> weak = call;
  open->set_canceller([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  grpc::GenericStub stub(channel);
  call->start(stub, path, call);
  std::shared_ptr<StreamCall> strong = std::move(call);
  OpenEvent event;
  try {
    event = co_await await_shot(open, &open_cancelled_echo);
  } catch (...) {
    strong->cancel();
    throw;
  }
  StreamOpening out;
  if (event.opened) {
    out.stream.emplace(std::move(strong));
  } else {
    out.failure = std::move(event.failure);
  }
  co_return out;
}

RawStream::RawStream(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}

RawStream::~RawStream() {
  if (call_) call_->cancel();
}

void RawStream::cancel() {
  if (call_) call_->cancel();
}

const call::Metadata& RawStream::initial_metadata() const {
  static const call::Metadata kNone;
  return call_ ? call_->initial_metadata() : kNone;
}

asio::awaitable<std::expected<std::optional<ByteBuffer>, call::Status>> RawStream::next() {
  if (!call_)
    co_return std::unexpected(call::Status(grpc::StatusCode::CANCELLED, "the stream was moved away"));
  auto shot = std::make_shared<Shot<ReadEvent>>();
  std::weak_ptr<StreamCall> weak = call_;
  shot->set_canceller([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  call_->read(shot);
  ReadEvent event = co_await await_shot(shot, &read_cancelled_echo);
  if (event.item) co_return std::optional<ByteBuffer>(std::move(*event.item));
  if (event.end && event.end->code == grpc::StatusCode::OK) co_return std::optional<ByteBuffer>();
  co_return std::unexpected(event.end ? std::move(*event.end) : call::Status(grpc::StatusCode::UNKNOWN, ""));
}

// A message at least this big hands its freed pieces back to the system.
constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

std::string_view contiguous(ByteBuffer& buffer, grpc::Slice& keep) {
  if (!buffer.Valid()) return {};
  if (buffer.TrySingleSlice(&keep).ok()) {
    buffer.Clear();
    return std::string_view(reinterpret_cast<const char*>(keep.begin()), keep.size());
  }
  if (!buffer.DumpToSingleSlice(&keep).ok()) return {};
  buffer.Clear();
  // The pieces of a big message were taken on the transport's threads, whose allocator keeps them
  // once freed; handed back now, before the message is decoded on this one.
  if (keep.size() >= kTrimAfterBytes) ::malloc_trim(0);
  return std::string_view(reinterpret_cast<const char*>(keep.begin()), keep.size());
}

namespace {

// A big answer's bytes in an anonymous mapping of their own, copied from the pieces gRPC received
// (each let go of once copied) and handed back to the system front to back, a page at a time, as
// the decoder reads past them.
class ReadOnceBytes {
 public:
  // Empty when the mapping could not be made.
  static std::optional<ReadOnceBytes> take(ByteBuffer& buffer) {
    std::vector<grpc::Slice> pieces;
    if (!buffer.Dump(&pieces).ok()) return std::nullopt;
    std::size_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mapped = (size + page - 1) / page * page;
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return std::nullopt;
    buffer.Clear();
    ReadOnceBytes out(static_cast<char*>(at), size, mapped, page);
    std::size_t filled = 0;
    for (auto& piece : pieces) {
      std::memcpy(out.base_ + filled, piece.begin(), piece.size());
      filled += piece.size();
      piece = grpc::Slice();
    }
    return out;
  }
  ReadOnceBytes(ReadOnceBytes&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)),
        size_(other.size_),
        mapped_(other.mapped_),
        page_(other.page_),
        released_(other.released_) {}
  ReadOnceBytes& operator=(ReadOnceBytes&&) = delete;
  ~ReadOnceBytes() {
    if (base_ && released_ < mapped_) ::munmap(base_ + released_, mapped_ - released_);
  }
  std::string_view bytes() const { return std::string_view(base_, size_); }
  // The whole pages below `n` are read no more.
  void read_past(std::size_t n) {
    const std::size_t below = std::min(n, size_) / page_ * page_;
    if (below <= released_) return;
    ::munmap(base_ + released_, below - released_);
    released_ = below;
  }

 private:
  ReadOnceBytes(char* base, std::size_t size, std::size_t mapped, std::size_t page)
      : base_(base), size_(size), mapped_(mapped), page_(page) {}
  char* base_;
  std::size_t size_, mapped_, page_;
  std::size_t released_ = 0;
};

}  // namespace

vantrel_runtime::Result<void> merge_answer(ByteBuffer& buffer, google::protobuf::Message& into) {
  if (buffer.Valid() && buffer.Length() >= kTrimAfterBytes) {
    if (auto held = ReadOnceBytes::take(buffer)) {
      // The pieces were taken on the transport's threads, whose allocator keeps them once freed.
      ::malloc_trim(0);
      const std::function<void(std::size_t)> read_past = [&held](std::size_t n) { held->read_past(n); };
      return vantrel_types::protobuf_types::merge_reading_once(held->bytes(), into, kCloudRecursionLimit,
                                                               read_past);
    }
  }
  grpc::Slice keep;
  const std::string_view bytes = contiguous(buffer, keep);
  return vantrel_types::protobuf_types::merge(bytes, into, kCloudRecursionLimit);
}

ByteBuffer serialise(const google::protobuf::Message& message) {
  std::string bytes = vantrel_types::protobuf_types::encode(message);
  grpc::Slice slice(std::move(bytes));
  return ByteBuffer(&slice, 1);
}

}  // namespace vantrel_sync::grpc_call
