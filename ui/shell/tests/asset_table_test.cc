#include "ui/shell/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantrel_ui_shell {
namespace {

std::vector<unsigned char> brotli(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

class AssetTableTest : public ::testing::Test {
 protected:
  AssetTableTest()
      : index_(brotli("<html>entry</html>")),
        css_(brotli("body{}")),
        docs_(brotli("docs page")),
        guide_(brotli("guide index")),
        video_(brotli("0123456789")),
        damaged_{1, 2, 3, 4},
        assets_{{"/index.html", index_},       {"/tokens.css", css_}, {"/docs.html", docs_},
                {"/guide/index.html", guide_}, {"/a1b2.mp4", video_}, {"/broken.js", damaged_}},
        table_(assets_) {}

  std::vector<unsigned char> index_, css_, docs_, guide_, video_, damaged_;
  std::vector<EmbeddedAsset> assets_;
  AssetTable table_;
};

TEST_F(AssetTableTest, LookupAndSinglePageFallback) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"/tokens.css", "/tokens.css"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/profiles/42/edit", "/index.html"},
      {"/tokens", "/index.html"},  // only ".html" is ever added
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/TOKENS.CSS", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto* a = table_.resolve(c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
  }
  EXPECT_EQ(table_.find("/tokens"), nullptr);
}

TEST_F(AssetTableTest, ServesDecompressedWithContentType) {
  auto r = serve_asset(table_, "/tokens.css?v=3", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/css");
  EXPECT_EQ(r.body, "body{}");
  auto route = serve_asset(table_, "/settings", std::nullopt);
  EXPECT_EQ(route.content_type, "text/html");
  EXPECT_EQ(route.body, "<html>entry</html>");
  EXPECT_EQ(content_type_for("/x.wasm"), "application/wasm");
  EXPECT_EQ(content_type_for("/a.b/noext"), "application/octet-stream");
}

TEST_F(AssetTableTest, DamagedEntryIsAServerErrorNotGarbage) {
  auto r = serve_asset(table_, "/broken.js", std::nullopt);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.find("damaged") != std::string::npos);
}

TEST_F(AssetTableTest, NoEntryPageMeansNotFound) {
  std::vector<EmbeddedAsset> only_css{{"/tokens.css", css_}};
  AssetTable table(only_css);
  EXPECT_EQ(serve_asset(table, "/", std::nullopt).status, 404);
}

// Every answer carries the page's policy: a style, a script, an error and a partial answer alike.
TEST_F(AssetTableTest, EveryAnswerCarriesTheContentSecurityPolicy) {
  const std::pair<const char*, std::optional<std::string_view>> requests[] = {
      {"/", std::nullopt},        {"/tokens.css", std::nullopt}, {"/broken.js", std::nullopt},
      {"/a1b2.mp4", "bytes=0-3"}, {"/a1b2.mp4", "bytes=10-"},
  };
  for (const auto& [path, range] : requests) {
    auto r = serve_asset(table_, path, range);
    auto headers = response_headers(r);
    auto csp = std::find_if(headers.begin(), headers.end(),
                            [](const auto& h) { return h.first == "Content-Security-Policy"; });
    ASSERT_NE(csp, headers.end()) << path << " " << r.status;
    EXPECT_EQ(csp->second, kPageContentSecurityPolicy) << path;
    const bool partial = !r.content_range.empty();
    EXPECT_EQ(std::count_if(headers.begin(), headers.end(),
                            [](const auto& h) { return h.first == "Content-Range"; }),
              partial ? 1 : 0)
        << path;
  }
  std::vector<EmbeddedAsset> only_css{{"/tokens.css", css_}};
  AssetTable table(only_css);
  auto missing = serve_asset(table, "/", std::nullopt);
  ASSERT_EQ(missing.status, 404);
  auto headers = response_headers(missing);
  EXPECT_TRUE(std::any_of(headers.begin(), headers.end(),
                          [](const auto& h) { return h.first == "Content-Security-Policy"; }));
}

TEST_F(AssetTableTest, Ranges) {
  struct Case {
    const char* header;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},    {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"}, {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},          {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=5-2", 200, "0123456789", ""},          {"items=0-1", 200, "0123456789", ""},
      {"bytes=x-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(table_, "/a1b2.mp4", std::string_view(c.header));
    EXPECT_EQ(r.status, c.status) << c.header;
    EXPECT_EQ(r.body, c.body) << c.header;
    EXPECT_EQ(r.content_range, c.content_range) << c.header;
  }
  EXPECT_EQ(serve_asset(table_, "/a1b2.mp4", std::nullopt).content_type, "video/mp4");
}

TEST(EmbeddedAssets, TheBuiltPageIsEmbedded) {
  const auto& table = AssetTable::embedded();
  EXPECT_EQ(table.size(), 3u);
  ASSERT_NE(table.find("/app.js"), nullptr);
  ASSERT_NE(table.find("/app.css"), nullptr);
  auto r = serve_asset(table, "/", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_NE(r.body.find("<title>Vantrel</title>"), std::string::npos);
  EXPECT_NE(r.body.find("script-src 'self'"), std::string::npos);
}

}  // namespace
}  // namespace vantrel_ui_shell
