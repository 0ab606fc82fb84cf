#include "daemon/executor/app_fingerprint/asar.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An archive: the size field, the header block (payload size, JSON length, JSON padded to four
// bytes), then the file data.
Bytes archive(std::string_view header_json, std::string_view data) {
  const std::uint32_t j = static_cast<std::uint32_t>(header_json.size());
  const std::uint32_t payload = 4 + (j + 3) / 4 * 4;
  // Made at its full size: GCC 12 at -O3 takes a short vector's growth for a write past its bounds.
  Bytes b(8 + payload + 4 + data.size(), 0);
  put32(b, 0, 4);
  put32(b, 4, payload + 4);
  put32(b, 8, payload);
  put32(b, 12, j);
  std::copy(header_json.begin(), header_json.end(), b.begin() + 16);
  std::copy(data.begin(), data.end(), b.begin() + 8 + payload + 4);
  return b;
}

FileFacts read(const Bytes& b) {
  return AppPackageReader::read(BytesReadAt(b), b.size());
}
FileFacts package(std::string name, std::optional<std::string> product = std::nullopt,
                  ManifestStyle style = ManifestStyle::PackageJson) {
  return Fingerprints{{Fingerprint::electron_package(std::move(name), std::move(product), style)}};
}
FileFacts no(std::string_view why) {
  return NotApplicable{why};
}

TEST(AppPackageReader, BareManifests) {
  const std::string long_name(257, 'a');
  struct Case {
    const char* what;
    Bytes file;
    FileFacts want;
  } cases[] = {
      {"empty file", {}, no(kNotAppPackage)},
      {"an array", bytes(R"(["name"])"), no(kNotAppPackage)},
      {"64 blanks", Bytes(64, ' '), no(kNotAppPackage)},
      {"empty object", bytes("{}"), no("manifest declares no name")},
      {"empty object behind a byte order mark", bytes("\xEF\xBB\xBF{}"), no("manifest declares no name")},
      {"name and product name", bytes(R"({"name":"chat","productName":"Chat"})"), package("chat", "Chat")},
      {"product style wins over a name",
       bytes(R"({"name":"code-oss","applicationName":"code","nameShort":"Code"})"),
       package("code", "Code", ManifestStyle::ProductJson)},
      {"no product name", bytes(R"( {"name":"chat","version":"1"})"), package("chat")},
      {"null product name", bytes(R"({"name":"chat","productName":null})"),
       no("declared name is not a string")},
      {"a numeric name", bytes(R"({"name":7})"), no("declared name is not a string")},
      {"a 257-byte name", bytes(R"({"name":")" + long_name + R"("})"),
       no("declared name is not a usable name")},
      {"a name with a tab", bytes(R"({"name":"a\tb"})"), no("declared name is not a usable name")},
      {"a name of 256 bytes", bytes(R"({"name":")" + long_name.substr(1) + R"("})"),
       package(long_name.substr(1))},
      {"not JSON", bytes(R"({"name":)"), no("manifest is not JSON")},
      {"trailing text", bytes(R"({"name":"chat"} x)"), no("manifest is not JSON")},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.file), c.want) << c.what;
  Bytes over(0x100001, ' ');
  over[0] = '{';
  EXPECT_EQ(read(over), no("manifest over the cap"));
}

TEST(AppPackageReader, Archives) {
  const std::string manifest = R"({"name":"chat","productName":"Chat"})";
  const std::string product = R"({"applicationName":"code","nameShort":"Code"})";
  auto entry = [](std::string_view body) {
    return R"({"files":{"package.json":)" + std::string(body) + "}}";
  };
  const std::string sized = std::to_string(manifest.size());
  std::string deep = R"({"files":{"x":)";
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  deep += "}}";

  struct Case {
    const char* what;
    Bytes file;
    FileFacts want;
  } cases[] = {
      {"package.json", archive(entry(R"({"size":)" + sized + R"(,"offset":"0"})"), manifest),
       package("chat", "Chat")},
      {"product.json first",
       archive(R"({"files":{"package.json":{"size":)" + sized + R"(,"offset":"0"},"product.json":{"size":)" +
                   std::to_string(product.size()) + R"(,"offset":")" + sized + R"("}}})",
               manifest + product),
       package("code", "Code", ManifestStyle::ProductJson)},
      {"only in a subfolder",
       archive(R"({"files":{"app":{"files":{"package.json":{"size":2,"offset":"0"}}}}})", "{}"),
       no("asar has no top-level manifest")},
      {"a directory", archive(entry(R"({"files":{}})"), ""), no("manifest is a directory")},
      {"a link", archive(entry(R"({"link":"x"})"), ""), no("manifest is a link")},
      {"unpacked", archive(entry(R"({"size":2,"offset":"0","unpacked":true})"), "{}"),
       no("manifest is unpacked")},
      {"no offset", archive(entry(R"({"size":2,"offset":null})"), "{}"), no("manifest has no offset")},
      {"a signed offset", archive(entry(R"({"size":2,"offset":"+12"})"), "{}"),
       no("manifest offset is not a decimal number")},
      {"a 20-digit offset", archive(entry(R"({"size":2,"offset":"18446744073709551616"})"), "{}"),
       no("manifest offset out of range")},
      {"no size", archive(entry(R"({"offset":"0"})"), "{}"), no("manifest has no size")},
      {"a size over 1 MiB", archive(entry(R"({"size":1048577,"offset":"0"})"), "{}"),
       no("manifest over the cap")},
      {"one byte past the end", archive(entry(R"({"size":3,"offset":"0"})"), "{}"),
       no("manifest past the end of the file")},
      {"a repeated field", archive(entry(R"({"size":2,"size":2,"offset":"0"})"), "{}"),
       no("asar header is not the expected JSON")},
      {"a size of the wrong type", archive(entry(R"({"size":"2","offset":"0"})"), "{}"),
       no("asar header is not the expected JSON")},
      {"no files", archive(R"({"other":{}})", ""), no("asar header is not the expected JSON")},
      {"too deep", archive(deep, ""), no("asar header is not the expected JSON")},
      {"bytes after the header", archive(entry(R"({"size":2,"offset":"0"})") + " x", "{}"),
       no("trailing bytes after the asar header")},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.file), c.want) << c.what;

  // A JSON length one byte more than its payload allows.
  auto inconsistent = archive(entry(R"({"size":2,"offset":"0"})"), "{}");
  const std::uint32_t payload = inconsistent[8] | inconsistent[9] << 8;
  put32(inconsistent, 12, payload - 3);
  EXPECT_EQ(read(inconsistent), no("inconsistent asar header sizes"));
  put32(inconsistent, 12, payload - 4);
  EXPECT_NE(read(inconsistent), no("inconsistent asar header sizes"));

  auto past = archive(entry(R"({"size":2,"offset":"0"})"), "{}");
  past.resize(20);
  EXPECT_EQ(read(past), no("asar header past the end of the file"));
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_fingerprint
