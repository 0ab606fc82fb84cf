#include "daemon/server/stubs/flag_bytes.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vantrel_daemon_server::stubs::flag_bytes {

namespace {

struct Notes {
  std::mutex mu;  // guards by_tag
  std::unordered_map<std::uint64_t, std::uint8_t> by_tag;
};

Notes& notes() {
  static Notes* n = new Notes;  // never destroyed: the watch's threads may outlive static teardown
  return *n;
}

std::atomic<std::uint64_t> next_tag{1};

}  // namespace

std::uint64_t new_tag() {
  return next_tag.fetch_add(1, std::memory_order_relaxed);
}

bool note(std::uint64_t tag, std::uint8_t flag) {
  auto& n = notes();
  std::lock_guard lock(n.mu);
  if (n.by_tag.size() >= kMaxNotes) return false;
  n.by_tag[tag] = flag;
  return true;
}

std::optional<std::uint8_t> take(std::uint64_t tag) {
  auto& n = notes();
  std::lock_guard lock(n.mu);
  auto it = n.by_tag.find(tag);
  if (it == n.by_tag.end()) return std::nullopt;
  const std::uint8_t flag = it->second;
  n.by_tag.erase(it);
  return flag;
}

void forget(std::uint64_t tag) {
  auto& n = notes();
  std::lock_guard lock(n.mu);
  n.by_tag.erase(tag);
}

}  // namespace vantrel_daemon_server::stubs::flag_bytes
