// The page's files, embedded in the executable at build time: each file Brotli-compressed under its
// absolute path within the page's build output ("/index.html"), looked up in constant time and
// decompressed per request. Nothing is unpacked to disk.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_ui_shell {

// The policy every page of the embedded scheme is served with (the entry page states it too): its
// own scripts and styles only, images also as data URLs, nothing framed, posted or evaluated. The
// application's configuration sets no policy of its own; this one is ours on purpose: the page
// shows names that come from the cloud and from other users (groups, partners, messages) and can
// call into the shell and the daemon, so a script injected through any of them must not run.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; object-src 'none'; frame-ancestors 'none'";

struct EmbeddedAsset {
  std::string_view key;  // "/index.html"
  std::span<const unsigned char> brotli;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> assets);

  // The table built into this executable.
  static const AssetTable& embedded();

  std::size_t size() const { return by_key_.size(); }
  // Exact key.
  const EmbeddedAsset* find(std::string_view key) const;
  // The entry that answers a request for `path`: the exact key, then key + ".html", then
  // key + "/index.html", and last "/index.html", so every route of the single-page page lands on
  // the entry page. Null only when the table has no entry page either.
  const EmbeddedAsset* resolve(std::string_view path) const;

  static vantrel_runtime::Result<std::string> decompress(const EmbeddedAsset& asset);

 private:
  std::unordered_map<std::string_view, const EmbeddedAsset*> by_key_;
};

// The content type of a file name, from its extension.
std::string_view content_type_for(std::string_view key);

struct AssetResponse {
  int status = 200;  // 200, 206, 404, 416 or 500
  std::string content_type;
  std::string body;
  // "bytes a-b/n" for 206, "bytes */n" for 416; empty otherwise.
  std::string content_range;
};

// The answer to a page request for `path` (query and fragment are ignored) with an optional Range
// header. One byte range is honoured; a header with several ranges, or one that does not parse,
// is ignored and the whole file is sent; a range that starts beyond the end is 416.
AssetResponse serve_asset(const AssetTable& table, std::string_view path,
                          std::optional<std::string_view> range);

// The headers an answer of the embedded scheme carries besides its status and content type. The
// content security policy goes on every answer, whatever its type or status: a script or style
// served with a wrong type, or an error page, must not run with fewer limits than the entry page.
std::vector<std::pair<std::string, std::string>> response_headers(const AssetResponse& response);

// The byte range [first, last] a Range header asks of a body of `size` bytes: nothing when the
// header is to be ignored, and first > last (both 1) when it cannot be satisfied.
struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;
  bool satisfiable() const { return first <= last; }
};
std::optional<ByteRange> parse_range(std::string_view header, std::size_t size);

}  // namespace vantrel_ui_shell
