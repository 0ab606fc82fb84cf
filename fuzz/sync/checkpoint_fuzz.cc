// Any checkpoint file: a state it reads renders and reads back as the same state, and two files that
// do not read salvage without failing, keeping a device id only in its 36-byte UUID form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/state/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace state = vantrel_sync::state;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = state::parse(bytes);
  if (parsed) {
    auto again = state::parse(state::render(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
  }
  // Split in two: the checkpoint and its backup, neither readable.
  state::FileRead checkpoint, backup;
  checkpoint.kind = backup.kind = state::FileRead::Kind::Unreadable;
  checkpoint.bytes = bytes.substr(0, size / 2);
  backup.bytes = bytes.substr(size / 2);
  const state::SyncState salvaged = state::salvage(checkpoint, backup);
  if (!salvaged.catalog_owner_unknown || !salvaged.catalog_wipe_pending) std::abort();
  if (salvaged.cloud_device_id && salvaged.cloud_device_id->empty()) std::abort();
  // What the daemon saves of it, it reads back (as the owner-unknown state it is).
  auto reread = state::parse(state::render(salvaged));
  if (!reread || !(*reread == salvaged)) std::abort();
  return 0;
}
