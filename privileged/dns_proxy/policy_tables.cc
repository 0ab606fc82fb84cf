// The policy tables the proxy decides on (the blocked patterns, the remaps) and the pure helpers of
// its answers: the decision form of a name, the check that a reply answers a query, the cut to the
// client's UDP budget and the queries it builds itself.
#include <algorithm>
#include <string>

#include "core/dns_text.h"
#include "core/patterns/entry_forms.h"
#include "core/patterns/idna.h"
#include "privileged/dns_proxy/dns_message.h"
#include "privileged/dns_proxy/dns_proxy.h"
#include "privileged/dns_proxy/proxy_internals.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::dns_proxy {
namespace dp = vantrel_core::dns_packet;
namespace dm = dns_message;
using detail::kTarget;

namespace {

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// Compares the first question of an upstream reply with the one sent.
vantrel_runtime::Result<void> same_question(const dm::Head& sent, const dm::Head& reply) {
  if (reply.id != sent.id)
    return vantrel_runtime::fail("upstream reply id " + std::to_string(reply.id) +
                                 " does not match the query id " + std::to_string(sent.id));
  if (!sent.first || !reply.first)
    return vantrel_runtime::fail("upstream reply carries no question to compare against the query");
  const auto& rq = *reply.first;
  const auto& qq = *sent.first;
  if (vantrel_core::dns_text::ascii_lower(rq.name) != vantrel_core::dns_text::ascii_lower(qq.name) ||
      rq.type != qq.type || rq.klass != qq.klass)
    return vantrel_runtime::fail("upstream reply answers " + quoted(rq.name) + "/" + dm::type_text(rq.type) +
                                 " but the query asked " + quoted(qq.name) + "/" + dm::type_text(qq.type));
  return {};
}

// response_answers with the query already read.
vantrel_runtime::Result<void> reply_answers(const dm::Head& sent, ByteView reply) {
  auto r = dm::scan(reply);
  if (!r) return vantrel_runtime::fail("upstream reply is not a DNS message: " + r.error().message);
  return same_question(sent, *r);
}

}  // namespace

// --- shared policy holders ---------------------------------------------------------------------

std::mutex& SharedPatterns::stripe() const {
  static std::atomic<size_t> next_thread{0};
  thread_local const size_t index = next_thread.fetch_add(1, std::memory_order_relaxed);
  return stripes_[index % kStripes].mu;
}

void SharedPatterns::replace(std::shared_ptr<const CompiledBlockedPatterns> next) {
  for (auto& s : stripes_) s.mu.lock();
  current_.swap(next);
  for (auto& s : stripes_) s.mu.unlock();
  // `next` holds the patterns replaced: freed here, outside the locks, unless a caller of current()
  // still holds them.
}

void SharedPatterns::clear() {
  replace(std::make_shared<CompiledBlockedPatterns>());
}

std::shared_ptr<const CompiledBlockedPatterns> SharedPatterns::current() const {
  std::lock_guard lock(stripe());
  return current_;
}

bool SharedPatterns::matches_qname(std::string_view decision_name) const {
  std::lock_guard lock(stripe());
  return current_->matches_qname(decision_name);
}

void RemapTable::replace(const std::map<std::string, std::string>& pairs) {
  auto next = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& [key, target] : pairs) {
    std::string k = decision_name_of(key);
    // Several keys may normalise alike; the first in key order wins.
    next->emplace(std::move(k), target);
  }
  std::unique_lock lock(mu_);
  size_.store(next->size());
  table_ = std::move(next);
}

void RemapTable::clear() {
  replace({});
}

std::optional<std::string> RemapTable::lookup(std::string_view decision_name) const {
  if (size_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::shared_ptr<const std::unordered_map<std::string, std::string>> t;
  {
    std::shared_lock lock(mu_);
    t = table_;
  }
  if (t->empty()) return std::nullopt;
  auto it = t->find(std::string(vantrel_core::dns_text::strip_trailing_dots(decision_name)));
  if (it == t->end()) return std::nullopt;
  return it->second;
}

size_t RemapTable::size() const {
  return size_.load();
}

BlockedPredicate domain_blacklist_predicate(std::shared_ptr<const SharedPatterns> patterns) {
  return [patterns = std::move(patterns)](std::string_view name) {
    if (name.empty()) return false;
    return patterns->matches_qname(name);
  };
}

std::optional<std::string> remap_target(const RemapTable& table, std::string_view decision_name) {
  if (table.size() == 0) return std::nullopt;
  if (vantrel_core::entry_forms::host_is_always_reachable(decision_name)) return std::nullopt;
  return table.lookup(decision_name);
}

std::string decision_name_of(std::string_view client_name) {
  std::string name =
      vantrel_core::dns_text::ascii_lower(vantrel_core::dns_text::strip_trailing_dots(client_name));
  // An ASCII name, once lowered, is its own ACE form: the conversion would only lower it again.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return name;
  return vantrel_core::idna::to_ascii_or_keep(name);
}

vantrel_runtime::Result<void> response_answers(ByteView query, ByteView reply) {
  auto q = dm::scan(query);
  if (!q) return vantrel_runtime::fail("cannot re-read the query this proxy sent: " + q.error().message);
  return reply_answers(*q, reply);
}

Bytes fit_to_transport(Bytes reply, ByteView query) {
  size_t budget = dp::udp_response_budget(query);
  if (reply.size() <= budget) return reply;
  VLOG_DEBUG(kTarget, "DNS rewrite response is " + std::to_string(reply.size()) +
                          " bytes, over the client's UDP budget — answering TC");
  if (auto t = dp::build_truncated_response(reply)) return *t;
  return reply;
}

std::uint16_t next_query_id(vantrel_runtime::RandomSource& random) {
  std::uint8_t b[2];
  random.fill_bytes(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::optional<Bytes> build_query(const std::string& name, std::uint16_t type, std::uint16_t klass,
                                 vantrel_runtime::RandomSource& random) {
  return dm::build_query(name, type, klass, next_query_id(random));
}

}  // namespace vantrel_privileged::dns_proxy
