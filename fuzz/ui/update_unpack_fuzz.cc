// Feeds arbitrary bytes to the update's archive unpacker: it must unpack plain files into its one
// folder or refuse with nothing left, and never create anything beside or above that folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ui/commands/updates/app_update.h"

namespace fs = std::filesystem;
namespace au = vantrel_ui_commands::app_update;

namespace {

// The input unpacked as it is, then with each header's checksum made right: a mutation almost always
// breaks the checksum, so without the second pass the fuzzer would rarely get past the first check.
void unpack_once(const std::uint8_t* data, std::size_t size) {
  static const fs::path root =
      fs::temp_directory_path() / ("vantrel-unpack-fuzz-" + std::to_string(::getpid()));
  const fs::path box = root / "box", dest = box / "out", archive = root / "a.tar";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(box);
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const bool unpacked = au::unpack(archive, dest).has_value();
  for (const auto& e : fs::directory_iterator(box))
    if (e.path() != dest) std::abort();  // something escaped the folder
  if (unpacked) {
    for (const auto& e : fs::directory_iterator(dest))
      if (!fs::is_regular_file(fs::symlink_status(e.path()))) std::abort();
  } else if (fs::exists(fs::symlink_status(dest))) {
    std::abort();  // a refusal left something behind
  }
  fs::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unpack_once(data, size);
  std::vector<std::uint8_t> mended(data, data + size);
  bool changed = false;
  for (std::size_t at = 0; at + 512 <= mended.size(); at += 512) {
    std::uint8_t* h = mended.data() + at;
    if (std::memcmp(h + 257, "ustar", 5) != 0) continue;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    char field[9];
    std::snprintf(field, sizeof field, "%06o", sum);
    field[7] = ' ';
    if (std::memcmp(h + 148, field, 8) != 0) {
      std::memcpy(h + 148, field, 8);  // six digits, NUL, blank
      changed = true;
    }
  }
  if (changed) unpack_once(mended.data(), mended.size());
  return 0;
}
