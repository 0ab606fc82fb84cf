#include "daemon/backend/storage/bundled_block_lists.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::storage::bundled_block_lists {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::storage::bundled_block_lists";

constexpr ShippedRow kTable[] = {
    {"nsfw-onlydomains.txt", "builtin-dns-nsfw", "NSFW sites", "builtin-website-nsfw",
     "NSFW sites (websites)", true},
    {"nosafesearch-onlydomains.txt", "builtin-dns-nosafesearch", "Unsafe search engines",
     "builtin-website-nosafesearch", "Unsafe search engines (websites)", true},
    {"doh-vpn-proxy-bypass-onlydomains.txt", "builtin-dns-doh-vpn-proxy-bypass", "DNS / VPN / proxy bypass",
     "builtin-website-doh-vpn-proxy-bypass", "DNS / VPN / proxy bypass (websites)", true},
    {"gambling-onlydomains.txt", "builtin-dns-gambling", "Gambling sites", "builtin-website-gambling",
     "Gambling sites (websites)", true},
};

std::size_t row_index(const ShippedRow& row) {
  return static_cast<std::size_t>(&row - kTable);
}

bool needs_lowering(std::string_view line) {
  for (unsigned char c : line)
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  return false;
}

// Calls `take(entry)` for each entry of `text` in order; stops early when it returns false.
template <class F>
bool each_domain_line(std::string_view text, F&& take) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = vantrel_runtime::trim_white_space(line);
    if (!trimmed.empty() && trimmed.front() != '#') {
      const bool go_on = needs_lowering(trimmed) ? take(vantrel_runtime::to_lower_full(trimmed))
                                                 : take(std::string(trimmed));
      if (!go_on) return false;
    }
    if (last) break;
    start = end + 1;
  }
  return true;
}

// The text is exactly the entries, each followed by one line feed.
template <class Entries>
bool verbatim(std::string_view text, const Entries& entries) {
  std::size_t pos = 0;
  for (std::string_view e : entries) {
    if (e.find('\n') != std::string_view::npos) return false;
    if (text.compare(pos, e.size(), e) != 0) return false;
    pos += e.size();
    if (pos >= text.size() || text[pos] != '\n') return false;
    ++pos;
  }
  return pos == text.size();
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!vantrel_runtime::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::span<const ShippedRow> shipped_table() {
  return kTable;
}

std::string_view kind_word(BlockListKind kind) {
  switch (kind) {
    case BlockListKind::Websites:
      return "websites";
    case BlockListKind::Apps:
      return "apps";
    case BlockListKind::Dns:
      return "dns";
    case BlockListKind::Service:
      return "service";
  }
  return "websites";
}

std::optional<BlockListKind> kind_from_word(std::string_view word) {
  if (word == "websites") return BlockListKind::Websites;
  if (word == "apps") return BlockListKind::Apps;
  if (word == "dns") return BlockListKind::Dns;
  if (word == "service") return BlockListKind::Service;
  return std::nullopt;
}

std::vector<std::string> parse_domain_lines(std::string_view text) {
  std::vector<std::string> out;
  each_domain_line(text, [&](std::string entry) {
    out.push_back(std::move(entry));
    return true;
  });
  return out;
}

BlockList fresh_copy(const ShippedRow& row, std::string_view id, std::vector<std::string> entries) {
  BlockList list;
  list.id = std::string(id);
  const bool dns = id == row.dns_id;
  list.name = std::string(dns ? row.dns_name : row.websites_name);
  list.kind = dns ? BlockListKind::Dns : BlockListKind::Websites;
  list.entries = std::move(entries);
  return list;
}

ShippedLists ShippedLists::this_build() {
  const char* raw = std::getenv(std::string(kOverrideDirEnv).c_str());
  if (raw != nullptr && vantrel_runtime::is_valid_utf8(raw)) {
    const std::string_view trimmed = vantrel_runtime::trim_white_space(raw);
    if (!trimmed.empty()) return ShippedLists(fs::path(std::string(trimmed)));
  }
  return ShippedLists(std::nullopt);
}

ShippedLists ShippedLists::with_override(std::optional<fs::path> dir) {
  return ShippedLists(std::move(dir));
}

std::optional<std::vector<std::string>> ShippedLists::entries(const ShippedRow& row) const {
  if (!override_dir_) {
    auto out = parse_domain_lines(embedded_body(row_index(row)));
    if (out.empty()) {
      VLOG_WARN(kTarget, "Built-in domain list " + std::string(row.dns_id) +
                             " compiled in empty; this list will not be seeded");
      return std::nullopt;
    }
    return out;
  }
  const fs::path path = *override_dir_ / std::string(row.file_name);
  const auto text = read_text(path);
  std::vector<std::string> out;
  if (text) out = parse_domain_lines(*text);
  if (out.empty()) {
    VLOG_WARN(kTarget, "Bundled domain list " + std::string(row.dns_id) + " not found at " + path.string() +
                           " (" + std::string(kOverrideDirEnv) +
                           " is set, so the built-in copy is not used); this list will not be seeded");
    return std::nullopt;
  }
  return out;
}

std::vector<BodyRecord> ShippedLists::bodies() const {
  if (!override_dir_) {
    // The compiled-in bodies never change: their records are computed once per process.
    static const std::vector<BodyRecord> embedded = compute_bodies();
    return embedded;
  }
  return compute_bodies();
}

std::vector<BodyRecord> ShippedLists::compute_bodies() const {
  std::vector<BodyRecord> out;
  for (const ShippedRow& row : kTable) {
    BodyRecord record;
    if (auto e = entries(row)) {
      record.digest = vantrel_types::block_list_body::hash(std::span<const std::string>(*e));
      record.count = e->size();
      record.mark = (!override_dir_ && verbatim(embedded_body(row_index(row)), *e))
                        ? BodyRecord::Mark::Verbatim
                        : BodyRecord::Mark::Parsed;
    }
    out.push_back(record);
  }
  return out;
}

bool ShippedLists::equals_shipped(const BlockList& list, std::size_t row, const BodyRecord& record) const {
  if (list.entries.size() != record.count) return false;
  if (override_dir_) {
    auto e = entries(kTable[row]);
    return e && *e == list.entries;
  }
  if (record.mark == BodyRecord::Mark::Verbatim) return verbatim(embedded_body(row), list.entries);
  std::size_t i = 0;
  const bool all = each_domain_line(embedded_body(row), [&](std::string entry) {
    if (i >= list.entries.size() || list.entries[i] != entry) return false;
    ++i;
    return true;
  });
  return all && i == list.entries.size();
}

bool ShippedLists::is_shipped_id(std::string_view id) {
  for (const ShippedRow& row : kTable)
    if (id == row.dns_id || id == row.websites_id) return true;
  return false;
}

std::optional<Digest> ShippedLists::reference_digest(const std::string& id, const BlockList& list,
                                                     std::optional<std::vector<BodyRecord>>& records) const {
  std::size_t row = std::size(kTable);
  for (std::size_t r = 0; r < std::size(kTable); ++r)
    if (id == kTable[r].dns_id || id == kTable[r].websites_id) row = r;
  if (row == std::size(kTable)) return std::nullopt;
  const ShippedRow& R = kTable[row];
  const bool dns = id == R.dns_id;
  const bool same_face = list.id == id && list.name == (dns ? R.dns_name : R.websites_name) &&
                         list.kind == (dns ? BlockListKind::Dns : BlockListKind::Websites);
  if (!same_face || !R.by_reference) return std::nullopt;
  if (!records) records = bodies();
  const BodyRecord& record = (*records)[row];
  if (record.mark == BodyRecord::Mark::Absent || !equals_shipped(list, row, record)) return std::nullopt;
  return record.digest;
}

ShippedLists::Split ShippedLists::split(const BlockListMap& lists) const {
  Split out;
  std::optional<std::vector<BodyRecord>> records;
  for (const auto& [id, list] : lists) {
    if (auto digest = reference_digest(id, list, records))
      out.by_reference.emplace_back(list, *digest);
    else
      out.whole.push_back(list);
  }
  return out;
}

ShippedLists::Restored ShippedLists::restore(std::vector<BlockList> whole,
                                             std::vector<Reference> references) const {
  Restored out;
  for (auto& list : whole) {
    std::string id = list.id;
    out.lists.insert_or_assign(std::move(id), std::move(list));
  }
  std::map<std::string, Reference> refs;
  for (auto& ref : references) {
    std::string id = ref.list.id;
    refs.insert_or_assign(std::move(id), std::move(ref));
  }
  std::vector<BodyRecord> records;
  if (!refs.empty()) records = bodies();
  for (std::size_t row = 0; row < std::size(kTable); ++row) {
    const ShippedRow& R = kTable[row];
    auto e = entries(R);
    if (!e) continue;
    for (std::string_view id : {R.dns_id, R.websites_id}) {
      const std::string key(id);
      if (auto it = refs.find(key); it != refs.end()) {
        const Reference ref = std::move(it->second);
        refs.erase(it);
        const BodyRecord* record = row < records.size() ? &records[row] : nullptr;
        const bool matches = (record == nullptr || record->mark == BodyRecord::Mark::Absent)
                                 ? !ref.digest.has_value()
                                 : (ref.digest && *ref.digest == record->digest);
        if (!matches) out.newer_copies.push_back(key);
        out.lists.insert_or_assign(key, fresh_copy(R, id, *e));
        continue;
      }
      if (auto it = out.lists.find(key); it != out.lists.end() && it->second.entries.size() >= e->size())
        continue;
      out.lists.insert_or_assign(key, fresh_copy(R, id, *e));
      out.seeded = true;
    }
  }
  for (auto& [id, ref] : refs) {
    out.not_shipped.push_back(id);
    BlockList stub = ref.list;
    stub.entries.clear();
    out.lists.insert_or_assign(id, std::move(stub));
  }
  std::sort(out.newer_copies.begin(), out.newer_copies.end());
  std::sort(out.not_shipped.begin(), out.not_shipped.end());
  return out;
}

ShippedLists::Restored ShippedLists::seed(BlockListMap lists) const {
  std::vector<BlockList> whole;
  whole.reserve(lists.size());
  for (auto& [id, list] : lists) whole.push_back(std::move(list));
  return restore(std::move(whole), {});
}

std::vector<Digest> shipped_block_list_bodies() {
  std::vector<Digest> out;
  for (const BodyRecord& r : ShippedLists::this_build().bodies()) {
    if (r.mark == BodyRecord::Mark::Absent) continue;
    if (std::find(out.begin(), out.end(), r.digest) == out.end()) out.push_back(r.digest);
  }
  return out;
}

std::optional<std::vector<std::string>> shipped_block_list_entries(const Digest& digest) {
  const ShippedLists shipped = ShippedLists::this_build();
  const auto records = shipped.bodies();
  for (std::size_t row = 0; row < records.size(); ++row) {
    if (records[row].mark == BodyRecord::Mark::Absent || records[row].digest != digest) continue;
    return shipped.entries(kTable[row]);
  }
  return std::nullopt;
}

}  // namespace vantrel_daemon_backend::storage::bundled_block_lists
