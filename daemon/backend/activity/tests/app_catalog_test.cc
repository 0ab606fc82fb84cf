// The process's service catalog: the built-in document, and an override that extends it and can
// never take a service's domains or applications away.
#include "daemon/backend/activity/app_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vantrel_daemon_backend::app_catalog {
namespace {

namespace fs = std::filesystem;

struct OverrideDir : testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-catalog-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    ::unsetenv("VANTREL_BUNDLED_APP_CATALOG_DIR");
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(OverrideDir, WhateverTheOverrideTheBuiltInServicesStay) {
  const auto& builtin = vantrel_core::catalog::builtin_catalog();
  ASSERT_EQ(builtin.services.size(), 8u);
  const auto youtube = builtin.services.at("youtube");
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // none: unset
    std::optional<std::string> file;      // none: no catalog.json
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"blanks", std::string("   "), std::nullopt},
      {"a directory without catalog.json", dir.string(), std::nullopt},
      {"malformed", dir.string(), std::string(R"({"version": 2, "services": [{"id": "x"}]})")},
      {"not JSON", dir.string(), std::string("{")},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "catalog.json");
    if (c.file) std::ofstream(dir / "catalog.json") << *c.file;
    if (c.variable) {
      ::setenv("VANTREL_BUNDLED_APP_CATALOG_DIR", c.variable->c_str(), 1);
    } else {
      ::unsetenv("VANTREL_BUNDLED_APP_CATALOG_DIR");
    }
    EXPECT_EQ(load_bundled_catalog(), builtin) << c.name;
  }

  // A valid override: a new service is added; an existing one gets a new domain and a new platform,
  // and keeps the domains and the app id the override leaves out or changes.
  std::ofstream(dir / "catalog.json") << R"({"version": 2, "services": [
      {"id": "youtube", "display_name": "YouTube", "apps": {"android": "changed.app", "linux": "freetube"},
       "domains": ["youtube-nocookie.com"]},
      {"id": "twitch", "display_name": "Twitch", "apps": {"linux": "twitch"}, "domains": ["twitch.tv"]}]})";
  ::setenv("VANTREL_BUNDLED_APP_CATALOG_DIR", dir.c_str(), 1);
  const auto merged = load_bundled_catalog();
  EXPECT_EQ(merged.version, 2u);
  EXPECT_EQ(merged.services.size(), 9u);
  const auto& y = merged.services.at("youtube");
  for (const auto& d : youtube.domains)
    EXPECT_NE(std::find(y.domains.begin(), y.domains.end(), d), y.domains.end()) << d;
  EXPECT_NE(std::find(y.domains.begin(), y.domains.end(), "youtube-nocookie.com"), y.domains.end());
  EXPECT_EQ(y.sign_in_domains, youtube.sign_in_domains);
  EXPECT_EQ(y.apps.android_id, youtube.apps.android_id);
  EXPECT_EQ(y.apps.linux_id, "freetube");
  EXPECT_EQ(merged.service_for_app("twitch"), "twitch");
}

}  // namespace
}  // namespace vantrel_daemon_backend::app_catalog
