// The block-list store, block_lists.json: its fail-closed reader, which restores the lists stored by
// reference to a shipped list and seeds the shipped lists, and its writers.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/json_form.h"
#include "daemon/backend/storage/bundled_block_lists.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/catalog_store_parts.h"
#include "daemon/backend/storage/resource_manager.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::storage {
namespace {

namespace fs = std::filesystem;
namespace bundled = bundled_block_lists;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = kCatalogTarget;

}  // namespace

namespace {

vantrel_runtime::Result<BundledReference> read_reference(const Json& value) {
  vantrel_runtime::ObjectReader r(value, "struct BundledReference");
  BundledReference ref;
  ref.id = r.required<std::string>("id");
  ref.name = r.required<std::string>("name");
  const std::string kind = r.required<std::string>("kind");
  ref.body = r.required<std::string>("body");
  if (r.ok()) {
    if (auto k = bundled::kind_from_word(kind))
      ref.kind = *k;
    else {
      static constexpr std::string_view kWords[] = {"websites", "apps", "dns", "service"};
      r.fail(vantrel_runtime::unknown_variant_text(kind, kWords));
    }
  }
  return r.finish(std::move(ref));
}

bool is_body_hash(std::string_view body) {
  if (body.size() != 64) return false;
  return std::all_of(body.begin(), body.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void append_block_list(std::string& out, const BlockList& b) {
  out += "{\"id\":";
  append_json_string(out, b.id);
  out += ",\"name\":";
  append_json_string(out, b.name);
  out += ",\"kind\":\"";
  out += bundled::kind_word(b.kind);
  out += "\",\"entries\":[";
  for (std::size_t i = 0; i < b.entries.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, b.entries[i]);
  }
  out += "]}";
}

}  // namespace

namespace {

// The rows of a migrated block_lists.json object: the inline lists under `key` ("block_lists"), then the
// reference rows under "bundled_block_lists" (absent: none). A list stored twice by reference, or both
// whole and by reference, makes the document untrusted.
std::expected<std::vector<StoredBlockList>, DocError> items_of(Json& object, std::string_view key) {
  auto inline_lists = VANTREL_TRY(array_items<BlockList>(
      object, key, [](const Json& v) { return vantrel_core::json_form::block_list_from_json(v); }));
  std::vector<BundledReference> refs;
  if (auto it = object.find("bundled_block_lists"); it != object.end()) {
    auto read = VANTREL_TRY(array_items<BundledReference>(object, "bundled_block_lists", read_reference));
    refs = std::move(read);
  }
  std::vector<std::string> ref_ids;
  for (const auto& r : refs) {
    if (std::find(ref_ids.begin(), ref_ids.end(), r.id) != ref_ids.end())
      return std::unexpected(
          DocError{DocError::Kind::Untrusted, "built-in list '" + r.id + "' is stored by reference twice"});
    ref_ids.push_back(r.id);
  }
  for (const auto& l : inline_lists) {
    if (std::find(ref_ids.begin(), ref_ids.end(), l.id) != ref_ids.end())
      return std::unexpected(DocError{DocError::Kind::Untrusted,
                                      "block list '" + l.id + "' is stored both whole and by reference"});
  }
  std::vector<StoredBlockList> out;
  out.reserve(inline_lists.size() + refs.size());
  for (auto& l : inline_lists) out.emplace_back(std::move(l));
  for (auto& r : refs) out.emplace_back(std::move(r));
  return out;
}

}  // namespace

std::expected<std::vector<StoredBlockList>, DocError> try_parse_block_lists_doc(std::string_view text) {
  auto doc = VANTREL_TRY(migrated_object(text, block_list_steps()));
  auto rows = VANTREL_TRY(items_of(doc, "block_lists"));
  for (const auto& row : rows) {
    const auto* r = std::get_if<BundledReference>(&row);
    if (r != nullptr && !is_body_hash(r->body))
      return std::unexpected(
          DocError{DocError::Kind::Untrusted, "built-in list '" + r->id + "' is stored by reference to '" +
                                                  r->body + "', which is not a body hash"});
  }
  return rows;
}

std::optional<std::vector<StoredBlockList>> read_trusted_block_lists(const fs::path& path,
                                                                     std::string_view label) {
  return read_trusted_vec<StoredBlockList>(path, label, "block_lists", try_parse_block_lists_doc);
}

namespace {

constexpr std::string_view kBlockListsBetween = ",";
constexpr std::string_view kBlockListsMiddle = "],\"bundled_block_lists\":[";
constexpr std::string_view kBlockListsTail = "]}";

std::string block_lists_head() {
  return "{\"schema_version\":" + std::to_string(kBlockListsSchemaVersion) + ",\"block_lists\":[";
}

// A list stored by reference: its face and the digest of the shipped body it copies.
std::string render_reference_row(const BlockList& list, const bundled::Digest& digest) {
  return "{\"id\":" + json_string(list.id) + ",\"name\":" + json_string(list.name) +
         ",\"kind\":" + json_string(bundled::kind_word(list.kind)) +
         ",\"body\":" + json_string(vantrel_types::block_list_body::to_hex(digest)) + "}";
}

// The row of a list stored whole, rendered into `out` (its capacity is used again), byte for byte what
// append_block_list writes. When every text is plain (plain_json) the row's length is known before a
// byte is written, and the row is written in one go into a buffer of exactly that length.
void render_whole_row_into(std::string& out, const BlockList& list) {
  out.clear();
  constexpr std::string_view kOpen = "{\"id\":\"";
  constexpr std::string_view kName = "\",\"name\":\"";
  constexpr std::string_view kKind = "\",\"kind\":\"";
  constexpr std::string_view kEntries = "\",\"entries\":[";
  constexpr std::string_view kClose = "]}";
  const std::string_view kind = bundled::kind_word(list.kind);
  bool plain = plain_json(list.id) && plain_json(list.name);
  std::size_t size = kOpen.size() + list.id.size() + kName.size() + list.name.size() + kKind.size() +
                     kind.size() + kEntries.size() + kClose.size();
  for (const auto& e : list.entries) {
    plain = plain && plain_json(e);
    size += e.size() + 3;  // its quotes and the comma before the next
  }
  if (!list.entries.empty()) size -= 1;  // no comma after the last
  if (!plain) {
    out.reserve(size + size / 8);
    append_block_list(out, list);
    return;
  }
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* const start = p;
    auto put = [&p](std::string_view piece) {
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    };
    put(kOpen);
    put(list.id);
    put(kName);
    put(list.name);
    put(kKind);
    put(kind);
    put(kEntries);
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
      if (i != 0) *p++ = ',';
      *p++ = '"';
      put(list.entries[i]);
      *p++ = '"';
    }
    put(kClose);
    return static_cast<std::size_t>(p - start);
  });
}

// Where the entries' text of a whole row starts: past its head, whose texts are JSON strings (no raw
// quote inside them), so the key's first appearance is the key.
constexpr std::string_view kEntriesKey = "\",\"entries\":[";
std::size_t entries_start(std::string_view row) {
  const std::size_t at = row.find(kEntriesKey);
  return at == std::string_view::npos ? std::string_view::npos : at + kEntriesKey.size();
}

// The row of a list whose entries' text `kept_entries` (up to the row's end) was rendered before:
// its head rendered anew, the entries copied as they are. Only for a plain id and name.
void render_head_onto_into(std::string& out, const BlockList& list, std::string_view kept_entries) {
  constexpr std::string_view kOpen = "{\"id\":\"";
  constexpr std::string_view kName = "\",\"name\":\"";
  constexpr std::string_view kKind = "\",\"kind\":\"";
  const std::string_view kind = bundled::kind_word(list.kind);
  out.clear();
  out.reserve(kOpen.size() + list.id.size() + kName.size() + list.name.size() + kKind.size() + kind.size() +
              kEntriesKey.size() + kept_entries.size());
  out.append(kOpen).append(list.id).append(kName).append(list.name).append(kKind).append(kind);
  out.append(kEntriesKey).append(kept_entries);
}

std::string render_whole_row(const BlockList& list) {
  std::string out;
  render_whole_row_into(out, list);
  return out;
}

// One row of block_lists.json and the part of the document it goes in.
struct ListRow {
  const std::string* id = nullptr;  // the list's own id, which orders the rows
  bool by_reference = false;
  std::string_view text;
};

// The document as pieces: the lists stored whole, then those stored by reference, each part in the
// order of the lists' ids. `head` must outlive the pieces.
std::vector<std::string_view> block_lists_pieces(std::vector<ListRow>& rows, const std::string& head) {
  auto by_id = [](const ListRow& a, const ListRow& b) { return *a.id < *b.id; };
  auto refs =
      std::stable_partition(rows.begin(), rows.end(), [](const ListRow& r) { return !r.by_reference; });
  std::sort(rows.begin(), refs, by_id);
  std::sort(refs, rows.end(), by_id);
  std::vector<std::string_view> pieces;
  pieces.reserve(rows.size() * 2 + 3);
  pieces.push_back(head);
  for (auto it = rows.begin(); it != refs; ++it) {
    if (it != rows.begin()) pieces.push_back(kBlockListsBetween);
    pieces.push_back(it->text);
  }
  pieces.push_back(kBlockListsMiddle);
  for (auto it = refs; it != rows.end(); ++it) {
    if (it != refs) pieces.push_back(kBlockListsBetween);
    pieces.push_back(it->text);
  }
  pieces.push_back(kBlockListsTail);
  return pieces;
}

}  // namespace

std::string render_block_lists_doc(const BlockListMap& lists) {
  const auto shipped = bundled::ShippedLists::this_build();
  std::optional<std::vector<bundled::BodyRecord>> records;
  std::vector<std::string> texts;
  std::vector<ListRow> rows;
  texts.reserve(lists.size());
  rows.reserve(lists.size());
  for (const auto& [id, list] : lists) {
    auto digest = shipped.reference_digest(id, list, records);
    texts.push_back(digest ? render_reference_row(list, *digest) : render_whole_row(list));
    rows.push_back({&list.id, digest.has_value(), texts.back()});
  }
  const std::string head = block_lists_head();
  std::string out;
  const auto pieces = block_lists_pieces(rows, head);
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  out.reserve(size);
  for (auto piece : pieces) out += piece;
  return out;
}

// ---- Block lists ----

namespace {

// The stored rows as lists: inline ones as they are, references restored from this build's shipped
// lists (and the shipped lists the rows lack seeded).
bundled::ShippedLists::Restored restore_rows(const bundled::ShippedLists& shipped,
                                             std::vector<StoredBlockList> rows) {
  std::vector<BlockList> whole;
  std::vector<bundled::ShippedLists::Reference> refs;
  for (auto& row : rows) {
    if (auto* list = std::get_if<BlockList>(&row)) {
      whole.push_back(std::move(*list));
      continue;
    }
    auto& ref = std::get<BundledReference>(row);
    bundled::ShippedLists::Reference r;
    r.list.id = ref.id;
    r.list.name = ref.name;
    r.list.kind = ref.kind;
    if (auto bytes = vantrel_runtime::hex_decode(ref.body); bytes && bytes->size() == 32) {
      bundled::Digest d{};
      std::copy(bytes->begin(), bytes->end(), d.begin());
      r.digest = d;
    }
    refs.push_back(std::move(r));
  }
  return shipped.restore(std::move(whole), std::move(refs));
}

std::pair<BlockListMap, bool> read_block_lists_store() {
  const auto shipped = bundled::ShippedLists::this_build();
  auto path = resource_manager::get_block_lists_path();
  if (!path) {
    VLOG_ERROR(kTarget, "fail-closed: cannot resolve block_lists path (" + path.error().message +
                            "); entering degraded lockdown");
    return {shipped.seed({}).lists, true};
  }
  bool untrusted = false;
  auto rows = read_rows<StoredBlockList>(*path, read_trusted_block_lists, untrusted);
  if (untrusted) {
    VLOG_ERROR(kTarget,
               "fail-closed ALARM: block_lists.json and its .bak are both untrusted; entering degraded "
               "fully-enforcing lockdown (device treated as fully restricted)");
  }
  auto restored = restore_rows(shipped, std::move(rows));
  auto join = [](const std::vector<std::string>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
    return out;
  };
  if (!restored.newer_copies.empty())
    VLOG_INFO(kTarget, "block lists: this build ships newer copies of the built-in lists " +
                           join(restored.newer_copies) +
                           "; every copy stored by reference now enforces them");
  if (!restored.not_shipped.empty()) {
    const std::string ids = join(restored.not_shipped);
    VLOG_ERROR(kTarget,
               "fail-closed ALARM: block_lists.json stores built-in lists by reference that this build does "
               "not ship (" +
                   ids +
                   "); entering degraded fully-enforcing lockdown, and leaving the file as it "
                   "is until a build that ships them reads it");
    hold_store_file(*path,
                    "it stores built-in lists by reference that this build does not ship (" + ids + ")");
    return {std::move(restored.lists), true};
  }
  if (untrusted) {
    hold_store_file(*path, "it and its .bak could not be trusted when this process read them");
    return {std::move(restored.lists), true};
  }
  release_store_file(*path);
  if (auto r = save_block_lists(restored.lists); !r)
    VLOG_WARN(kTarget, "failed to persist the loaded block lists: " + r.error().message);
  return {std::move(restored.lists), false};
}

}  // namespace

LoadedBlockLists load_block_lists() {
  Span span(
      vantrel_types::logging::Level::Info, kTarget, "block_lists.load",
      {vantrel_types::logging::Field::empty("lists"), vantrel_types::logging::Field::empty("degraded")});
  auto [lists, degraded] = read_block_lists_store();
  span.record({"lists", static_cast<std::uint64_t>(lists.size())});
  span.record({"degraded", degraded});
  return {std::move(lists), degraded};
}

vantrel_runtime::Result<BlockListMap> read_stored_block_lists() {
  auto path = VANTREL_TRY(resource_manager::get_block_lists_path());
  std::vector<StoredBlockList> rows;
  if (file_exists(path)) {
    auto read = read_trusted_block_lists(path, "primary");
    if (!read) return vantrel_runtime::fail(quoted_path(path) + " could not be read back");
    rows = std::move(*read);
  }
  auto restored = restore_rows(bundled::ShippedLists::this_build(), std::move(rows));
  if (!restored.not_shipped.empty())
    return vantrel_runtime::fail(quoted_path(path) + " stores built-in lists this build does not ship");
  return std::move(restored.lists);
}

namespace {

// Writes block_lists.json from its pieces, unless the file already holds exactly these bytes. A caller
// that knows the document differs from what it last wrote (`may_match_file` false) spares the read.
vantrel_runtime::Result<void> save_block_list_pieces(std::span<const std::string_view> pieces,
                                                     std::size_t lists, bool may_match_file) {
  Span span(vantrel_types::logging::Level::Info, kTarget, "block_lists.save",
            {{"lists", static_cast<std::uint64_t>(lists)}, vantrel_types::logging::Field::empty("written")});
  auto path = VANTREL_TRY(resource_manager::get_block_lists_path());
  if (auto reason = held_store_file(path))
    return vantrel_runtime::fail(quoted_path(path) + " is left as it is by this process: " + *reason +
                                 " (and no sync round lands until a process can read all of it)");
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  struct stat st {};
  if (may_match_file && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) == size) {
    if (auto current = read_store_file(path); current && current->size() == size) {
      std::string_view rest = *current;
      bool same = true;
      for (auto piece : pieces) {
        if (rest.substr(0, piece.size()) != piece) {
          same = false;
          break;
        }
        rest.remove_prefix(piece.size());
      }
      if (same) {
        span.record({"written", false});
        know_store_file(path, store_stamp(path));
        return {};
      }
    }
  }
  if (auto r = write_store(
          path, [pieces](const fs::path& staged) { return stage_private(staged, pieces); },
          [](std::string_view text) { return try_parse_block_lists_doc(text).has_value(); });
      !r)
    return r;
  span.record({"written", true});
  return {};
}

}  // namespace

vantrel_runtime::Result<void> save_block_lists(const BlockListMap& lists) {
  const std::string bytes = render_block_lists_doc(lists);
  const std::string_view whole[] = {bytes};
  return save_block_list_pieces(whole, lists.size(), true);
}

vantrel_runtime::Result<void> BlockListRows::save(
    const BlockListMap& lists, const std::map<std::string, std::uint64_t>& versions,
    const std::map<std::string, std::uint64_t>* entries_versions) {
  const auto shipped = bundled::ShippedLists::this_build();
  std::optional<std::vector<bundled::BodyRecord>> records;
  std::vector<ListRow> rows;
  rows.reserve(lists.size());
  // A row whose text changed, dropped or added since the last save makes a document that save did
  // not write; otherwise the file may still hold exactly the kept rows.
  bool changed = !saved_;
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (lists.contains(it->first)) {
      ++it;
    } else {
      it = rows_.erase(it);
      changed = true;
    }
  }
  for (const auto& [id, list] : lists) {
    auto v = versions.find(id);
    const std::uint64_t version = v == versions.end() ? 0 : v->second;
    // A shipped list read from the override folder may be stored otherwise on the next save: the
    // folder's files are read afresh, so its row is decided afresh too.
    const bool keepable =
        version != 0 && (shipped.uses_embedded() || !bundled::ShippedLists::is_shipped_id(id));
    auto kept = rows_.find(id);
    if (kept == rows_.end() || !keepable || kept->second.version != version) {
      Row row;
      row.version = keepable ? version : 0;
      std::uint64_t entries_version = 0;
      if (keepable && entries_versions != nullptr) {
        auto e = entries_versions->find(id);
        entries_version = e == entries_versions->end() ? 0 : e->second;
      }
      row.entries_version = entries_version;
      auto digest = shipped.reference_digest(id, list, records);
      row.by_reference = digest.has_value();
      if (digest) {
        row.text = render_reference_row(list, *digest);
      } else {
        // Rendered into the buffer of a row replaced before, so that a large row is not allocated
        // (and its pages faulted in) afresh on every save.
        row.text = std::move(spare_);
        const bool entries_kept = kept != rows_.end() && entries_version != 0 && !kept->second.by_reference &&
                                  kept->second.entries_version == entries_version &&
                                  kept->second.entries_at != std::string_view::npos && plain_json(list.id) &&
                                  plain_json(list.name);
        if (entries_kept) {
          render_head_onto_into(row.text, list,
                                std::string_view(kept->second.text).substr(kept->second.entries_at));
        } else {
          render_whole_row_into(row.text, list);
        }
        row.entries_at = entries_start(row.text);
      }
      if (kept == rows_.end() || kept->second.by_reference != row.by_reference ||
          kept->second.text != row.text)
        changed = true;
      if (kept == rows_.end()) {
        kept = rows_.emplace(id, std::move(row)).first;
      } else {
        std::swap(kept->second, row);
        spare_ = std::move(row.text);
      }
    }
    rows.push_back({&list.id, kept->second.by_reference, kept->second.text});
  }
  const std::string head = block_lists_head();
  const auto pieces = block_lists_pieces(rows, head);
  auto result = save_block_list_pieces(pieces, lists.size(), !changed);
  saved_ = result.has_value();
  return result;
}

}  // namespace vantrel_daemon_backend::storage
