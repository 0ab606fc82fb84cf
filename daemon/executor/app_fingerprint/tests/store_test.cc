#include "daemon/executor/app_fingerprint/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

struct Memory {
  fs::path dir;
  std::uint32_t day = 20000;
  std::unique_ptr<FingerprintStore> store;
  Memory() {
    char t[] = "/tmp/vantrel-store-XXXXXX";
    dir = ::mkdtemp(t);
    store = std::make_unique<FingerprintStore>(dir / "app_fingerprints.json", [this] { return day; });
  }
  ~Memory() { fs::remove_all(dir); }
  PatternMemory of(const std::string& pattern) {
    auto set = store->snapshot();
    auto it = set.find(pattern);
    return it == set.end() ? PatternMemory{} : it->second;
  }
  bool remembers(const std::string& pattern) { return store->snapshot().contains(pattern); }
};

Fingerprint build(std::uint8_t n) {
  return Fingerprint::elf_build_id({n, 0xee});
}
Resolved resolved(std::string pattern, std::uint8_t n, std::string source = "/opt/chat/chat") {
  return Resolved{std::move(pattern), build(n), std::move(source), 100};
}

TEST(FingerprintMemory, APatternOutOfForceIsForgottenOnItsThirtiethCountedDay) {
  Memory m;
  m.store->note_resolution({"chat"}, {resolved("chat", 1)});
  // Several resolutions on one day count one absent day; a day back in force starts again.
  for (int i = 0; i < 3; ++i) {
    m.day = 20001;
    m.store->note_resolution({}, {});
  }
  EXPECT_EQ(m.of("chat").absent_days, 1u);
  m.day = 20002;
  m.store->note_resolution({"chat"}, {});
  EXPECT_EQ(m.of("chat").absent_days, 0u);
  EXPECT_EQ(m.of("chat").last_in_force, 20002u);
  for (std::uint32_t d = 1; d <= 29; ++d) {
    m.day = 20002 + d;
    m.store->note_resolution({"other"}, {});
  }
  EXPECT_EQ(m.of("chat").absent_days, 29u);
  m.day = 20032;
  m.store->note_resolution({}, {});
  EXPECT_FALSE(m.remembers("chat"));
}

TEST(FingerprintMemory, AClockThatGoesBackCountsNoAbsence) {
  Memory m;
  m.store->note_resolution({"chat"}, {resolved("chat", 1)});
  m.day = 19990;
  m.store->note_resolution({}, {});
  m.day = 20000;
  m.store->note_resolution({}, {});
  EXPECT_EQ(m.of("chat").absent_days, 0u);
  m.day = 20001;
  m.store->note_resolution({}, {});
  EXPECT_EQ(m.of("chat").absent_days, 1u);
}

TEST(FingerprintMemory, ResolutionsUpdateEntriesAndAnswerWhatTheyDidNotProduce) {
  Memory m;
  // The same print from two paths is remembered once, with the path that sorts first.
  m.store->note_resolution({"chat"},
                           {resolved("chat", 1, "/opt/chat/z"), resolved("chat", 1, "/opt/chat/a")});
  ASSERT_EQ(m.of("chat").remembered.size(), 1u);
  EXPECT_EQ(m.of("chat").remembered[0].source, "/opt/chat/a");

  m.day = 20005;
  auto extra = m.store->note_resolution({"chat"}, {resolved("chat", 2)});
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].first, "chat");
  ASSERT_EQ(extra[0].second.size(), 1u);
  EXPECT_EQ(extra[0].second[0].fingerprint, build(1));

  m.day = 20007;
  auto again =
      m.store->note_resolution({"chat"}, {resolved("chat", 1, "/usr/local/chat"), resolved("chat", 2)});
  EXPECT_TRUE(again.empty());
  auto entry = m.of("chat").remembered[0];
  EXPECT_EQ(entry.fingerprint, build(1));
  EXPECT_EQ(entry.learned, 20000u);
  EXPECT_EQ(entry.seen, 20007u);
  EXPECT_EQ(entry.source, "/usr/local/chat");

  // Entries of a pattern not in force are never answered.
  EXPECT_TRUE(m.store->note_resolution({"games"}, {}).empty());
}

TEST(FingerprintMemory, OversizedPatternsAndEntriesAreNotRememberedButStillCountAsProduced) {
  Memory m;
  const std::string long_pattern(1025, 'p');
  m.store->note_resolution({long_pattern, "chat"},
                           {resolved(long_pattern, 1), resolved("chat", 2, "/" + std::string(1100, 'x'))});
  EXPECT_FALSE(m.remembers(long_pattern));
  EXPECT_FALSE(m.remembers("chat"));
  const std::string ok_pattern(1024, 'p');
  m.store->note_resolution({ok_pattern}, {resolved(ok_pattern, 1)});
  EXPECT_TRUE(m.remembers(ok_pattern));
}

TEST(FingerprintMemory, TouchAndForget) {
  Memory m;
  m.store->touch("chat", build(1));  // nothing loaded yet: nothing happens
  EXPECT_FALSE(m.remembers("chat"));
  m.store->note_resolution({"chat"}, {resolved("chat", 1), resolved("chat", 2)});
  m.day = 20009;
  m.store->touch("chat", build(2));
  EXPECT_EQ(m.of("chat").remembered[0].fingerprint, build(2)) << "the most recently seen comes first";
  EXPECT_EQ(m.of("chat").remembered[0].seen, 20009u);
  m.store->forget({{"chat", build(1)}});
  EXPECT_EQ(m.of("chat").remembered.size(), 1u);
  m.store->forget({{"chat", build(2)}});
  EXPECT_FALSE(m.remembers("chat"));
}

TEST(FingerprintMemory, KeepsSixteenEntriesIdentityKindsFirst) {
  Memory m;
  std::vector<Resolved> many;
  for (std::uint8_t i = 1; i <= 20; ++i) many.push_back(resolved("chat", i));
  many.push_back(Resolved{"chat",
                          Fingerprint::electron_package("chat", std::nullopt, ManifestStyle::PackageJson),
                          "/opt/chat/resources/app.asar", 10});
  m.store->note_resolution({"chat"}, many);
  auto mem = m.of("chat");
  ASSERT_EQ(mem.remembered.size(), kMaxRememberedPerPattern);
  EXPECT_EQ(mem.remembered[0].fingerprint.kind, FingerprintKind::ElectronPackage);
}

TEST(FingerprintMemory, TheFileRoundTripsEveryKindAndItsDayCounters) {
  RememberedSet set;
  auto& p = set["chat"];
  p.last_in_force = 20000;
  p.absent_days = 3;
  p.last_absent = 20003;
  const std::array<std::uint8_t, 16> uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto f :
       {build(1), Fingerprint::macho_uuid(uuid), Fingerprint::code_signing_identity("TEAM", "org.chat"),
        Fingerprint::electron_package("chat", "Chat", ManifestStyle::ProductJson),
        Fingerprint::electron_package("chat", std::nullopt, ManifestStyle::PackageJson)}) {
    p.remembered.push_back(Remembered{f, "/opt/chat", 10, 19990, 20000});
  }
  p.keep_best();
  auto text = FingerprintStore::encode(set);
  EXPECT_EQ(text.find("\"absent_days\": 3"), text.find("\"absent_days\""));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(FingerprintStore::decode(text), set);
  std::string why;
  EXPECT_FALSE(FingerprintStore::decode("[1]", &why));
  EXPECT_EQ(why, "not a version this build reads");
  EXPECT_FALSE(FingerprintStore::decode(R"({"version":1,"patterns":3})", &why));
  EXPECT_EQ(why, "malformed");
  // Lenient day counters, strict entries.
  auto lenient =
      FingerprintStore::decode(R"({"version":1,"patterns":{"chat":{"absent_days":-4,"last_in_force":1.5,
    "last_absent":99999999999,"remembered":[
    {"fingerprint":{"kind":"macho-uuid","uuid":"0102"},"learned":1,"len":5,"seen":2,"source":"/a"},
    {"fingerprint":{"kind":"electron-package","manifest":"app.json","name":"x"},"learned":1,"len":5,"seen":2,"source":"/a"},
    {"fingerprint":{"kind":"elf-build-id","id":"0102"},"learned":1,"len":0,"seen":2,"source":"/a"},
    {"fingerprint":{"kind":"elf-build-id","id":"0103"},"learned":1,"len":5,"seen":2,"source":"/a"}]}}})");
  ASSERT_TRUE(lenient);
  const auto& c = lenient->at("chat");
  EXPECT_EQ(c.absent_days, 0u);
  EXPECT_EQ(c.last_in_force, 0u);
  EXPECT_EQ(c.last_absent, UINT32_MAX);
  ASSERT_EQ(c.remembered.size(), 1u);
  EXPECT_EQ(c.remembered[0].fingerprint, Fingerprint::elf_build_id({1, 3}));
  // A whole number past every integer type, written as a float, saturates too: it is never
  // converted to an integer first (undefined behaviour, which a sanitizer build ends the daemon on).
  auto huge = FingerprintStore::decode(
      R"({"version":1,"patterns":{"chat":{"absent_days":1e99,"last_in_force":2e19,"last_absent":-1e99,"remembered":[
    {"fingerprint":{"kind":"elf-build-id","id":"0103"},"learned":1,"len":5,"seen":2,"source":"/a"}]}}})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->at("chat").absent_days, UINT32_MAX);
  EXPECT_EQ(huge->at("chat").last_in_force, UINT32_MAX);
  EXPECT_EQ(huge->at("chat").last_absent, 0u);
}

namespace logcap = vantrel_types::logging::testing;

// The fields of the first captured line whose message is `message`; null when there is none.
nlohmann::json line_fields(logcap::CapturedLines& lines, const std::string& message) {
  for (const auto& j : lines.json())
    if (j["fields"]["message"] == message) return j["fields"];
  return nullptr;
}

std::string entry_text(int n, std::uint32_t day) {
  char id[8];
  std::snprintf(id, sizeof id, "%04x", n + 1);
  return std::string(R"({"fingerprint":{"kind":"elf-build-id","id":")") + id + R"("},"learned":)" +
         std::to_string(day) + R"(,"len":5,"seen":)" + std::to_string(day) + R"(,"source":"/opt/chat"})";
}

TEST(FingerprintMemory, LoadingClampsFutureDaysToTodayAndReportsWhatItSkipped) {
  Memory m;
  // "chat": 70 good entries (6 beyond the 64 read) and one repeat among them; "bad": not an object
  // (counts 1); "": an empty pattern with 2 entries (counts 2). All days lie after today (20000).
  std::string chat;
  for (int i = 0; i < 70; ++i) chat += (i ? "," : "") + entry_text(i == 1 ? 0 : i, 30000);
  std::ofstream(m.dir / "app_fingerprints.json")
      << R"({"version":1,"patterns":{"":{"remembered":[)" << entry_text(0, 1) << "," << entry_text(1, 1)
      << R"(]},"bad":7,"chat":{"last_in_force":30000,"last_absent":30000,"absent_days":0,"remembered":[)"
      << chat << "]}}}";
  ::chmod((m.dir / "app_fingerprints.json").c_str(), 0600);
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "info");
  m.store->note_resolution({}, {});
  logcap::uninstall();
  auto loaded = line_fields(lines, "app fingerprints: remembered fingerprints loaded");
  ASSERT_FALSE(loaded.is_null()) << "no load line";
  EXPECT_EQ(loaded["path"], (m.dir / "app_fingerprints.json").string());
  EXPECT_EQ(loaded["patterns"], 1);
  EXPECT_EQ(loaded["fingerprints"], 16);
  EXPECT_EQ(loaded["skipped"], 6 + 1 + 1 + 2);
  const auto chat_memory = m.of("chat");
  EXPECT_EQ(chat_memory.last_in_force, 20000u);
  ASSERT_FALSE(chat_memory.remembered.empty());
  for (const auto& e : chat_memory.remembered) {
    EXPECT_EQ(e.learned, 20000u);
    EXPECT_EQ(e.seen, 20000u);
  }
  // Out of force the next day: the pattern counts its absence, which a day in the future never let it.
  m.day = 20001;
  m.store->note_resolution({}, {});
  EXPECT_EQ(m.of("chat").absent_days, 1u);
}

TEST(FingerprintMemory, AFailedWriteIsReportedOnceWithItsErrorAndTheMemoryIsKept) {
  Memory m;
  // The store's folder cannot be made: a file stands where it should be.
  std::ofstream(m.dir / "blocker") << "x";
  FingerprintStore store(m.dir / "blocker" / "app_fingerprints.json", [] { return 20000u; });
  store.note_resolution({"chat"}, {resolved("chat", 1)});
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "warn");
  store.persist();
  store.note_resolution({"chat"}, {resolved("chat", 2)});
  store.persist();
  logcap::uninstall();
  const std::string message =
      "app fingerprints: cannot write the remembered fingerprints; they last until a restart";
  auto failed = line_fields(lines, message);
  ASSERT_FALSE(failed.is_null()) << "no failure line";
  EXPECT_EQ(failed["path"], (m.dir / "blocker" / "app_fingerprints.json").string());
  EXPECT_TRUE(failed["error"].is_string() && !failed["error"].get<std::string>().empty());
  EXPECT_EQ(lines.json().size(), 1u) << "reported once until a write succeeds";
  EXPECT_EQ(store.snapshot().at("chat").remembered.size(), 2u);
}

TEST(FingerprintMemory, NothingRememberedAndNothingWrittenWritesNoFile) {
  Memory m;
  m.store->note_resolution({}, {});
  m.store->persist();
  EXPECT_FALSE(fs::exists(m.dir / "app_fingerprints.json"));
  m.store->note_resolution({"chat"}, {resolved("chat", 1)});
  m.store->persist();
  EXPECT_TRUE(fs::exists(m.dir / "app_fingerprints.json"));
  EXPECT_FALSE(fs::exists(m.dir / "app_fingerprints.json.tmp"));
}
}  // namespace
}  // namespace vantrel_daemon_executor::app_fingerprint
