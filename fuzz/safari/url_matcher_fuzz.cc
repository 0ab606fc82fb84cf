// The Safari handler's URL matcher over arbitrary rules and URLs: the input is a rules object in JSON,
// a newline, then URLs one per line. Nothing crashes or reads past a URL; a found host lies inside its
// URL; and exceptions win: with the URL itself, or its host, listed as an exception, it is never
// blocked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "safari_extension/url_matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantrel_safari_extension::url_matcher::UrlBlockMatcher;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  auto rules = nlohmann::json::parse(input.substr(0, split), nullptr, false);
  if (rules.is_discarded()) return 0;
  UrlBlockMatcher matcher;
  matcher.rebuild(rules);

  std::string_view urls = input.substr(split + 1);
  while (!urls.empty()) {
    const auto end = urls.find('\n');
    const std::string_view url = urls.substr(0, end);
    urls = end == std::string_view::npos ? std::string_view{} : urls.substr(end + 1);
    const bool blocked = matcher.matches(url);
    const auto host = UrlBlockMatcher::host_from_url(url);
    if (host && (host->data() < url.data() || host->data() + host->size() > url.data() + url.size()))
      std::abort();
    if (!blocked || !rules.is_object()) continue;
    // The same rules with this URL as an exception, then with its host as one.
    auto excepted = rules;
    excepted["exceptionUrlLiterals"] = nlohmann::json::array({std::string(url)});
    UrlBlockMatcher with_url;
    with_url.rebuild(excepted);
    if (with_url.matches(url)) std::abort();
    if (host) {
      excepted = rules;
      excepted["exceptionDomainLiterals"] = nlohmann::json::array({std::string(*host)});
      UrlBlockMatcher with_host;
      with_host.rebuild(excepted);
      if (with_host.matches(url)) std::abort();
    }
  }
  return 0;
}
