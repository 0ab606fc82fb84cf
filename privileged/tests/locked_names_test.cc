#include "privileged/server/locked_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace {

namespace ln = vantrel_privileged::locked_names;
namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-locked-names-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(LockedNames, AnIntactFileGivesBackEveryEntry) {
  const Entries entries{"locked.test", "*.other.test", "^ads[0-9]+\\.example$"};
  const std::string text = ln::encode(entries);
  auto loaded = ln::decode(text);
  EXPECT_FALSE(loaded.damaged) << loaded.problem;
  EXPECT_EQ(loaded.entries, entries);
  // No entries at all is a file too (the keeper never writes one, but it reads back cleanly).
  EXPECT_FALSE(ln::decode(ln::encode({})).damaged);
}

// Every kind of damage fails closed: what still reads as an entry is kept, and the file is reported.
TEST(LockedNames, ADamagedFileKeepsWhatStillReads) {
  const std::string good = ln::encode({"one.test", "two.test", "three.test"});
  std::string flipped = good;
  flipped[good.find("two") + 1] = 'x';  // "txo.test": the checksum no longer matches
  std::string binary = good;
  binary.insert(good.find("two"), std::string("\0\xff\x01", 3));
  struct Case {
    const char* what;
    std::string text;
    Entries kept;
  } cases[] = {
      {"cut inside a line", good.substr(0, good.find("three") + 3), {"one.test", "two.test"}},
      {"cut after a whole line", good.substr(0, good.find("three")), {"one.test", "two.test"}},
      {"a changed byte", flipped, {"one.test", "txo.test", "three.test"}},
      {"bytes that are no text", binary, {"one.test", "three.test"}},
      {"no header", good.substr(good.find('\n') + 1), {"one.test", "two.test", "three.test"}},
      {"a wrong count",
       good.substr(0, good.find("end ")) + "end 2 " + good.substr(good.rfind(' ') + 1),
       {"one.test", "two.test", "three.test"}},
      {"an empty file", "", {}},
      {"an overlong line",
       std::string(ln::kHeader) + "\n" + std::string(ln::kMaxEntryBytes + 1, 'a') + "\nkept.test\n",
       {"kept.test"}},
  };
  for (const auto& c : cases) {
    auto loaded = ln::decode(c.text);
    EXPECT_TRUE(loaded.damaged) << c.what;
    EXPECT_FALSE(loaded.problem.empty()) << c.what;
    EXPECT_EQ(loaded.entries, c.kept) << c.what;
  }
}

TEST(LockedNames, RandomBytesNeverCrashTheReader) {
  std::mt19937 gen(7);
  const std::string good = ln::encode({"one.test", "two.test"});
  for (int i = 0; i < 2000; ++i) {
    std::string text = good;
    for (int k = 0; k < 1 + i % 4; ++k) text[gen() % text.size()] = static_cast<char>(gen() & 0xff);
    if (i % 3 == 0) text.resize(gen() % text.size());
    auto loaded = ln::decode(text);
    for (const auto& e : loaded.entries) EXPECT_EQ(e.find('\n'), std::string::npos);
  }
}

TEST(LockedNames, CompoundsSplitIntoEntriesWithoutLineBreaks) {
  EXPECT_EQ(ln::entries_of({"a.test|b.test", "", "(x|y)\\.test|bad\nline.test|c.test"}),
            (Entries{"a.test", "b.test", "(x|y)\\.test", "c.test"}));
}

TEST(LockedNames, TheKeeperKeepsReplacesAndForgets) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "helper";
  ln::Keeper keeper(dir);
  auto none = keeper.load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(keeper.keep({"locked.test|www.locked.test"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(keeper.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ln::Keeper next_run(dir);
  auto kept = next_run.load();
  ASSERT_TRUE(kept && *kept);
  EXPECT_FALSE((*kept)->damaged);
  EXPECT_EQ((*kept)->entries, (Entries{"locked.test", "www.locked.test"}));

  // The daemon's next statement replaces it; one without locked names removes it.
  ASSERT_TRUE(next_run.keep({"other.test"}));
  EXPECT_EQ(ln::decode(read_text(keeper.file())).entries, Entries{"other.test"});
  ASSERT_TRUE(next_run.keep({""}));
  EXPECT_FALSE(fs::exists(keeper.file()));
  ASSERT_TRUE(next_run.keep({"again.test"}));
  ASSERT_TRUE(next_run.forget());
  EXPECT_FALSE(fs::exists(keeper.file()));
  EXPECT_TRUE(next_run.forget());
}

TEST(LockedNames, TheSameEntriesAreNotWrittenTwiceButAFileRemovedBehindItIsWrittenAgain) {
  TempDir tmp;
  ln::Keeper keeper(tmp.path() / "helper");
  ASSERT_TRUE(keeper.keep({"a.test|b.test"}));
  struct stat before {};
  ASSERT_EQ(::stat(keeper.file().c_str(), &before), 0);
  ASSERT_TRUE(keeper.keep({"a.test", "b.test"}));
  struct stat after {};
  ASSERT_EQ(::stat(keeper.file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  fs::remove(keeper.file());
  ASSERT_TRUE(keeper.keep({"a.test|b.test"}));
  EXPECT_TRUE(fs::exists(keeper.file()));
}

TEST(LockedNames, OnlyARegularFileIsRead) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "helper";
  fs::create_directory(dir);
  ln::Keeper keeper(dir);
  // A FIFO would hold a blocking reader for good; a link could point anywhere.
  ASSERT_EQ(::mkfifo(keeper.file().c_str(), 0600), 0);
  EXPECT_FALSE(keeper.load());
  fs::remove(keeper.file());
  write_text(tmp.path() / "elsewhere", ln::encode({"x.test"}));
  fs::create_symlink(tmp.path() / "elsewhere", keeper.file());
  EXPECT_FALSE(keeper.load());
  // A damaged file is no error: it gives what it can.
  fs::remove(keeper.file());
  write_text(keeper.file(), "vantrel locked dns names 1\nhalf.test\nhal");
  auto loaded = keeper.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->damaged);
  EXPECT_EQ((*loaded)->entries, Entries{"half.test"});
}

TEST(LockedNames, OnlyTheHolderReleasesWhatItKept) {
  TempDir tmp;
  ln::Keeper keeper(tmp.path() / "helper");
  const ln::Holder own{1000, "/home/u/.local/share/vantrel"};
  const ln::Holder empty_folder{1000, "/home/u/empty/vantrel"};
  const ln::Holder other_user{1001, "/home/u/.local/share/vantrel"};
  EXPECT_FALSE(keeper.held_for_another(std::nullopt));  // nothing kept: anyone states
  ASSERT_TRUE(keeper.keep({"locked.test"}, own));
  EXPECT_EQ(ln::decode_holder(read_text(keeper.holder_file())), own);
  EXPECT_FALSE(keeper.held_for_another(own));
  for (const auto& speaker : {std::optional<ln::Holder>(empty_folder), std::optional<ln::Holder>(other_user),
                              std::optional<ln::Holder>()})
    EXPECT_TRUE(keeper.held_for_another(speaker)) << (speaker ? speaker->folder : "no speaker");
  // Another run of the helper reads who holds them.
  ln::Keeper next_run(tmp.path() / "helper");
  EXPECT_TRUE(next_run.held_for_another(empty_folder));
  // A holder file that does not read holds them for nobody who could match it.
  write_text(keeper.holder_file(), "vantrel locked dns names holder 1\n1000\n");
  EXPECT_TRUE(next_run.held_for_another(own));
  ASSERT_TRUE(next_run.keep({"locked.test"}, own));
  // Forgetting takes the holder with the names; names kept without one go with any statement.
  ASSERT_TRUE(next_run.forget());
  EXPECT_FALSE(fs::exists(keeper.holder_file()));
  ASSERT_TRUE(next_run.keep({"old.test"}));
  EXPECT_FALSE(fs::exists(keeper.holder_file()));
  EXPECT_FALSE(next_run.held_for_another(empty_folder));
}

TEST(LockedNames, TheSpeakersUserIsTheOwnerOfItsSocket) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:C383 0100007F:C35D 01 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:C35D 0100007F:C383 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 3 1\n"
      "   3: 0200007F:D000 0100007F:C35D 01 00000000:00000000 00:00000000 00000000  1003        0 4 1\n"
      "   4: 0100007F:D000 0100007F:C35D 01 00000000:00000000 00:00000000 00000000  1004        0 5 1\n";
  EXPECT_EQ(ln::socket_uid_in(table, 0xC383), 1000u);
  EXPECT_EQ(ln::socket_uid_in(table, 0xC35D), 0u);
  EXPECT_EQ(ln::socket_uid_in(table, 0x1F90), std::nullopt);  // listening, not a connection
  EXPECT_EQ(ln::socket_uid_in(table, 0xD000), std::nullopt);  // two users' sockets: cannot tell
  EXPECT_EQ(ln::socket_uid_in(table, 0x1234), std::nullopt);
  // A folder that is not absolute, or a peer that is no TCP socket, speaks for nobody.
  EXPECT_EQ(ln::speaker_of("ipv4:127.0.0.1:50000", "relative/vantrel"), std::nullopt);
  EXPECT_EQ(ln::speaker_of("unix:/run/x.sock", "/tmp"), std::nullopt);
  EXPECT_EQ(ln::speaker_of("ipv4:127.0.0.1:50000", ""), std::nullopt);
}

}  // namespace
