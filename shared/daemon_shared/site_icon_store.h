// The favicons the browser add-ons report, by host, for the user interface's site lists. In memory
// only, at most 1024 hosts, each a PNG of 9 to 24576 bytes.
//
// One process-wide store behind a reader-writer lock: `record` under the write side, `get` under
// the read side.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel_daemon_shared::site_icon_store {

inline constexpr std::size_t kMaxHosts = 1024;
inline constexpr std::size_t kMinIconBytes = 9;
inline constexpr std::size_t kMaxIconBytes = 24576;

// Trimmed, ASCII lower-cased, cut at the first ":", without a leading "www.". May be empty.
std::string normalize_host(std::string_view host);
bool is_png(std::string_view bytes);

class SiteIconStore {
 public:
  // True when stored: a non-empty key, a PNG within the size bounds, and room for a new host.
  bool record(std::string_view host, std::string bytes);
  // The stored bytes, valid while the caller holds the read lock.
  const std::string* get(std::string_view host) const;
  std::size_t size() const { return icons_.size(); }

 private:
  std::unordered_map<std::string, std::string> icons_;
};

struct SharedSiteIconStore {
  mutable std::shared_mutex mutex;
  SiteIconStore store;
};

// The process-wide store, created empty on first use.
std::shared_ptr<SharedSiteIconStore> shared();

}  // namespace vantrel_daemon_shared::site_icon_store
