#include "shared/daemon_shared/site_icon_store.h"

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::site_icon_store {

std::string normalize_host(std::string_view host) {
  std::string out(vantrel_runtime::trim_white_space(host));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out = out.substr(0, out.find(':'));
  if (out.size() >= 4 && out.starts_with("www.")) out.erase(0, 4);
  return out;
}

bool is_png(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  return bytes.size() >= kMinIconBytes && bytes.starts_with(kSignature);
}

bool SiteIconStore::record(std::string_view host, std::string bytes) {
  std::string key = normalize_host(host);
  if (key.empty()) return false;
  if (bytes.size() < kMinIconBytes || bytes.size() > kMaxIconBytes) return false;
  if (!is_png(bytes)) return false;
  auto it = icons_.find(key);
  if (it == icons_.end()) {
    if (icons_.size() >= kMaxHosts) return false;
    icons_.emplace(std::move(key), std::move(bytes));
  } else {
    it->second = std::move(bytes);
  }
  return true;
}

const std::string* SiteIconStore::get(std::string_view host) const {
  std::string key = normalize_host(host);
  if (key.empty()) return nullptr;
  auto it = icons_.find(key);
  return it == icons_.end() ? nullptr : &it->second;
}

std::shared_ptr<SharedSiteIconStore> shared() {
  static const std::shared_ptr<SharedSiteIconStore> store = std::make_shared<SharedSiteIconStore>();
  return store;
}

}  // namespace vantrel_daemon_shared::site_icon_store
