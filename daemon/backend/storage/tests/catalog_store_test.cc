#include "daemon/backend/storage/catalog_store.h"

#include <gmock/gmock.h>

#include "core/json_form.h"
#include "daemon/backend/storage/bundled_block_lists.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage;

class CatalogStore : public StoreTest {};

ProfileMap two_profiles() {
  ProfileMap m;
  m.emplace("a", sample_profile("a", "Work"));
  m.emplace("b", sample_profile("b", "Evening"));
  return m;
}

std::string good_doc() {
  return render_profiles_doc(two_profiles());
}

// The store variants a damaged or tampered disk can show. For each: with a trusted backup the load
// uses it; without one it serves the lockdown set (degraded), the set-aside moves the file away and
// writes the re-pull marker, and the next start stays in lockdown. Never an empty catalog where there
// was data, never less blocking.
TEST_F(CatalogStore, EveryDamagedVariantFallsBackOrLocksDown) {
  struct Variant {
    const char* name;
    std::function<void(const fs::path&)> make;  // writes the damaged primary
    bool newer = false;                         // the set-aside must leave it for a newer build
  };
  const std::string doc = good_doc();
  std::vector<Variant> variants = {
      {"truncated", [&](const fs::path& p) { write(p, doc.substr(0, doc.size() / 2)); }},
      {"not JSON", [](const fs::path& p) { write(p, "profiles: [oops"); }},
      {"duplicate keys",
       [&](const fs::path& p) { write(p, R"({"profiles": [], "profiles": [], "schema_version": 3})"); }},
      {"newer schema", [](const fs::path& p) { write(p, R"({"profiles": [], "schema_version": 4})"); }, true},
      {"wrong owner",
       [&](const fs::path& p) {
         write(p, doc);
         set_store_owner_check([](uid_t) { return false; });
       }},
      {"unreadable", [](const fs::path& p) { fs::create_directories(p); }},
      {"invalid lock",
       [](const fs::path& p) {
         ProfileMap m = two_profiles();
         m.at("a").lock = PasswordLock{"   "};
         write(p, render_profiles_doc(m));
       }},
      {"not a document", [](const fs::path& p) { write(p, R"({"rows": []})"); }},
  };
  for (const bool with_backup : {true, false}) {
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(v.name) + (with_backup ? " with backup" : " without backup"));
      TearDown();
      SetUp();
      const fs::path p = file("profiles.json");
      const fs::path bak = file("profiles.json.bak");
      if (with_backup) write(bak, doc);
      v.make(p);
      // The owner predicate refuses every file in that variant, the backup too.
      const bool owner_refused = std::string(v.name) == "wrong owner";
      auto loaded = load_profiles();
      if (with_backup && !owner_refused) {
        EXPECT_FALSE(loaded.degraded);
        EXPECT_EQ(loaded.profiles, two_profiles());
        continue;
      }
      EXPECT_TRUE(loaded.degraded);
      EXPECT_EQ(loaded.profiles, degraded_lockdown_profiles());
      set_store_owner_check(nullptr);
      if (owner_refused) continue;  // with the owner fixed the file is trusted again
      auto aside = set_aside_unreadable_profile_store();
      if (v.newer) {
        ASSERT_FALSE(aside.has_value());
        EXPECT_THAT(aside.error().message, ::testing::HasSubstr("was written by a newer build of Vantrel"));
        EXPECT_TRUE(fs::exists(p));
        EXPECT_FALSE(fs::exists(file("profiles.json.repull-owed")));
        // An empty save does not overwrite it either.
        ASSERT_TRUE(save_profiles({}).has_value());
        EXPECT_THAT(read(p), ::testing::HasSubstr("\"schema_version\": 4"));
        continue;
      }
      ASSERT_TRUE(aside.has_value()) << aside.error().message;
      EXPECT_FALSE(fs::exists(p));
      EXPECT_TRUE(fs::exists(file("profiles.json.repull-owed")));
      // The next start finds no store, but a re-pull is owed: still lockdown.
      reset_store_registries_for_test();
      auto again = load_profiles();
      EXPECT_TRUE(again.degraded);
      EXPECT_EQ(again.profiles, degraded_lockdown_profiles());
    }
  }
}

// The same variants of block_lists.json: a trusted backup is used; without one the shipped lists are
// served, the load is degraded, and the file is held so no save replaces it.
TEST_F(CatalogStore, EveryDamagedBlockListVariantFallsBackOrIsHeld) {
  BlockListMap mine;
  mine.emplace("mine", sample_list("mine", {"a.example"}));
  const std::string doc = render_block_lists_doc(mine);
  struct Variant {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Variant> variants = {
      {"truncated", [&](const fs::path& p) { write(p, doc.substr(0, doc.size() / 2)); }},
      {"not JSON", [](const fs::path& p) { write(p, "block lists"); }},
      {"duplicate keys",
       [](const fs::path& p) { write(p, R"({"schema_version":1,"block_lists":[],"block_lists":[]})"); }},
      {"newer schema", [](const fs::path& p) { write(p, R"({"schema_version":2,"block_lists":[]})"); }},
      {"unreadable", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const bool with_backup : {true, false}) {
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(v.name) + (with_backup ? " with backup" : " without backup"));
      TearDown();
      SetUp();
      const fs::path p = file("block_lists.json");
      if (with_backup) write(file("block_lists.json.bak"), doc);
      v.make(p);
      auto loaded = load_block_lists();
      EXPECT_EQ(loaded.lists.size(), 9u * with_backup + 8u * !with_backup);
      if (with_backup) {
        EXPECT_FALSE(loaded.degraded);
        EXPECT_TRUE(loaded.lists.contains("mine"));
        continue;
      }
      EXPECT_TRUE(loaded.degraded);
      EXPECT_FALSE(save_block_lists(loaded.lists).has_value());  // held: nothing written over it
      EXPECT_TRUE(fs::exists(p));
    }
  }
}

TEST_F(CatalogStore, AMissingStoreFallsBackToItsBackupAndOnlyNothingAtAllIsEmpty) {
  // Missing with a backup: a deleted store must not unlock anything.
  write(file("profiles.json.bak"), good_doc());
  auto loaded = load_profiles();
  EXPECT_FALSE(loaded.degraded);
  EXPECT_EQ(loaded.profiles, two_profiles());

  // Missing with an untrusted backup: lockdown.
  write(file("profiles.json.bak"), "garbage");
  loaded = load_profiles();
  EXPECT_TRUE(loaded.degraded);

  // Missing without a backup (a fresh install): an empty catalog, not degraded.
  fs::remove(file("profiles.json.bak"));
  loaded = load_profiles();
  EXPECT_FALSE(loaded.degraded);
  EXPECT_TRUE(loaded.profiles.empty());
}

TEST_F(CatalogStore, SaveWritesOwnerOnlyFilesAndKeepsTheLastGoodVersionAsBackup) {
  ASSERT_TRUE(save_profiles(two_profiles()).has_value());
  const fs::path p = file("profiles.json");
  EXPECT_FALSE(fs::exists(file("profiles.json.bak")));  // first save: no backup
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(data()), 0700u);

  ProfileMap next = two_profiles();
  next.erase("b");
  ASSERT_TRUE(save_profiles(next).has_value());
  EXPECT_EQ(mode_of(file("profiles.json.bak")), 0600u);
  EXPECT_EQ(read(file("profiles.json.bak")), good_doc());
  EXPECT_EQ(load_profiles().profiles, next);
}

TEST_F(CatalogStore, AForeignChangeBecomesTheBackupOnlyWhenTrusted) {
  ASSERT_TRUE(save_profiles(two_profiles()).has_value());
  const fs::path p = file("profiles.json");
  // Another program replaces the file with an untrusted one; this process still saves.
  write(p, "{\"profiles\": [");
  ProfileMap one;
  one.emplace("c", sample_profile("c"));
  ASSERT_TRUE(save_profiles(one).has_value());
  EXPECT_FALSE(fs::exists(file("profiles.json.bak")));  // the garbage was not kept as backup
  // A trusted foreign change is re-verified and becomes the backup.
  const std::string foreign = render_profiles_doc(two_profiles());
  write(p, foreign);
  ASSERT_TRUE(save_profiles(one).has_value());
  EXPECT_EQ(read(file("profiles.json.bak")), foreign);
}

// A damaged store served from its good backup: the next saves must keep that backup as it is, for the
// damaged file never becomes one and the backup's own file is not reused to stage into.
TEST_F(CatalogStore, ASaveOverADamagedStoreKeepsTheGoodBackupByteForByte) {
  const std::string backup = good_doc();
  for (const std::string& damaged : {std::string("{\"profiles\": ["), std::string()}) {
    SCOPED_TRACE("damaged store of " + std::to_string(damaged.size()) + " bytes");
    storage::reset_store_registries_for_test();
    write(file("profiles.json"), damaged);
    write(file("profiles.json.bak"), backup);
    auto loaded = load_profiles();
    ASSERT_FALSE(loaded.degraded);
    ASSERT_EQ(loaded.profiles, two_profiles());

    ProfileMap one;
    one.emplace("c", sample_profile("c"));
    ASSERT_TRUE(save_profiles(one).has_value());
    EXPECT_EQ(read(file("profiles.json.bak")), backup);
    EXPECT_EQ(load_profiles().profiles, one);
    // The store is this process's own now: the next save backs it up.
    ASSERT_TRUE(save_profiles(two_profiles()).has_value());
    EXPECT_EQ(read(file("profiles.json.bak")), render_profiles_doc(one));
    fs::remove(file("profiles.json.bak"));
  }
}

TEST_F(CatalogStore, AnEmptySaveNeverReplacesAnUntrustedStore) {
  const fs::path p = file("profiles.json");
  write(p, "not json");
  ASSERT_TRUE(save_profiles({}).has_value());
  EXPECT_EQ(read(p), "not json");
  // Over a trusted store an empty save writes.
  ASSERT_TRUE(save_profiles(two_profiles()).has_value());
  ASSERT_TRUE(save_profiles({}).has_value());
  EXPECT_TRUE(load_profiles().profiles.empty());
}

TEST_F(CatalogStore, TheLockdownProfileIsNeverWritten) {
  // A degraded start: the catalog holds only the lockdown profile. Saving it must not turn it into a
  // stored row, and must not clear the re-pull marker.
  write(file("profiles.json"), "broken");
  ASSERT_TRUE(load_profiles().degraded);
  ASSERT_TRUE(set_aside_unreadable_profile_store().has_value());
  ASSERT_TRUE(save_profiles(degraded_lockdown_profiles()).has_value());
  EXPECT_TRUE(fs::exists(file("profiles.json.repull-owed")));
  reset_store_registries_for_test();
  auto loaded = load_profiles();
  EXPECT_TRUE(loaded.degraded);  // still owed: lockdown again

  // Beside real rows the lockdown row is filtered and the marker goes.
  ProfileMap mixed = two_profiles();
  mixed.emplace(std::string(kDegradedLockdownId), degraded_lockdown_profile());
  ASSERT_TRUE(save_profiles(mixed).has_value());
  EXPECT_FALSE(fs::exists(file("profiles.json.repull-owed")));
  EXPECT_EQ(read(file("profiles.json")).find("vantrel-degraded-lockdown"), std::string::npos);
  EXPECT_EQ(load_profiles().profiles, two_profiles());
}

TEST_F(CatalogStore, SetAsideMovesOnlyUntrustedFilesAndKeepsThreeCopies) {
  const fs::path p = file("profiles.json");
  // A trusted store whose backup is not: only the backup moves.
  write(p, good_doc());
  write(file("profiles.json.bak"), "junk");
  ASSERT_TRUE(set_aside_unreadable_profile_store().has_value());
  EXPECT_TRUE(fs::exists(p));
  EXPECT_FALSE(fs::exists(file("profiles.json.bak")));

  for (int i = 0; i < 5; ++i) {
    write(p, "junk " + std::to_string(i));
    ASSERT_TRUE(set_aside_unreadable_profile_store().has_value());
  }
  int copies = 0;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().rfind("profiles.json.unreadable-", 0) == 0) {
      ++copies;
      EXPECT_EQ(mode_of(e.path()), 0600u);
    }
  EXPECT_EQ(copies, 3);
}

TEST_F(CatalogStore, OneInvalidLockMakesTheWholeFileUntrusted) {
  ProfileMap m = two_profiles();
  Profile bad = sample_profile("bad");
  HoldLock hold;
  hold.hold_seconds = 181;
  bad.lock = hold;
  m.emplace("bad", bad);
  auto r = try_parse_profiles_doc(render_profiles_doc(m));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DocError::Kind::Untrusted) << r.error().detail;
  EXPECT_THAT(r.error().detail, ::testing::StartsWith("profile 'bad' has an invalid lock: "));
  // 180 seconds pass.
  hold.hold_seconds = 180;
  m.at("bad").lock = hold;
  EXPECT_TRUE(try_parse_profiles_doc(render_profiles_doc(m)).has_value());
}

TEST_F(CatalogStore, PasswordsNeverReachTheLog) {
  vantrel_types::logging::testing::CapturedLines lines;
  vantrel_types::logging::testing::install_capture(lines, "trace");
  ProfileMap m;
  m.emplace("a", sample_profile("a"));
  ASSERT_TRUE(save_profiles(m).has_value());
  ASSERT_TRUE(save_profiles(m).has_value());
  // A foreign untrusted change, a refused save of an empty set, a degraded load and a set-aside all log.
  Profile weak = sample_profile("weak");
  weak.lock = PasswordLock{"hunter2-secret   "};
  HoldLock hold;
  hold.hold_seconds = 999;
  Profile bad = sample_profile("bad");
  bad.lock = hold;
  ProfileMap tampered{{"weak", weak}, {"bad", bad}};
  write(file("profiles.json"), render_profiles_doc(tampered));
  write(file("profiles.json.bak"), render_profiles_doc(tampered));
  ASSERT_TRUE(save_profiles({}).has_value());
  EXPECT_TRUE(load_profiles().degraded);
  ASSERT_TRUE(set_aside_unreadable_profile_store().has_value());
  vantrel_types::logging::testing::uninstall();
  ASSERT_FALSE(lines.lines.empty());
  for (const auto& line : lines.lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// A store written before passwords were hashed loads with each password replaced by its hash (the
// daemon writes it back); a hash and an empty password are left for registration to judge.
TEST_F(CatalogStore, AClearPasswordLoadsAsItsHash) {
  ProfileMap m;
  Profile clear = sample_profile("clear");
  clear.lock = PasswordLock{"a friend's secret"};
  m.emplace("clear", clear);
  m.emplace("hashed", sample_profile("hashed"));
  Profile timer = sample_profile("timer");
  timer.lock = TimerLock{60, 100};
  m.emplace("timer", timer);
  write(file("profiles.json"), render_profiles_doc(m));
  auto loaded = load_profiles();
  ASSERT_FALSE(loaded.degraded);
  EXPECT_EQ(loaded.passwords_hashed, 1u);
  const auto& password = std::get<PasswordLock>(*loaded.profiles.at("clear").lock).password;
  EXPECT_EQ(vantrel_core::password_hash::password_form(password),
            vantrel_core::password_hash::PasswordForm::Hash);
  EXPECT_TRUE(vantrel_core::password_hash::password_matches(password, "a friend's secret"));
  EXPECT_EQ(loaded.profiles.at("hashed"), m.at("hashed"));
  EXPECT_EQ(loaded.profiles.at("timer"), m.at("timer"));
  // Nothing was written by the load itself.
  EXPECT_NE(read(file("profiles.json")).find("a friend's secret"), std::string::npos);
  ASSERT_TRUE(save_profiles(loaded.profiles).has_value());
  EXPECT_EQ(load_profiles().passwords_hashed, 0u);
}

// The rows of a store as the writer lays it out are handed back as the file holds them, each the
// bytes that render; any other layout of the same document, or a clear password, hands back none.
TEST_F(CatalogStore, RowsAreHandedBackAsTheFileHoldsThemOnlyInTheWritersLayout) {
  ProfileMap m = two_profiles();
  Profile tricky = sample_profile("c", "braces } { ] [ and \"quotes\" \\");
  tricky.rules.blocked_websites = {"}\\\"{.example"};
  m.emplace("c", tricky);
  const std::string doc = render_profiles_doc(m);
  auto rows = written_profile_rows(doc);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2], render_profile_row(tricky));

  write(file("profiles.json"), doc);
  auto loaded = load_profiles();
  ASSERT_EQ(loaded.row_texts.size(), 3u);
  for (const auto& [id, p] : m) EXPECT_EQ(loaded.row_texts.at(id), render_profile_row(p)) << id;

  // The same rows in another layout (one line, as another writer might leave them): parsed, not kept.
  auto json = vantrel_runtime::parse_strict(doc);
  ASSERT_TRUE(json.has_value());
  const std::string compact = vantrel_runtime::dump_json(*json, -1);
  EXPECT_FALSE(written_profile_rows(compact).has_value());
  write(file("profiles.json"), compact);
  reset_store_registries_for_test();
  loaded = load_profiles();
  EXPECT_EQ(loaded.profiles.size(), 3u);
  EXPECT_TRUE(loaded.row_texts.empty());
  EXPECT_EQ(loaded.text, nullptr);

  // A row with a password in clear: nothing of the text is kept.
  m.at("a").lock = PasswordLock{"a friend's secret"};
  write(file("profiles.json"), render_profiles_doc(m));
  reset_store_registries_for_test();
  loaded = load_profiles();
  EXPECT_EQ(loaded.passwords_hashed, 1u);
  EXPECT_TRUE(loaded.row_texts.empty());
  EXPECT_EQ(loaded.text, nullptr);

  EXPECT_EQ(written_profile_rows(render_profiles_doc({})), std::vector<std::string_view>{});
}

// ---- Block lists ----

TEST_F(CatalogStore, BlockListDocumentsAreCheckedAsAWhole) {
  const std::string hash(64, 'a');
  struct Case {
    const char* name;
    std::string doc;
    std::optional<DocError::Kind> error;
  } cases[] = {
      {"no references key", R"({"schema_version":1,"block_lists":[]})", std::nullopt},
      {"no lists key", R"({"schema_version":1,"bundled_block_lists":[]})", DocError::Kind::NotADocument},
      {"upper-case body",
       R"({"schema_version":1,"block_lists":[],"bundled_block_lists":[{"id":"builtin-dns-nsfw","name":"n","kind":"dns","body":")" +
           std::string(64, 'A') + "\"}]}",
       DocError::Kind::Untrusted},
      {"63 characters",
       R"({"schema_version":1,"block_lists":[],"bundled_block_lists":[{"id":"x","name":"n","kind":"dns","body":")" +
           std::string(63, 'a') + "\"}]}",
       DocError::Kind::Untrusted},
      {"reference twice",
       R"({"schema_version":1,"block_lists":[],"bundled_block_lists":[{"id":"x","name":"n","kind":"dns","body":")" +
           hash + R"("},{"id":"x","name":"n","kind":"dns","body":")" + hash + "\"}]}",
       DocError::Kind::Untrusted},
      {"whole and by reference",
       R"({"schema_version":1,"block_lists":[{"id":"x","name":"n","kind":"dns","entries":[]}],"bundled_block_lists":[{"id":"x","name":"n","kind":"dns","body":")" +
           hash + "\"}]}",
       DocError::Kind::Untrusted},
      {"reference key twice",
       R"({"schema_version":1,"block_lists":[],"bundled_block_lists":[{"id":"x","id":"y","name":"n","kind":"dns","body":")" +
           hash + "\"}]}",
       DocError::Kind::NotJson},
      {"reference missing body",
       R"({"schema_version":1,"block_lists":[],"bundled_block_lists":[{"id":"x","name":"n","kind":"dns"}]})",
       DocError::Kind::RowsUnreadable},
      {"newer", R"({"schema_version":2,"block_lists":[]})", DocError::Kind::NewerSchema},
      {"newer past 32 bits", R"({"schema_version":4294967297,"block_lists":[]})",
       DocError::Kind::NewerSchema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = try_parse_block_lists_doc(c.doc);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().detail;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error) << r.error().detail;
    }
  }
}

TEST_F(CatalogStore, BlockListsRoundTripWithShippedCopiesByReference) {
  auto first = load_block_lists();  // empty disk: the eight shipped lists are seeded and written
  EXPECT_FALSE(first.degraded);
  EXPECT_EQ(first.lists.size(), 8u);
  BlockListMap lists = first.lists;
  lists.emplace("mine", sample_list("mine", {"a.example", "b.example"}));
  lists.emplace("odd", sample_list("odd \"quoted\"",
                                   {"quote\"d", "back\\slash", "ümlaut.example", "\x01ctl", "del\x7f"}));
  lists.at("odd").id = "odd";
  // The hand-written renderer writes exactly the policy core's compact form of a list.
  EXPECT_NE(
      render_block_lists_doc(lists).find(vantrel_core::json_form::block_list_to_string(lists.at("odd"))),
      std::string::npos);
  ASSERT_TRUE(save_block_lists(lists).has_value());
  const std::string text = read(file("block_lists.json"));
  EXPECT_EQ(text.rfind("{\"schema_version\":1,\"block_lists\":[{\"id\":\"mine\"", 0), 0u)
      << text.substr(0, 80);
  EXPECT_NE(text.find("\"bundled_block_lists\":[{\"id\":\"builtin-dns-doh-vpn-proxy-bypass\""),
            std::string::npos);
  EXPECT_EQ(mode_of(file("block_lists.json")), 0600u);

  // Saving the same lists again skips the write.
  const auto before = store_stamp(file("block_lists.json"));
  ASSERT_TRUE(save_block_lists(lists).has_value());
  EXPECT_EQ(store_stamp(file("block_lists.json")), before);

  reset_store_registries_for_test();
  auto again = load_block_lists();
  EXPECT_FALSE(again.degraded);
  EXPECT_EQ(again.lists, lists);
}

// The writer that keeps each list's row between saves writes, after every kind of change, exactly the
// document the whole renderer makes of the same lists, and renders again only what changed.
TEST_F(CatalogStore, KeptBlockListRowsWriteWhatTheWholeRendererWrites) {
  BlockListMap lists = load_block_lists().lists;
  lists.emplace("mine", sample_list("mine", {"a.example", "b.example"}));
  lists.emplace("odd", sample_list("odd \"quoted\"", {"quote\"d", "ümlaut.example"}));
  lists.at("odd").id = "odd";
  std::map<std::string, std::uint64_t> versions;
  std::uint64_t next = 0;
  for (const auto& [id, list] : lists) versions[id] = ++next;
  // The entries' versions, as the store keeps them: a rename leaves a list's as it was.
  std::map<std::string, std::uint64_t> entries_versions = versions;
  BlockListRows rows;
  auto saved_as_whole = [&](std::string_view step) {
    ASSERT_TRUE(rows.save(lists, versions, &entries_versions).has_value()) << step;
    EXPECT_EQ(read(file("block_lists.json")), render_block_lists_doc(lists)) << step;
  };
  saved_as_whole("first save");

  lists.at("mine").name = "Mine, renamed";
  versions["mine"] = ++next;
  saved_as_whole("a rename");
  lists.at("mine").name = "Mine \"quoted\" \xc3\xbc";
  versions["mine"] = ++next;
  saved_as_whole("a rename to a name that is escaped");
  lists.at("mine").name = "Mine again";
  versions["mine"] = ++next;
  saved_as_whole("a rename back to a plain name");
  lists.at("odd").name = "odd, renamed";
  versions["odd"] = ++next;
  saved_as_whole("a rename of a list whose entries are escaped");
  lists.at("mine").entries.push_back("c.example");
  lists.at("mine").name = "Mine, grown";
  versions["mine"] = entries_versions["mine"] = ++next;
  saved_as_whole("new entries and a new name");

  // A shipped copy that no longer matches its body is stored whole, and by reference once it does again.
  BlockList& shipped = lists.at("builtin-dns-gambling");
  const std::string last(shipped.entries.back());
  shipped.entries.pop_back();
  versions["builtin-dns-gambling"] = ++next;
  saved_as_whole("a shipped copy shortened");
  ASSERT_FALSE(shipped.entries.empty());
  EXPECT_NE(read(file("block_lists.json")).find(shipped.entries.front()), std::string::npos);  // whole
  shipped.entries.push_back(last);
  versions["builtin-dns-gambling"] = ++next;
  saved_as_whole("the shipped copy restored");

  lists.erase("odd");
  versions.erase("odd");
  entries_versions.erase("odd");
  saved_as_whole("a removal");

  // A list without a version is rendered on every save.
  lists.emplace("bare", sample_list("bare", {"c.example"}));
  saved_as_whole("a list without a version");
  lists.at("bare").entries.push_back("d.example");
  saved_as_whole("the same list changed, still without one");

  // Nothing changed: the file is left as it is.
  const auto before = store_stamp(file("block_lists.json"));
  ASSERT_TRUE(rows.save(lists, versions, &entries_versions).has_value());
  EXPECT_EQ(store_stamp(file("block_lists.json")), before);
  // Nothing changed here, but the file did: it is written again.
  const std::string whole = render_block_lists_doc(lists);
  write(file("block_lists.json"), std::string(whole.size(), ' '));
  saved_as_whole("the file changed by another hand");
}

// A row is written as the JSON library writes each text, whichever byte needs escaping and wherever in
// an eight-byte word it falls: at the start, the middle and the end of a text and of its last word.
TEST_F(CatalogStore, BlockListRowsHoldEachTextAsTheJsonLibraryWritesIt) {
  auto dumped = [](const std::string& s) {
    return vantrel_runtime::Json(s).dump(-1, ' ', false, vantrel_runtime::Json::error_handler_t::replace);
  };
  auto expected_doc = [&](const BlockList& b, std::string_view kind) {
    std::string row = "{\"id\":" + dumped(b.id) + ",\"name\":" + dumped(b.name) + ",\"kind\":\"" +
                      std::string(kind) + "\",\"entries\":[";
    for (std::size_t i = 0; i < b.entries.size(); ++i)
      row += (i ? "," : "") + dumped(std::string(b.entries[i]));
    return "{\"schema_version\":1,\"block_lists\":[" + row + "]}],\"bundled_block_lists\":[]}";
  };
  const std::string awkward[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x7f", "\xc3\xbc", "\xff",
                                 " ",  "~"};
  const std::string base = "site-12345.example";  // 18 bytes: two words and a tail of two
  for (const auto& a : awkward) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      std::string entry = base;
      entry.insert(at, a);
      BlockList b = sample_list("id-" + std::to_string(at), {"plain.example", entry, "last.example"});
      b.name = "name " + entry;
      BlockListMap lists{{b.id, b}};
      EXPECT_EQ(render_block_lists_doc(lists), expected_doc(b, "websites"))
          << "byte " << static_cast<int>(static_cast<unsigned char>(a[0])) << " at " << at;
    }
  }
  // Plain texts of every length up to three words, in each kind, and a list without entries.
  for (std::size_t n = 0; n <= 24; ++n) {
    BlockList b = sample_list("plain", {std::string(n, 'a'), "b"});
    b.kind = n % 2 ? BlockListKind::Dns : BlockListKind::Apps;
    BlockListMap lists{{b.id, b}};
    EXPECT_EQ(render_block_lists_doc(lists), expected_doc(b, n % 2 ? "dns" : "apps")) << n;
  }
  BlockList empty = sample_list("empty", {});
  EXPECT_EQ(render_block_lists_doc(BlockListMap{{"empty", empty}}), expected_doc(empty, "websites"));
}

// Bodies read from the override folder are read afresh by every save: a kept row of a shipped list is
// not trusted across saves, since the same list may stop (or start) matching its body.
TEST_F(CatalogStore, KeptRowsOfShippedListsFollowTheOverrideFolder) {
  const fs::path dir = file("lists");
  write(dir / "gambling-onlydomains.txt", "casino.example\n");
  ::setenv("VANTREL_BUNDLED_DOMAIN_LISTS_DIR", dir.c_str(), 1);
  BlockListMap lists = bundled_block_lists::ShippedLists::this_build().seed({}).lists;
  std::map<std::string, std::uint64_t> versions;
  std::uint64_t next = 0;
  for (const auto& [id, list] : lists) versions[id] = ++next;
  BlockListRows rows;
  ASSERT_TRUE(rows.save(lists, versions).has_value());
  EXPECT_EQ(read(file("block_lists.json")), render_block_lists_doc(lists));
  EXPECT_EQ(read(file("block_lists.json")).find("casino.example"), std::string::npos);  // by reference

  write(dir / "gambling-onlydomains.txt", "other.example\n");
  ASSERT_TRUE(rows.save(lists, versions).has_value());
  EXPECT_EQ(read(file("block_lists.json")), render_block_lists_doc(lists));
  EXPECT_NE(read(file("block_lists.json")).find("casino.example"), std::string::npos);  // now whole
  ::unsetenv("VANTREL_BUNDLED_DOMAIN_LISTS_DIR");
}

TEST_F(CatalogStore, AReferenceThisBuildDoesNotShipHoldsTheFile) {
  const std::string doc =
      R"({"schema_version":1,"block_lists":[],"bundled_block_lists":[{"id":"builtin-dns-future","name":"Future","kind":"dns","body":")" +
      std::string(64, 'b') + "\"}]}";
  write(file("block_lists.json"), doc);
  auto loaded = load_block_lists();
  EXPECT_TRUE(loaded.degraded);
  ASSERT_TRUE(loaded.lists.contains("builtin-dns-future"));
  EXPECT_TRUE(loaded.lists.at("builtin-dns-future").entries.empty());
  auto saved = save_block_lists(loaded.lists);
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().message,
              ::testing::HasSubstr("is left as it is by this process: it stores built-in lists by "
                                   "reference that this build does not ship (builtin-dns-future)"));
  EXPECT_EQ(read(file("block_lists.json")), doc);
}

TEST_F(CatalogStore, UntrustedBlockListsAreHeldAndServeTheShippedLists) {
  write(file("block_lists.json"), "[[[");
  auto loaded = load_block_lists();
  EXPECT_TRUE(loaded.degraded);
  EXPECT_EQ(loaded.lists.size(), 8u);
  EXPECT_FALSE(save_block_lists(loaded.lists).has_value());
  EXPECT_EQ(read(file("block_lists.json")), "[[[");
}

// A store file is read whole at the size it has, into a buffer of that size: reading it must not
// leave a second, doubled buffer behind (the start-up keeps the profile store's text). From 4 MiB on
// a file is read in parts at once: each byte must still land at its place.
TEST_F(CatalogStore, AStoreFileIsReadWholeIntoABufferOfItsSize) {
  constexpr std::size_t kInParts = std::size_t{4} << 20;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{3 * 4096 + 7},
                           std::size_t{1} << 20, kInParts - 1, kInParts, kInParts + 3}) {
    std::string bytes(size, 'x');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 2654435761U >> 7) % 26);
    const fs::path p = file("sized.json");
    write(p, bytes);
    auto read = read_store_file(p);
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_EQ(*read, bytes) << size;
    EXPECT_LT(read->capacity(), size + size / 2 + 64) << size;
  }
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
