#include "bridge/frames/url.h"

namespace vantrel_bridge_frames::url {

std::optional<std::string_view> host_from_url(std::string_view url) {
  auto at = url.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return host_in_authority(url.substr(at + 3));
}

std::string_view host_in_authority(std::string_view text) {
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    authority.remove_prefix(1);
    return authority.substr(0, authority.find(']'));
  }
  return authority.substr(0, authority.find(':'));
}

std::string_view host_or_url(std::string_view url) {
  if (auto host = host_from_url(url)) return *host;
  return url;
}

}  // namespace vantrel_bridge_frames::url
