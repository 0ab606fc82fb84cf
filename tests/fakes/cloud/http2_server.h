// The fake cloud's front: a small HTTP/2 server on libnghttp2 over asio, plaintext with prior
// knowledge or TLS with ALPN "h2", on one thread of its own.
//
// A gRPC C++ server cannot answer a path that is not a gRPC method (the diagnostics upload is a plain
// POST on the same port), nor send the exact frames a test wants to see (a trailers-only refusal, a
// message that does not decode, a reset stream), so the fake frames everything itself. Every request
// is handed to the handler once the client has half-closed it; the handler answers through its
// Exchange, now or later, always on the server's thread (post() gets there from another thread).
//
// PINGs are acknowledged by nghttp2 whatever their rate and whether calls are open or not, so a
// client's keep-alive never ends a long hang.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel_test::fake_cloud {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

class ConnectionBase;

// One request stream and its answer. Answer methods run on the server's thread only.
class Exchange {
 public:
  Exchange(std::weak_ptr<ConnectionBase> connection, std::int32_t stream_id);

  const std::string& method() const { return method_; }  // ":method"
  const std::string& path() const { return path_; }      // ":path"
  const Headers& headers() const { return headers_; }    // every other request header, in order
  const std::string* header(std::string_view name) const;
  const std::string& body() const { return body_; }

  // The response's headers; `end_stream` sends them as the whole answer (a trailers-only answer).
  void respond(Headers headers, bool end_stream);
  // Queues body bytes (after respond without end_stream).
  void send_data(std::string bytes);
  // Ends the answer with trailers once the queued bytes are out.
  void send_trailers(Headers trailers);
  // Resets the stream with an HTTP/2 error code (NGHTTP2_INTERNAL_ERROR = 2, CANCEL = 8).
  void reset(std::uint32_t error_code);

  bool responded() const { return responded_; }
  bool finished() const { return finished_; }  // the answer was ended by the server
  bool closed() const { return closed_; }
  // Runs when the stream closes, with its HTTP/2 error code (0 when it closed normally).
  void on_close(std::function<void(std::uint32_t)> fn) { on_close_ = std::move(fn); }

  // ---- For the connection
  void set_request_line(std::string method, std::string path);
  void add_header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  bool append_body(const std::uint8_t* data, std::size_t n, std::size_t limit);
  std::int32_t stream_id() const { return stream_id_; }
  // The data source of nghttp2: copies up to `length` queued bytes into `buf`.
  long read_data(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
  void closed_with(std::uint32_t error_code);

 private:
  std::weak_ptr<ConnectionBase> connection_;
  std::int32_t stream_id_;
  std::string method_;
  std::string path_;
  Headers headers_;
  std::string body_;
  std::string out_;
  std::size_t out_offset_ = 0;
  std::optional<Headers> trailers_;
  bool responded_ = false;
  bool finished_ = false;
  bool closed_ = false;
  bool deferred_ = false;
  std::function<void(std::uint32_t)> on_close_;
};

class Http2Server {
 public:
  using Handler = std::function<void(std::shared_ptr<Exchange>)>;

  struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    // PEM texts; TLS with ALPN h2 when both are set, plaintext HTTP/2 otherwise.
    std::string tls_cert_chain;
    std::string tls_private_key;
  };

  Http2Server(Options options, Handler handler);
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const;
  // Runs `fn` on the server's thread.
  void post(std::function<void()> fn);
  // Runs `fn` on the server's thread after `wait` (never when the server stops first).
  void after(std::chrono::milliseconds wait, std::function<void()> fn);
  // The network to the server goes down (true: every connection is closed, and each new one as soon
  // as it is made, before a byte of HTTP/2) or comes back (false). Waits until done.
  void set_unreachable(bool unreachable);
  // Stops accepting and closes every connection; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vantrel_test::fake_cloud
