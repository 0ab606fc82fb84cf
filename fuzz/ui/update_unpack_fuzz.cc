// Feeds arbitrary bytes to the update's archive unpacker: it must unpack plain files into its one
// folder or refuse with nothing left, and never create anything beside or above that folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ui/commands/updates/app_update.h"

namespace fs = std::filesystem;
namespace au = vantrel_ui_commands::app_update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  return 0;
}
