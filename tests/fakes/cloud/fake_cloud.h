// A fake of the cloud sync server for tests: SyncService, PartnerService and GroupService exactly as
// proto/ declares them (unary calls and server streams), and the plain `POST /diagnostics/upload`, on
// one loopback port; plaintext HTTP/2 or TLS with a certificate the test made. Test code, installed
// nowhere. The executable vantrel-cloud-fake runs the same server (see control.h).
//
//   FakeCloud cloud;                                   // 127.0.0.1 on a free port
//   setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
//   cloud.script("SyncService/PullChanges", busy(std::chrono::milliseconds(300)));   // then the model
//   ... the client calls ...
//   EXPECT_EQ(cloud.calls("SyncService/PullChanges").size(), 2);
//
// Every call is recorded (RecordedCall): its metadata as it arrived, the decoded request,
// the account of its bearer token, what the fake answered, and whether the client reset it first.
//
// Answers. Each method has a queue of scripted actions; a call takes the next one, and with none
// left it is answered by the method's model handler (cloud_model.h for the models; a method without
// one answers UNIMPLEMENTED). The actions:
//   reply(message)          the message, OK                 empty_reply()      the default message, OK
//   status(code, msg, trl)  a trailers-only status          status_after_headers(...)  headers, then it
//   busy(hint?, code?)      a trailers-only refusal, with `retry-after-ms` when hinted
//   too_many_active(hint?)  RESOURCE_EXHAUSTED "Too many active requests for the connection"
//   hang()                  never answers (until the client resets the stream)
//   delay(ms, then)         waits, then `then` (the model by default)
//   held(release, then)     waits until the test sets `release`, then `then` (the model by default)
//   ok_without_message()    headers and OK trailers, no message
//   garbage(bytes)          a message that does not decode, OK
//   oversized(n)            a valid message of n bytes (padded with an unknown field)
//   apply_then_lose(code)   runs the model (it applies), then answers `code` instead of its reply
//   reset_stream()          RST_STREAM instead of an answer
//   model()                 the model handler now (to queue after other actions)
// Streams (WatchSyncUpdates, WatchPartnerEvents, WatchGroupEvents, WatchSignals) are opened by the
// model and stay open: push() sends an item to the open streams of a method, end_streams() ends them.
//
// Thread-safe: the server runs on its own thread; every test-side call may come from any thread.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status_code_enum.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/cloud/cloud_model.h"
#include "tests/fakes/cloud/http2_server.h"
#include "tests/fakes/cloud/social_model.h"

namespace vantrel_test::fake_cloud {

using std::chrono::milliseconds;

// One scripted answer (build it with the functions below).
struct Action {
  enum class Kind {
    Reply,
    Status,
    StatusAfterHeaders,
    Hang,
    Delay,
    Held,
    OkWithoutMessage,
    Garbage,
    Oversized,
    ApplyThenLose,
    Reset,
    Model
  };
  Kind kind = Kind::Model;
  std::string payload;   // Reply: the encoded message; Garbage: the raw message bytes
  std::size_t size = 0;  // Oversized
  int code = 0;
  std::string message;
  Headers headers;   // extra response headers (Reply)
  Headers trailers;  // extra trailers (Reply, Status, StatusAfterHeaders)
  milliseconds delay{0};
  std::shared_ptr<Action> then;                      // Delay, Held
  std::shared_ptr<const std::atomic<bool>> release;  // Held
};

Action reply(const google::protobuf::Message& message, Headers headers = {}, Headers trailers = {});
Action empty_reply();
Action status(grpc::StatusCode code, std::string message = {}, Headers trailers = {});
Action status_after_headers(grpc::StatusCode code, std::string message = {}, Headers trailers = {});
Action busy(std::optional<milliseconds> hint = std::nullopt,
            grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE);
Action too_many_active(std::optional<milliseconds> hint = std::nullopt);
Action hang();
Action delay(milliseconds wait, Action then = Action{});
Action held(std::shared_ptr<const std::atomic<bool>> release, Action then = Action{});
Action ok_without_message();
Action garbage(std::string bytes = std::string("\x0a\xff\xff\xff\xff\xff", 6));
Action oversized(std::size_t bytes);
Action apply_then_lose(grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE,
                       std::string message = "the connection to the client was lost");
Action reset_stream();
Action model();

// One request as the fake received it.
struct RecordedCall {
  std::string path;    // "/vantrel_daemon_protobuf.SyncService/PullChanges"
  std::string method;  // "SyncService/PullChanges"
  Headers metadata;    // the request headers (no pseudo-headers), in arrival order
  std::shared_ptr<const google::protobuf::Message> request;  // null when it did not decode
  std::string decode_error;
  std::string account;  // "iss|sub" of the bearer token, unverified; empty without one
  std::chrono::steady_clock::time_point at;
  // Filled in later:
  int answered_status = -1;  // the grpc-status sent (-1: none yet)
  bool trailers_only = false;
  bool cancelled = false;  // the client reset the stream before the fake ended its answer
  bool closed = false;

  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  template <class M>
  M request_as() const {
    M m;
    if (request) m.CopyFrom(*request);
    return m;
  }
};

// One diagnostics upload.
struct Upload {
  Headers headers;
  std::string body;
};

// What a model handler sees and answers.
struct CallContext {
  const RecordedCall& call;
  const google::protobuf::Message& request;
  Account* account;  // the token's account; null without a readable token
};
struct Answer {
  enum class Kind { Reply, Status, OpenStream } kind = Kind::Status;
  std::string payload;  // Reply
  int code = 12;        // Status
  std::string message;
  Headers trailers;
  // After the answer went out, run under the lock (an applied push rings the doorbell with this).
  std::function<void()> after;
};
using Handler = std::function<Answer(CallContext&)>;

class FakeCloud {
 public:
  struct Options {
    // PEM texts: TLS with ALPN h2 when both are set, plaintext HTTP/2 otherwise.
    std::string tls_cert_chain;
    std::string tls_private_key;
    std::uint16_t port = 0;
    // What the answers' headers list in `grpc-accept-encoding` (empty: no such header).
    std::string accept_encoding = "identity,gzip,zstd";
    // Status of a diagnostics upload (the cloud answers 201 Created).
    int upload_status = 201;
  };

  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string endpoint() const;

  // ---- Scripts. `method` is "Service/Method" or the full path.
  void script(std::string_view method, Action action);
  void script_times(std::string_view method, int times, const Action& action);
  void clear_scripts();
  // Replaces (or adds) the model handler of a method.
  void set_handler(std::string_view method, Handler handler);
  // Tokens whose calls the model answers UNAUTHENTICATED.
  void refuse_token(std::string token);
  // The network of the device that holds `token` goes down (true) or comes back (false): while down,
  // each of its calls is answered UNAVAILABLE "fake cloud: this device is offline" at once, and its
  // open streams end with that status when it goes down.
  void set_offline(const std::string& token, bool offline);
  // The network between the fake and every device goes down (true) or comes back (false): while down
  // every connection is closed as soon as it is made, and those open are closed as it goes down.
  void set_unreachable(bool unreachable);

  // ---- The log.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(std::string_view method) const;
  // Waits (real time) until `method` has at least `count` calls; false on time-out.
  bool wait_for_calls(std::string_view method, std::size_t count,
                      milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until every call of `method` is closed (answered or reset by the client).
  bool wait_for_closed(std::string_view method, milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<Upload> uploads() const;

  // ---- The model, under the fake's lock.
  template <class F>
  auto with_account(const std::string& key, F&& f) {
    std::lock_guard lock(mutex_);
    return f(accounts_[key]);
  }

  // The social model (social_model.h): groups, partnerships and unlock requests of every account.
  template <class F>
  auto with_social(F&& f) {
    std::lock_guard lock(mutex_);
    return f(social_);
  }

  // ---- Streams.
  std::size_t open_streams(std::string_view method) const;
  bool wait_for_open_streams(std::string_view method, std::size_t count,
                             milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends `item` on the open streams of `method` (only those of `account` when not empty).
  void push(std::string_view method, const google::protobuf::Message& item, const std::string& account = {});
  // Ends the open streams of `method` with a status and trailers.
  void end_streams(std::string_view method, grpc::StatusCode code, std::string message = {},
                   Headers trailers = {});

  // For the control interface: the method's request and response types, by "Service/Method".
  static const google::protobuf::MethodDescriptor* find_method(std::string_view method);

 private:
  struct OpenStream {
    std::shared_ptr<Exchange> exchange;
    std::string method;
    std::string account;
    std::string token;
  };

  void handle(std::shared_ptr<Exchange> exchange);
  void handle_upload(const std::shared_ptr<Exchange>& exchange);
  void run(const std::shared_ptr<Exchange>& exchange, std::size_t index, const Action& action,
           const google::protobuf::Message* request);
  void answer_with_model(const std::shared_ptr<Exchange>& exchange, std::size_t index,
                         const google::protobuf::Message* request, bool lose_answer, const Action* lose);
  void send_reply(const std::shared_ptr<Exchange>& exchange, std::size_t index, std::string payload,
                  const Headers& headers, const Headers& trailers);
  void send_status(const std::shared_ptr<Exchange>& exchange, std::size_t index, int code,
                   const std::string& message, const Headers& trailers, bool trailers_only);
  void install_models();
  void install_social_models();
  static std::string method_key(std::string_view method);

  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<Action>> scripts_;  // front = next
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> refused_tokens_;
  std::vector<std::string> offline_tokens_;
  std::vector<RecordedCall> log_;
  std::vector<Upload> uploads_;
  std::map<std::string, Account> accounts_;
  Social social_;
  std::vector<OpenStream> streams_;
  std::unique_ptr<Http2Server> server_;
};

}  // namespace vantrel_test::fake_cloud
