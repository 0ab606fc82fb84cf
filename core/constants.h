// Values the system leaves to us: the product's own web domain and the public domains, sign-in
// hosts and home pages of the built-in catalog services. These are our choices, not protocol.
#pragma once

#include <string_view>

namespace vantrel_core::constants {

// The product's own web domain: it and its subdomains are never blocked.
inline constexpr std::string_view kProductWebDomain = "vantrel.app";

// The built-in service catalog document (version 1, eight services). core/data/catalog.json holds
// the same document as a file of the "catalog.json" format.
inline constexpr std::string_view kBuiltinCatalogJson = R"json({
  "version": 1,
  "services": [
    {"id": "instagram", "display_name": "Instagram",
     "apps": {"android": "com.instagram.android", "ios": "com.burbn.instagram"},
     "domains": ["instagram.com", "cdninstagram.com", "ig.me"],
     "start_url": "https://www.instagram.com/",
     "page_settings": ["instagram_distraction"]},
    {"id": "tiktok", "display_name": "TikTok",
     "apps": {"android": "com.zhiliaoapp.musically", "ios": "com.zhiliaoapp.musically"},
     "domains": ["tiktok.com", "tiktokcdn.com", "tiktokv.com"],
     "start_url": "https://www.tiktok.com/"},
    {"id": "x", "display_name": "X (Twitter)",
     "apps": {"android": "com.twitter.android", "ios": "com.atebits.Tweetie2"},
     "domains": ["x.com", "twitter.com", "twimg.com", "t.co"],
     "start_url": "https://x.com/"},
    {"id": "reddit", "display_name": "Reddit",
     "apps": {"android": "com.reddit.frontpage", "ios": "com.reddit.Reddit"},
     "domains": ["reddit.com", "redd.it", "redditmedia.com", "redditstatic.com"],
     "start_url": "https://www.reddit.com/",
     "page_settings": ["reddit_distraction"]},
    {"id": "youtube", "display_name": "YouTube",
     "apps": {"android": "com.google.android.youtube", "ios": "com.google.ios.youtube"},
     "domains": ["youtube.com", "youtu.be", "ytimg.com", "youtube-nocookie.com"],
     "start_url": "https://www.youtube.com/",
     "page_settings": ["youtube_suggestions", "youtube_channel_rules"],
     "sign_in_domains": ["accounts.google.com", "accounts.youtube.com"]},
    {"id": "discord", "display_name": "Discord",
     "apps": {"android": "com.discord", "ios": "com.hammerandchisel.discord", "macos": "com.hnc.Discord",
              "linux": "discord", "windows": "Discord.exe"},
     "domains": ["discord.com", "discord.gg", "discordapp.com", "discordapp.net"],
     "start_url": "https://discord.com/app"},
    {"id": "steam", "display_name": "Steam",
     "apps": {"macos": "com.valvesoftware.steam", "linux": "steam", "windows": "steam.exe"},
     "domains": ["steampowered.com", "steamcommunity.com"],
     "start_url": "https://store.steampowered.com/"},
    {"id": "slack", "display_name": "Slack",
     "apps": {"android": "com.Slack", "ios": "com.tinyspeck.chatlyio", "macos": "com.tinyspeck.slackmacgap",
              "linux": "slack", "windows": "slack.exe"},
     "domains": ["slack.com"],
     "start_url": "https://app.slack.com/"}
  ]
}
)json";

}  // namespace vantrel_core::constants
