// Feeds arbitrary bytes to the versioned JSON loader: it must return a value or an error, never crash,
// and never run a step beyond the list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/daemon_shared/migration.h"

namespace m = vantrel_daemon_shared::migration;

namespace {
struct Record {
  std::string name;
  std::uint32_t count = 0;
};
void from_json(const m::Json& j, Record& r) {
  r.name = j.at("name").get<std::string>();
  r.count = j.at("count").get<std::uint32_t>();
}
std::expected<m::Json, std::string> rename_v1(m::Json j) {
  if (!j.is_object()) return std::unexpected("not an object");
  if (j.contains("title")) j["name"] = j["title"];
  return j;
}
const m::Step kSteps[] = {m::object_v0_to_v1, rename_v1};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = m::load_versioned<Record>(bytes, kSteps);
  if (!r) (void)r.error().message();
  return 0;
}
