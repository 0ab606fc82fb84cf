#include "daemon/executor/app_fingerprint/elf.h"

#include <algorithm>
#include <array>
#include <variant>

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtInterp = 3;
constexpr std::uint32_t kPtNote = 4;
constexpr std::uint32_t kPfX = 1;
constexpr std::uint32_t kNtGnuBuildId = 3;
constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEtDyn = 3;

struct Endian {
  bool little = true;
  std::uint64_t get(const std::uint8_t* p, int n) const {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      int k = little ? n - 1 - i : i;
      v = (v << 8) | p[k];
    }
    return v;
  }
};

// Reads exactly buf.size() bytes at `offset`, or fails.
bool read_exact(const ReadAt& f, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = f.read_at(buf.subspan(done), offset + done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> build_id_in_notes(std::span<const std::uint8_t> notes,
                                                           std::uint64_t align, const Endian& e) {
  auto pad = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
  std::uint64_t at = 0;
  while (notes.size() - at >= 12) {
    std::uint64_t namesz = e.get(notes.data() + at, 4);
    std::uint64_t descsz = e.get(notes.data() + at + 4, 4);
    std::uint64_t type = e.get(notes.data() + at + 8, 4);
    at += 12;
    std::uint64_t name_end = at + pad(namesz);
    if (namesz > notes.size() || name_end > notes.size()) return std::nullopt;
    std::uint64_t desc_at = name_end;
    if (descsz > notes.size() - desc_at) return std::nullopt;
    bool gnu = namesz == 4 && std::equal(notes.begin() + at, notes.begin() + at + 4, std::begin("GNU"));
    if (gnu && type == kNtGnuBuildId) {
      if (descsz == 0 || descsz > kMaxBuildIdBytes) return std::nullopt;
      return std::vector<std::uint8_t>(notes.begin() + desc_at, notes.begin() + desc_at + descsz);
    }
    std::uint64_t next = desc_at + pad(descsz);
    if (next > notes.size()) return std::nullopt;
    at = next;
  }
  return std::nullopt;
}

// The program headers of an executable ELF image, each read bounded before it is allocated.
struct ProgramHeaders {
  Endian e;
  bool is64 = true;
  std::uint64_t count = 0, entry_size = 0;
  std::vector<std::uint8_t> table;
  const std::uint8_t* at(std::uint64_t i) const { return table.data() + i * entry_size; }
  std::uint64_t type(std::uint64_t i) const { return e.get(at(i), 4); }
  std::uint64_t flags(std::uint64_t i) const { return is64 ? e.get(at(i) + 4, 4) : e.get(at(i) + 24, 4); }
  std::uint64_t offset(std::uint64_t i) const { return is64 ? e.get(at(i) + 8, 8) : e.get(at(i) + 4, 4); }
  std::uint64_t file_size(std::uint64_t i) const {
    return is64 ? e.get(at(i) + 32, 8) : e.get(at(i) + 16, 4);
  }
  std::uint64_t align(std::uint64_t i) const { return is64 ? e.get(at(i) + 48, 8) : e.get(at(i) + 28, 4); }
};

std::variant<ProgramHeaders, Unrecognized, NotApplicable> read_program_headers(const ReadAt& f,
                                                                               std::uint64_t len) {
  std::array<std::uint8_t, 64> h{};
  if (len < 16 || !read_exact(f, std::span(h).first(16), 0)) return NotApplicable{kNotElf};
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return NotApplicable{kNotElf};
  ProgramHeaders out;
  out.is64 = h[4] == 2;
  if ((h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2)) return Unrecognized{};
  out.e = Endian{h[5] == 1};
  const auto& e = out.e;
  const bool is64 = out.is64;
  const std::size_t hsize = is64 ? 64 : 52;
  if (len < hsize || !read_exact(f, std::span(h).first(hsize), 0)) return Unrecognized{};
  std::uint64_t type = e.get(&h[16], 2);
  if (type != kEtExec && type != kEtDyn) return NotApplicable{kNotExecutable};
  std::uint64_t phoff = is64 ? e.get(&h[32], 8) : e.get(&h[28], 4);
  out.entry_size = is64 ? e.get(&h[54], 2) : e.get(&h[42], 2);
  out.count = is64 ? e.get(&h[56], 2) : e.get(&h[44], 2);
  const std::uint64_t min_ent = is64 ? 56 : 32;
  if (out.count == 0 || out.count > kMaxProgramHeaders || out.entry_size < min_ent || out.entry_size > 256)
    return Unrecognized{};
  if (phoff > len || out.count * out.entry_size > len - phoff) return Unrecognized{};
  out.table.resize(out.count * out.entry_size);
  if (!read_exact(f, out.table, phoff)) return Unrecognized{};
  return out;
}

}  // namespace

std::optional<std::vector<Extent>> elf_executable_segments(const ReadAt& f, std::uint64_t len) {
  auto headers = read_program_headers(f, len);
  auto* ph = std::get_if<ProgramHeaders>(&headers);
  if (!ph) return std::nullopt;
  std::vector<Extent> out;
  for (std::uint64_t i = 0; i < ph->count; ++i) {
    if (ph->type(i) != kPtLoad || (ph->flags(i) & kPfX) == 0) continue;
    const std::uint64_t off = ph->offset(i), size = ph->file_size(i);
    if (off > len || size > len - off) return std::nullopt;
    if (size != 0) out.push_back(Extent{off, size});
  }
  return out;
}

bool elf_names_interpreter(const ReadAt& f, std::uint64_t len) {
  auto headers = read_program_headers(f, len);
  auto* ph = std::get_if<ProgramHeaders>(&headers);
  if (!ph) return false;
  for (std::uint64_t i = 0; i < ph->count; ++i)
    if (ph->type(i) == kPtInterp) return true;
  return false;
}

FileFacts read_elf(const ReadAt& f, std::uint64_t len) {
  auto headers = read_program_headers(f, len);
  if (auto* u = std::get_if<Unrecognized>(&headers)) return *u;
  if (auto* n = std::get_if<NotApplicable>(&headers)) return *n;
  const auto& ph = std::get<ProgramHeaders>(headers);
  const auto& e = ph.e;
  for (std::uint64_t i = 0; i < ph.count; ++i) {
    if (ph.type(i) != kPtNote) continue;
    std::uint64_t off = ph.offset(i);
    std::uint64_t size = ph.file_size(i);
    std::uint64_t palign = ph.align(i);
    if (size == 0 || size > kMaxNoteSegment || off > len || size > len - off) continue;
    std::vector<std::uint8_t> notes(size);
    if (!read_exact(f, notes, off)) continue;
    auto id = build_id_in_notes(notes, palign == 8 ? 8 : 4, e);
    if (!id) continue;
    // An id whose bytes are all the same (a zeroed placeholder) identifies no build.
    if (std::all_of(id->begin(), id->end(), [&](std::uint8_t b) { return b == id->front(); }))
      return Unrecognized{};
    return Fingerprints{{Fingerprint::elf_build_id(std::move(*id))}};
  }
  return Unrecognized{};
}

}  // namespace vantrel_daemon_executor::app_fingerprint
