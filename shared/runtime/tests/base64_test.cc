#include "shared/runtime/base64.h"

#include <gtest/gtest.h>

namespace vantrel_runtime {
namespace {

TEST(Base64, EncodesAllVariants) {
  const std::string bytes = "\xfb\xff\x01";
  EXPECT_EQ(base64_encode(bytes, kBase64Standard), "+/8B");
  EXPECT_EQ(base64_encode(bytes, kBase64Url), "-_8B");
  EXPECT_EQ(base64_encode(std::string_view("f"), kBase64Standard), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo"), kBase64Standard), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("fo"), kBase64StandardNoPad), "Zm8");
  EXPECT_EQ(base64_encode(std::string_view("f"), kBase64UrlNoPad), "Zg");
  EXPECT_EQ(base64_encode(std::string_view(""), kBase64Standard), "");
  for (std::size_t n = 0; n < 40; ++n) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 37 + 11));
    for (auto v : {kBase64Standard, kBase64StandardNoPad, kBase64Url, kBase64UrlNoPad}) {
      EXPECT_EQ(base64_decode_string(base64_encode(data, v), v).value(), data);
    }
  }
}

TEST(Base64, DecodingIsCanonical) {
  struct Case {
    std::string text;
    Base64Variant variant;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", kBase64Standard, ""},
      {"Zg==", kBase64Standard, ""},
      {"Zg", kBase64Standard, "Invalid padding"},
      {"Zg=", kBase64Standard, "Invalid padding"},
      {"Zm8==", kBase64Standard, "Invalid padding"},
      {"Zm9v=", kBase64Standard, "Invalid padding"},
      {"====", kBase64Standard, "Invalid padding"},
      {"Zh==", kBase64Standard, "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
      {"Zm9=", kBase64Standard, "Invalid last symbol 57, offset 2."},
      {"Z===", kBase64Standard, "Invalid input length."},
      {"Zg=a", kBase64Standard, "Invalid symbol 61, offset 2."},
      {"Z g=", kBase64Standard, "Invalid symbol 32, offset 1."},
      {"-_8B", kBase64Standard, "Invalid symbol 45, offset 0."},
      {"+/8B", kBase64Url, "Invalid symbol 43, offset 0."},
      {"Zg", kBase64UrlNoPad, ""},
      {"Zg==", kBase64UrlNoPad, "Invalid padding"},
      {"Zh", kBase64UrlNoPad, "Invalid last symbol 104, offset 1."},
      {"Zm9vY", kBase64UrlNoPad, "Invalid input length."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.variant);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantrel_runtime
