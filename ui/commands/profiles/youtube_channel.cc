#include "ui/commands/profiles/youtube_channel.h"

#include <algorithm>

#include "shared/runtime/unicode.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/dispatch/ui_telemetry.h"

namespace vantrel_ui_commands::youtube_channel {
namespace {

namespace rt = vantrel_runtime;
namespace tel = vantrel_ui_commands::ui_telemetry;

bool id_char(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_' || c == '-';
}
bool handle_char(unsigned char c) {
  return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = rt::decode_utf8_at(text, pos);
    if (rt::is_white_space(cp)) return true;
  }
  return false;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

// The next address of a redirect: an absolute address, or a path on the host just fetched.
std::optional<std::string> redirect_target(const std::string& from, const std::string& location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    auto host_end = from.find('/', std::string_view("https://").size());
    return from.substr(0, host_end) + location;
  }
  return location;
}

}  // namespace

nlohmann::ordered_json to_json(const ResolvedYoutubeChannel& c) {
  nlohmann::ordered_json out;
  auto put = [&](const char* k, const std::optional<std::string>& v) {
    out[k] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  put("handle", c.handle);
  put("channelId", c.channel_id);
  put("title", c.title);
  return out;
}

bool looks_like_channel_id(std::string_view text) {
  return text.size() == 24 && text.starts_with("UC") && std::all_of(text.begin() + 2, text.end(), [](char c) {
           return id_char(static_cast<unsigned char>(c));
         });
}

std::optional<std::string> handle_from_url(std::string_view text) {
  auto at = text.rfind("/@");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 2;
  while (i < text.size() && handle_char(static_cast<unsigned char>(text[i]))) ++i;
  if (i == at + 2) return std::nullopt;
  return "@" + std::string(text.substr(at + 2, i - at - 2));
}

std::optional<std::string> json_string_after(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + marker.size(); i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    char e = text[i];
    if (e == 'n') {
      out.push_back('\n');
    } else if (e == 'r') {
      out.push_back('\r');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'u') {
      auto digits = text.substr(i + 1, 4);
      std::uint32_t value = 0;
      bool ok = digits.size() == 4;
      for (char d : digits) {
        int h = std::isxdigit(static_cast<unsigned char>(d)) ? std::stoi(std::string(1, d), nullptr, 16) : -1;
        if (h < 0) ok = false;
        value = value * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
      }
      if (ok && !(value >= 0xD800 && value <= 0xDFFF)) {
        rt::append_utf8(out, static_cast<char32_t>(value));
      } else {
        out += "\\u";
        out += digits;
      }
      i += digits.size();
    } else {
      out.push_back(e);
    }
  }
  return std::nullopt;
}

std::optional<std::string> html_attr_after(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + marker.size();
  auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string v(text.substr(start, end - start));
  auto replace_all = [&](std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = v.find(from, pos)) != std::string::npos) {
      v.replace(pos, from.size(), to);
      pos += to.size();
    }
  };
  replace_all("&quot;", "\"");
  replace_all("&#39;", "'");
  replace_all("&apos;", "'");
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&amp;", "&");
  return v;
}

bool is_site_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  auto rest = url.substr(kScheme.size());
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // No user information (it would hide the host really reached) and no port.
  if (authority.find('@') != std::string_view::npos || authority.find(':') != std::string_view::npos)
    return false;
  const std::string host = lower(authority);
  return std::any_of(std::begin(kSiteHosts), std::end(kSiteHosts),
                     [&](std::string_view h) { return h == host; });
}

rt::Result<std::string> channel_page_url(std::string_view input) {
  auto text = std::string(rt::trim_white_space(input));
  if (text.empty()) return rt::fail("empty channel input");
  if (has_white_space(text) && !text.starts_with("http"))
    return rt::fail("that looks like a search phrase, not a channel URL, @handle or ID");
  if (text.find(kMainDomain) != std::string::npos || text.find(kShortDomain) != std::string::npos) {
    std::string url = text.starts_with("http") ? text : "https://" + text;
    if (!is_site_address(url)) return rt::fail("that is not a YouTube channel address");
    return url;
  }
  if (looks_like_channel_id(text)) return "https://" + std::string(kSiteHost) + "/channel/" + text;
  std::string_view handle = text;
  while (handle.starts_with('@')) handle.remove_prefix(1);
  if (handle.empty() || !std::all_of(handle.begin(), handle.end(),
                                     [](char c) { return handle_char(static_cast<unsigned char>(c)); }))
    return rt::fail("that is not a valid YouTube handle");
  return "https://" + std::string(kSiteHost) + "/@" + std::string(handle);
}

std::optional<ResolvedYoutubeChannel> parse_channel_page(std::string_view html) {
  ResolvedYoutubeChannel out;
  if (auto vanity = json_string_after(html, "\"vanityChannelUrl\":\"")) out.handle = handle_from_url(*vanity);
  if (!out.handle) {
    if (auto base = json_string_after(html, "\"canonicalBaseUrl\":\"/@"); base && !base->empty())
      out.handle = "@" + *base;
  }
  if (!out.handle) {
    if (auto og = html_attr_after(html, "<meta property=\"og:url\" content=\""))
      out.handle = handle_from_url(*og);
  }
  if (auto id = json_string_after(html, "\"externalId\":\""); id && looks_like_channel_id(*id))
    out.channel_id = id;
  if (!out.channel_id) {
    constexpr std::string_view kChannel = "/channel/";
    std::size_t pos = 0;
    while ((pos = html.find(kChannel, pos)) != std::string_view::npos) {
      pos += kChannel.size();
      std::size_t end = pos;
      while (end < html.size() && id_char(static_cast<unsigned char>(html[end]))) ++end;
      auto run = html.substr(pos, end - pos);
      if (looks_like_channel_id(run)) {
        out.channel_id = std::string(run);
        break;
      }
    }
  }
  std::optional<std::string> title = html_attr_after(html, "<meta property=\"og:title\" content=\"");
  if (!title) title = json_string_after(html, "\"channelMetadataRenderer\":{\"title\":\"");
  if (title && !rt::trim_white_space(*title).empty()) out.title = title;
  if (!out.handle && !out.channel_id) return std::nullopt;
  return out;
}

rt::Result<ResolvedYoutubeChannel> resolve(std::string_view input, oidc::HttpClient& http) {
  auto url = channel_page_url(input);
  if (!url) return std::unexpected(url.error());
  std::string address = *url;
  auto span = tel::http_client_span("GET", address, true);
  oidc::HttpResponse answer;
  for (int hop = 0;; ++hop) {
    oidc::HttpRequest request;
    request.url = address;
    request.headers = {{"user-agent", std::string(kUserAgent)}};
    rt::Result<oidc::HttpResponse> got;
    {
      auto entered = span.enter();
      got = http.send(request);
    }
    if (!got && got.error().code == rt::ErrorCode::ResourceExhausted) {
      // The answer came, but its body passed the cap while it was being read.
      tel::record_http_failure(span, "body");
      return rt::fail("failed to read channel page: " + got.error().message);
    }
    if (!got) {
      tel::record_http_failure(span,
                               got.error().code == rt::ErrorCode::DeadlineExceeded ? "timeout" : "request");
      return rt::fail("failed to fetch channel page: " + got.error().message);
    }
    answer = std::move(*got);
    const bool redirect = answer.status >= 300 && answer.status < 400 && !answer.header("location").empty();
    if (!redirect) break;
    auto next = redirect_target(address, answer.header("location"));
    if (hop + 1 >= kMaxRedirects || !next || !is_site_address(*next)) {
      tel::record_http_failure(span, "request");
      return rt::fail("failed to fetch channel page: a redirect leads outside YouTube");
    }
    address = *next;
  }
  tel::record_http_status(span, static_cast<std::uint16_t>(answer.status));
  if (answer.status < 200 || answer.status > 299)
    return rt::fail("channel page returned HTTP " + std::to_string(answer.status) + " " +
                    reason_phrase(answer.status));
  span.reset();
  auto found = parse_channel_page(rt::sanitize_utf8(answer.body));
  if (!found) return rt::fail("could not resolve a YouTube channel from that input");
  return *found;
}

void register_channel_command(CommandBodies& bodies, oidc::HttpClientFactory http) {
  if (!http) {
    http = [] {
      oidc::CurlOptions options;
      options.timeout = std::chrono::seconds(10);
      options.max_body = kMaxPageBytes;
      return oidc::curl_http_client_with(options);
    };
  }
  (void)bodies.add_spawned(
      "resolve_youtube_channel_command", [http](CallContext call) -> asio::awaitable<Answer> {
        auto input = call.args.value("input", std::string());
        auto job = [input, http]() -> rt::Result<ResolvedYoutubeChannel> {
          // The input is judged before any client exists.
          if (auto url = channel_page_url(input); !url) return std::unexpected(url.error());
          auto client = http();
          if (!client) return rt::fail("http client error: " + client.error().message);
          return resolve(input, **client);
        };
        // libcurl blocks: the fetch runs on the blocking pool, not a worker.
        auto got = co_await vantrel_runtime::spawn_blocking(tasks::runtime().blocking, std::move(job));
        if (!got) co_return Answer::error(std::move(got.error().message));
        co_return Answer::success(to_json(*got));
      });
}

}  // namespace vantrel_ui_commands::youtube_channel
