// The hosts from which the embedded players and widgets of a few video and social services load.
// With "block embedded content" on, blocking a service's main domain also hands these hosts to the
// browsers, so the service cannot come back as a frame inside another site.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_daemon_browser_bridge::embedded_block_domains {

struct EmbedHosts {
  std::string_view main_domain;
  std::array<std::string_view, 2> hosts;  // unused trailing slots are empty
};

// Ours: the embed hosts each service's players and widgets load from.
inline constexpr std::array<EmbedHosts, 6> kEmbedHosts = {{
    {"youtube.com", {"youtube-nocookie.com", ""}},
    {"twitter.com", {"platform.twitter.com", "twimg.com"}},
    {"x.com", {"platform.twitter.com", "twimg.com"}},
    {"reddit.com", {"redditmedia.com", "embed.reddit.com"}},
    {"facebook.com", {"connect.facebook.net", ""}},
    {"instagram.com", {"cdninstagram.com", ""}},
}};

// The domains in their order (trimmed, blanks and repeats dropped), each followed by the embed hosts
// of every service whose main domain is the domain or one of its parents. Added hosts are not
// expanded themselves and never appear twice.
std::vector<std::string> expand_embedded_block_domains(const std::vector<std::string>& domains);

}  // namespace vantrel_daemon_browser_bridge::embedded_block_domains
