#include "privileged/dns_proxy/dns_proxy.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "privileged/dns_proxy/udp_worker.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::dns_proxy {
using asio::ip::udp;
using detail::endpoint_text;
using detail::kTarget;

DnsProxy::DnsProxy(BlockedPredicate blocked, std::shared_ptr<const RemapTable> remaps, udp::endpoint upstream,
                   udp::endpoint bind, ProxyDeps deps, ProxySettings settings)
    : blocked_(std::move(blocked)),
      remaps_(std::move(remaps)),
      upstream_(upstream),
      bind_(bind),
      deps_(std::move(deps)),
      settings_(settings) {}

DnsProxy::~DnsProxy() {
  stop();
}

size_t DnsProxy::worker_count() const {
  return workers_.size();
}

vantrel_runtime::Result<void> DnsProxy::serve() {
  size_t count = settings_.workers ? settings_.workers : default_worker_count();
  const udp::endpoint asked = bind_;
  // When the system picks the port (0 asked for), a port whose TCP side another program holds is
  // given back for another: a proxy without TCP cannot answer a client's retry of a truncated answer.
  for (int attempt = 0;; ++attempt) {
    bind_ = asked;
    workers_.clear();
    for (size_t i = 0; i < count; ++i) workers_.push_back(std::make_shared<Worker>(*this, i));
    // The first socket fixes the port (when 0 was asked for); the others join it.
    for (size_t i = 0; i < count; ++i) {
      auto bound = workers_[i]->listen(bind_);
      if (!bound) {
        workers_.clear();
        return std::unexpected(bound.error());
      }
      bind_ = *bound;
    }
    // Steered IPv6 queries arrive at [::1] on the same port.
    serves_ipv6_ = false;
    std::string v6_error;
    if (bind_.address().is_v4()) {
      udp::endpoint v6(asio::ip::address_v6::loopback(), bind_.port());
      serves_ipv6_ = true;
      for (auto& w : workers_) {
        if (auto r = w->listen(v6); !r) {
          v6_error = r.error().message;
          serves_ipv6_ = false;
          break;
        }
      }
    }
    const auto v6_loopback = asio::ip::address_v6::loopback();
    const bool taken = !v6_error.empty() || !tcp_port_free(bind_.address(), bind_.port()) ||
                       (serves_ipv6_ && !tcp_port_free(v6_loopback, bind_.port()));
    if (asked.port() == 0 && attempt < 16 && taken) continue;
    if (!v6_error.empty())
      VLOG_WARN(kTarget, "the DNS proxy does not listen on [::1]: the address could not be bound",
                {"error", v6_error});
    break;
  }
  VLOG_INFO(kTarget,
            "DNS filter (UDP) running on " + endpoint_text(bind_) + ", forwarding other queries upstream.");
  for (auto& w : workers_) w->start();

  // TCP beside UDP, so a client's retry of a truncated answer works; without it DNS still works.
  if (auto r = bind_tcp(bind_.address()); !r)
    VLOG_WARN(kTarget, "the DNS proxy serves UDP only: TCP could not be bound", {"error", r.error().message});
  if (serves_ipv6_) {
    if (auto r = bind_tcp(asio::ip::address_v6::loopback()); !r)
      VLOG_WARN(kTarget, "the DNS proxy serves UDP only on [::1]: TCP could not be bound",
                {"error", r.error().message});
  }
  return {};
}

void DnsProxy::stop() {
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) w->stop();
  for (auto& a : acceptors_) {
    asio::post(a->get_executor(), [a] {
      std::error_code ignored;
      a->close(ignored);
    });
  }
}

}  // namespace vantrel_privileged::dns_proxy
