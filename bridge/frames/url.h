// The host of a URL as the bridge needs it for block records and block statistics: no case folding,
// no trimming, never an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel_bridge_frames::url {

// The host of the authority after the first "://"; none without "://". May be empty.
std::optional<std::string_view> host_from_url(std::string_view url);
// The host of an authority (text after the scheme): up to the first "/", "?" or "#", after the last
// "@", inside "[...]" for a bracketed address, without a ":port".
std::string_view host_in_authority(std::string_view text);
// host_from_url when the URL has "://" (even an empty host), else the whole text.
std::string_view host_or_url(std::string_view url);

}  // namespace vantrel_bridge_frames::url
