#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/id_key.h"
#include "shared/types/telemetry/remote_ratio.h"

namespace vantrel_types::telemetry {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vt-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

using Gate = TempDir;

TEST(Destination, FileContents) {
  using error_destination::Destination;
  using error_destination::from_file_contents;
  EXPECT_EQ(from_file_contents("off\n"), Destination::Off);
  EXPECT_EQ(from_file_contents(" local\t"), Destination::Local);
  EXPECT_EQ(from_file_contents("Off"), Destination::Production);
  EXPECT_EQ(from_file_contents("off" + std::string(62, ' ')), Destination::Production);  // 65 bytes
  EXPECT_EQ(from_file_contents(""), Destination::Production);
  EXPECT_EQ(error_destination::parse("local"), Destination::Local);
  EXPECT_FALSE(error_destination::parse(" local"));
}

TEST_F(Gate, MarkerAndDestination) {
  auto marker = dir_ / "consent";
  auto gate = diagnostics::DiagnosticsGate::marker(marker);
  EXPECT_FALSE(gate.is_open());
  write("consent", "");
  EXPECT_TRUE(gate.is_open());
  write("destination", "off\n");
  EXPECT_FALSE(gate.is_open());
  write("destination", "production");
  EXPECT_TRUE(gate.is_open());
  fs::remove(marker);
  fs::create_directory(marker);
  EXPECT_FALSE(gate.is_open());  // a directory is not consent
}

TEST_F(Gate, CheckCachesAndForExportSkipsLoopback) {
  auto marker = dir_ / "consent";
  auto gate = diagnostics::DiagnosticsGate::marker(marker);
  EXPECT_FALSE(diagnostics::GateCheck::for_export("daemon", "http://127.0.0.1:4318/v1/traces", gate));
  EXPECT_FALSE(diagnostics::GateCheck::for_export("server", "https://c.example", gate));
  EXPECT_FALSE(diagnostics::GateCheck::for_export("daemon", "https://c.example",
                                                  diagnostics::DiagnosticsGate::none()));
  auto check = diagnostics::GateCheck::for_export("daemon", "https://c.example", gate);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->recently_open());
  write("consent", "");
  EXPECT_FALSE(check->recently_open());  // cached for about a second
  EXPECT_TRUE(check->check_now());
  EXPECT_TRUE(check->recently_open());
}

TEST(RelayedGate, OpenWhileDeadlineAhead) {
  auto consent = std::make_shared<diagnostics::RelayedConsent>();
  auto gate = diagnostics::DiagnosticsGate::relayed(consent);
  EXPECT_FALSE(gate.is_open());
  consent->relayed_until = diagnostics::epoch::millis() + 1 + 60000;
  EXPECT_TRUE(gate.is_open());
  EXPECT_EQ(consent->debug(), "RelayedConsent(open)");
}

TEST(IdKey, KeyTexts) {
  using policy::parse_key_bytes;
  EXPECT_EQ(parse_key_bytes(std::string(32, 'a'))->size(), 16u);
  EXPECT_FALSE(parse_key_bytes(std::string(30, 'a')));
  EXPECT_FALSE(parse_key_bytes(std::string(24, 'a')));  // 12 bytes of hex, never tried as base64
  EXPECT_EQ(parse_key_bytes("ABCDEFGHIJKLMNOPQRSTUVWX")->size(), 18u);
  EXPECT_EQ(parse_key_bytes("  " + std::string(32, 'b') + "\n")->size(), 16u);
  EXPECT_EQ(parse_key_bytes("ABCDEFGHIJKLMNOPQRSTUVA").value_or(policy::Bytes{}).size(),
            17u);  // 23 chars: unpadded base64, no leftovers
  EXPECT_FALSE(parse_key_bytes("ABCDEFGHIJKLMNOPQRSTUVWé"));
  EXPECT_FALSE(parse_key_bytes("AAAAAAAAAAAAAAAAAAAAAAB"));  // leftover bits not zero
}

TEST(IdKey, KeyedIdsAreStableAndNeverZero) {
  auto key = *policy::IdKey::parse(std::string(64, '1'));
  auto again = *policy::IdKey::parse(std::string(64, '1'));
  EXPECT_EQ(key.span(42), again.span(42));
  EXPECT_NE(key.span(42), 42u);
  EXPECT_EQ(key.span(0), 0u);
  EXPECT_EQ(key.trace(0), 0u);
  EXPECT_EQ(high64(key.trace(5)), 0u);
  EXPECT_EQ(key.debug(), "IdKey(<redacted>)");
  SpanContext mapped{7, 9, 1, true, "vantrel=mapped"};
  auto keyed = key.span_context(mapped);
  EXPECT_EQ(keyed.trace_id, 7u);
  EXPECT_EQ(keyed.span_id, key.span(9));
  EXPECT_TRUE(keyed.trace_state.empty());
  EXPECT_TRUE(keyed.remote);
}

TEST_F(TempDir, SharedKeyFileIsPublishedOnceAcrossProcesses) {
  auto path = dir_ / "id-key";
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto key = policy::IdKey::shared_file(path);
      std::ofstream(dir_ / ("span." + std::to_string(i))) << key.span(1234);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  std::string first = read("span.0");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(read("span." + std::to_string(i)), first);
  std::string text = read("id-key");
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string().starts_with(".id-key");
  EXPECT_EQ(entries, 0u);  // no temporary file left
}

TEST_F(TempDir, GarbageKeyFileFallsBackAndStays) {
  write("id-key", "garbage");
  auto key = policy::IdKey::shared_file(dir_ / "id-key");
  auto process = policy::IdKey::for_process();
  EXPECT_EQ(key.span(99), process.span(99));
  EXPECT_EQ(read("id-key"), "garbage");
  EXPECT_FALSE(key.loaded_state());
}

using Ratio = TempDir;

TEST_F(Ratio, WriteReadAndRefresh) {
  using namespace std::chrono;
  auto path = dir_ / "trace-ratio";
  system_clock::time_point t0{seconds(1'700'000'000)};
  EXPECT_FALSE(remote_ratio::write_at(path, seconds(3600), t0, 0.25));
  EXPECT_EQ(read("trace-ratio"), "0.25 1700003600\n");
  EXPECT_EQ(remote_ratio::read_at(path, t0 + seconds(3599)), 0.25);
  EXPECT_FALSE(remote_ratio::read_at(path, t0 + seconds(3600)));
  // Unchanged within half the time to live: not rewritten.
  EXPECT_FALSE(remote_ratio::write_at(path, seconds(3600), t0 + seconds(1700), 0.25));
  EXPECT_EQ(read("trace-ratio"), "0.25 1700003600\n");
  EXPECT_FALSE(remote_ratio::write_at(path, seconds(3600), t0 + seconds(1801), 0.25));
  EXPECT_EQ(read("trace-ratio"), "0.25 1700005401\n");
  EXPECT_FALSE(remote_ratio::write_at(path, hours(24 * 30), t0, 1.5));
  EXPECT_EQ(read("trace-ratio"), "1 1700604800\n");
  EXPECT_FALSE(remote_ratio::write_at(path, seconds(10), t0, std::nan("")));
  EXPECT_EQ(read("trace-ratio"), "1 1700604800\n");
  EXPECT_FALSE(remote_ratio::read_at(path, t0 - seconds(1)));  // more than 7 days ahead
}

TEST(RatioParse, Contents) {
  EXPECT_EQ(remote_ratio::parse("5e-1\t\n\n+17"), std::make_pair(0.5, std::uint64_t{17}));
  for (const char* bad : {"0.5", "0.5 1 2", "1.5 1", "0.5 -1", "0.5 1e3", "nan 1", "0.5 +"})
    EXPECT_FALSE(remote_ratio::parse(bad)) << bad;
}

TEST_F(Ratio, AcceptStoresAndRemoves) {
  remote_ratio::set_dir(dir_);
  remote_ratio::accept(remote_ratio::TelemetryHint{0.5, 3600});
  EXPECT_EQ(remote_ratio::current(), 0.5);
  remote_ratio::accept(std::nullopt);
  EXPECT_EQ(remote_ratio::current(), 0.5);
  remote_ratio::accept(remote_ratio::TelemetryHint{0.5, 0});
  EXPECT_FALSE(remote_ratio::current());
  EXPECT_FALSE(fs::exists(dir_ / "trace-ratio"));
  remote_ratio::accept(remote_ratio::TelemetryHint{0.5, 0});  // removing a missing file is fine
  remote_ratio::set_dir(std::nullopt);
  EXPECT_FALSE(remote_ratio::current());
}

}  // namespace
}  // namespace vantrel_types::telemetry
