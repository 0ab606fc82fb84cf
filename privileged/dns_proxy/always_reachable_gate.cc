#include "privileged/dns_proxy/always_reachable_gate.h"

#include <set>
#include <string>

#include "core/patterns/entry_forms.h"
#include "privileged/dns_proxy/dns_message.h"

namespace vantrel_privileged::dns_proxy {
namespace dp = vantrel_core::dns_packet;

AlwaysReachableGate::AlwaysReachableGate() : state_(std::make_shared<State>()) {}

AlwaysReachableGate::AlwaysReachableGate(AddressSink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

bool AlwaysReachableGate::is_internet_blocked() const {
  return state_->internet_blocked.load();
}

void AlwaysReachableGate::set_internet_blocked(bool blocked) {
  if (!blocked) state_->learned.store(false);
  state_->internet_blocked.store(blocked);
}

bool AlwaysReachableGate::has_learned_an_address() const {
  return state_->learned.load();
}
bool AlwaysReachableGate::has_sink() const {
  return static_cast<bool>(state_->sink);
}

bool AlwaysReachableGate::admits(std::string_view decision_name) const {
  return !is_internet_blocked() || vantrel_core::entry_forms::host_is_always_reachable(decision_name);
}

std::optional<LearnedAnswer> AlwaysReachableGate::addresses_to_learn(dp::ByteView reply) const {
  if (!is_internet_blocked() || !state_->sink) return std::nullopt;
  auto msg = dns_message::parse(reply);
  if (!msg || msg->questions.empty()) return std::nullopt;
  std::set<std::string> names{dp::normalize_name(msg->questions[0].name)};
  // Answers may come in any order: repeat whole passes until the CNAME chain stops growing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : msg->answers) {
      if (r.type != dp::kTypeCname || !r.target) continue;
      if (names.contains(dp::normalize_name(r.owner)) && names.insert(dp::normalize_name(*r.target)).second)
        grew = true;
    }
  }
  LearnedAnswer out;
  for (const auto& r : msg->answers) {
    if (!r.address || !names.contains(dp::normalize_name(r.owner))) continue;
    if (r.type == dp::kTypeA) {
      const auto& a = *r.address;
      out.addresses.push_back(asio::ip::address_v4(asio::ip::address_v4::bytes_type{a[0], a[1], a[2], a[3]}));
    } else {
      asio::ip::address_v6::bytes_type b;
      for (size_t i = 0; i < 16; ++i) b[i] = (*r.address)[i];
      out.addresses.push_back(asio::ip::address_v6(b));
    }
    if (r.ttl > out.ttl) out.ttl = r.ttl;
  }
  if (out.addresses.empty()) return std::nullopt;
  return out;
}

void AlwaysReachableGate::deliver(const LearnedAnswer& learned) const {
  if (!state_->sink) return;
  state_->sink(learned.addresses, learned.ttl);
  state_->learned.store(true);
}

void AlwaysReachableGate::observe_answer(dp::ByteView reply) const {
  if (auto learned = addresses_to_learn(reply)) deliver(*learned);
}

}  // namespace vantrel_privileged::dns_proxy
