// The channel resolver: which address an input gives (and which inputs are refused before any
// request), the reading of channel pages, and the command's fetch through a recording client that
// never leaves the machine.
#include "ui/commands/profiles/youtube_channel.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace yc = vantrel_ui_commands::youtube_channel;
namespace oidc = vantrel_ui_commands::oidc;

// Answers from a script, records every request.
class RecordingClient : public oidc::HttpClient {
 public:
  vantrel_runtime::Result<oidc::HttpResponse> send(const oidc::HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    if (answers.empty()) return vantrel_runtime::fail("no answer scripted");
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::vector<oidc::HttpRequest> requests;
  std::vector<oidc::HttpResponse> answers;

 private:
  std::mutex mutex_;
};

oidc::HttpResponse page(std::string body, int status = 200) {
  oidc::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

oidc::HttpResponse redirect(std::string location) {
  oidc::HttpResponse r;
  r.status = 302;
  r.headers = {{"location", std::move(location)}};
  return r;
}

const std::string kId = "UCabcdefghijklmnopqrstuv";  // 24 characters

TEST(ChannelPageUrl, InputsAndTheAddressesTheyGive) {
  struct Row {
    std::string input;
    std::string expect;  // the address, or the error text
  };
  const std::vector<Row> rows = {
      {"   ", "empty channel input"},
      {"lofi hip hop", "that looks like a search phrase, not a channel URL, @handle or ID"},
      {"@creator", "https://www.youtube.com/@creator"},
      {"creator", "https://www.youtube.com/@creator"},
      {"@@creator", "https://www.youtube.com/@creator"},
      {" @my.chan-nel_1 ", "https://www.youtube.com/@my.chan-nel_1"},
      {kId, "https://www.youtube.com/channel/" + kId},
      {kId + "x", "https://www.youtube.com/@" + kId + "x"},
      {kId.substr(0, 23), "https://www.youtube.com/@" + kId.substr(0, 23)},
      {"youtube.com/@creator", "https://youtube.com/@creator"},
      {"https://www.youtube.com/channel/" + kId + "/videos",
       "https://www.youtube.com/channel/" + kId + "/videos"},
      {"https://youtu.be/abc", "https://youtu.be/abc"},
      {"https://m.youtube.com/@creator", "https://m.youtube.com/@creator"},
      // Forged or foreign addresses that hold the site's name.
      {"http://www.youtube.com/@creator", "that is not a YouTube channel address"},
      {"http://127.0.0.1:3000/callback?youtube.com", "that is not a YouTube channel address"},
      {"https://127.0.0.1:3000/?q=youtube.com", "that is not a YouTube channel address"},
      {"https://www.youtube.com@127.0.0.1/x", "that is not a YouTube channel address"},
      {"https://www.youtube.com:8443/@creator", "that is not a YouTube channel address"},
      {"https://www.youtube.com.evil.example/@creator", "that is not a YouTube channel address"},
      {"https://evil.example/youtube.com", "that is not a YouTube channel address"},
      {"file:///etc/passwd#youtube.com", "that is not a YouTube channel address"},
      {"https://www.youtube.com/@a b", "that is not a YouTube channel address"},
      {"https://www.youtube.com\\@evil.example", "that is not a YouTube channel address"},
      {"WWW.YOUTUBE.COM/@creator", "that is not a valid YouTube handle"},
      {"@creator/../../x", "that is not a valid YouTube handle"},
      {"@", "that is not a valid YouTube handle"},
      {"http://localhost:3000/x", "that is not a valid YouTube handle"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto got = yc::channel_page_url(row.input);
    EXPECT_EQ(got ? *got : got.error().message, row.expect);
  }
}

TEST(ChannelPageUrl, ForgedInputsAreRefusedBeforeAnyRequest) {
  for (const char* input : {"http://127.0.0.1:3000/callback?code=x&youtube.com",
                            "https://user@youtube.com/@x", "  ", "two words"}) {
    RecordingClient http;
    auto got = yc::resolve(input, http);
    EXPECT_FALSE(got) << input;
    EXPECT_TRUE(http.requests.empty()) << input;
  }
}

TEST(ChannelResolve, RedirectsStayOnTheSiteAndStatusesAreNamed) {
  const std::string found = R"({"externalId":")" + kId + R"("})";
  {
    RecordingClient http;
    http.answers = {redirect("/@creator/featured"), redirect("https://m.youtube.com/@creator"), page(found)};
    auto got = yc::resolve("youtu.be/x", http);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->channel_id, kId);
    ASSERT_EQ(http.requests.size(), 3u);
    EXPECT_EQ(http.requests[1].url, "https://youtu.be/@creator/featured");
    EXPECT_EQ(http.requests[0].headers.at(0).second, yc::kUserAgent);
  }
  {
    RecordingClient http;
    http.answers = {redirect("http://127.0.0.1:3000/callback")};
    auto got = yc::resolve("@creator", http);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "failed to fetch channel page: a redirect leads outside YouTube");
    EXPECT_EQ(http.requests.size(), 1u);
  }
  {
    RecordingClient http;
    http.answers = {page("gone", 404)};
    EXPECT_EQ(yc::resolve("@creator", http).error().message, "channel page returned HTTP 404 Not Found");
  }
  {
    RecordingClient http;
    http.answers = {page("<html>nothing here</html>")};
    EXPECT_EQ(yc::resolve("@creator", http).error().message,
              "could not resolve a YouTube channel from that input");
  }
  {
    RecordingClient http;
    EXPECT_TRUE(yc::resolve("@creator", http).error().message.starts_with("failed to fetch channel page: "));
  }
}

// A client whose every request ends with `error`.
class FailingClient : public oidc::HttpClient {
 public:
  explicit FailingClient(vantrel_runtime::Error error) : error_(std::move(error)) {}
  vantrel_runtime::Result<oidc::HttpResponse> send(const oidc::HttpRequest&) override {
    return std::unexpected(error_);
  }

 private:
  vantrel_runtime::Error error_;
};

TEST(ChannelResolve, EachTransportFailureHasItsText) {
  namespace rt = vantrel_runtime;
  struct Case {
    rt::Error error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {rt::Error{"operation timed out", rt::ErrorCode::DeadlineExceeded},
       "failed to fetch channel page: operation timed out"},
      {rt::Error{"request failed: Could not connect", rt::ErrorCode::Unset},
       "failed to fetch channel page: request failed: Could not connect"},
      // The body passed the cap while it was read: the page came, but could not be read.
      {rt::Error{"the answer is larger than 5242880 bytes", rt::ErrorCode::ResourceExhausted},
       "failed to read channel page: the answer is larger than 5242880 bytes"},
  };
  for (const auto& c : cases) {
    FailingClient http(c.error);
    auto got = yc::resolve("@creator", http);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.expected);
  }
}

TEST(ChannelPage, Fixtures) {
  struct Row {
    const char* what;
    std::string html;
    std::optional<yc::ResolvedYoutubeChannel> expect;
  };
  const std::vector<Row> rows = {
      {"whole page",
       R"(<meta property="og:title" content="Tom &amp; Jerry"><script>{"vanityChannelUrl":"http://www.youtube.com/@tomjerry?x=1","externalId":")" +
           kId + R"("}</script>)",
       yc::ResolvedYoutubeChannel{"@tomjerry", kId, "Tom & Jerry"}},
      {"canonical base and JSON title",
       R"({"canonicalBaseUrl":"/@base","channelMetadataRenderer":{"title":"A \u0026 B"}})",
       yc::ResolvedYoutubeChannel{"@base", std::nullopt, "A & B"}},
      {"og:url handle, id from a link",
       R"(<meta property="og:url" content="https://www.youtube.com/@ogname"><a href="/channel/)" + kId +
           R"(/about">)",
       yc::ResolvedYoutubeChannel{"@ogname", kId, std::nullopt}},
      {"first valid /channel/ link", "/channel/short /channel/" + kId,
       yc::ResolvedYoutubeChannel{std::nullopt, kId, std::nullopt}},
      {"blank og:title wins over JSON title",
       R"(<meta property="og:title" content="  ">{"channelMetadataRenderer":{"title":"X"},"externalId":")" +
           kId + R"("})",
       yc::ResolvedYoutubeChannel{std::nullopt, kId, std::nullopt}},
      {"escaped entity stays",
       R"(<meta property="og:title" content="&amp;lt;">{"externalId":")" + kId + R"("})",
       yc::ResolvedYoutubeChannel{std::nullopt, kId, "&lt;"}},
      {"surrogate escape kept as written",
       R"({"canonicalBaseUrl":"/@s","channelMetadataRenderer":{"title":"\ud83d"}})",
       yc::ResolvedYoutubeChannel{"@s", std::nullopt, "\\ud83d"}},
      {"title alone", R"(<meta property="og:title" content="Only a title">)", std::nullopt},
      {"unterminated value", R"({"externalId":"UCabc)", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(yc::parse_channel_page(row.html), row.expect);
  }
  EXPECT_EQ(yc::handle_from_url("https://x/@a/@b.c?d"), "@b.c");
  EXPECT_EQ(yc::handle_from_url("https://x/@?d"), std::nullopt);
  EXPECT_EQ(yc::to_json({std::nullopt, kId, std::nullopt}).dump(),
            R"({"handle":null,"channelId":")" + kId + R"(","title":null})");
}

}  // namespace
