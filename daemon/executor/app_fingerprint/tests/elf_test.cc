#include "daemon/executor/app_fingerprint/elf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/executor/app_fingerprint/cache.h"
#include "daemon/executor/testing/test_programs.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::size_t at, std::uint64_t v, int n, bool little) {
  if (b.size() < at + n) b.resize(at + n);
  for (int i = 0; i < n; ++i) b[at + (little ? i : n - 1 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct ElfSpec {
  bool is64 = true;
  bool little = true;
  std::uint16_t type = 3;  // ET_DYN
  Bytes id = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
  std::uint32_t note_type = 3;
  std::string note_name = "GNU";
  std::uint16_t phnum = 2;                 // a PT_LOAD, then the PT_NOTE
  std::optional<std::uint64_t> desc_size;  // overrides the note's descsz
  std::optional<std::uint64_t> note_size;  // overrides the segment's filesz
};

// A minimal ELF image: header, program headers, one note segment.
Bytes make_elf(const ElfSpec& s) {
  Bytes b;
  const bool l = s.little;
  const std::size_t eh = s.is64 ? 64 : 52, phe = s.is64 ? 56 : 32;
  b.resize(eh);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = s.is64 ? 2 : 1, b[5] = l ? 1 : 2, b[6] = 1;
  put(b, 16, s.type, 2, l);
  const std::size_t phoff = eh;
  const std::size_t note_off = phoff + phe * s.phnum;
  Bytes note;
  const std::size_t namesz = s.note_name.size() + 1;
  put(note, 0, namesz, 4, l);
  put(note, 4, s.desc_size.value_or(s.id.size()), 4, l);
  put(note, 8, s.note_type, 4, l);
  note.insert(note.end(), s.note_name.begin(), s.note_name.end());
  note.push_back(0);
  while (note.size() % 4) note.push_back(0);
  note.insert(note.end(), s.id.begin(), s.id.end());
  while (note.size() % 4) note.push_back(0);
  if (s.is64) {
    put(b, 32, phoff, 8, l);
    put(b, 54, phe, 2, l);
    put(b, 56, s.phnum, 2, l);
  } else {
    put(b, 28, phoff, 4, l);
    put(b, 42, phe, 2, l);
    put(b, 44, s.phnum, 2, l);
  }
  b.resize(note_off);
  for (std::uint16_t i = 0; i < s.phnum; ++i) {
    const std::size_t p = phoff + i * phe;
    const bool is_note = i + 1 == s.phnum;
    put(b, p, is_note ? 4 : 1, 4, l);
    const std::uint64_t size = is_note ? s.note_size.value_or(note.size()) : 0;
    if (s.is64) {
      put(b, p + 8, note_off, 8, l);
      put(b, p + 32, size, 8, l);
      put(b, p + 48, 4, 8, l);
    } else {
      put(b, p + 4, note_off, 4, l);
      put(b, p + 16, size, 4, l);
      put(b, p + 28, 4, 4, l);
    }
  }
  b.insert(b.end(), note.begin(), note.end());
  return b;
}

FileFacts read(const Bytes& b) {
  return read_elf(BytesReadAt(b), b.size());
}
FileFacts id_of(Bytes id) {
  return Fingerprints{{Fingerprint{FingerprintKind::ElfBuildId, std::move(id)}}};
}

TEST(ElfReader, ReadsTheBuildIdOfEveryClassAndByteOrder) {
  for (bool is64 : {true, false}) {
    for (bool little : {true, false}) {
      ElfSpec s{.is64 = is64, .little = little};
      EXPECT_EQ(read(make_elf(s)), id_of(s.id)) << is64 << little;
    }
  }
  ElfSpec exec{.type = 2};
  EXPECT_EQ(read(make_elf(exec)), id_of(exec.id));
}

TEST(ElfReader, MalformedOrUnfitImagesYieldNothing) {
  struct Case {
    const char* what;
    ElfSpec spec;
    FileFacts want;
  } cases[] = {
      {"relocatable object", {.type = 1}, NotApplicable{kNotExecutable}},
      {"another note type", {.note_type = 1}, Unrecognized{}},
      {"another note owner", {.note_name = "XYZ"}, Unrecognized{}},
      {"zeroed id", {.id = Bytes(20, 0)}, Unrecognized{}},
      {"desc size past the segment", {.desc_size = 0xffffffff}, Unrecognized{}},
      {"id longer than any build-id", {.id = Bytes(65, 7)}, Unrecognized{}},
      {"segment past the file", {.note_size = 1u << 20}, Unrecognized{}},
      {"no program headers", {.phnum = 0}, Unrecognized{}},
      {"too many program headers", {.phnum = 1025}, Unrecognized{}},
  };
  for (auto& c : cases) {
    if (c.spec.id.size() == 65) c.spec.id[0] = 1;
    auto img = c.spec.phnum == 1025 ? [&] {
      ElfSpec small = c.spec;
      small.phnum = 2;
      auto b = make_elf(small);
      put(b, 56, 1025, 2, true);
      return b;
    }()
                                    : make_elf(c.spec);
    EXPECT_EQ(read(img), c.want) << c.what;
  }
  EXPECT_EQ(read(Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0, 0, 0, 0, 0}),
            FileFacts{NotApplicable{kNotElf}});
  EXPECT_EQ(read(Bytes{0x7f, 'E', 'L'}), FileFacts{NotApplicable{kNotElf}});
}

TEST(ElfReader, EveryTruncationIsHandled) {
  auto full = make_elf({});
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + n);
    auto f = read(cut);
    EXPECT_FALSE(std::holds_alternative<Fingerprints>(f)) << n;
  }
}

TEST(ElfReader, RealExecutableHasABuildId) {
  const std::string sleeper = vantrel_daemon_executor::testing::test_program("vantrel_test_sleeper").string();
  FingerprintCache cache;
  struct stat st {};
  ASSERT_EQ(::stat(sleeper.c_str(), &st), 0);
  auto facts = cache.facts(FileIdentity::of(st), sleeper);
  ASSERT_TRUE(std::holds_alternative<Fingerprints>(facts));
  EXPECT_GE(std::get<Fingerprints>(facts).list.front().id.size(), 8u);
  // Asked again, the file is not read again.
  cache.facts(FileIdentity::of(st), sleeper);
  EXPECT_EQ(cache.reads(), 1u);
}

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/vantrel-elf-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ElfReader, ExecutableSegmentsOfEveryClassAndTheirBounds) {
  for (bool is64 : {true, false}) {
    ElfSpec s{.is64 = is64};
    auto img = make_elf(s);
    // Without the execute flag the load segment executes nothing.
    auto none = elf_executable_segments(BytesReadAt(img), img.size());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The load segment (program header 0) made executable: the whole image, from 0.
    const std::size_t ph = is64 ? 64 : 52;
    put(img, ph + (is64 ? 4 : 24), 5, 4, true);  // PF_R | PF_X
    put(img, ph + (is64 ? 8 : 4), 0, is64 ? 8 : 4, true);
    put(img, ph + (is64 ? 32 : 16), img.size(), is64 ? 8 : 4, true);
    auto one = elf_executable_segments(BytesReadAt(img), img.size());
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<Extent>{{0, img.size()}})) << is64;
    // One byte past the end of the file: not an image to trust.
    put(img, ph + (is64 ? 32 : 16), img.size() + 1, is64 ? 8 : 4, true);
    EXPECT_FALSE(elf_executable_segments(BytesReadAt(img), img.size())) << is64;
  }
  Bytes script{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(elf_executable_segments(BytesReadAt(script), script.size()));
}

// A copy whose build-id note is changed, or stripped, runs the same code: its executable segments
// hash alike, and are hashed only for a length asked for.
TEST(ElfReader, ExecutableSegmentsOutliveTheBuildIdNote) {
  TempDir d;
  const fs::path sleeper = vantrel_daemon_executor::testing::test_program("vantrel_test_sleeper");
  const fs::path changed = d.path / "changed", stripped = d.path / "stripped";
  fs::copy_file(sleeper, changed);
  FingerprintCache cache;
  auto identity = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return FileIdentity::of(st);
  };
  auto facts = cache.facts(identity(sleeper), sleeper);
  ASSERT_TRUE(std::holds_alternative<Fingerprints>(facts));
  const Bytes id = std::get<Fingerprints>(facts).list.front().id;
  {
    // The note's bytes, found in the copy and changed in place.
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto at = all.find(std::string(id.begin(), id.end()));
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(id[0] ^ 0xff));
  }
  auto changed_facts = cache.facts(identity(changed), changed);
  ASSERT_TRUE(std::holds_alternative<Fingerprints>(changed_facts));
  EXPECT_NE(std::get<Fingerprints>(changed_facts).list.front().id, id);

  auto original = cache.exec_segments(identity(sleeper), sleeper, nullptr);
  ASSERT_TRUE(original);
  EXPECT_EQ(original->kind, FingerprintKind::ElfExecSegments);
  EXPECT_EQ(cache.exec_segments(identity(changed), changed, nullptr), original);
  if (std::system(("objcopy --remove-section=.note.gnu.build-id '" + sleeper.string() + "' '" +
                   stripped.string() + "' 2>/dev/null")
                      .c_str()) == 0) {
    EXPECT_EQ(cache.facts(identity(stripped), stripped), FileFacts{Unrecognized{}});
    EXPECT_EQ(cache.exec_segments(identity(stripped), stripped, nullptr), original);
  }
  // A length nobody asked for is not hashed at all.
  const auto hashed = cache.hashed();
  const std::set<std::uint64_t> other_length{original->len + 1};
  fs::copy_file(sleeper, d.path / "fresh");
  EXPECT_FALSE(cache.exec_segments(identity(d.path / "fresh"), d.path / "fresh", &other_length));
  EXPECT_EQ(cache.hashed(), hashed);
  EXPECT_EQ(cache.exec_length(identity(d.path / "fresh"), d.path / "fresh"), original->len);
}

TEST(OpenAs, RefusesAnotherVersionAndNeverHangsOnAFifo) {
  TempDir d;
  const auto f = d.path / "exe";
  { std::ofstream(f) << "x"; }
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const auto id = FileIdentity::of(st);
  EXPECT_NE(open_as(f, id), nullptr);
  auto other = id;
  other.size += 1;
  EXPECT_EQ(open_as(f, other), nullptr);
  // A FIFO swapped in under the same name: opening does not wait for a writer, and it is refused.
  fs::remove(f);
  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(open_as(f, id), nullptr);
  FingerprintCache cache;
  EXPECT_EQ(cache.facts(id, f), FileFacts{Unavailable{}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// Two threads asking about one file version share one read and one hash: the second waits for the
// first instead of reading the file itself. The reader holds the first caller until a second read
// starts or half a second has passed, so a cache that lets both through reads twice.
TEST(FingerprintCacheCells, ConcurrentCallersShareOneReadAndOneHash) {
  TempDir d;
  const auto f = d.path / "exe";
  { std::ofstream(f) << "not an executable"; }
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const auto id = FileIdentity::of(st);

  std::mutex m;
  std::condition_variable cv;
  int readers = 0;
  FingerprintCache cache([&](const ReadAt&, std::uint64_t) -> FileFacts {
    std::unique_lock lock(m);
    ++readers;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return readers > 1; });
    return Unrecognized{};
  });
  std::thread first([&] { EXPECT_EQ(cache.facts(id, f), FileFacts{Unrecognized{}}); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return readers > 0; });
  }
  EXPECT_EQ(cache.facts(id, f), FileFacts{Unrecognized{}});
  first.join();
  EXPECT_EQ(readers, 1);
  EXPECT_EQ(cache.reads(), 1u);

  std::thread hash([&] { cache.content(id, f); });
  auto mine = cache.content(id, f);
  hash.join();
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(cache.hashed(), 1u);
}

// Callers racing for one version's executable-segment print share one hash: the ones that come while
// it is being hashed wait for it.
TEST(FingerprintCacheCells, ConcurrentCallersShareOneExecutableSegmentHash) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  struct stat st {};
  ASSERT_EQ(::stat(self.c_str(), &st), 0);
  const auto id = FileIdentity::of(st);
  for (int round = 0; round < 4; ++round) {
    FingerprintCache cache;
    std::atomic<int> waiting{0};
    std::vector<std::optional<Fingerprint>> prints(8);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < prints.size(); ++t)
      callers.emplace_back([&, t] {
        ++waiting;
        while (waiting.load() < static_cast<int>(prints.size())) std::this_thread::yield();
        prints[t] = cache.exec_segments(id, self, nullptr);
      });
    for (auto& c : callers) c.join();
    ASSERT_TRUE(prints[0]);
    for (const auto& p : prints) EXPECT_EQ(p, prints[0]);
    EXPECT_EQ(cache.hashed(), 1u) << "round " << round;
  }
}

// An entry for every identity up to the bound; a known identity keeps them all, a new one beyond it
// empties the map first. A file that cannot be opened as its version leaves its entry empty.
TEST(FingerprintCacheCells, BoundAndUnopenedVersions) {
  TempDir d;
  const auto f = d.path / "exe";
  { std::ofstream(f) << "x"; }
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const auto id = FileIdentity::of(st);
  FingerprintCache cache([](const ReadAt&, std::uint64_t) -> FileFacts { return Unrecognized{}; });
  auto other = id;
  other.size += 1;
  EXPECT_EQ(cache.facts(other, f), FileFacts{Unavailable{}});
  EXPECT_EQ(cache.reads(), 0u);
  EXPECT_EQ(cache.facts(id, f), FileFacts{Unrecognized{}});
  for (std::uint64_t i = 0; cache.size() < kCacheCapacity; ++i) {
    auto fill = id;
    fill.ino = 1'000'000 + i;
    cache.entry(fill);
  }
  cache.entry(id);
  EXPECT_EQ(cache.size(), kCacheCapacity);
  auto fresh = id;
  fresh.ino = 1;
  cache.entry(fresh);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_fingerprint
