#include "daemon/backend/block_list_cache.h"

#include "core/proto_form.h"

namespace vantrel_daemon_backend {

BlockListCache::Prepared BlockListCache::prepare(const BlockListsHandle& lists,
                                                 const std::set<std::string>& ids) {
  Prepared out;
  std::vector<std::pair<std::string, std::uint64_t>> key;
  // Walk the map in its order, as the core's input is filled.
  for (const auto& [id, list] : lists.lists()) {
    if (!ids.contains(id)) continue;
    const std::uint64_t version = lists.version(id);
    Entry& entry = entries_[id];
    if (entry.version != version || version == 0) {
      entry.version = version;
      const std::string bytes = vantrel_core::encode::block_list(list).SerializeAsString();
      auto decoded = vantrel_core::decode::block_list_from_bytes(bytes);
      entry.decoded = decoded ? std::optional(std::move(*decoded)) : std::nullopt;
      ++encodings_;
    }
    key.emplace_back(id, version);
  }
  // Drop lists that are gone from the map, so the cache never grows past it.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = lists.find(it->first) == nullptr ? entries_.erase(it) : std::next(it);
  }
  if (key != last_key_ || !last_decoded_) {
    auto decoded = std::make_shared<vantrel_core::domain::BlockListMap>();
    decoded->reserve(key.size());
    for (const auto& [id, version] : key) {
      const Entry& entry = entries_.at(id);
      // The first list of an id wins, as in the core's decoding; ids are unique here.
      if (entry.decoded) decoded->try_emplace(entry.decoded->id, *entry.decoded);
    }
    last_derived_ = vantrel_core::compile::derive_from_lists(*decoded, vantrel_core::TargetPlatform::Linux);
    last_decoded_ = std::move(decoded);
    last_key_ = std::move(key);
  }
  out.decoded = last_decoded_;
  out.derived = last_derived_;
  return out;
}

}  // namespace vantrel_daemon_backend
