// The layout of profiles.json's rows: a row rendered from its profile, the compact form rows are kept
// in between writes and its layout back into the row, and the document made of its rows.
#include <zstd.h>

#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "core/json_form.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/catalog_store_parts.h"
#include "daemon/backend/storage/lockdown_store.h"

namespace vantrel_daemon_backend::storage {

std::string render_profile_row(const Profile& profile) {
  // The row's own pretty form, every line moved in by the two levels it sits at in the document
  // (inside the top object and the "profiles" array). Strings hold no raw line breaks, so every
  // '\n' of the text starts a line.
  const std::string own = vantrel_runtime::dump_json(vantrel_core::json_form::profile_to_json(profile), 2);
  constexpr std::string_view kIndent = "    ";
  std::string out;
  out.reserve(own.size() + own.size() / 8 + kIndent.size());
  out += kIndent;
  std::size_t from = 0;
  for (std::size_t nl = own.find('\n'); nl != std::string::npos; nl = own.find('\n', from)) {
    out.append(own, from, nl + 1 - from);
    out += kIndent;
    from = nl + 1;
  }
  out.append(own, from, std::string::npos);
  return out;
}

namespace {

// One past the quote that closes the string whose opening quote is at `at`; npos when it does not close.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at;;) {
    const std::size_t quote = text.find('"', i + 1);
    if (quote == std::string_view::npos) return quote;
    std::size_t slashes = 0;
    while (text[quote - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    i = quote;
  }
}

// The row's lines stand two levels in (the top object and the "profiles" array), each further level
// two spaces more, as render_profile_row lays them out.
constexpr std::size_t kRowIndent = 4;
constexpr std::size_t kLevelIndent = 2;

// The keys a profile row spells, each kept in a compact row as one byte from 0x80 on (outside strings
// JSON text holds only ASCII, so such a byte there is always one of these). A key not listed is kept
// as it is spelled.
constexpr std::array<std::string_view, 94> kRowKeys = {
    "productive_website_block_list_ids",
    "accountability_partner_user_ids",
    "blocked_websites_exceptions",
    "require_partner_approval",
    "search_engine_url_safe",
    "service_block_list_ids",
    "website_block_list_ids",
    "activation_condition",
    "block_adult_content",
    "blocked_app_origins",
    "dns_blocked_domains",
    "productive_websites",
    "app_block_list_ids",
    "app_whitelist_mode",
    "dns_block_list_ids",
    "blocked_app_icons",
    "blocked_services",
    "blocked_websites",
    "internet_blocked",
    "productive_apps",
    "sync_device_ids",
    "dns_remapping",
    "website_icons",
    "type",
    "blocked_apps",
    "locked_files",
    "expressions",
    "condition",
    "priority",
    "enabled",
    "config",
    "rules",
    "lock",
    "name",
    "password",
    "group_delay_seconds",
    "disabled_until_unix",
    "restock_generation",
    "instagram_distraction_settings_json",
    "emergency_seconds",
    "youtube_suggestions_settings_json",
    "leader_device_id",
    "reddit_distraction_settings_json",
    "started_at_unix",
    "and",
    "youtube_channel_rules_json",
    "id",
    "geofence_id",
    "last_break_ended_unix",
    "start_time",
    "group_size",
    "raw_app_id",
    "until_unix",
    "emergency",
    "spent_ids",
    "end_time",
    "cooldown_seconds",
    "where_unsensable",
    "off_hold_seconds",
    "duration_seconds",
    "expires_at_unix",
    "session",
    "relock_seconds",
    "break_seconds",
    "bssid_hashes",
    "length",
    "ends_at_unix",
    "locked",
    "rhythm",
    "rest_seconds",
    "work_seconds",
    "hold_seconds",
    "unlock_code",
    "max_minutes",
    "sealed_blob",
    "min_minutes",
    "break_code",
    "count",
    "device_id",
    "days",
    "nickname",
    "platform",
    "layout",
    "symbol",
    "breaks",
    "png",
    "months",
    "color",
    "items",
    "weeks",
    "icon",
    "host",
    "not",
    "or",
};
constexpr unsigned char kFirstKeyCode = 0x80;
static_assert(kRowKeys.size() <= 0x100 - kFirstKeyCode);

// The code of a key's text (between its quotes), or 0 when it has none.
unsigned char key_code(std::string_view key) {
  static const auto codes = [] {
    std::unordered_map<std::string_view, unsigned char> out;
    for (std::size_t i = 0; i < kRowKeys.size(); ++i)
      out.emplace(kRowKeys[i], static_cast<unsigned char>(kFirstKeyCode + i));
    return out;
  }();
  const auto it = codes.find(key);
  return it == codes.end() ? 0 : it->second;
}

}  // namespace

// What each byte of a compact row starts: a run copied as it stands (numbers, literals), a string,
// a piece of the structure, or a key by its code.
enum class RowByte : unsigned char { Plain, Quote, Open, Close, Comma, Colon, Key };
constexpr std::array<RowByte, 256> kRowBytes = [] {
  std::array<RowByte, 256> bytes{};
  bytes['"'] = RowByte::Quote;
  bytes['{'] = bytes['['] = RowByte::Open;
  bytes['}'] = bytes[']'] = RowByte::Close;
  bytes[','] = RowByte::Comma;
  bytes[':'] = RowByte::Colon;
  for (std::size_t i = 0; i < kRowKeys.size(); ++i) bytes[kFirstKeyCode + i] = RowByte::Key;
  return bytes;
}();

char* lay_out_profile_row(std::string_view compact, char* out, const char* end) {
  const char* const base = compact.data();
  const std::size_t size = compact.size();
  // Most pieces are a few bytes: where the room and the row allow, they go as one fixed-size copy
  // (bytes past the piece are written again by the next one) instead of a call per piece.
  constexpr std::size_t kShort = 32;
  static constexpr std::string_view kSpaces = "                                ";
  static_assert(kSpaces.size() == kShort);
  std::size_t depth = 0;
  // Room for `n` more bytes; a row that would not fit is not laid out at all.
  const auto room = [&out, end ](std::size_t n) __attribute__((always_inline)) {
    return static_cast<std::size_t>(end - out) >= n;
  };
  const auto put =
      [&out, &room, base, size ](std::size_t from, std::size_t n) __attribute__((always_inline)) {
    if (n <= kShort && room(kShort) && size - from >= kShort)
      std::memcpy(out, base + from, kShort);
    else
      std::memcpy(out, base + from, n);
    out += n;
  };
  const auto new_line = [&out, &depth, &room ]() __attribute__((always_inline)) {
    const std::size_t spaces = kRowIndent + kLevelIndent * depth;
    if (!room(spaces + 1)) return false;
    *out++ = '\n';
    if (spaces <= kShort && room(kShort))
      std::memcpy(out, kSpaces.data(), kShort);
    else
      std::memset(out, ' ', spaces);
    out += spaces;
    return true;
  };
  if (!room(kRowIndent)) return nullptr;
  std::memset(out, ' ', kRowIndent);
  out += kRowIndent;
  for (std::size_t i = 0; i < size;) {
    const char c = base[i];
    switch (kRowBytes[static_cast<unsigned char>(c)]) {
      case RowByte::Plain: {
        std::size_t stop = i + 1;
        while (stop < size && kRowBytes[static_cast<unsigned char>(base[stop])] == RowByte::Plain) ++stop;
        if (!room(stop - i)) return nullptr;
        put(i, stop - i);
        i = stop;
        continue;
      }
      case RowByte::Quote: {
        std::size_t stop = string_end(compact, i);
        if (stop == std::string_view::npos) stop = size;
        if (!room(stop - i)) return nullptr;
        put(i, stop - i);
        i = stop;
        continue;
      }
      case RowByte::Open:
        if (!room(2)) return nullptr;
        *out++ = c;
        if (i + 1 < size && base[i + 1] == (c == '{' ? '}' : ']')) {
          *out++ = base[i + 1];
          i += 2;
          continue;
        }
        ++depth;
        if (!new_line()) return nullptr;
        break;
      case RowByte::Close:
        if (depth > 0) --depth;
        if (!new_line() || !room(1)) return nullptr;
        *out++ = c;
        break;
      case RowByte::Comma:
        if (!room(1)) return nullptr;
        *out++ = ',';
        if (!new_line()) return nullptr;
        break;
      case RowByte::Colon:
        if (!room(2)) return nullptr;
        *out++ = ':';
        *out++ = ' ';
        break;
      case RowByte::Key: {
        // The key in its quotes and its colon.
        const std::string_view key = kRowKeys[static_cast<unsigned char>(c) - kFirstKeyCode];
        if (!room(key.size() + 4)) return nullptr;
        *out++ = '"';
        std::memcpy(out, key.data(), key.size());
        out += key.size();
        *out++ = '"';
        *out++ = ':';
        *out++ = ' ';
        break;
      }
    }
    ++i;
  }
  return out;
}

std::string laid_out_profile_row(const CompactRow& compact) {
  std::string row(compact.laid_out_size, '\0');
  const char* const end = lay_out_profile_row(compact.text, row.data(), row.data() + row.size());
  row.resize(end == nullptr ? 0 : static_cast<std::size_t>(end - row.data()));
  return row;
}

std::optional<CompactRow> compact_profile_row(std::string_view row) {
  CompactRow compact;
  compact.text.resize(row.size());
  char* out = compact.text.data();
  for (std::size_t i = 0; i < row.size();) {
    const char c = row[i];
    if (c == '"') {
      const std::size_t end = string_end(row, i);
      if (end == std::string_view::npos) return std::nullopt;
      // A key with a code: the code stands for the key and its colon.
      if (end < row.size() && row[end] == ':') {
        if (const unsigned char code = key_code(row.substr(i + 1, end - i - 2)); code != 0) {
          *out++ = static_cast<char>(code);
          i = end + 1;
          continue;
        }
      }
      std::memcpy(out, row.data() + i, end - i);
      out += end - i;
      i = end;
      continue;
    }
    if (c != ' ' && c != '\n') *out++ = c;
    ++i;
  }
  compact.text.resize(static_cast<std::size_t>(out - compact.text.data()));
  compact.text.shrink_to_fit();
  compact.laid_out_size = row.size();
  // Kept compact only when it lays out as the row itself.
  thread_local std::string again;
  again.resize(row.size());
  const char* const laid = lay_out_profile_row(compact.text, again.data(), again.data() + again.size());
  if (laid != again.data() + again.size() || std::string_view(again) != row) return std::nullopt;
  return compact;
}

std::optional<std::string> pack_profile_row(std::string_view row) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) return std::nullopt;
  // The fastest level: a write packs every big row it renders, and the lists pack well at any level.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1)))
    return std::nullopt;
  std::string packed(ZSTD_compressBound(row.size()), '\0');
  const std::size_t got = ZSTD_compress2(cctx.get(), packed.data(), packed.size(), row.data(), row.size());
  if (ZSTD_isError(got) || got >= row.size()) return std::nullopt;
  packed.resize(got);
  packed.shrink_to_fit();
  return packed;
}

bool unpack_profile_row(std::string_view packed, char* out, std::size_t size) {
  if (ZSTD_getFrameContentSize(packed.data(), packed.size()) != size) return false;
  const std::size_t got = ZSTD_decompress(out, size, packed.data(), packed.size());
  return !ZSTD_isError(got) && got == size;
}

std::string unpacked_profile_row(std::string_view packed, std::size_t size) {
  std::string row(size, '\0');
  if (!unpack_profile_row(packed, row.data(), size)) return {};
  return row;
}

std::vector<std::string_view> profiles_doc_pieces(std::span<const std::string_view> rows) {
  std::vector<std::string_view> pieces;
  if (rows.empty()) {
    pieces.push_back(kEmptyProfilesDoc);
    return pieces;
  }
  pieces.reserve(rows.size() * 2 + 1);
  pieces.push_back(kProfilesHead);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) pieces.push_back(kRowsBetween);
    pieces.push_back(rows[i]);
  }
  pieces.push_back(kProfilesTail);
  return pieces;
}

namespace {

// The end of the JSON object that opens at `at` in `text`: one past its closing brace, or npos when it
// does not close before `end`. Strings are skipped to their closing quote at once (most of a row is
// strings), a quote being escaped when an odd number of backslashes stands before it.
std::size_t object_end(std::string_view text, std::size_t at, std::size_t end) {
  // What a byte outside a string is to the scan: 0 nothing (white space, digits, words, commas), 1 a
  // quote, 2 an opening bracket, 3 a closing one.
  static constexpr auto kRole = [] {
    std::array<unsigned char, 256> role{};
    role['"'] = 1;
    role['{'] = role['['] = 2;
    role['}'] = role[']'] = 3;
    return role;
  }();
  std::size_t depth = 0;
  const char* const base = text.data();
  for (std::size_t i = at; i < end; ++i) {
    const unsigned char role = kRole[static_cast<unsigned char>(base[i])];
    if (role == 0) continue;
    if (role == 1) {
      for (;;) {
        const void* quote = std::memchr(base + i + 1, '"', end - i - 1);
        if (quote == nullptr) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(quote) - base);
        std::size_t slashes = 0;
        while (base[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (role == 2) {
      ++depth;
    } else {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::string_view>> written_profile_rows(std::string_view text) {
  std::vector<std::string_view> rows;
  if (text == kEmptyProfilesDoc) return rows;
  if (text.size() < kProfilesHead.size() + kProfilesTail.size() || !text.starts_with(kProfilesHead) ||
      !text.ends_with(kProfilesTail))
    return std::nullopt;
  const std::size_t end = text.size() - kProfilesTail.size();
  for (std::size_t at = kProfilesHead.size();;) {
    if (text.substr(at, kRowOpens.size()) != kRowOpens) return std::nullopt;
    const std::size_t row_end = object_end(text, at + kRowOpens.size() - 1, end);
    if (row_end == std::string_view::npos) return std::nullopt;
    rows.push_back(text.substr(at, row_end - at));
    if (row_end == end) return rows;
    if (text.substr(row_end, kRowsBetween.size()) != kRowsBetween) return std::nullopt;
    at = row_end + kRowsBetween.size();
  }
}

std::string render_profiles_doc(const ProfileMap& profiles) {
  std::vector<std::string> rows;
  for (const auto& [id, p] : profiles)
    if (!is_reserved_profile_id(id) && !is_reserved_profile_id(p.id)) rows.push_back(render_profile_row(p));
  const std::vector<std::string_view> views(rows.begin(), rows.end());
  std::string out;
  for (std::string_view piece : profiles_doc_pieces(views)) out += piece;
  return out;
}

}  // namespace vantrel_daemon_backend::storage
