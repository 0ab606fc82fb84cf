// The proxy's UDP worker: one thread, one io_context, one SO_REUSEPORT socket per listening
// address, and the pooled upstream sockets its exchanges go out on. Private to the proxy.
#pragma once

#include <array>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "privileged/dns_proxy/dns_message.h"
#include "privileged/dns_proxy/dns_proxy.h"
#include "privileged/dns_proxy/proxy_internals.h"

namespace vantrel_privileged::dns_proxy {

// One thread, one io_context, one SO_REUSEPORT socket per listening address. Everything in here
// runs on the worker's thread, except stop() and post_learned().
class DnsProxy::Worker : public std::enable_shared_from_this<DnsProxy::Worker> {
 public:
  Worker(DnsProxy& proxy, size_t index) : proxy_(proxy), index_(index) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Binds one socket at `at` (SO_REUSEPORT, so every worker has its own); the bound endpoint.
  vantrel_runtime::Result<asio::ip::udp::endpoint> listen(const asio::ip::udp::endpoint& at);
  void start();
  void stop();

 private:
  struct Listener {
    explicit Listener(asio::io_context& ctx) : socket(ctx) {}
    asio::ip::udp::socket socket;
    std::chrono::milliseconds backoff{0};
    // Whether the last batch read from it was full: only then is a burst still arriving, and only
    // then does the worker read on for a while once the socket is empty.
    bool last_batch_full = false;
  };
  // A socket connected to the upstream from a source port of its own (the kernel picks it at random
  // when the socket connects), shared by many exchanges: each exchange sends under an id of its
  // own, drawn at random and unique on the socket, and an answer is taken only when it comes from
  // the upstream's address and port (the connected socket sees no others) with an id in use and the
  // question that was asked. After a number of queries or a time it is retired for a fresh socket
  // on a new port, and closed once its last exchange has ended.
  struct Upstream {
    explicit Upstream(asio::io_context& ctx) : socket(ctx) {}
    asio::ip::udp::socket socket;
    std::unordered_map<std::uint16_t, std::uint32_t> pending;  // id sent under -> slot
    size_t queries = 0;
    vantrel_runtime::SteadyTime opened{};
    bool retired = false;
    bool reading = false;  // a wait for its answers is armed
  };
  // A query waiting on the upstream. Slots are reused; `generation` tells a late completion of an
  // earlier occupant from the current one.
  struct Exchange {
    std::shared_ptr<Upstream> upstream;
    std::uint16_t upstream_id = 0;  // the id the query went out under
    Bytes question;                 // its first question as it went out (name, type, class)
    std::uint32_t generation = 0;
    bool live = false;
    bool learning = false;  // the reply is held until the kill switch has its addresses
    detail::Decision::Kind kind = detail::Decision::Forward;
    Listener* listener = nullptr;
    asio::ip::udp::endpoint client;
    Bytes query;  // as the client sent it
    Bytes out;    // as it went out to the upstream (under upstream_id), kept for a resend
    vantrel_runtime::SteadyTime deadline{};  // when the wait for the upstream ends
    dns_message::Head sent;
    std::string client_name;
    std::string wire_target;
    Bytes reply;
  };
  struct Due {
    std::uint32_t slot;
    std::uint32_t generation;
    vantrel_runtime::SteadyTime deadline;
  };

  void arm(Listener& l);
  void pause_then_arm(Listener& l);
  void drain(Listener& l);
  // The decision for one datagram (in the receive buffer, which an answer decided here may be
  // written over): an answer to send now, or an exchange started.
  void handle(Listener& l, std::span<unsigned char> datagram, const asio::ip::udp::endpoint& from);
  // Answers `datagram` with `rcode` by rewriting it in place; a query too broken for that gets
  // SERVFAIL (NXDOMAIN first), or nothing, as the copying builders give.
  void answer_in_place(Listener& l, std::span<unsigned char> datagram, const asio::ip::udp::endpoint& to,
                       std::uint8_t rcode);
  void start_exchange(Listener& l, ByteView query, const asio::ip::udp::endpoint& from,
                      dns_message::Head head, detail::Decision decision);
  // The pooled socket the next query goes out on, opened or replaced as its schedule says; none
  // when no socket can be opened.
  std::shared_ptr<Upstream> upstream_for_next_query();
  std::shared_ptr<Upstream> open_upstream();
  // An id not in use on `up`, drawn from the random source.
  std::uint16_t fresh_id(const Upstream& up);
  void arm_upstream(const std::shared_ptr<Upstream>& up);
  void on_upstream_readable(const std::shared_ptr<Upstream>& up, std::error_code ec);
  // One datagram read from `up`: the answer of one of its exchanges, or ignored.
  void on_upstream_datagram(Upstream& up, std::span<unsigned char> reply);
  void close_if_done(Upstream& up);
  // Ends every query waiting on `up` with SERVFAIL and takes the socket out of use.
  void fail_upstream(const std::shared_ptr<Upstream>& up);
  void finish(std::uint32_t slot, Bytes answer);
  // The same for an answer that lies in a receive buffer until the next batch is read: queued with
  // the batch's other replies, not sent on its own.
  void finish_in_batch(std::uint32_t slot, std::span<const unsigned char> answer);
  void release(std::uint32_t slot);
  // Drops the entries of settled exchanges at the front of the due queues.
  void drop_settled_dues();
  void queue_reply(Listener& l, const asio::ip::udp::endpoint& to, Bytes reply);
  // Sends what is queued: every reply on its listener's socket, a batch per socket.
  void flush_replies();
  // Sends the batch's queries to the upstream; a query that cannot be sent gets its SERVFAIL, and a
  // refusal the send reports for an earlier query fails the socket's every query.
  void flush_upstream_sends();
  void send_now(Listener& l, const asio::ip::udp::endpoint& to, const Bytes& reply);
  void wake_expiry();
  static asio::awaitable<void> expire_loop(std::shared_ptr<Worker> self);
  void expire_due(vantrel_runtime::SteadyTime now);

  DnsProxy& proxy_;
  size_t index_;
  asio::io_context ctx_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Exchange>> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::deque<Due> upstream_due_;
  std::deque<Due> learn_due_;
  // When each exchange waiting on the upstream goes out again (every resend comes the same time
  // after the one before, so arrival order is due order here too).
  std::deque<Due> resend_due_;
  asio::steady_timer idle_{ctx_};  // parks the expiry loop while nothing is pending
  asio::cancellation_signal expiry_cancel_;
  bool stopping_ = false;
  // The replies of one batch, sent with one system call: each one's bytes are either its own or a
  // receive buffer answered in place (valid until the next batch is read).
  struct Outgoing {
    asio::ip::udp::endpoint to;
    Bytes owned;
    const unsigned char* data = nullptr;
    size_t size = 0;
    Listener* via = nullptr;  // the socket it goes out on
  };
  std::vector<Outgoing> outgoing_;
  // Queries of one batch bound for the upstream, all on one pooled socket, sent with one system
  // call when the batch is done.
  struct UpstreamSend {
    std::uint32_t slot;
    std::uint32_t generation;
    size_t size;
  };
  std::shared_ptr<Upstream> batch_upstream_;
  std::vector<UpstreamSend> upstream_sends_;
  std::array<std::array<unsigned char, detail::kUdpBuffer>, detail::kBatch> upstream_out_{};
  std::array<std::array<unsigned char, detail::kUdpBuffer>, detail::kBatch> in_{};
  // Answers read from an upstream socket, a batch at a time.
  std::array<std::array<unsigned char, detail::kUdpBuffer>, detail::kBatch> answers_{};
  std::vector<std::shared_ptr<Upstream>> pool_;
  size_t next_upstream_ = 0;
  // Random ids drawn ahead, so that a query costs no system call for its id.
  std::array<std::uint16_t, 256> ids_{};
  size_t ids_left_ = 0;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

}  // namespace vantrel_privileged::dns_proxy
