// Which page names a YouTube channel the user typed, and the channel's identity read out of that
// page: pure text functions, plus the command that fetches the page between them.
//
// Whatever the user pastes is parsed before anything is fetched: only https addresses whose host
// is exactly one of the site's hosts, without user information or a port, and handles of
// [A-Za-z0-9._-]; redirects are followed only within those hosts, and a page is read up to 5 MiB.
// Anything else is refused before a request leaves the machine.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"
#include "ui/commands/dispatch/dispatch.h"
#include "ui/commands/oidc/http.h"

namespace vantrel_ui_commands::youtube_channel {

// The site's names (ours to hold in one place).
inline constexpr std::string_view kMainDomain = "youtube.com";
inline constexpr std::string_view kShortDomain = "youtu.be";
inline constexpr std::string_view kSiteHost = "www.youtube.com";
// Every host a channel page may be fetched from, redirects included.
inline constexpr std::string_view kSiteHosts[] = {"youtube.com", "www.youtube.com", "m.youtube.com",
                                                  "youtu.be"};
inline constexpr std::size_t kMaxPageBytes = 5 * 1024 * 1024;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

struct ResolvedYoutubeChannel {
  std::optional<std::string> handle;
  std::optional<std::string> channel_id;
  std::optional<std::string> title;
  bool operator==(const ResolvedYoutubeChannel&) const = default;
};
nlohmann::ordered_json to_json(const ResolvedYoutubeChannel& channel);

bool looks_like_channel_id(std::string_view text);
std::optional<std::string> handle_from_url(std::string_view text);
std::optional<std::string> json_string_after(std::string_view text, std::string_view marker);
std::optional<std::string> html_attr_after(std::string_view text, std::string_view marker);

// The page to fetch for `input`, checked as the header says. Errors: "empty channel input", "that
// looks like a search phrase, not a channel URL, @handle or ID", "that is not a YouTube channel
// address", "that is not a valid YouTube handle".
vantrel_runtime::Result<std::string> channel_page_url(std::string_view input);
// The check every address to be fetched passes (the first one and each redirect).
bool is_site_address(std::string_view url);

std::optional<ResolvedYoutubeChannel> parse_channel_page(std::string_view html);

// The whole command: the address, the fetch (10 s, the user agent, redirects within the site), the
// page read. Errors: the texts the page shows.
vantrel_runtime::Result<ResolvedYoutubeChannel> resolve(std::string_view input, oidc::HttpClient& http);

// resolve_youtube_channel_command; `http` builds the client of one call (libcurl by default).
void register_channel_command(CommandBodies& bodies, oidc::HttpClientFactory http = {});

}  // namespace vantrel_ui_commands::youtube_channel
