#include "daemon/executor/app_fingerprint/judge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "daemon/executor/testing/test_programs.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/vantrel-judge-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

fs::path sleeper() {
  return vantrel_daemon_executor::testing::test_program("vantrel_test_sleeper");
}
// Another executable with its own build-id.
fs::path other_binary() {
  return vantrel_daemon_executor::testing::test_bin_dir().parent_path() / "tests" /
         "vantrel_app_fingerprint_test";
}

struct FakeInventory final : Inventory {
  std::map<std::string, std::vector<fs::path>> named;
  std::vector<fs::path> rest;
  std::vector<Candidate> candidates(const std::string& p) override {
    std::vector<Candidate> out;
    for (const auto& exe : named[p])
      for (auto& c : candidates_of(exe)) out.push_back(std::move(c));
    return out;
  }
  std::vector<fs::path> system_executables_of_len(std::uint64_t, const std::string&) override {
    std::vector<fs::path> out;
    for (const auto& exe : rest)
      for (auto& c : candidates_of(exe)) out.push_back(std::move(c.exe));
    return out;
  }
};

bool never_system(const fs::path&, const struct stat&) {
  return false;
}
bool always_system(const fs::path&, const struct stat&) {
  return true;
}
bool any(const std::string&) {
  return true;
}

TEST(SystemCode, RootOwnedUnwritableUnderAPrefix) {
  struct stat st {};
  st.st_uid = 0;
  st.st_mode = S_IFREG | 0755;
  EXPECT_TRUE(is_system_code("/usr/bin/chat", st));
  EXPECT_TRUE(is_system_code("/var/lib/flatpak/app/x", st));
  EXPECT_FALSE(is_system_code("/usrx/bin/chat", st));
  EXPECT_FALSE(is_system_code("/home/u/bin/chat", st));
  EXPECT_FALSE(is_system_code("/tmp/chat", st));
  st.st_mode = S_IFREG | 0775;
  EXPECT_FALSE(is_system_code("/usr/bin/chat", st));
  st.st_mode = S_IFREG | 0757;
  EXPECT_FALSE(is_system_code("/usr/bin/chat", st));
  st.st_mode = S_IFREG | 0755;
  st.st_uid = 1000;
  EXPECT_FALSE(is_system_code("/usr/bin/chat", st));
  EXPECT_EQ(signer_of("/no/such/file", is_system_code), Signer{Undetermined{kNoCodeObject}});
  EXPECT_EQ(signer_of("relative/chat", is_system_code), Signer{Undetermined{kPathNotRepresentable}});
  EXPECT_EQ(signer_of("/tmp", is_system_code), Signer{Undetermined{kNoCodeObject}}) << "a folder";
}

TEST(SignerCache, EachFileVersionIsVerifiedOnce) {
  TempDir d;
  fs::copy_file(sleeper(), d.path / "chat");
  SignerCache cache(std::make_shared<SystemCodeVerifier>(never_system));
  EXPECT_EQ(cache.signer_of(d.path / "chat"), Signer{Unsigned{}});
  EXPECT_EQ(cache.signer_of(d.path / "chat"), Signer{Unsigned{}});
  EXPECT_EQ(cache.verified(), 1u);
  std::ofstream(d.path / "chat", std::ios::app) << "x";  // a new version
  cache.signer_of(d.path / "chat");
  EXPECT_EQ(cache.verified(), 2u);
  // What cannot be told is asked again.
  cache.signer_of(d.path / "gone");
  cache.signer_of(d.path / "gone");
  EXPECT_EQ(cache.verified(), 4u);
}

TEST(SignerCache, WithoutAVerifierEveryMatchIsSpared) {
  TempDir d;
  fs::copy_file(sleeper(), d.path / "chat");
  fs::copy_file(sleeper(), d.path / "renamed");
  FakeInventory inv;
  inv.named["chat"] = {d.path / "chat"};
  ExecutableFingerprints judge(std::make_shared<NothingVerifies>(), nullptr);
  judge.axis().refresh({"chat"}, inv);
  auto o = judge.match_executable(d.path / "renamed", any);
  ASSERT_TRUE(std::holds_alternative<Spared>(o));
  EXPECT_EQ(std::get<Spared>(o).reason, kNothingVerifies);
  EXPECT_EQ(judge.signers_verified(), 1u);
}

TEST(Judge, ARenamedCopyIsBlockedAndTheSystemsOwnCodeSpared) {
  TempDir d;
  fs::copy_file(sleeper(), d.path / "chat");
  fs::copy_file(sleeper(), d.path / "notes-helper");
  FakeInventory inv;
  inv.named["chat"] = {d.path / "chat"};
  inv.rest = {other_binary()};

  ExecutableFingerprints judge(never_system);
  EXPECT_FALSE(judge.axis().is_armed());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(judge.match_executable(d.path / "notes-helper", any)));
  auto report = judge.axis().refresh({"chat"}, inv);
  EXPECT_EQ(report.fingerprints, 2u);  // its build-id and its executable segments
  EXPECT_TRUE(judge.axis().is_armed());

  auto o = judge.match_executable(d.path / "notes-helper", any);
  ASSERT_TRUE(std::holds_alternative<Blocked>(o));
  EXPECT_EQ(std::get<Blocked>(o).pattern, "chat");
  EXPECT_EQ(std::get<Blocked>(o).source, (d.path / "chat").string());
  EXPECT_EQ(std::get<Blocked>(o).signer, Signer{Unsigned{}});
  // A pattern no longer blocked is not matched; a different program is not matched.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      judge.match_executable(d.path / "notes-helper", [](const std::string&) { return false; })));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(judge.match_executable(other_binary(), any)));

  ExecutableFingerprints system_judge(always_system);
  system_judge.axis().refresh({"chat"}, inv);
  auto spared = system_judge.match_executable(d.path / "notes-helper", any);
  ASSERT_TRUE(std::holds_alternative<Spared>(spared));
  EXPECT_EQ(std::get<Spared>(spared).reason, kSystemCodeReason);
}

// An application on a shared web runtime: one launcher binary for every such application, each with
// its own package beside it.
fs::path install_web_app(const fs::path& dir, const std::string& exe, const std::string& name) {
  fs::create_directories(dir / "resources");
  fs::copy_file(sleeper(), dir / exe);
  const std::string manifest = R"({"name":")" + name + R"("})";
  const std::string header =
      R"({"files":{"package.json":{"size":)" + std::to_string(manifest.size()) + R"(,"offset":"0"}}})";
  const std::uint32_t payload = 4 + (header.size() + 3) / 4 * 4;
  std::string bytes(16, '\0');
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, 4);
  put(4, payload + 4);
  put(8, payload);
  put(12, static_cast<std::uint32_t>(header.size()));
  bytes += header;
  bytes.resize(8 + payload + 4, '\0');
  bytes += manifest;
  std::ofstream(dir / "resources" / "app.asar", std::ios::binary) << bytes;
  return dir / exe;
}

TEST(Judge, AWebRuntimeAppIsKnownByItsPackageNotByTheSharedLauncher) {
  TempDir d;
  auto chat = install_web_app(d.path / "chat", "chat", "chat");
  auto notes = install_web_app(d.path / "notes", "notes", "notes");
  auto copy = install_web_app(d.path / "Downloads" / "calc", "calculator", "chat");
  fs::copy_file(sleeper(), d.path / "bare-launcher");
  FakeInventory inv;
  inv.named["chat"] = {chat};
  inv.rest = {notes};
  ExecutableFingerprints judge(never_system);
  auto report = judge.axis().refresh({"chat"}, inv);
  EXPECT_EQ(report.fingerprints, 1u);
  EXPECT_EQ(report.collisions, 0u) << "the launcher's build is not taken at all";
  EXPECT_EQ(report.shared_runtimes, 1u);

  auto o = judge.match_executable(copy, any);
  ASSERT_TRUE(std::holds_alternative<Blocked>(o));
  EXPECT_EQ(std::get<Blocked>(o).kind, FingerprintKind::ElectronPackage);
  EXPECT_EQ(std::get<Blocked>(o).source, (chat.parent_path() / "resources" / "app.asar").string())
      << "the print was read from the package, not from the launcher";
  // The same launcher with another package, or with none, is another program.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(judge.match_executable(notes, any)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(judge.match_executable(d.path / "bare-launcher", any)));
}

// An executable nothing identifies (here an ELF image without a usable build-id) is known by its
// content; a running file is hashed only when its length is a blocked one.
TEST(Judge, AFileNothingIdentifiesIsKnownByItsContent) {
  TempDir d;
  auto image = [&](const std::string& name, char fill, std::size_t size) {
    std::string bytes =
        "\x7f"
        "ELF";
    bytes.resize(size, fill);
    std::ofstream(d.path / name, std::ios::binary) << bytes;
    return d.path / name;
  };
  auto chat = image("chat", 'a', 4096);
  fs::copy_file(chat, d.path / "renamed");
  auto same_size = image("other", 'b', 4096);
  auto other_size = image("small", 'a', 1000);
  FakeInventory inv;
  inv.named["chat"] = {chat};
  ExecutableFingerprints judge(never_system);
  EXPECT_EQ(judge.axis().refresh({"chat"}, inv).fingerprints, 1u);
  auto o = judge.match_executable(d.path / "renamed", any);
  ASSERT_TRUE(std::holds_alternative<Blocked>(o));
  EXPECT_EQ(std::get<Blocked>(o).kind, FingerprintKind::ContentSha256);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(judge.match_executable(same_size, any)));
  const auto hashed = judge.axis().cache().hashed();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(judge.match_executable(other_size, any)));
  EXPECT_EQ(judge.axis().cache().hashed(), hashed) << "a file of another length is not hashed";

  // A program the pattern does not name with the same bytes makes the print useless.
  inv.rest = {same_size};
  fs::copy_file(chat, d.path / "twin");
  inv.rest.push_back(d.path / "twin");
  auto report = judge.axis().refresh({"chat"}, inv);
  EXPECT_EQ(report.collisions, 1u);
  EXPECT_FALSE(judge.axis().is_armed());
}

TEST(ContentHash, LengthsAndShortFiles) {
  const std::string abc = "abc";
  const std::vector<std::uint8_t> bytes(abc.begin(), abc.end());
  auto f = content_sha256(BytesReadAt(bytes), 3);
  ASSERT_TRUE(f);
  EXPECT_EQ(hex(f->id), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(f->len, 3u);
  EXPECT_FALSE(content_sha256(BytesReadAt(bytes), 0));
  EXPECT_FALSE(content_sha256(BytesReadAt(bytes), 4)) << "the file ends before its length";
  // 512 MiB is hashed; one byte more is not (and nothing is read).
  struct Zeros final : ReadAt {
    std::int64_t read_at(std::span<std::uint8_t> buf, std::uint64_t) const override {
      std::fill(buf.begin(), buf.end(), 0);
      return static_cast<std::int64_t>(buf.size());
    }
  } zeros;
  EXPECT_FALSE(content_sha256(zeros, kMaxHashedBytes + 1));
  EXPECT_TRUE(content_sha256(zeros, kMaxHashedBytes));
}

// A renamed copy with its build-id note stripped is known by what it executes; an unrelated
// program is never hashed, its executable segments being of another length.
TEST(Judge, ACopyWithoutItsBuildIdIsKnownByItsExecutableSegments) {
  TempDir d;
  fs::copy_file(sleeper(), d.path / "chat");
  if (std::system(("objcopy --remove-section=.note.gnu.build-id '" + sleeper().string() + "' '" +
                   (d.path / "notes").string() + "' 2>/dev/null")
                      .c_str()) != 0)
    GTEST_SKIP() << "objcopy is not available here";
  FakeInventory inv;
  inv.named["chat"] = {d.path / "chat"};
  ExecutableFingerprints judge(never_system);
  judge.axis().refresh({"chat"}, inv);
  auto o = judge.match_executable(d.path / "notes", any);
  ASSERT_TRUE(std::holds_alternative<Blocked>(o));
  EXPECT_EQ(std::get<Blocked>(o).kind, FingerprintKind::ElfExecSegments);
  const auto hashed = judge.axis().cache().hashed();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(judge.match_executable(other_binary(), any)));
  EXPECT_EQ(judge.axis().cache().hashed(), hashed);
}

TEST(Judge, AFingerprintAnotherProgramCarriesIsDropped) {
  TempDir d;
  fs::copy_file(sleeper(), d.path / "chat");
  FakeInventory inv;
  inv.named["chat"] = {d.path / "chat"};
  inv.rest = {sleeper()};  // an unrelated application ships the same binary
  ExecutableFingerprints judge(never_system);
  auto report = judge.axis().refresh({"chat"}, inv);
  EXPECT_EQ(report.fingerprints, 0u);
  EXPECT_EQ(report.collisions, 2u);  // both of its prints
  EXPECT_FALSE(judge.axis().is_armed());
}

TEST(Judge, APatternNamingMoreThan32FilesIsTooBroad) {
  TempDir d;
  FakeInventory inv;
  for (int i = 0; i < 33; ++i) {
    fs::copy_file(sleeper(), d.path / std::to_string(i));
    inv.named["wide"].push_back(d.path / std::to_string(i));
  }
  inv.named["edge"] = std::vector<fs::path>(inv.named["wide"].begin(), inv.named["wide"].begin() + 32);
  ExecutableFingerprints judge(never_system);
  auto report = judge.axis().refresh({"edge", "wide"}, inv);
  EXPECT_EQ(report.too_broad, 1u);
  EXPECT_EQ(report.fingerprints, 64u);  // two per file of "edge", each its own source
}

TEST(Judge, RefreshIsDueOnChangeOnObservationAndAfterFiveMinutes) {
  ExecutableFingerprints judge(never_system);
  auto build = [](const auto&) { return std::make_unique<FakeInventory>(); };
  auto t0 = std::chrono::steady_clock::now();
  auto first = judge.refresh_if_due({"b", "a"}, t0, build);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed) << "the first report is a change";
  EXPECT_FALSE(judge.refresh_if_due({"a", "b", "a"}, t0 + std::chrono::seconds(299), build));
  auto again = judge.refresh_if_due({"a", "b"}, t0 + std::chrono::seconds(300), build);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed) << "the same counters are no change";
  EXPECT_TRUE(judge.observe("a", "/x"));
  EXPECT_TRUE(judge.refresh_if_due({"a", "b"}, t0 + std::chrono::seconds(301), build));
  for (int i = 1; i < 16; ++i) EXPECT_TRUE(judge.observe("a", "/x" + std::to_string(i)));
  EXPECT_FALSE(judge.observe("a", "/x16"));  // a 17th executable is not kept
  EXPECT_TRUE(judge.refresh_if_due({}, t0 + std::chrono::seconds(302), build));
  EXPECT_TRUE(judge.axis().observed().empty()) << "a pattern no longer blocked forgets what ran under it";
  EXPECT_FALSE(judge.refresh_if_due({}, t0 + std::chrono::seconds(9999), build));
}

TEST(Store, RemembersAcrossRestartsInPrivateFiles) {
  TempDir d;
  const auto path = d.path / "data" / "app_fingerprints.json";
  fs::copy_file(sleeper(), d.path / "chat");
  fs::copy_file(sleeper(), d.path / "renamed");
  FakeInventory inv;
  inv.named["chat"] = {d.path / "chat"};
  {
    auto store = std::make_shared<FingerprintStore>(path, [] { return 20000u; });
    ExecutableFingerprints judge(never_system, store);
    judge.axis().refresh({"chat"}, inv);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The original is gone; the remembered fingerprint still catches the copy.
  fs::remove(d.path / "chat");
  auto store = std::make_shared<FingerprintStore>(path, [] { return 20001u; });
  ExecutableFingerprints judge(never_system, store);
  auto report = judge.axis().refresh({"chat"}, inv);
  EXPECT_EQ(report.remembered, 2u);
  EXPECT_TRUE(std::holds_alternative<Blocked>(judge.match_executable(d.path / "renamed", any)));
}

TEST(Store, DecodeKeepsOnlyWellFormedEntries) {
  EXPECT_FALSE(FingerprintStore::decode("not json"));
  EXPECT_FALSE(FingerprintStore::decode(R"({"version":2})"));
  EXPECT_FALSE(FingerprintStore::decode(R"({"version":1,"patterns":[]})"));
  EXPECT_EQ(FingerprintStore::decode(R"({"version":1})")->size(), 0u);
  auto set = FingerprintStore::decode(R"({"version":1,"patterns":{"chat":{"remembered":[
    {"fingerprint":{"kind":"elf-build-id","id":"0102"},"learned":1,"len":5,"seen":2,"source":"/a"},
    {"fingerprint":{"kind":"elf-build-id","id":"0000"},"learned":1,"len":5,"seen":2,"source":"/a"},
    {"fingerprint":{"kind":"elf-build-id","id":"01g2"},"learned":1,"len":5,"seen":2,"source":"/a"},
    {"fingerprint":{"kind":"macho-other","id":"0102"},"learned":1,"len":5,"seen":2,"source":"/a"}]}}})");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->at("chat").remembered.size(), 1u);
  EXPECT_EQ(set->at("chat").remembered[0].fingerprint.id, (std::vector<std::uint8_t>{1, 2}));
  auto again = FingerprintStore::decode(FingerprintStore::encode(*set));
  EXPECT_EQ(again, set);
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0xab, 0x01}), "ab01");
  EXPECT_EQ(hex(std::vector<std::uint8_t>(16, 0)), std::string(32, '0'));
}

namespace logcap = vantrel_types::logging::testing;

nlohmann::json event_fields(logcap::CapturedLines& lines, const std::string& message) {
  for (const auto& j : lines.json())
    if (j["fields"]["message"] == message) return j["fields"];
  return nullptr;
}

// Resolution through the index: a shared runtime's launcher is skipped with its reason, a print
// another application's file carries is dropped naming that file, and each debug event carries the
// fields it is read by.
TEST(Resolve, SkipsSharedRuntimesDropsCollisionsAndSaysWhy) {
  TempDir d;
  auto chat = install_web_app(d.path / "chat", "chat", "chat");
  fs::copy_file(sleeper(), d.path / "tool");
  FakeInventory inv;
  inv.named["chat"] = {chat};
  inv.named["tool"] = {d.path / "tool"};
  inv.rest = {sleeper()};
  FingerprintCache cache;
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "debug");
  auto [index, report] = resolve({"chat", "tool"}, inv, cache);
  logcap::uninstall();
  EXPECT_EQ(report, (ResolveReport{1, 1, 2, 0, 0}));  // both of the tool's prints collide
  EXPECT_EQ(index.len(), 1u);
  ASSERT_EQ(index.entries().size(), 1u);
  EXPECT_EQ(index.entries()[0].fingerprint.kind, FingerprintKind::ElectronPackage);

  auto runtime = event_fields(lines, "app fingerprints: shared runtime contributes no fingerprint");
  ASSERT_TRUE(runtime.is_object());
  EXPECT_EQ(runtime["pattern"], "chat");
  EXPECT_EQ(runtime["exe"], chat.string());
  EXPECT_EQ(runtime["why"], std::string(kWebRuntimeWhy));
  auto dropped = event_fields(
      lines, "app fingerprints: fingerprint also names an executable the pattern does not; dropped");
  ASSERT_TRUE(dropped.is_object());
  EXPECT_EQ(dropped["pattern"], "tool");
  EXPECT_EQ(dropped["exe"], (d.path / "tool").string());
  EXPECT_EQ(dropped["shared_with"], sleeper().string());

  // The empty inventory resolves to an empty index, which matches nothing without reading a file.
  EmptyInventory none;
  auto [empty, nothing] = resolve({"chat"}, none, cache);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(nothing, ResolveReport{});
  const auto reads = cache.reads();
  EXPECT_EQ(match_file(cache, empty, other_binary(), any), nullptr);
  EXPECT_EQ(cache.reads(), reads);
}

// An equal entry is kept once, the same print under two patterns twice; a lookup answers the entry
// added first unless its pattern is refused; a directory matches nothing.
TEST(Resolve, TheIndexKeepsOneOfEachAndAnswersInInsertionOrder) {
  FingerprintCache cache;
  struct stat st {};
  ASSERT_EQ(::stat(sleeper().c_str(), &st), 0);
  auto facts = cache.facts(FileIdentity::of(st), sleeper());
  ASSERT_TRUE(std::holds_alternative<Fingerprints>(facts));
  const auto print = std::get<Fingerprints>(facts).list.front();
  auto source = std::make_shared<const fs::path>(sleeper());
  FingerprintIndex index;
  EXPECT_TRUE(index.insert({"first", print, source, 5}));
  EXPECT_FALSE(index.insert({"first", print, std::make_shared<const fs::path>(sleeper()), 5}));
  EXPECT_TRUE(index.insert({"second", print, source, 5}));
  EXPECT_EQ(index.len(), 2u);
  EXPECT_EQ(match_file(cache, index, sleeper(), any)->pattern, "first");
  auto not_first = [](const std::string& p) { return p != "first"; };
  EXPECT_EQ(match_file(cache, index, sleeper(), not_first)->pattern, "second");
  EXPECT_EQ(match_file(cache, index, sleeper().parent_path(), any), nullptr);
  EXPECT_EQ(match_file(cache, index, "/nonexistent/vantrel", any), nullptr);
}

// A remembered print that another application's file now carries is forgotten, and the event says
// which file and why; the refresh's count is the index's, remembered prints included.
TEST(Resolve, ARememberedPrintCarriedElsewhereIsForgottenWithItsReason) {
  TempDir d;
  const auto path = d.path / "data" / "app_fingerprints.json";
  fs::copy_file(sleeper(), d.path / "chat");
  FakeInventory inv;
  inv.named["chat"] = {d.path / "chat"};
  auto store = std::make_shared<FingerprintStore>(path, [] { return 20000u; });
  {
    ExecutableFingerprints judge(never_system, store);
    EXPECT_EQ(judge.axis().refresh({"chat"}, inv).fingerprints, 2u);  // its build-id and its segments
  }
  fs::remove(d.path / "chat");
  {
    ExecutableFingerprints judge(never_system, store);
    auto kept = judge.axis().refresh({"chat"}, inv);
    EXPECT_EQ(kept.remembered, 2u);
    EXPECT_EQ(kept.fingerprints, 2u);
  }
  fs::copy_file(sleeper(), d.path / "editor");
  inv.rest = {d.path / "editor"};
  ExecutableFingerprints judge(never_system, store);
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "debug");
  auto report = judge.axis().refresh({"chat"}, inv);
  logcap::uninstall();
  EXPECT_EQ(report, (ResolveReport{0, 0, 2, 0, 0}));  // both remembered prints are the editor's too
  EXPECT_FALSE(judge.axis().is_armed());
  auto forgotten = event_fields(
      lines, "app fingerprints: remembered fingerprint names more than the blocked app; forgotten");
  ASSERT_TRUE(forgotten.is_object());
  EXPECT_EQ(forgotten["pattern"], "chat");
  EXPECT_EQ(forgotten["source"], (d.path / "chat").string());
  EXPECT_EQ(forgotten["shared_with"], (d.path / "editor").string());
  EXPECT_EQ(forgotten["why"], "a system-installed executable the pattern does not name carries it");
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_fingerprint
