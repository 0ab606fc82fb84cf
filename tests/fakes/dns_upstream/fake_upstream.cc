#include "tests/fakes/dns_upstream/fake_upstream.h"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <system_error>

namespace vantrel_test::dns_upstream {
namespace dp = vantrel_core::dns_packet;

Bytes make_reply(const Bytes& query, const std::vector<FakeAnswer>& answers, std::uint8_t rcode) {
  auto q = dp::read_name(query, 12);
  size_t question_end = q ? q->end + 4 : query.size();
  Bytes out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(std::min(question_end, query.size())));
  out[2] |= 0x80;
  out[3] = static_cast<unsigned char>(0x80 | rcode);
  dp::put_be16(out, 6, static_cast<std::uint16_t>(answers.size()));
  dp::put_be16(out, 8, 0);
  dp::put_be16(out, 10, 0);
  for (const auto& a : answers) {
    if (a.owner.empty()) {
      out.push_back(0xC0);
      out.push_back(12);
    } else {
      auto w = dp::write_name(a.owner);
      out.insert(out.end(), w->begin(), w->end());
    }
    for (int v : {a.type >> 8, a.type & 0xFF, 0, 1}) out.push_back(static_cast<unsigned char>(v));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<unsigned char>((a.ttl >> shift) & 0xFF));
    out.push_back(static_cast<unsigned char>(a.rdata.size() >> 8));
    out.push_back(static_cast<unsigned char>(a.rdata.size() & 0xFF));
    out.insert(out.end(), a.rdata.begin(), a.rdata.end());
  }
  return out;
}

FakeAnswer a_record(const std::string& ip, std::uint32_t ttl, const std::string& owner) {
  auto addr = asio::ip::make_address(ip);
  FakeAnswer a{owner, dp::kTypeA, ttl, {}};
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    a.rdata.assign(b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    a.type = dp::kTypeAaaa;
    a.rdata.assign(b.begin(), b.end());
  }
  return a;
}

FakeAnswer cname_record(const std::string& target, const std::string& owner, std::uint32_t ttl) {
  return FakeAnswer{owner, dp::kTypeCname, ttl, *dp::write_name(target)};
}

FakeUpstream::FakeUpstream(Handler handler, const std::string& address, std::uint16_t port)
    : handler_(std::move(handler)), udp_(io_), tcp_(io_), buf_(65535) {
  auto ip = asio::ip::make_address(address);
  // UDP and TCP on one port number. With an ephemeral port, the TCP side of the number the UDP
  // bind got may be taken by another program's connection: then another number is tried.
  for (int attempt = 0;; ++attempt) {
    udp_.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
    udp_.bind(asio::ip::udp::endpoint(ip, port));
    endpoint_ = udp_.local_endpoint();
    tcp_.open(ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
    tcp_.set_option(asio::socket_base::reuse_address(true));
    std::error_code ec;
    tcp_.bind(asio::ip::tcp::endpoint(ip, endpoint_.port()), ec);
    if (!ec) break;
    if (port != 0 || attempt == 100) throw std::system_error(ec, "bind");
    tcp_.close();
    udp_.close();
  }
  tcp_.listen();
  receive_udp();
  accept_tcp();
  thread_ = std::thread([this] { io_.run(); });
}

FakeUpstream::~FakeUpstream() {
  io_.stop();
  thread_.join();
}

void FakeUpstream::receive_udp() {
  udp_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      udp_queries_.fetch_add(1);
      Bytes query(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
      if (auto reply = handler_(query, false)) {
        std::error_code ignored;
        udp_.send_to(asio::buffer(*reply), from_, 0, ignored);
      }
    }
    receive_udp();
  });
}

void FakeUpstream::accept_tcp() {
  tcp_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Tests send little over TCP: serve each connection synchronously, one query.
      unsigned char len[2];
      std::error_code rec;
      asio::read(socket, asio::buffer(len), rec);
      if (!rec) {
        Bytes query((size_t{len[0]} << 8) | len[1]);
        asio::read(socket, asio::buffer(query), rec);
        if (!rec) {
          tcp_queries_.fetch_add(1);
          if (auto reply = handler_(query, true)) {
            Bytes framed(reply->size() + 2);
            framed[0] = static_cast<unsigned char>(reply->size() >> 8);
            framed[1] = static_cast<unsigned char>(reply->size() & 0xFF);
            std::copy(reply->begin(), reply->end(), framed.begin() + 2);
            asio::write(socket, asio::buffer(framed), rec);
          }
        }
      }
    }
    accept_tcp();
  });
}

}  // namespace vantrel_test::dns_upstream
