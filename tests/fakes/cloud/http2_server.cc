#include "tests/fakes/cloud/http2_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <type_traits>

namespace vantrel_test::fake_cloud {

namespace {
// Request bodies above this are refused with a reset (the largest cloud message is 32 MiB).
constexpr std::size_t kMaxBody = 48u * 1024 * 1024;
}  // namespace

// What an Exchange needs of its connection.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() {
    if (session_) nghttp2_session_del(session_);
  }
  nghttp2_session* session() const { return session_; }
  // Sends what nghttp2 has queued, soon (never from inside an nghttp2 callback).
  virtual void request_flush() = 0;
  virtual void close() = 0;

 protected:
  nghttp2_session* session_ = nullptr;
};

// ---- Exchange

Exchange::Exchange(std::weak_ptr<ConnectionBase> connection, std::int32_t stream_id)
    : connection_(std::move(connection)), stream_id_(stream_id) {}

const std::string* Exchange::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (k == name) return &v;
  return nullptr;
}

void Exchange::set_request_line(std::string method, std::string path) {
  if (!method.empty()) method_ = std::move(method);
  if (!path.empty()) path_ = std::move(path);
}

bool Exchange::append_body(const std::uint8_t* data, std::size_t n, std::size_t limit) {
  if (body_.size() + n > limit) return false;
  body_.append(reinterpret_cast<const char*>(data), n);
  return true;
}

namespace {

std::vector<nghttp2_nv> to_nv(const Headers& headers) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [k, v] : headers) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(k.data()));
    nv.namelen = k.size();
    nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data()));
    nv.valuelen = v.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  return nva;
}

ssize_t read_source(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                    std::uint32_t* flags, nghttp2_data_source* source, void*) {
  return static_cast<Exchange*>(source->ptr)->read_data(buf, length, flags);
}

}  // namespace

void Exchange::respond(Headers headers, bool end_stream) {
  auto c = connection_.lock();
  if (!c || closed_ || responded_) return;
  responded_ = true;
  auto nva = to_nv(headers);
  if (end_stream) {
    finished_ = true;
    nghttp2_submit_response(c->session(), stream_id_, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = &read_source;
    nghttp2_submit_response(c->session(), stream_id_, nva.data(), nva.size(), &provider);
  }
  c->request_flush();
}

void Exchange::send_data(std::string bytes) {
  auto c = connection_.lock();
  if (!c || closed_ || finished_ || trailers_) return;
  if (out_offset_ == out_.size()) {
    out_ = std::move(bytes);
    out_offset_ = 0;
  } else {
    out_.append(bytes);
  }
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(c->session(), stream_id_);
  }
  c->request_flush();
}

void Exchange::send_trailers(Headers trailers) {
  auto c = connection_.lock();
  if (!c || closed_ || finished_ || trailers_) return;
  trailers_ = std::move(trailers);
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(c->session(), stream_id_);
  }
  c->request_flush();
}

void Exchange::reset(std::uint32_t error_code) {
  auto c = connection_.lock();
  if (!c || closed_) return;
  finished_ = true;
  nghttp2_submit_rst_stream(c->session(), NGHTTP2_FLAG_NONE, stream_id_, error_code);
  c->request_flush();
}

long Exchange::read_data(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  if (out_offset_ < out_.size()) {
    const std::size_t n = std::min(length, out_.size() - out_offset_);
    std::memcpy(buf, out_.data() + out_offset_, n);
    out_offset_ += n;
    if (out_offset_ == out_.size()) {
      std::string().swap(out_);
      out_offset_ = 0;
    }
    return static_cast<long>(n);
  }
  if (trailers_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    if (auto c = connection_.lock()) {
      auto nva = to_nv(*trailers_);
      nghttp2_submit_trailer(c->session(), stream_id_, nva.data(), nva.size());
    }
    finished_ = true;
    return 0;
  }
  deferred_ = true;
  return NGHTTP2_ERR_DEFERRED;
}

void Exchange::closed_with(std::uint32_t error_code) {
  closed_ = true;
  if (on_close_) {
    auto fn = std::move(on_close_);
    on_close_ = nullptr;
    fn(error_code);
  }
}

// ---- Connections

namespace {

template <class Stream>
class Connection final : public ConnectionBase {
 public:
  Connection(Stream stream, asio::io_context& io, Http2Server::Handler* handler)
      : stream_(std::move(stream)), io_(io), handler_(handler) {}

  void start(bool handshake) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Large windows, so a 32 MiB request is taken in without waiting on window updates.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 * 1024 * 1024}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 64 * 1024 * 1024);
    if (handshake) {
      if constexpr (kTls) {
        auto self = std::static_pointer_cast<Connection>(shared_from_this());
        stream_.async_handshake(asio::ssl::stream_base::server, [self](std::error_code ec) {
          if (ec) return self->close();
          self->flush();
          self->read();
        });
        return;
      }
    }
    flush();
    read();
  }

  void request_flush() override {
    if (flush_posted_) return;
    flush_posted_ = true;
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::post(io_, [self] {
      self->flush_posted_ = false;
      self->flush();
    });
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    lowest_layer().close(ec);
  }

 private:
  auto& lowest_layer() { return stream_.lowest_layer(); }
  static constexpr bool kTls = std::is_same_v<Stream, asio::ssl::stream<asio::ip::tcp::socket>>;

  void read() {
    if (closed_) return;
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    stream_.async_read_some(asio::buffer(in_), [self](std::error_code ec, std::size_t n) {
      if (ec) return self->shut_down();
      const auto used = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
      if (used < 0) return self->shut_down();
      self->flush();
      self->read();
    });
  }

  void flush() {
    if (closed_ || writing_) return;
    const std::uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (pending_.size() > 1024 * 1024) break;  // write out in pieces of about a megabyte
    }
    if (n < 0) return shut_down();
    if (pending_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) shut_down();
      return;
    }
    writing_ = true;
    in_flight_.swap(pending_);
    pending_.clear();
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::async_write(stream_, asio::buffer(in_flight_), [self](std::error_code ec, std::size_t) {
      self->writing_ = false;
      self->in_flight_.clear();
      if (ec) return self->shut_down();
      self->flush();
    });
  }

  void shut_down() {
    if (closed_) return;
    // Every open stream ends: hangs and open server streams are over.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [_, ex] : streams) ex->closed_with(NGHTTP2_CANCEL);
    close();
  }

  static Connection* self_of(void* user_data) { return static_cast<Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* c = self_of(user_data);
    c->streams_[frame->hd.stream_id] = std::make_shared<Exchange>(c->weak_from_this(), frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    auto* c = self_of(user_data);
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      it->second->set_request_line(std::move(v), "");
    else if (n == ":path")
      it->second->set_request_line("", std::move(v));
    else if (!n.empty() && n[0] == ':') {
    } else
      it->second->add_header(std::move(n), std::move(v));
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    auto* c = self_of(user_data);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    if (!it->second->append_body(data, len, kMaxBody))
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* c = self_of(user_data);
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    auto ex = it->second;
    (*c->handler_)(ex);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data) {
    auto* c = self_of(user_data);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    auto ex = it->second;
    c->streams_.erase(it);
    ex->closed_with(error_code);
    return 0;
  }

  Stream stream_;
  asio::io_context& io_;
  Http2Server::Handler* handler_;
  std::array<std::uint8_t, 64 * 1024> in_{};
  std::string pending_;
  std::string in_flight_;
  bool writing_ = false;
  bool closed_ = false;
  bool flush_posted_ = false;
  std::map<std::int32_t, std::shared_ptr<Exchange>> streams_;
};

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

struct Http2Server::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  Handler handler;
  std::vector<std::weak_ptr<ConnectionBase>> connections;
  std::atomic<bool> stopped{false};
  bool unreachable = false;  // on the server's thread
  // Keeps the server's thread running while nothing listens (the network is down).
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};

  void accept() {
    acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      if (unreachable) {
        // The port stays taken (another program could bind it otherwise), but no connection lives.
        socket.close(ec);
        return accept();
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      std::erase_if(connections, [](const std::weak_ptr<ConnectionBase>& w) { return w.expired(); });
      if (tls) {
        using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
        auto c = std::make_shared<Connection<TlsStream>>(TlsStream(std::move(socket), *tls), io, &handler);
        connections.push_back(c);
        c->start(true);
      } else {
        auto c = std::make_shared<Connection<asio::ip::tcp::socket>>(std::move(socket), io, &handler);
        connections.push_back(c);
        c->start(false);
      }
      accept();
    });
  }
};

Http2Server::Http2Server(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (!options.tls_cert_chain.empty() && !options.tls_private_key.empty()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls_cert_chain));
    impl_->tls->use_private_key(asio::buffer(options.tls_private_key), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(impl_->tls->native_handle(), &select_h2, nullptr);
  }
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options.bind), options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "fake-cloud");
    impl_->io.run();
  });
}

Http2Server::~Http2Server() {
  stop();
}

bool Http2Server::tls() const {
  return impl_->tls.has_value();
}

void Http2Server::post(std::function<void()> fn) {
  asio::post(impl_->io, std::move(fn));
}

void Http2Server::after(std::chrono::milliseconds wait, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, wait);
  timer->async_wait([timer, fn = std::move(fn)](std::error_code ec) {
    if (!ec) fn();
  });
}

void Http2Server::set_unreachable(bool unreachable) {
  if (impl_->stopped) return;
  std::promise<void> done;
  asio::post(impl_->io, [this, unreachable, &done] {
    impl_->unreachable = unreachable;
    if (unreachable) {
      for (auto& w : impl_->connections)
        if (auto c = w.lock()) c->close();
      impl_->connections.clear();
    }
    done.set_value();
  });
  done.get_future().wait();
}

void Http2Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->io, [this] {
    std::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& w : impl_->connections)
      if (auto c = w.lock()) c->close();
    impl_->io.stop();
  });
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel_test::fake_cloud
