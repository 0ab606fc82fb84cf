#include "sync/state/sync_state.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "shared/daemon_shared/migration.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/unicode.h"

namespace vantrel_sync::state {

namespace {

using vantrel_runtime::Json;
using vantrel_runtime::ObjectReader;
using vantrel_runtime::Result;
namespace migration = vantrel_daemon_shared::migration;

std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) vantrel_runtime::decode_utf8_at(text, pos);
  return std::string(text.substr(0, pos));
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = vantrel_runtime::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// ---- Writing

Json meta_json(const RemoteProfileMeta& m) {
  Json j = Json::object();
  j["server_revision"] = m.server_revision;
  if (m.payload_hash) j["payload_hash"] = *m.payload_hash;
  return j;
}

Json base_json(const SyncedBase& b) {
  return Json{{"payload", stored_base_payload(b.payload)}, {"revision", b.revision}};
}

Json landed_json(const LandedAs& l) {
  Json j = Json::object();
  if (l.is_delete) {
    j["op"] = "delete";
    return j;
  }
  j["op"] = "upsert";
  if (l.payload_hash) j["payload_hash"] = *l.payload_hash;
  if (l.base_payload) j["base_payload"] = stored_base_payload(*l.base_payload);
  return j;
}

Json write_json(const UnansweredWrite& w) {
  return Json{
      {"landed_as", landed_json(w.landed_as)}, {"sent_digest", w.sent_digest}, {"write_id", w.write_id}};
}

template <class V, class F>
Json map_json(const RowMap<V>& map, F&& value) {
  Json j = Json::object();
  for (const auto& [k, v] : map) j[k] = value(v);
  return j;
}

// ---- Base payloads

using ZstdD = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Unpacks one whole zstd frame a chunk at a time, handing each chunk to `emit` (when given). True only
// when the frame names its size, stays within kMaxPackedBaseBytes, is whole and checks, and nothing
// follows it; anything else is left to the one-piece reading of base_payload_row.
bool unpack_frame_in_chunks(std::string_view frame, const std::function<void(std::string_view)>& emit) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxPackedBaseBytes)
    return false;
  ZstdD dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return false;
  // A multiple of 3, so that every chunk but the last turns into base64 without padding.
  std::string chunk(3 * 16 * 1024, '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  unsigned long long total = 0;
  for (;;) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(ret)) return false;
    total += out.pos;
    if (total > size) return false;
    if (emit && out.pos != 0) emit(std::string_view(chunk.data(), out.pos));
    if (ret == 0) return in.pos == in.size && total == size;
    if (in.pos == in.size && out.pos < out.size) return false;  // the frame is cut short
  }
}

// Base64 of a byte stream handed over in pieces, to `sink` in pieces.
class Base64Pieces {
 public:
  explicit Base64Pieces(const TextSink& sink) : sink_(sink) {}
  void put(std::string_view bytes) {
    carry_.append(bytes);
    const std::size_t whole = carry_.size() / 3 * 3;
    if (whole == 0) return;
    sink_(vantrel_runtime::base64_encode(std::string_view(carry_).substr(0, whole),
                                         vantrel_runtime::kBase64Standard));
    carry_.erase(0, whole);
  }
  void end() {
    if (!carry_.empty()) sink_(vantrel_runtime::base64_encode(carry_, vantrel_runtime::kBase64Standard));
    carry_.clear();
  }

 private:
  const TextSink& sink_;
  std::string carry_;
};

// The payload as the file holds it, as a JSON string, to `sink` in pieces: a packed one is unpacked
// and turned into base64 a chunk at a time, never laid out whole.
void render_stored_payload(std::string_view payload, const TextSink& sink) {
  if (payload.starts_with(kPackedBasePrefix)) {
    auto frame = vantrel_runtime::base64_decode_string(payload.substr(kPackedBasePrefix.size()),
                                                       vantrel_runtime::kBase64Standard);
    // Checked whole first: a frame that fails half-way must not leave half a row in the file.
    if (frame && unpack_frame_in_chunks(*frame, nullptr)) {
      sink("\"");
      Base64Pieces out(sink);
      unpack_frame_in_chunks(*frame, [&out](std::string_view bytes) { out.put(bytes); });
      out.end();
      sink("\"");
      return;
    }
  }
  const std::string stored = stored_base_payload(payload);
  if (std::all_of(stored.begin(), stored.end(), is_base64_symbol)) {
    sink("\"");
    sink(stored);
    sink("\"");
    return;
  }
  sink(vantrel_runtime::dump_json(Json(stored), -1));
}

// ---- Reading

template <class T, class F>
Result<RowMap<T>> read_map(const Json& value, F&& read) {
  if (!value.is_object()) return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(value, "a map"));
  RowMap<T> out;
  out.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto r = read(it.value());
    if (!r) return std::unexpected(std::move(r).error());
    out.emplace(it.key(), std::move(*r));
  }
  return out;
}

Result<RemoteProfileMeta> read_meta(const Json& value) {
  ObjectReader r(value, "struct RemoteProfileMeta");
  RemoteProfileMeta m;
  m.server_revision = r.required<std::uint64_t>("server_revision");
  m.payload_hash = r.maybe<std::string>("payload_hash");
  return r.finish(std::move(m));
}

Result<SyncedBase> read_base(const Json& value) {
  ObjectReader r(value, "struct SyncedBase");
  SyncedBase b;
  b.revision = r.required<std::uint64_t>("revision");
  b.payload = r.required<std::string>("payload");
  return r.finish(std::move(b));
}

Result<ServedBreak> read_break(const Json& value) {
  ObjectReader r(value, "struct ServedBreak");
  ServedBreak b;
  b.claimed_until_unix = r.required<std::uint64_t>("claimed_until_unix");
  b.served_until_unix = r.required<std::uint64_t>("served_until_unix");
  return r.finish(b);
}

Result<LandedAs> read_landed(const Json& value) {
  ObjectReader r(value, "internally tagged enum LandedAs");
  const std::size_t op = r.required_variant("op", {"upsert", "delete"});
  LandedAs l;
  if (!r.ok()) return r.finish(l);
  if (op == 1) return LandedAs::deleted();
  l.payload_hash = r.maybe<std::string>("payload_hash");
  l.base_payload = r.maybe<std::string>("base_payload");
  return r.finish(std::move(l));
}

Result<UnansweredWrite> read_write(const Json& value) {
  ObjectReader r(value, "struct UnansweredWrite");
  UnansweredWrite w;
  w.write_id = r.required<std::string>("write_id");
  w.sent_digest = r.required<std::string>("sent_digest");
  w.landed_as = r.required_with("landed_as", read_landed);
  return r.finish(std::move(w));
}

Result<std::vector<UnansweredWrite>> read_writes(const Json& value) {
  return vantrel_runtime::read_list_of<UnansweredWrite>(value, read_write);
}

Result<OwnerUnknown> read_owner_unknown(const Json& value) {
  ObjectReader r(value, "struct OwnerUnknown");
  OwnerUnknown o;
  o.legible_subject = r.maybe<std::string>("legible_subject");
  return r.finish(std::move(o));
}

template <class T, class F>
RowMap<T> map_field(ObjectReader& r, std::string_view key, F&& read) {
  return r.with_default_with(
      key, [&](const Json& v) { return read_map<T>(v, read); }, RowMap<T>{});
}

const migration::Step kSteps[] = {migration::object_v0_to_v1};

}  // namespace

std::optional<std::string> base_payload_row(std::string_view payload) {
  const bool packed = payload.starts_with(kPackedBasePrefix);
  if (packed) payload.remove_prefix(kPackedBasePrefix.size());
  auto bytes = vantrel_runtime::base64_decode_string(payload, vantrel_runtime::kBase64Standard);
  if (!bytes) return std::nullopt;
  if (!packed) return std::move(*bytes);
  const unsigned long long size = ZSTD_getFrameContentSize(bytes->data(), bytes->size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxPackedBaseBytes)
    return std::nullopt;
  std::string row(static_cast<std::size_t>(size), '\0');
  const std::size_t got = ZSTD_decompress(row.data(), row.size(), bytes->data(), bytes->size());
  if (ZSTD_isError(got) || got != row.size()) return std::nullopt;
  return row;
}

std::string packed_base_payload(std::string_view row) {
  std::string packed(ZSTD_compressBound(row.size()), '\0');
  // With the frame's checksum, a damaged base fails to unpack instead of unpacking to another row.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  std::size_t got = cctx ? ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1) : 1;
  if (cctx && !ZSTD_isError(got)) got = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  if (cctx && !ZSTD_isError(got))
    got = ZSTD_compress2(cctx.get(), packed.data(), packed.size(), row.data(), row.size());
  if (!cctx || ZSTD_isError(got))
    return vantrel_runtime::base64_encode(row, vantrel_runtime::kBase64Standard);
  packed.resize(got);
  return std::string(kPackedBasePrefix) +
         vantrel_runtime::base64_encode(packed, vantrel_runtime::kBase64Standard);
}

std::string held_base_payload(std::string payload) {
  auto row = base_payload_row(payload);
  if (!row) return payload;
  std::string().swap(payload);
  return packed_base_payload(*row);
}

std::string stored_base_payload(std::string_view payload) {
  if (!payload.starts_with(kPackedBasePrefix)) return std::string(payload);
  auto row = base_payload_row(payload);
  if (!row) return std::string(payload);
  return vantrel_runtime::base64_encode(*row, vantrel_runtime::kBase64Standard);
}

void SyncState::reset_pull_checkpoint() {
  last_pull_head_revision = 0;
  remote.clear();
  remote_block_lists.clear();
  conflict_rebase.clear();
  conflict_rebase_block_lists.clear();
  profiles_pushed_back.clear();
  unreadable_profiles.clear();
  unreadable_block_lists.clear();
  unreadable_named_by.reset();
  profile_bases.clear();
  block_list_bases.clear();
  unanswered_profile_writes.clear();
  unanswered_block_list_writes.clear();
  server_history_id.reset();
}

void SyncState::reset_for_account_switch(std::optional<std::string> subject,
                                         std::optional<std::string> vault_scope) {
  reset_pull_checkpoint();
  last_sync_uri.reset();
  last_sync_subject = std::move(subject);
  vault_account_scope = std::move(vault_scope);
  catalog_wipe_pending = true;
  catalog_owner_unknown.reset();
}

IdentitySources IdentitySources::process() {
  IdentitySources s;
  s.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.host_name = []() -> std::optional<std::string> {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    return std::string(buf.data());
  };
  return s;
}

std::optional<std::string> cloud_device_id_if_known(const SyncState& state, const IdentitySources& sources) {
  if (sources.getenv) {
    if (auto env = trimmed_non_empty(sources.getenv("VANTREL_DEVICE_ID"))) return env;
  }
  if (state.cloud_device_id && !state.cloud_device_id->empty()) return state.cloud_device_id;
  return std::nullopt;
}

std::string resolved_cloud_device_id(SyncState& state, const IdentitySources& sources,
                                     vantrel_runtime::RandomSource& random) {
  if (auto known = cloud_device_id_if_known(state, sources)) return *known;
  std::string id =
      sources.in_use && !sources.in_use->empty() ? *sources.in_use : vantrel_runtime::random_uuid_v4(random);
  state.cloud_device_id = id;
  return id;
}

void set_cloud_device_display_name(SyncState& state, std::string_view name) {
  const auto t = vantrel_runtime::trim_white_space(name);
  if (t.empty()) {
    state.cloud_device_name.reset();
    return;
  }
  state.cloud_device_name = first_chars(t, kMaxDeviceNameChars);
}

std::string resolved_cloud_device_display_name(const SyncState& state, const IdentitySources& sources) {
  std::optional<std::string> candidates[3];
  if (sources.getenv) candidates[0] = sources.getenv("VANTREL_DEVICE_NAME");
  candidates[1] = state.cloud_device_name;
  if (sources.host_name) {
    auto host = sources.host_name();
    if (host && vantrel_runtime::is_valid_utf8(*host)) candidates[2] = std::move(host);
  }
  for (const auto& c : candidates) {
    if (auto t = trimmed_non_empty(c)) return first_chars(*t, kMaxDeviceNameChars);
  }
  return std::string(kFallbackDeviceName);
}

namespace {

// The tree of `s`; the base maps, when `bases` is false, as null placeholders that keep their places.
Json state_json(const SyncState& s, bool bases) {
  Json j = Json::object();
  j["last_pull_head_revision"] = s.last_pull_head_revision;
  j["remote"] = map_json(s.remote, meta_json);
  j["remote_block_lists"] = map_json(s.remote_block_lists, meta_json);
  if (s.cloud_device_id) j["cloud_device_id"] = *s.cloud_device_id;
  if (s.cloud_device_name) j["cloud_device_name"] = *s.cloud_device_name;
  if (s.last_sync_uri) j["last_sync_uri"] = *s.last_sync_uri;
  if (s.last_sync_subject) j["last_sync_subject"] = *s.last_sync_subject;
  if (s.vault_account_scope) j["vault_account_scope"] = *s.vault_account_scope;
  auto number = [](std::uint64_t v) { return Json(v); };
  if (!s.conflict_rebase.empty()) j["conflict_rebase"] = map_json(s.conflict_rebase, number);
  if (!s.conflict_rebase_block_lists.empty())
    j["conflict_rebase_block_lists"] = map_json(s.conflict_rebase_block_lists, number);
  if (!s.profiles_pushed_back.empty()) j["profiles_pushed_back"] = map_json(s.profiles_pushed_back, number);
  if (!s.profile_bases.empty()) j["profile_bases"] = bases ? map_json(s.profile_bases, base_json) : Json();
  if (!s.block_list_bases.empty())
    j["block_list_bases"] = bases ? map_json(s.block_list_bases, base_json) : Json();
  if (!s.served_breaks.empty())
    j["served_breaks"] = map_json(s.served_breaks, [](const ServedBreak& b) {
      return Json{{"claimed_until_unix", b.claimed_until_unix}, {"served_until_unix", b.served_until_unix}};
    });
  if (s.catalog_wipe_pending) j["catalog_wipe_pending"] = true;
  if (s.catalog_owner_unknown) {
    Json o = Json::object();
    if (s.catalog_owner_unknown->legible_subject)
      o["legible_subject"] = *s.catalog_owner_unknown->legible_subject;
    j["catalog_owner_unknown"] = std::move(o);
  }
  auto writes = [](const std::vector<UnansweredWrite>& list) {
    Json a = Json::array();
    for (const auto& w : list) a.push_back(write_json(w));
    return a;
  };
  if (!s.unanswered_profile_writes.empty())
    j["unanswered_profile_writes"] = map_json(s.unanswered_profile_writes, writes);
  if (!s.unanswered_block_list_writes.empty())
    j["unanswered_block_list_writes"] = map_json(s.unanswered_block_list_writes, writes);
  if (s.server_history_id) j["server_history_id"] = *s.server_history_id;
  if (!s.unreadable_profiles.empty()) j["unreadable_profiles"] = map_json(s.unreadable_profiles, number);
  if (!s.unreadable_block_lists.empty())
    j["unreadable_block_lists"] = map_json(s.unreadable_block_lists, number);
  if (s.unreadable_named_by) j["unreadable_named_by"] = *s.unreadable_named_by;
  return migration::stamp_object_version(std::move(j), kSchemaVersion);
}

// A base map as dump_json lays it out one level below the top, entry by entry in key order, so that
// only one payload's text is made at a time.
void render_bases(const RowMap<SyncedBase>& bases, const TextSink& sink) {
  std::vector<const RowMap<SyncedBase>::value_type*> sorted;
  sorted.reserve(bases.size());
  for (const auto& entry : bases) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  sink("{");
  bool first = true;
  for (const auto* entry : sorted) {
    sink(first ? "\n    " : ",\n    ");
    first = false;
    sink(vantrel_runtime::dump_json(Json(entry->first), -1));
    sink(": {\n      \"payload\": ");
    render_stored_payload(entry->second.payload, sink);
    sink(",\n      \"revision\": ");
    sink(std::to_string(entry->second.revision));
    sink("\n    }");
  }
  sink("\n  }");
}

}  // namespace

Json to_json(const SyncState& s) {
  return state_json(s, true);
}

void render_to(const SyncState& state, const TextSink& sink) {
  const Json head = state_json(state, false);
  sink("{");
  bool first = true;
  for (auto it = head.begin(); it != head.end(); ++it) {
    sink(first ? "\n  " : ",\n  ");
    first = false;
    sink(vantrel_runtime::dump_json(Json(it.key()), -1));
    sink(": ");
    if (it.key() == "profile_bases" && it.value().is_null()) {
      render_bases(state.profile_bases, sink);
    } else if (it.key() == "block_list_bases" && it.value().is_null()) {
      render_bases(state.block_list_bases, sink);
    } else {
      // One level down: every line after the first indented once more.
      const std::string text = vantrel_runtime::dump_json(it.value(), 2);
      std::size_t from = 0;
      for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        sink(std::string_view(text).substr(from, nl + 1 - from));
        sink("  ");
        from = nl + 1;
      }
      sink(std::string_view(text).substr(from));
    }
  }
  sink(first ? "}" : "\n}");
}

std::string render(const SyncState& state) {
  std::string out;
  render_to(state, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

Result<RowMap<ServedBreak>> served_breaks_from_json(const Json& value) {
  return read_map<ServedBreak>(value, read_break);
}

Result<SyncState> from_json(const Json& value) {
  ObjectReader r(value, "struct SyncState");
  SyncState s;
  s.last_pull_head_revision = r.required<std::uint64_t>("last_pull_head_revision");
  s.remote = map_field<RemoteProfileMeta>(r, "remote", read_meta);
  s.remote_block_lists = map_field<RemoteProfileMeta>(r, "remote_block_lists", read_meta);
  s.cloud_device_id = r.maybe<std::string>("cloud_device_id");
  s.cloud_device_name = r.maybe<std::string>("cloud_device_name");
  s.last_sync_uri = r.maybe<std::string>("last_sync_uri");
  s.last_sync_subject = r.maybe<std::string>("last_sync_subject");
  s.vault_account_scope = r.maybe<std::string>("vault_account_scope");
  auto number = [](const Json& v) { return vantrel_runtime::read_json<std::uint64_t>(v); };
  s.conflict_rebase = map_field<std::uint64_t>(r, "conflict_rebase", number);
  s.conflict_rebase_block_lists = map_field<std::uint64_t>(r, "conflict_rebase_block_lists", number);
  s.profiles_pushed_back = map_field<std::uint64_t>(r, "profiles_pushed_back", number);
  s.profile_bases = map_field<SyncedBase>(r, "profile_bases", read_base);
  s.block_list_bases = map_field<SyncedBase>(r, "block_list_bases", read_base);
  s.served_breaks = map_field<ServedBreak>(r, "served_breaks", read_break);
  s.catalog_wipe_pending = r.with_default<bool>("catalog_wipe_pending", false);
  s.catalog_owner_unknown = r.maybe_with("catalog_owner_unknown", read_owner_unknown);
  s.unanswered_profile_writes =
      map_field<std::vector<UnansweredWrite>>(r, "unanswered_profile_writes", read_writes);
  s.unanswered_block_list_writes =
      map_field<std::vector<UnansweredWrite>>(r, "unanswered_block_list_writes", read_writes);
  s.server_history_id = r.maybe<std::string>("server_history_id");
  s.unreadable_profiles = map_field<std::uint64_t>(r, "unreadable_profiles", number);
  s.unreadable_block_lists = map_field<std::uint64_t>(r, "unreadable_block_lists", number);
  s.unreadable_named_by = r.maybe<std::uint32_t>("unreadable_named_by");
  return r.finish(std::move(s));
}

// Follows the file's JSON structure as its text passes, copying the text through except for the
// contents of every string at `<profile_bases|block_list_bases>.<id>.payload`, which are taken out and
// held packed; an empty string stays in their place, so the rest reads as before. Only a payload of
// base64 symbols (and the packed prefix) with a key of no escapes is taken: the text left is then
// valid exactly when the whole was, and reads to the same tree but for those strings. For text that is
// not JSON at all the scan only takes nothing, or something the parse then refuses anyway.
struct StateReader::Scan {
  struct Level {
    bool object = false;
    bool expect_key = false;
    std::string key;  // the current key, raw, one of the first three levels only
    bool key_plain = false;
  };
  enum class Mode { Between, Key, String, Payload };

  // Longer keys are never an id worth taking a payload for.
  static constexpr std::size_t kMaxKey = 4096;

  std::string text;
  std::vector<std::pair<std::string, std::string>> profiles, block_lists;
  std::vector<Level> levels;
  Mode mode = Mode::Between;
  bool escaped = false;
  bool capture_key = false;
  std::string payload;

  bool payload_here() const {
    if (levels.size() != 3) return false;
    for (const auto& l : levels)
      if (!l.object || !l.key_plain) return false;
    return (levels[0].key == "profile_bases" || levels[0].key == "block_list_bases") &&
           levels[2].key == "payload";
  }

  void feed(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
      switch (mode) {
        case Mode::Between: {
          const std::size_t at = piece.find_first_of("\"{}[]:,", i);
          if (at == std::string_view::npos) {
            text.append(piece.substr(i));
            return;
          }
          text.append(piece.substr(i, at + 1 - i));
          i = at + 1;
          between(piece[at]);
          break;
        }
        case Mode::Key:
        case Mode::String: {
          if (escaped) {
            text.push_back(piece[i]);
            escaped = false;
            ++i;
            break;
          }
          const std::size_t at = piece.find_first_of("\"\\", i);
          const std::string_view run =
              piece.substr(i, at == std::string_view::npos ? std::string_view::npos : at - i);
          text.append(run);
          if (capture_key) {
            Level& l = levels.back();
            if (l.key.size() + run.size() > kMaxKey) l.key_plain = false;
            if (l.key_plain) l.key.append(run);
          }
          if (at == std::string_view::npos) return;
          text.push_back(piece[at]);
          i = at + 1;
          if (piece[at] == '\\') {
            escaped = true;
            if (capture_key) levels.back().key_plain = false;
          } else {
            mode = Mode::Between;
            capture_key = false;
          }
          break;
        }
        case Mode::Payload: {
          std::size_t end = i;
          while (end < piece.size() && (is_base64_symbol(piece[end]) || piece[end] == ':')) ++end;
          payload.append(piece.substr(i, end - i));
          i = end;
          if (i == piece.size()) return;
          if (piece[i] == '"') {
            text.push_back('"');
            ++i;
            auto& into = levels[0].key == "profile_bases" ? profiles : block_lists;
            into.emplace_back(levels[1].key, held_base_payload(std::move(payload)));
            payload.clear();
            mode = Mode::Between;
          } else {
            // Not a payload this takes: it goes back into the text and reads as any string.
            text.append(payload);
            payload.clear();
            mode = Mode::String;
          }
          break;
        }
      }
    }
  }

  void between(char c) {
    switch (c) {
      case '"':
        if (!levels.empty() && levels.back().object && levels.back().expect_key) {
          mode = Mode::Key;
          capture_key = levels.size() <= 3;
          if (capture_key) {
            levels.back().key.clear();
            levels.back().key_plain = true;
          }
        } else {
          mode = payload_here() ? Mode::Payload : Mode::String;
        }
        break;
      case '{':
        levels.push_back(Level{true, true, {}, false});
        break;
      case '[':
        levels.push_back(Level{false, false, {}, false});
        break;
      case '}':
      case ']':
        if (!levels.empty()) levels.pop_back();
        break;
      case ':':
        if (!levels.empty()) levels.back().expect_key = false;
        break;
      case ',':
        if (!levels.empty() && levels.back().object) levels.back().expect_key = true;
        break;
      default:
        break;
    }
  }
};

namespace {

void put_payloads(std::vector<std::pair<std::string, std::string>>& taken, RowMap<SyncedBase>& bases) {
  for (auto& [id, payload] : taken)
    if (auto base = bases.find(id); base != bases.end()) base->second.payload = std::move(payload);
}

}  // namespace

StateReader::StateReader() : scan_(std::make_unique<Scan>()) {}
StateReader::~StateReader() = default;

void StateReader::feed(std::string_view piece) {
  scan_->feed(piece);
}

Result<SyncState> StateReader::finish() {
  Scan& scan = *scan_;
  if (scan.mode == Scan::Mode::Payload) {
    // The text ended inside a payload: it goes back, for the parse to refuse.
    scan.text.append(scan.payload);
    std::string().swap(scan.payload);
  }
  scan.levels.clear();
  if (!vantrel_runtime::is_valid_utf8(scan.text))
    return vantrel_runtime::fail("stream did not contain valid UTF-8");
  auto doc = migration::load_migrated(scan.text, kSteps);
  std::string().swap(scan.text);
  if (!doc) return vantrel_runtime::fail(doc.error().message());
  auto state = from_json(*doc);
  doc->clear();
  if (!state) return state;
  // Whatever the scan left in the text (a payload with escapes, say) is held packed too.
  for (auto* bases : {&state->profile_bases, &state->block_list_bases})
    for (auto& [id, base] : *bases)
      if (!base.payload.empty()) base.payload = held_base_payload(std::move(base.payload));
  for (auto* writes : {&state->unanswered_profile_writes, &state->unanswered_block_list_writes})
    for (auto& [id, list] : *writes)
      for (auto& w : list)
        if (w.landed_as.base_payload)
          w.landed_as.base_payload = held_base_payload(std::move(*w.landed_as.base_payload));
  put_payloads(scan.profiles, state->profile_bases);
  put_payloads(scan.block_lists, state->block_list_bases);
  // An empty payload the file really held (not one the scan took out) reads as its row, packed.
  for (auto* bases : {&state->profile_bases, &state->block_list_bases})
    for (auto& [id, base] : *bases)
      if (base.payload.empty()) base.payload = held_base_payload(std::string());
  return state;
}

Result<SyncState> parse(std::string_view bytes) {
  StateReader reader;
  reader.feed(bytes);
  return reader.finish();
}

Result<SyncState> parse_releasing(std::string bytes) {
  StateReader reader;
  reader.feed(bytes);
  std::string().swap(bytes);
  return reader.finish();
}

}  // namespace vantrel_sync::state
