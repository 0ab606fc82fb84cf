#include "ui/shell/asset_table.h"

#include <brotli/decode.h>

#include <charconv>

namespace vantrel_ui_shell {

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets) {
  by_key_.reserve(assets.size());
  for (const auto& a : assets) by_key_.emplace(a.key, &a);
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

const EmbeddedAsset* AssetTable::resolve(std::string_view path) const {
  std::string p(path.empty() ? "/" : path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (const auto* a = find(p)) return a;
  if (const auto* a = find(p + ".html")) return a;
  std::string dir = p;
  if (dir.back() == '/') dir.pop_back();
  if (const auto* a = find(dir + "/index.html")) return a;
  return find("/index.html");
}

vantrel_runtime::Result<std::string> AssetTable::decompress(const EmbeddedAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return vantrel_runtime::fail("out of memory");
  std::string out;
  const std::uint8_t* next_in = asset.brotli.data();
  std::size_t avail_in = asset.brotli.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[64 * 1024];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return vantrel_runtime::fail("embedded asset " + std::string(asset.key) + " is damaged");
  return out;
}

std::string_view content_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  auto ext = key.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},
      {"json", "application/json"}, {"map", "application/json"},
      {"txt", "text/plain"},        {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"webp", "image/webp"},
      {"gif", "image/gif"},         {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},         {"ttf", "font/ttf"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"wasm", "application/wasm"}, {"riv", "application/octet-stream"},
  };
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

std::optional<ByteRange> parse_range(std::string_view header, std::size_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  auto spec = header.substr(kUnit.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<std::size_t> {
    if (text.empty()) return std::nullopt;
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return n;
  };
  auto first_text = spec.substr(0, dash);
  auto last_text = spec.substr(dash + 1);
  constexpr ByteRange kUnsatisfiable{1, 0};
  if (first_text.empty()) {
    // The last n bytes.
    auto n = number(last_text);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return kUnsatisfiable;
    std::size_t take = std::min(*n, size);
    return ByteRange{size - take, size - 1};
  }
  auto first = number(first_text);
  if (!first) return std::nullopt;
  std::size_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = number(last_text);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) return kUnsatisfiable;
  return ByteRange{*first, last};
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path,
                          std::optional<std::string_view> range) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  AssetResponse response;
  const EmbeddedAsset* asset = table.resolve(path);
  if (asset == nullptr) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  auto bytes = AssetTable::decompress(*asset);
  if (!bytes) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = bytes.error().message;
    return response;
  }
  response.content_type = std::string(content_type_for(asset->key));
  if (range) {
    if (auto r = parse_range(*range, bytes->size())) {
      if (!r->satisfiable()) {
        response.status = 416;
        response.content_range = "bytes */" + std::to_string(bytes->size());
        return response;
      }
      response.status = 206;
      response.content_range = "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" +
                               std::to_string(bytes->size());
      response.body = bytes->substr(r->first, r->last - r->first + 1);
      return response;
    }
  }
  response.body = std::move(*bytes);
  return response;
}

std::vector<std::pair<std::string, std::string>> response_headers(const AssetResponse& response) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Accept-Ranges", "bytes");
  if (!response.content_range.empty()) headers.emplace_back("Content-Range", response.content_range);
  headers.emplace_back("Content-Security-Policy", kPageContentSecurityPolicy);
  return headers;
}

}  // namespace vantrel_ui_shell
