// The committed seeds of the binary formats reach their parsers' success paths: without that, the
// fuzzers would spend their time on the refusals and never reach a build-id or a signing identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "daemon/executor/app_fingerprint/elf.h"
#include "daemon/executor/app_fingerprint/macho.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel_daemon_executor::app_fingerprint;

std::vector<std::uint8_t> seed(const char* folder, const char* name) {
  const char* source = std::getenv("VANTREL_SOURCE_DIR");  // set by ctest
  if (source == nullptr) {
    ADD_FAILURE() << "VANTREL_SOURCE_DIR is not set (run the test through ctest)";
    return {};
  }
  const fs::path path = fs::path(source) / "fuzz/app_fingerprint/seeds" / folder / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<Fingerprint> prints_of(FileFacts facts) {
  auto* f = std::get_if<Fingerprints>(&facts);
  return f ? f->list : std::vector<Fingerprint>{};
}

TEST(FuzzSeeds, TheElfSeedsCarryABuildId) {
  for (const char* name : {"elf64-le-build-id", "elf32-be-build-id"}) {
    SCOPED_TRACE(name);
    auto bytes = seed("fuzz_elf_note", name);
    BytesReadAt file(bytes);
    auto prints = prints_of(read_elf(file, bytes.size()));
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].kind, FingerprintKind::ElfBuildId);
    EXPECT_FALSE(prints[0].id.empty());
  }
}

TEST(FuzzSeeds, TheMachOSeedsCarryTheirUuidsAndASigningIdentity) {
  for (auto [name, uuids] : {std::pair{"macho64-signed", 1u}, std::pair{"universal-signed", 2u}}) {
    SCOPED_TRACE(name);
    auto bytes = seed("fuzz_macho", name);
    BytesReadAt file(bytes);
    auto prints = prints_of(MachOReader::read(file, bytes.size()));
    ASSERT_EQ(prints.size(), uuids + 1);
    for (std::size_t i = 0; i < uuids; ++i) EXPECT_EQ(prints[i].kind, FingerprintKind::MachoUuid);
    EXPECT_EQ(prints.back().kind, FingerprintKind::CodeSigningIdentity);
    EXPECT_EQ(prints.back().name, "org.example.focusthief");
    EXPECT_EQ(prints.back().team_id, "EXAMPLE123");
  }
}

}  // namespace
