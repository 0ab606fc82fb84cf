#include "core/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/block_patterns.h"
#include "core/cleanup_blocks.h"
#include "core/compile.h"
#include "core/proto_form.h"
#include "core/viewing_session.h"

namespace vantrel_core::catalog {
namespace {

using namespace vantrel_core::domain;

TEST(Catalog, BuiltinDocumentAndItsFileAgree) {
  const Catalog& c = builtin_catalog();
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.services.size(), 8u);
  for (const auto& [id, s] : c.services) EXPECT_TRUE(s.start_url.has_value()) << id;
  EXPECT_EQ(c.services.at("youtube").sign_in_domains.size(), 2u);
  std::ifstream in(std::filesystem::path(VANTREL_CORE_DATA_DIR) / "catalog.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto file = Catalog::from_json(ss.str());
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(*file, c);
}

TEST(Catalog, ServiceForApp) {
  const Catalog& c = builtin_catalog();
  struct Case {
    const char* pattern;
    std::optional<std::string> id;
  } cases[] = {
      {"com.hnc.Discord", "discord"},
      {".*/discord", "discord"},
      {".*/Discord", "discord"},
      {".*\\\\DISCORD\\.EXE", "discord"},
      {".*/steam\\.exe", {}},
      {".*/dis/cord", {}},
      {".*/discord\\", {}},
      {".*\\\\steam\\\\.exe", {}},
      {"ds", {}},
      {"com.unknown", {}},
      {".*/", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(c.service_for_app(k.pattern), k.id) << k.pattern;
}

TEST(Catalog, DocumentRules) {
  auto c = Catalog::from_json(R"({"services":[
      {"id":"a","display_name":"A","apps":{"macos":"  com.a  ","linux":" AppA "},"extra":1},
      {"id":"b","display_name":"B","apps":{"macos":"com.a"}},
      {"id":"a","display_name":"A2"}]})");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->version, 0u);
  EXPECT_EQ(c->services.at("a").display_name, "A2");  // a repeated id replaces the earlier service
  EXPECT_EQ(c->service_for_app("com.a"), "a");        // first claim wins, trimmed
  EXPECT_EQ(c->service_for_app(".*/appa"), "a");
  EXPECT_FALSE(Catalog::from_json(R"({"services":[{"id":"x"}]})").has_value());
  auto dup = Catalog::from_json(R"({"version":1,"version":2})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().message.find("duplicate field `version`"), std::string::npos);
}

TEST(Catalog, ResolutionThroughRulesAndLists) {
  const Catalog& c = builtin_catalog();
  const BlockListMap lists = {
      {"svc", BlockList{"svc", "S", BlockListKind::Service, {"steam", "nope"}}},
      {"web", BlockList{"web", "W", BlockListKind::Websites, {"slack"}}},
  };
  Rules by_app;
  by_app.blocked_apps = {"com.tinyspeck.slackmacgap"};
  EXPECT_EQ(resolve_blocked_service_domains(by_app, lists, c), std::set<std::string>{"slack.com"});
  EXPECT_TRUE(resolve_blocked_service_app_patterns(by_app, lists, c, TargetPlatform::Linux).empty());
  Rules by_service;
  by_service.blocked_services = {"slack"};
  by_service.service_block_list_ids = {"svc", "web"};
  EXPECT_EQ(resolve_blocked_service_app_patterns(by_service, lists, c, TargetPlatform::Linux),
            (std::set<std::string>{"slack", "steam"}));
  EXPECT_EQ(resolve_blocked_service_app_patterns(by_service, lists, c, TargetPlatform::Macos),
            (std::set<std::string>{"com.tinyspeck.slackmacgap", "com.valvesoftware.steam"}));
  by_service.blocked_apps = {"zz", "slack"};
  EXPECT_EQ(limit_counted_app_patterns(by_service, lists, c, TargetPlatform::Linux),
            (std::vector<std::string>{"zz", "slack", "steam"}));
}

TEST(BlockPatterns, MergedLists) {
  const Catalog& c = builtin_catalog();
  const BlockListMap lists = {
      {"w", BlockList{"w", "W", BlockListKind::Websites, {"news.example", "  ", "b.example"}}},
      {"a", BlockList{"a", "A", BlockListKind::Websites, {"not-an-app"}}},
      {"apps", BlockList{"apps", "A", BlockListKind::Apps, {"x", "y"}}},
  };
  Rules r;
  r.blocked_websites = {"  news.example  ", "", "News.example"};
  r.website_block_list_ids = {"w", "missing"};
  r.blocked_services = {"slack"};
  r.blocked_apps = {"y", "", "y"};
  r.app_block_list_ids = {"a", "apps", "nope"};
  EXPECT_EQ(website_block_patterns::merged_blocked_website_patterns(r, lists, c),
            (std::vector<std::string>{"news.example", "News.example", "b.example", "slack.com"}));
  EXPECT_EQ(app_block_patterns::merged_blocked_app_patterns(r, lists),
            (std::vector<std::string>{"y", "", "x"}));
}

TEST(BlockPatterns, BrowserRuleHelpers) {
  using namespace browser_rules;
  EXPECT_EQ(classify_plain("https://Example.COM./watch/"), (PlainRule{HostPath{"example.com", "/watch"}}));
  EXPECT_EQ(classify_plain("example.com///"), (PlainRule{Host{"example.com"}}));
  EXPECT_EQ(classify_plain("/path"), (PlainRule{Host{""}}));
  EXPECT_EQ(page_link_with_query("example.com/watch?v=1"),
            std::make_optional(std::make_pair(std::string("example.com"), std::string("/watch?v=1"))));
  for (const char* none :
       {"example.com?x=1", "exa*mple.com/a?b", "localhost/a?b", "ex_ample.com/a?b", "a.b/c"}) {
    EXPECT_FALSE(page_link_with_query(none).has_value()) << none;
  }
  EXPECT_EQ(escape_regex_literal("a.b(c)"), "a\\.b\\(c\\)");
  EXPECT_FALSE(pattern_has_regex_syntax("a.b"));
  EXPECT_TRUE(pattern_has_regex_syntax("a|b"));
  EXPECT_EQ(url_prefix_regex_fragment("a.example", "/p"),
            "https?://([^/?#]*\\.)?a\\.example\\.?(:\\d+)?/p(/[^?#]*)?([?#].*)?");
}

TEST(ViewingSession, SiteHostsStartUrlAndSignIn) {
  CatalogService s;
  s.id = "svc";
  s.display_name = "Svc";
  s.domains = {"example.com/path", "https://Example.com/", "*.example.com", "shop.example.com"};
  s.sign_in_domains = {"accounts.example.com", "accounts.other.example", "example.com"};
  struct Case {
    std::optional<std::string> start;
    std::string want;
  } cases[] = {
      {"https://shop.example.com/", "https://shop.example.com/"},
      {"https://elsewhere.example/", "https://example.com/"},
      {"http://example.com/", "https://example.com/"},
      {"https://example.com:8443/", "https://example.com/"},
      {"https://u@example.com/", "https://example.com/"},
      {std::nullopt, "https://example.com/"},
  };
  for (const auto& c : cases) {
    s.start_url = c.start;
    auto v = viewing_session::with_a_site(s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->first.start_url, c.want);
    EXPECT_EQ(v->second, (std::vector<std::string>{"example.com", "shop.example.com"}));
    EXPECT_EQ(v->first.allowed_hosts,
              (std::vector<std::string>{"example.com", "shop.example.com", "accounts.other.example"}));
  }
  s.domains = {"example.com/only/path"};
  EXPECT_FALSE(viewing_session::with_a_site(s).has_value());
}

TEST(CleanupCarrier, ChosenServices) {
  const Catalog& c = builtin_catalog();
  Profile on;
  on.youtube_suggestions_settings_json = R"({"hide_shorts":true})";
  using cleanup_blocks::CleanupRequest;
  EXPECT_FALSE(cleanup_blocks::cleanup_block_carrier({on}, c, {}).has_value());
  EXPECT_FALSE(
      cleanup_blocks::cleanup_block_carrier({on}, c, {CleanupRequest{"unknown", {0}, true}}).has_value());
  auto carrier = cleanup_blocks::cleanup_block_carrier({on}, c, {CleanupRequest{"youtube", {0}, false}});
  ASSERT_TRUE(carrier.has_value());
  EXPECT_EQ(carrier->rules.blocked_services, std::vector<std::string>{"youtube"});
  EXPECT_TRUE(carrier->enabled);
  EXPECT_FALSE(carrier->lock.has_value());
  // Not switched on, but forced, and the service has a site.
  auto forced = cleanup_blocks::cleanup_block_carrier(
      {}, c, {CleanupRequest{"reddit", {1}, true}, CleanupRequest{"youtube", {3}, false}});
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->rules.blocked_services, std::vector<std::string>{"reddit"});
  // The carrier only takes part on the mobile platforms.
  Profile active;
  active.id = "p";
  active.enabled = true;
  active.youtube_suggestions_settings_json = on.youtube_suggestions_settings_json;
  compile::World w;
  w.profiles.push_back(encode::profile(active).SerializeAsString());
  w.catalog = c;
  w.platform = TargetPlatform::Ios;
  auto out = compile::update_under_cleanup(w, {CleanupRequest{"youtube", {0}, false}});
  EXPECT_EQ(out.enforcement.blocked_apps, std::vector<std::string>{"com.google.ios.youtube"});
  w.platform = TargetPlatform::Linux;
  EXPECT_TRUE(compile::update_under_cleanup(w, {CleanupRequest{"youtube", {0}, false}})
                  .enforcement.blocked_apps.empty());
}

}  // namespace
}  // namespace vantrel_core::catalog
