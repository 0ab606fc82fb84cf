// A helper server over scriptable fakes (packet filter, system resolver, clock) for tests of the
// watchdog and the service; DNS binds an ephemeral loopback port and forwards nowhere.
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/packet_filter/fake_packet_filter.h"
#include "platform/resolver/fake_system_resolver.h"
#include "privileged/server/privileged_server.h"

namespace vantrel_privileged::testing {

struct Harness {
  asio::io_context io;
  asio::thread_pool blocking{2};
  asio::thread_pool learning{1};
  std::shared_ptr<vantrel_platform::packet_filter::FakePacketFilter> filter =
      std::make_shared<vantrel_platform::packet_filter::FakePacketFilter>();
  std::shared_ptr<vantrel_platform::resolver::FakeSystemResolver> resolver =
      std::make_shared<vantrel_platform::resolver::FakeSystemResolver>();
  std::atomic<std::uint64_t> now_ms{1'000'000};
  std::shared_ptr<PrivilegedServer> server;

  Harness() {
    HelperSettings s;
    s.grpc_addr_text = "127.0.0.1:0";
    s.dns_bind = *parse_socket_address("127.0.0.1:0");
    s.dns_upstream = *parse_socket_address("127.0.0.1:9");
    s.priming_names = {"vantrel.app"};
    server = std::make_shared<PrivilegedServer>(s, ServerDeps{io.get_executor(),
                                                              blocking.get_executor(),
                                                              learning.get_executor(),
                                                              filter,
                                                              resolver,
                                                              [this] { return now_ms.load(); },
                                                              {}});
  }
  ~Harness() {
    io.stop();
    blocking.join();
    learning.join();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
};

}  // namespace vantrel_privileged::testing
