// A DNS server on a loopback address for tests and benchmarks: UDP and TCP on one port, answering
// each query with what a handler returns (nothing means silence).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dns_packet.h"

namespace vantrel_test::dns_upstream {

using vantrel_core::dns_packet::Bytes;

struct FakeAnswer {
  std::string owner;  // empty: the question name (written as a pointer to it)
  std::uint16_t type = 1;
  std::uint32_t ttl = 300;
  Bytes rdata;
};

// A reply to `query` with QR and RA set and the given answers.
Bytes make_reply(const Bytes& query, const std::vector<FakeAnswer>& answers, std::uint8_t rcode = 0);
FakeAnswer a_record(const std::string& ip, std::uint32_t ttl = 300, const std::string& owner = "");
FakeAnswer cname_record(const std::string& target, const std::string& owner = "", std::uint32_t ttl = 300);

class FakeUpstream {
 public:
  using Handler = std::function<std::optional<Bytes>(const Bytes& query, bool over_tcp)>;

  // Listens on `address` and `port` (0: an ephemeral port), UDP and TCP.
  explicit FakeUpstream(Handler handler, const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  size_t udp_queries() const { return udp_queries_.load(); }
  size_t tcp_queries() const { return tcp_queries_.load(); }

 private:
  void receive_udp();
  void accept_tcp();

  Handler handler_;
  asio::io_context io_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor tcp_;
  asio::ip::udp::endpoint endpoint_;
  asio::ip::udp::endpoint from_;
  std::vector<unsigned char> buf_;
  std::atomic<size_t> udp_queries_{0};
  std::atomic<size_t> tcp_queries_{0};
  std::thread thread_;
};

}  // namespace vantrel_test::dns_upstream
