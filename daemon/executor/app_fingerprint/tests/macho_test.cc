#include "daemon/executor/app_fingerprint/macho.h"

#include <gtest/gtest.h>

#include <array>

#include "daemon/executor/app_fingerprint/cache.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;

void put(Bytes& b, std::size_t at, std::uint64_t v, int n, bool little) {
  if (b.size() < at + n) b.resize(at + n);
  for (int i = 0; i < n; ++i) b[at + (little ? i : n - 1 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be(Bytes& b, std::size_t at, std::uint64_t v, int n = 4) {
  put(b, at, v, n, false);
}

Uuid uuid(std::uint8_t seed) {
  Uuid u{};
  for (int i = 0; i < 16; ++i) u[i] = static_cast<std::uint8_t>(seed + i);
  return u;
}

// An embedded signature holding one CodeDirectory.
struct SigSpec {
  std::string identifier = "org.example.Chat";
  std::optional<std::string> team = "TEAM123456";
  std::uint32_t flags = 0;
  std::uint32_t version = 0x20400;
};
Bytes make_signature(const SigSpec& s, bool directory_second = false) {
  Bytes cd(52, 0);
  put_be(cd, 0, 0xFADE0C02);
  put_be(cd, 8, s.version);
  put_be(cd, 12, s.flags);
  put_be(cd, 20, cd.size());
  cd.insert(cd.end(), s.identifier.begin(), s.identifier.end());
  cd.push_back(0);
  if (s.team) {
    put_be(cd, 48, cd.size());
    cd.insert(cd.end(), s.team->begin(), s.team->end());
    cd.push_back(0);
  }
  put_be(cd, 4, cd.size());
  const std::size_t head = directory_second ? 28 : 20;
  Bytes blob(head, 0);
  put_be(blob, 0, 0xFADE0CC0);
  put_be(blob, 8, directory_second ? 2 : 1);
  if (directory_second) {
    put_be(blob, 12, 0x10000);  // another slot first, pointing at the directory too
    put_be(blob, 16, head);
  }
  put_be(blob, head - 8, 0);     // slot type 0: the CodeDirectory
  put_be(blob, head - 4, head);  // right after the index
  blob.insert(blob.end(), cd.begin(), cd.end());
  put_be(blob, 4, blob.size());
  return blob;
}

struct ImageSpec {
  bool is64 = true;
  bool little = true;
  std::uint32_t cputype = 0x01000007;
  std::uint32_t filetype = 2;
  std::vector<Uuid> uuids = {uuid(1)};
  std::vector<std::string> dylibs;
  std::optional<SigSpec> signature;
  std::optional<std::uint32_t> ncmds, sizeofcmds;  // overrides
};

Bytes make_image(const ImageSpec& s) {
  const bool l = s.little;
  Bytes cmds;
  std::uint32_t n = 0;
  for (const auto& u : s.uuids) {
    const std::size_t p = cmds.size();
    put(cmds, p, 0x1B, 4, l);
    put(cmds, p + 4, 24, 4, l);
    std::copy(u.begin(), u.end(), std::back_inserter(cmds));
    ++n;
  }
  for (const auto& name : s.dylibs) {
    const std::size_t p = cmds.size();
    const std::size_t size = (24 + name.size() + 1 + 7) / 8 * 8;
    put(cmds, p, 0xC, 4, l);
    put(cmds, p + 4, size, 4, l);
    put(cmds, p + 8, 24, 4, l);
    cmds.resize(p + 24);
    cmds.insert(cmds.end(), name.begin(), name.end());
    cmds.resize(p + size, 0);
    ++n;
  }
  const std::size_t header = s.is64 ? 32 : 28;
  Bytes sig;
  if (s.signature) {
    sig = make_signature(*s.signature);
    const std::size_t p = cmds.size();
    put(cmds, p, 0x1D, 4, l);
    put(cmds, p + 4, 16, 4, l);
    put(cmds, p + 8, header + cmds.size() + 16 - 0 + 0, 4, l);  // fixed below
    put(cmds, p + 12, sig.size(), 4, l);
    put(cmds, p + 8, header + p + 16, 4, l);
    ++n;
  }
  Bytes b;
  put(b, 0, s.is64 ? 0xFEEDFACF : 0xFEEDFACE, 4, l);
  put(b, 4, s.cputype, 4, l);
  put(b, 12, s.filetype, 4, l);
  put(b, 16, s.ncmds.value_or(n), 4, l);
  put(b, 20, s.sizeofcmds.value_or(cmds.size()), 4, l);
  b.resize(header);
  b.insert(b.end(), cmds.begin(), cmds.end());
  b.insert(b.end(), sig.begin(), sig.end());
  return b;
}

// A universal file of the images, each at a 16-byte aligned offset after the table.
Bytes make_fat(const std::vector<std::pair<std::uint32_t, Bytes>>& slices, bool fat64 = false) {
  const std::size_t entry = fat64 ? 32 : 20;
  Bytes b;
  put_be(b, 0, fat64 ? 0xCAFEBABF : 0xCAFEBABE);
  put_be(b, 4, slices.size());
  std::size_t at = (8 + entry * slices.size() + 15) / 16 * 16;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const std::size_t e = 8 + i * entry;
    put_be(b, e, slices[i].first);
    if (fat64) {
      put_be(b, e + 8, at, 8);
      put_be(b, e + 16, slices[i].second.size(), 8);
    } else {
      put_be(b, e + 8, at);
      put_be(b, e + 12, slices[i].second.size());
    }
    offsets.push_back(at);
    at += (slices[i].second.size() + 15) / 16 * 16;
  }
  for (std::size_t i = 0; i < slices.size(); ++i) {
    b.resize(offsets[i], 0);
    b.insert(b.end(), slices[i].second.begin(), slices[i].second.end());
  }
  return b;
}

FileFacts read(const Bytes& b) {
  return MachOReader::read(BytesReadAt(b), b.size());
}
Fingerprint u(std::uint8_t seed) {
  auto x = uuid(seed);
  return Fingerprint::macho_uuid(x);
}
const Fingerprint kIdentity = Fingerprint::code_signing_identity("TEAM123456", "org.example.Chat");

TEST(MachOReader, ThinImagesInEveryLayout) {
  for (bool is64 : {true, false}) {
    for (bool little : {true, false}) {
      EXPECT_EQ(read(make_image({.is64 = is64, .little = little})), FileFacts(Fingerprints{{u(1)}}))
          << is64 << little;
      EXPECT_EQ(read(make_image({.is64 = is64, .little = little, .signature = SigSpec{}})),
                FileFacts(Fingerprints{{u(1), kIdentity}}));
    }
  }
}

TEST(MachOReader, OutcomesOfUnfitOrDamagedImages) {
  auto appended = make_image({});
  appended.push_back(0);
  auto fat_big_slice = make_fat({{0x01000007, make_image({})}});
  put_be(fat_big_slice, 8 + 12, make_image({}).size() + 16);  // the slice claims the padding too
  fat_big_slice.resize(fat_big_slice.size() + 16, 0);
  auto after_last = make_fat({{0x01000007, make_image({})}});
  after_last.push_back(0);
  auto fat_count = [](std::uint32_t n) {
    Bytes b(64, 0);
    put_be(b, 0, 0xCAFEBABE);
    put_be(b, 4, n);
    return b;
  };
  auto overlapping = make_fat({{0x01000007, make_image({})}});
  put_be(overlapping, 8 + 8, 8);  // the slice starts inside the table

  struct Case {
    const char* what;
    Bytes bytes;
    FileFacts want;
  } cases[] = {
      {"seven bytes", Bytes(7, 0xCF), NotApplicable{kNotMachO}},
      {"no magic", Bytes(64, 0x11), Unrecognized{}},
      {"universal with no architecture", fat_count(0), NotApplicable{kNotMachO}},
      {"universal with 17 architectures", fat_count(17), NotApplicable{kNotMachO}},
      {"universal table past the end", fat_count(16), Unrecognized{}},
      {"a library", make_image({.filetype = 6}), NotApplicable{kNotMachOExecutable}},
      {"a library as a slice", make_fat({{0x01000007, make_image({.filetype = 8})}}),
       NotApplicable{kNotMachOExecutable}},
      {"one byte appended", appended, Unrecognized{}},
      {"bytes after the last slice", after_last, Unrecognized{}},
      {"a slice larger than its image", fat_big_slice, Unrecognized{}},
      {"a slice inside the table", overlapping, Unrecognized{}},
      {"another CPU type than announced", make_fat({{0x0100000C, make_image({})}}), Unrecognized{}},
      {"4097 load commands", make_image({.ncmds = 4097}), Unrecognized{}},
      {"load commands over 1 MiB", make_image({.sizeofcmds = 0x100001}), Unrecognized{}},
      {"load commands past the end", make_image({.sizeofcmds = 4096}), Unrecognized{}},
      {"a command count beyond the commands", make_image({.ncmds = 2}), Unrecognized{}},
      {"two UUIDs", make_image({.uuids = {uuid(1), uuid(2)}}), Unrecognized{}},
      {"a zero UUID", make_image({.uuids = {Uuid{}}}), Unrecognized{}},
      {"no UUID, unsigned", make_image({.uuids = {}}), Unrecognized{}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.want) << c.what;

  auto truncated = make_image({});
  truncated.resize(20);
  EXPECT_EQ(read(truncated), FileFacts(Unrecognized{}));
}

TEST(MachOReader, UniversalImagesGiveEachDistinctUuidInSliceOrder) {
  EXPECT_EQ(read(make_fat({{0x01000007, make_image({})}, {0x0100000C, make_image({.cputype = 0x0100000C})}})),
            FileFacts(Fingerprints{{u(1)}}));
  for (bool fat64 : {false, true}) {
    EXPECT_EQ(read(make_fat({{0x0100000C, make_image({.cputype = 0x0100000C, .uuids = {uuid(9)}})},
                             {0x01000007, make_image({.uuids = {uuid(1)}})}},
                            fat64)),
              FileFacts(Fingerprints{{u(9), u(1)}}));
  }
}

TEST(MachOReader, TheSigningIdentityNeedsEverySliceSignedAlikeByATeam) {
  auto signed_slice = [](SigSpec s, std::uint8_t id = 1) {
    return make_image({.uuids = {uuid(id)}, .signature = std::move(s)});
  };
  EXPECT_EQ(read(signed_slice({.flags = 0x2})), FileFacts(Fingerprints{{u(1)}})) << "ad hoc";
  EXPECT_EQ(read(signed_slice({.version = 0x20100})), FileFacts(Fingerprints{{u(1)}})) << "no team field";
  EXPECT_EQ(read(signed_slice({.team = std::nullopt})), FileFacts(Fingerprints{{u(1)}}));
  EXPECT_EQ(read(signed_slice({.identifier = "tab\there"})), FileFacts(Fingerprints{{u(1)}}))
      << "an unprintable identifier makes the signature unusable, not the image";
  auto other_team =
      make_image({.cputype = 0x0100000C, .uuids = {uuid(2)}, .signature = SigSpec{.team = "OTHERTEAM1"}});
  EXPECT_EQ(read(make_fat({{0x01000007, signed_slice({})}, {0x0100000C, other_team}})),
            FileFacts(Fingerprints{{u(1), u(2)}}));
  auto same_team = make_image({.cputype = 0x0100000C, .uuids = {uuid(2)}, .signature = SigSpec{}});
  EXPECT_EQ(read(make_fat({{0x01000007, signed_slice({})}, {0x0100000C, same_team}})),
            FileFacts(Fingerprints{{u(1), u(2), kIdentity}}));
}

TEST(MachOReader, TheCodeDirectoryIsTheFirstSlotOfTypeZero) {
  const FileFacts signed_alike = Fingerprints{{u(1), kIdentity}};
  for (bool second : {false, true}) {
    auto sig = make_signature(SigSpec{}, second);
    // The image with a signature command appended by hand, pointing past the commands.
    auto with = make_image({.signature = SigSpec{}});
    const std::size_t sig_at = with.size() - make_signature(SigSpec{}).size();
    with.resize(sig_at);
    with.insert(with.end(), sig.begin(), sig.end());
    put(with, sig_at - 4, sig.size(), 4, true);  // the command's datasize is its last field
    EXPECT_EQ(read(with), signed_alike) << second;
  }
  // No slot of type zero: no signing identity.
  auto sig = make_signature(SigSpec{});
  auto image = make_image({.signature = SigSpec{}});
  put_be(image, image.size() - sig.size() + 12, 7);
  EXPECT_EQ(read(image), FileFacts(Fingerprints{{u(1)}}));
}

TEST(Fingerprints, EqualityTakesTheKindAndEveryField) {
  const std::array<std::uint8_t, 16> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_NE(Fingerprint::macho_uuid(bytes), Fingerprint::elf_build_id({bytes.begin(), bytes.end()}));
  EXPECT_FALSE(Fingerprint::macho_uuid(bytes).admits(Fingerprint::code_signing_identity("TEAM", "org.chat")));
  EXPECT_NE(Fingerprint::electron_package("chat", "Chat", ManifestStyle::PackageJson),
            Fingerprint::electron_package("chat", "Chat", ManifestStyle::ProductJson));
  EXPECT_NE(Fingerprint::electron_package("chat", std::nullopt, ManifestStyle::PackageJson),
            Fingerprint::electron_package("chat", "", ManifestStyle::PackageJson));
  EXPECT_TRUE(Fingerprint::code_signing_identity("TEAM", "org.chat")
                  .admits(Fingerprint::code_signing_identity("TEAM", "org.chat")));
}

TEST(MachOReader, SharedRuntimeLaunchersGiveNoUuid) {
  const std::string electron = "@rpath/Electron Framework.framework/Electron Framework";
  EXPECT_EQ(read(make_image({.dylibs = {electron}, .signature = SigSpec{}})),
            FileFacts(Fingerprints{{kIdentity}}));
  EXPECT_EQ(read(make_image({.dylibs = {"/usr/lib/libSystem.B.dylib", electron}})),
            FileFacts(NotApplicable{kElectronLauncher}));
  EXPECT_TRUE(shared_runtime_named("@executable_path/../Frameworks/UnityPlayer.dylib.old"));
  EXPECT_FALSE(shared_runtime_named("UnityPlayer\xff.dylib"));
  EXPECT_FALSE(shared_runtime_named("/usr/lib/libc++.1.dylib"));
}

TEST(FileFactsReader, ChoosesTheReaderByTheFirstBytes) {
  const Bytes three = {0xCF, 0xFA, 0xED};
  EXPECT_EQ(read_file_facts(BytesReadAt(three), 3), FileFacts(NotApplicable{kNotMachO}));
  const std::string json = R"({"name":"chat"})";
  const Bytes manifest(json.begin(), json.end());
  EXPECT_EQ(read_file_facts(BytesReadAt(manifest), manifest.size()),
            FileFacts(Fingerprints{
                {Fingerprint::electron_package("chat", std::nullopt, ManifestStyle::PackageJson)}}));
  auto image = make_image({});
  EXPECT_EQ(read_file_facts(BytesReadAt(image), image.size()), FileFacts(Fingerprints{{u(1)}}));
  // A file shorter than it claims: the first bytes cannot be read, so it is a Mach-O question.
  EXPECT_EQ(read_file_facts(BytesReadAt(three), 64), FileFacts(Unrecognized{}));
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_fingerprint
