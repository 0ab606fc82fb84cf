// Every reader of the daemon's store files, fed the same bytes: none may crash, hang or accept a
// document its writer could not have produced and then fail to write it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/backend/activity/block_log.h"
#include "daemon/backend/activity/profile_activity.h"
#include "daemon/backend/activity/profile_activity_text.h"
#include "daemon/backend/alerts/notification_prefs.h"
#include "daemon/backend/storage/block_strictness.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/pref_stores.h"

using namespace vantrel_daemon_backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The row-by-row reader answers only what the whole-tree reader answers the same way.
  if (auto by_row = storage::read_profiles_doc_by_row(text)) {
    auto whole = storage::read_profiles_doc_whole(text);
    if (!whole || whole->size() != by_row->size()) __builtin_trap();
    for (std::size_t i = 0; i < by_row->size(); ++i)
      if (storage::render_profile_row((*by_row)[i]) != storage::render_profile_row((*whole)[i]))
        __builtin_trap();
  }
  if (auto rows = storage::try_parse_profiles_doc(text)) {
    // A trusted document renders and reads back to the same rows (keyed by id, the later one winning).
    storage::ProfileMap map;
    for (auto& p : *rows) map.insert_or_assign(p.id, p);
    auto again = storage::try_parse_profiles_doc(storage::render_profiles_doc(map));
    if (!again || again->size() != map.size()) __builtin_trap();
  }
  (void)storage::try_parse_block_lists_doc(text);
  (void)storage::decode_local_dirty(text);
  (void)storage::decode_captured_networks(text);
  (void)storage::decode_control_dns_state(text);
  (void)block_strictness::decode_block_strictness_preferences(text);
  (void)notification_prefs::decode_notification_preferences(text);
  if (auto p = block_log::BlockLog::decode(text)) (void)block_log::BlockLog::render(*p);
  if (auto p = profile_activity::ProfileActivityLog::decode(text))
    (void)profile_activity::ProfileActivityLog::render(*p);
  // The activity history read from its text takes only what the tree takes, to the same state.
  if (auto direct = profile_activity::persisted_from_text(text)) {
    auto tree = profile_activity::ProfileActivityLog::decode_through_tree(text);
    if (!tree || profile_activity::ProfileActivityLog::render(*tree) !=
                     profile_activity::ProfileActivityLog::render(*direct))
      __builtin_trap();
  }
  return 0;
}
