// Setup windows: the hourly allowance, the family a key draws on, and the ledger file.
#include "daemon/backend/browsers/browser_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel_daemon_backend::browser_setup {
namespace {

namespace fs = std::filesystem;
using Kind = SetupGrant::Kind;

struct LedgerFile : testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-setup-ledger-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir / "browser_setup.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(std::string_view t) const { std::ofstream(path) << t; }
  fs::path dir, path;
};

TEST_F(LedgerFile, ThreeWindowsAnHourThenUsedUpUntilTheFirstIsAnHourOld) {
  auto setup = BrowserSetup::kept_at(path);
  const std::uint64_t t0 = 10'000'000;
  // Keys with an install suffix, in any case, draw on one family allowance.
  EXPECT_EQ(setup.begin("chrome@/opt/google/chrome", t0, true), (SetupGrant{Kind::Granted, 300000}));
  // While open: the time left, no start recorded, nothing written.
  fs::remove(path);
  EXPECT_EQ(setup.begin("Chrome", t0 + 1000, true), (SetupGrant{Kind::AlreadyOpen, 299000}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(setup.remaining_ms("chrome", t0 + 299999), 1u);
  EXPECT_EQ(setup.remaining_ms("chrome", t0 + 300000), std::nullopt);
  // An expired window is not finished (false, nothing written).
  EXPECT_FALSE(setup.finish("chrome", t0 + 300000));
  EXPECT_FALSE(fs::exists(path));

  EXPECT_EQ(setup.begin("  BRAVE@/usr/lib/brave ", t0 + 400000, true).kind,
            Kind::Granted);  // brave is chrome
  EXPECT_TRUE(setup.finish("chrome", t0 + 400001));
  EXPECT_EQ(setup.begin("chrome", t0 + 500000, true).kind, Kind::Granted);
  EXPECT_TRUE(setup.finish("chrome", t0 + 500001));
  EXPECT_EQ(setup.retry_in_ms("chrome", t0 + 600000), 3000000u);

  // The fourth: used up until the first start is an hour old (at least 1 ms), then granted again.
  EXPECT_EQ(setup.begin("chrome", t0 + 3599999, true), (SetupGrant{Kind::UsedUp, 1}));
  EXPECT_EQ(setup.views(t0 + 3599999), (std::vector<SetupWindowView>{{"chrome", 0, 1}}));
  EXPECT_EQ(setup.begin("chrome", t0 + 3600000, true).kind, Kind::Granted);

  // The ledger reads back after a restart: the allowance is not refilled.
  auto again = BrowserSetup::kept_at(path);
  EXPECT_EQ(again.ledger(), setup.ledger());
  EXPECT_EQ(again.begin("chrome", t0 + 3600001, true).kind, Kind::AlreadyOpen);
}

TEST_F(LedgerFile, NotNeededAndUnknownRecordNoStart) {
  auto setup = BrowserSetup::kept_at(path);
  EXPECT_EQ(setup.begin("firefox", 1000, false), (SetupGrant{Kind::NotNeeded, 0}));
  for (const auto* key : {"", "   ", "@/usr/lib/firefox", "netscape"})
    EXPECT_EQ(setup.begin(key, 1000, true).kind, Kind::UnknownBrowser);
  EXPECT_FALSE(fs::exists(path));
  // The family's empty entry is written at the next save; a finished window is written as null.
  EXPECT_EQ(setup.begin("chrome", 2000, true).kind, Kind::Granted);
  EXPECT_TRUE(setup.finish("chrome", 3000));
  EXPECT_EQ(text(), R"({"families":{"chrome":{"starts_ms":[2000],"open_until_ms":null},)"
                    R"("firefox":{"starts_ms":[],"open_until_ms":null}}})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LedgerFile, OlderFormsReadAndAFaultyFileStartsEmpty) {
  struct Case {
    const char* text;
    bool read;
  };
  const Case cases[] = {
      {R"({"families":{"chrome":{"starts_ms":[5],"open_until_ms":9,"extra":1}}})", true},
      {R"({"families":{"chrome":[[5],9]}})", true},
      {R"([{"families":{"chrome":{"starts_ms":[5],"open_until_ms":9}}}])", true},
      {R"({"families":{"chrome":{"starts_ms":[5]}}})", true},  // open_until_ms missing: absent
      {R"({"families":{"chrome":{"open_until_ms":9}}})", false},
      {R"({"families":{"chrome":{"starts_ms":[5],"starts_ms":[6]}}})", false},
      {R"({"families":{}} x)", false},
      {R"({})", false},
      {R"({"families":{"chrome":{"starts_ms":[-5]}}})", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto setup = BrowserSetup::kept_at(path);
    EXPECT_EQ(setup.ledger().families.contains("chrome"), c.read) << c.text;
    if (c.read) {
      EXPECT_EQ(setup.ledger().families.at("chrome").starts_ms, std::vector<std::uint64_t>{5});
    }
    EXPECT_EQ(setup.path(), path);
  }
  write(R"({"families":{"chrome":[[5],9]}})");
  EXPECT_EQ(BrowserSetup::kept_at(path).remaining_ms("chrome", 8), 1u);
}

}  // namespace
}  // namespace vantrel_daemon_backend::browser_setup
