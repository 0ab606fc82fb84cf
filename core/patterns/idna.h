// International domain names in the form they travel in DNS: ASCII, each non-ASCII label as "xn--".
// Names are compared in that one form, so list entries are converted once, when a policy is compiled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel_core::idna {

// The ASCII form of a host name (UTS #46, non-transitional), lower case. A name that is already ASCII
// is returned lowered and unchanged otherwise; none when ICU refuses the name.
std::optional<std::string> to_ascii(std::string_view host);

// `to_ascii` where it succeeds, else the name as given: an unconvertible entry still matches itself.
std::string to_ascii_or_keep(std::string_view host);

}  // namespace vantrel_core::idna
