#include "daemon/executor/app_fingerprint/macho.h"

#include <algorithm>
#include <array>

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads exactly `n` bytes at `offset`; none on any failure (a short file, an error, an overflow).
std::optional<Bytes> read_vec(const ReadAt& f, std::uint64_t offset, std::uint64_t n) {
  Bytes out(n);
  if (n == 0) return out;
  if (offset > UINT64_MAX - n) return std::nullopt;
  std::size_t done = 0;
  while (done < n) {
    auto got = f.read_at(std::span(out).subspan(done), offset + done);
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
std::uint64_t be64(const Bytes& b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

// One image's byte order. Every caller checks that the field lies inside the bytes read.
struct Layout {
  bool little = true;
  std::uint32_t u32(const Bytes& b, std::size_t at) const {
    if (!little) return be32(b, at);
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
  }
  std::uint64_t u64(const Bytes& b, std::size_t at) const {
    std::uint64_t lo = u32(b, at), hi = u32(b, at + 4);
    return little ? (hi << 32) | lo : (lo << 32) | hi;
  }
};

struct Signature {
  enum State { Absent, Unusable, Present } state = Absent;
  std::string_view reason;
  std::string identifier;
  std::optional<std::string> team;
  std::uint32_t flags = 0;
};

struct Slice {
  Signature signature;
  std::optional<std::string_view> runtime;
  std::uint32_t cputype = 0;
  std::optional<std::array<std::uint8_t, 16>> uuid;
};

enum class ImageKind { Image, NotMachO, NotExecutable, Malformed };
struct ImageOutcome {
  ImageKind kind = ImageKind::Malformed;
  std::string_view reason;
  Slice slice;
  std::uint64_t extent = 0;
};

ImageOutcome malformed(std::string_view why) {
  return ImageOutcome{ImageKind::Malformed, why, {}, 0};
}

bool is_control(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// A NUL-terminated string inside a blob: at most `max` bytes, UTF-8, printable.
std::variant<std::string, std::string_view> read_c_string(const ReadAt& f, std::uint64_t blob,
                                                          std::uint64_t blob_len, std::uint64_t offset,
                                                          std::uint64_t max) {
  if (offset >= blob_len) return std::string_view("string outside its blob");
  auto bytes = read_vec(f, blob + offset, std::min(max + 1, blob_len - offset));
  if (!bytes) return std::string_view("read failed");
  auto nul = std::find(bytes->begin(), bytes->end(), 0);
  if (nul == bytes->end()) return std::string_view("unterminated or overlong string");
  std::string s(bytes->begin(), nul);
  if (!vantrel_runtime::is_valid_utf8(s)) return std::string_view("string is not UTF-8");
  if (s.empty()) return std::string_view("empty or unprintable string");
  for (std::size_t pos = 0; pos < s.size();) {
    if (is_control(vantrel_runtime::decode_utf8_at(s, pos)))
      return std::string_view("empty or unprintable string");
  }
  return s;
}

Signature unusable(std::string_view why) {
  Signature s;
  s.state = Signature::Unusable;
  s.reason = why;
  return s;
}

Signature read_signature(const ReadAt& f, std::uint64_t at, std::uint64_t size) {
  if (size < 12) return unusable("signature too short");
  auto head = read_vec(f, at, 12);
  if (!head) return unusable("read failed");
  if (be32(*head, 0) != 0xFADE0CC0) return unusable("not an embedded signature");
  const std::uint64_t length = be32(*head, 4), count = be32(*head, 8);
  if (length < 12 || length > size || count > kMaxSignatureBlobs)
    return unusable("signature header out of bounds");
  if (length < 12 + 8 * count) return unusable("blob index past the signature");
  auto index = read_vec(f, at + 12, 8 * count);
  if (!index) return unusable("read failed");
  std::optional<std::uint64_t> cd;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (be32(*index, i * 8) == 0) {
      cd = be32(*index, i * 8 + 4);
      break;
    }
  }
  if (!cd) return unusable("no code directory");
  if (*cd < 12 + 8 * count || *cd + 8 > length) return unusable("code directory out of bounds");
  const std::uint64_t avail = length - *cd;
  auto dir = read_vec(f, at + *cd, std::min<std::uint64_t>(avail, 88));
  if (!dir) return unusable("read failed");
  if (dir->size() < 44 || be32(*dir, 0) != 0xFADE0C02) return unusable("not a code directory");
  const std::uint64_t cd_len = be32(*dir, 4);
  if (cd_len < 44 || cd_len > avail) return unusable("code directory length out of bounds");
  Signature s;
  s.state = Signature::Present;
  const std::uint32_t version = be32(*dir, 8);
  s.flags = be32(*dir, 12);
  auto ident = read_c_string(f, at + *cd, cd_len, be32(*dir, 20), 1024);
  if (auto* why = std::get_if<std::string_view>(&ident)) return unusable(*why);
  s.identifier = std::get<std::string>(std::move(ident));
  if (cd_len >= 52 && version >= 0x20200 && dir->size() >= 52) {
    const std::uint32_t team_at = be32(*dir, 48);
    if (team_at != 0) {
      auto team = read_c_string(f, at + *cd, cd_len, team_at, 64);
      if (auto* why = std::get_if<std::string_view>(&team)) return unusable(*why);
      s.team = std::get<std::string>(std::move(team));
    }
  }
  return s;
}

ImageOutcome parse_image(const ReadAt& f, std::uint64_t base, std::uint64_t size) {
  if (size < 4) return ImageOutcome{ImageKind::NotMachO, {}, {}, 0};
  auto magic = read_vec(f, base, 4);
  if (!magic) return malformed("read failed");
  Layout layout;
  std::uint64_t header = 0;
  switch (Layout{true}.u32(*magic, 0)) {
    case 0xFEEDFACE:
      header = 28;
      break;
    case 0xFEEDFACF:
      header = 32;
      break;
    case 0xCEFAEDFE:
      layout.little = false;
      header = 28;
      break;
    case 0xCFFAEDFE:
      layout.little = false;
      header = 32;
      break;
    default:
      return ImageOutcome{ImageKind::NotMachO, {}, {}, 0};
  }
  if (size < header) return malformed("truncated Mach-O header");
  auto h = read_vec(f, base, header);
  if (!h) return malformed("read failed");
  ImageOutcome out;
  out.kind = ImageKind::Image;
  out.slice.cputype = layout.u32(*h, 4);
  if (layout.u32(*h, 12) != 2) return ImageOutcome{ImageKind::NotExecutable, {}, {}, 0};
  const std::uint32_t ncmds = layout.u32(*h, 16), sizeofcmds = layout.u32(*h, 20);
  if (ncmds > kMaxLoadCommands || sizeofcmds > kMaxLoadCommandBytes)
    return malformed("load commands over the cap");
  if (header + sizeofcmds > size) return malformed("load commands past EOF");
  auto cmds = read_vec(f, base + header, sizeofcmds);
  if (!cmds) return malformed("read failed");
  out.extent = header + sizeofcmds;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> signature;
  std::uint64_t p = 0;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (p + 8 > sizeofcmds) return malformed("load command past sizeofcmds");
    const std::uint32_t cmd = layout.u32(*cmds, p), cmdsize = layout.u32(*cmds, p + 4);
    if (cmdsize < 8 || p + cmdsize > sizeofcmds) return malformed("bad load command size");
    auto segment = [&](std::uint64_t fileoff, std::uint64_t filesize) -> std::optional<std::string_view> {
      if (fileoff > UINT64_MAX - filesize || fileoff + filesize > size) return "segment past EOF";
      out.extent = std::max(out.extent, fileoff + filesize);
      return std::nullopt;
    };
    switch (cmd) {
      case 0x1:  // LC_SEGMENT
        if (cmdsize < 56) return malformed("short segment command");
        if (auto why = segment(layout.u32(*cmds, p + 32), layout.u32(*cmds, p + 36))) return malformed(*why);
        break;
      case 0x19:  // LC_SEGMENT_64
        if (cmdsize < 72) return malformed("short segment command");
        if (auto why = segment(layout.u64(*cmds, p + 40), layout.u64(*cmds, p + 48))) return malformed(*why);
        break;
      case 0x1B: {  // LC_UUID
        if (cmdsize < 24) return malformed("short LC_UUID");
        if (out.slice.uuid) return malformed("two LC_UUIDs");
        std::array<std::uint8_t, 16> uuid{};
        std::copy_n(cmds->begin() + static_cast<std::ptrdiff_t>(p + 8), 16, uuid.begin());
        out.slice.uuid = uuid;
        break;
      }
      case 0x1D: {  // LC_CODE_SIGNATURE
        if (cmdsize < 16) return malformed("short LC_CODE_SIGNATURE");
        if (signature) return malformed("two code signatures");
        const std::uint64_t off = layout.u32(*cmds, p + 8), len = layout.u32(*cmds, p + 12);
        if (off + len > size) return malformed("signature past EOF");
        out.extent = std::max(out.extent, off + len);
        signature.emplace(off, len);
        break;
      }
      case 0xC:
      case 0x20:
      case 0x80000018:
      case 0x8000001F:
      case 0x80000023: {  // the dylib loads
        if (cmdsize < 24) return malformed("short dylib command");
        const std::uint32_t name_at = layout.u32(*cmds, p + 8);
        if (name_at < 24 || name_at >= cmdsize) return malformed("dylib name outside its command");
        auto first = cmds->begin() + static_cast<std::ptrdiff_t>(p + name_at);
        auto last = cmds->begin() + static_cast<std::ptrdiff_t>(p + cmdsize);
        std::string name(first, std::find(first, last, 0));
        if (!out.slice.runtime) out.slice.runtime = shared_runtime_named(name);
        break;
      }
      default:
        break;
    }
    p += cmdsize;
  }
  if (signature) out.slice.signature = read_signature(f, base + signature->first, signature->second);
  return out;
}

}  // namespace

bool is_macho_magic(std::span<const std::uint8_t, 4> m) {
  static constexpr std::array<std::array<std::uint8_t, 4>, 6> magics = {{{0xFE, 0xED, 0xFA, 0xCE},
                                                                         {0xFE, 0xED, 0xFA, 0xCF},
                                                                         {0xCE, 0xFA, 0xED, 0xFE},
                                                                         {0xCF, 0xFA, 0xED, 0xFE},
                                                                         {0xCA, 0xFE, 0xBA, 0xBE},
                                                                         {0xCA, 0xFE, 0xBA, 0xBF}}};
  return std::any_of(magics.begin(), magics.end(),
                     [&](const auto& x) { return std::equal(x.begin(), x.end(), m.begin()); });
}

std::optional<std::string_view> shared_runtime_named(std::string_view library) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> runtimes = {{
      {"Electron Framework.framework/", kElectronLauncher},
      {"nwjs Framework.framework/", "nw.js runtime: the app is its package, not this launcher"},
      {"UnityPlayer.dylib", "unity player: the game is its data, not this launcher"},
      {"love.framework/", "l\u00f6ve runtime: the game is its .love archive, not this launcher"},
  }};
  if (!vantrel_runtime::is_valid_utf8(library)) return std::nullopt;
  for (const auto& [text, reason] : runtimes) {
    if (library.find(text) != std::string_view::npos) return reason;
  }
  return std::nullopt;
}

FileFacts MachOReader::read(const ReadAt& f, std::uint64_t len) {
  if (len < 8) return NotApplicable{kNotMachO};
  auto head = read_vec(f, 0, 8);
  if (!head) return Unrecognized{};
  std::vector<Slice> slices;
  bool whole = true;
  auto take = [&](const ImageOutcome& o, std::optional<std::uint32_t> cputype) -> std::optional<FileFacts> {
    switch (o.kind) {
      case ImageKind::NotMachO:
      case ImageKind::Malformed:
        return Unrecognized{};
      case ImageKind::NotExecutable:
        return NotApplicable{kNotMachOExecutable};
      case ImageKind::Image:
        if (cputype && o.slice.cputype != *cputype) return Unrecognized{};
        slices.push_back(o.slice);
        return std::nullopt;
    }
    return Unrecognized{};
  };
  const std::uint32_t magic = be32(*head, 0);
  if (magic == 0xCAFEBABE || magic == 0xCAFEBABF) {
    const std::uint32_t n = be32(*head, 4);
    if (n < 1 || n > kMaxFatArchs) return NotApplicable{kNotMachO};
    const std::uint64_t entry = magic == 0xCAFEBABE ? 20 : 32;
    const std::uint64_t table_end = 8 + n * entry;
    if (table_end > len) return Unrecognized{};
    auto table = read_vec(f, 8, n * entry);
    if (!table) return Unrecognized{};
    std::uint64_t end = table_end;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = i * entry;
      const std::uint32_t cputype = be32(*table, at);
      const std::uint64_t offset = entry == 20 ? be32(*table, at + 8) : be64(*table, at + 8);
      const std::uint64_t size = entry == 20 ? be32(*table, at + 12) : be64(*table, at + 16);
      if (offset < table_end || offset > UINT64_MAX - size || offset + size > len) return Unrecognized{};
      auto o = parse_image(f, offset, size);
      if (auto done = take(o, cputype)) return *done;
      if (o.extent != size) whole = false;
      end = std::max(end, offset + size);
    }
    if (end != len) whole = false;
  } else {
    auto o = parse_image(f, 0, len);
    if (auto done = take(o, std::nullopt)) return *done;
    if (o.extent != len) whole = false;
  }
  // Bytes that belong to no image (an appended payload) make the file something else.
  if (!whole) return Unrecognized{};

  std::vector<Fingerprint> out;
  std::optional<std::string_view> runtime;
  for (const auto& s : slices) {
    if (s.runtime) {
      runtime = s.runtime;
      break;
    }
  }
  if (!runtime) {
    for (const auto& s : slices) {
      if (!s.uuid) continue;
      const auto& u = *s.uuid;
      if (std::all_of(u.begin(), u.end(), [&](std::uint8_t b) { return b == u[0]; })) continue;
      auto fp = Fingerprint::macho_uuid(u);
      if (std::find(out.begin(), out.end(), fp) == out.end()) out.push_back(std::move(fp));
    }
  }
  const bool signed_alike = std::all_of(slices.begin(), slices.end(), [&](const Slice& s) {
    const auto& sig = s.signature;
    const auto& first = slices.front().signature;
    return sig.state == Signature::Present && (sig.flags & 0x2) == 0 && sig.team && first.team &&
           *sig.team == *first.team && sig.identifier == first.identifier;
  });
  if (!slices.empty() && signed_alike) {
    const auto& sig = slices.front().signature;
    out.push_back(Fingerprint::code_signing_identity(*sig.team, sig.identifier));
  }
  if (!out.empty()) return Fingerprints{std::move(out)};
  if (runtime) return NotApplicable{*runtime};
  return Unrecognized{};
}

}  // namespace vantrel_daemon_executor::app_fingerprint
