// The program's read-only pages: which ranges are handed back, and that handing them back drops them
// from the process while what they hold stays as it was.
#include "daemon/server/program_code.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vantrel_daemon_server::program_code::Range;
namespace program_code = vantrel_daemon_server::program_code;

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string perms;
  std::string path;
  long rss_kb = 0;
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Rss:")) {
      if (!out.empty()) out.back().rss_kb = std::strtol(line.c_str() + 4, nullptr, 10);
      continue;
    }
    const auto dash = line.find('-');
    if (dash == std::string::npos || line.find_first_not_of("0123456789abcdef") != dash) continue;
    std::istringstream fields(line);
    std::string range, offset, device, inode;
    Mapping m;
    fields >> range >> m.perms >> offset >> device >> inode >> m.path;
    m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    out.push_back(m);
  }
  return out;
}

// Reads every byte of the ranges (making them resident) and sums them; the address sanitizer's
// guard bytes between constants are among them.
__attribute__((no_sanitize_address)) unsigned long sum_of(const std::vector<Range>& ranges) {
  unsigned long sum = 0;
  for (const auto& r : ranges)
    for (auto p = r.begin; p < r.end; ++p)
      sum = sum * 31 + *reinterpret_cast<const volatile unsigned char*>(p);
  return sum;
}

int runs_from_the_programs_code(int x) {
  return x * 7 + 1;
}

// A megabyte of constants in the program's read-only data, which nothing but the test reads: its pages
// are resident only while they are mapped, whatever code runs around the test.
#define VANTREL_TIMES16(s) s s s s s s s s s s s s s s s s
const char* volatile kConstants =
    VANTREL_TIMES16(VANTREL_TIMES16(VANTREL_TIMES16(VANTREL_TIMES16("0123456789abcdef"))));

// The resident part of the mapping that holds `address`.
long resident_kb_around(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& m : mappings())
    if (m.begin <= at && at < m.end) return m.rss_kb;
  return -1;
}

TEST(ProgramCode, ListsWholePagesOfTheProgramsOwnFileThatNothingWrites) {
  const auto ranges = program_code::read_only_ranges();
  ASSERT_FALSE(ranges.empty());
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const auto maps = mappings();
  bool holds_this_code = false;
  // The middle of the mapping this test's code runs from: a function can sit in a page the code
  // shares with the segment before it, which the ranges leave out, but the mapping's middle pages
  // are the code's alone.
  const auto function = reinterpret_cast<std::uintptr_t>(&runs_from_the_programs_code);
  std::uintptr_t code = 0;
  for (const auto& m : maps)
    if (m.begin <= function && function < m.end) code = (m.begin + (m.end - m.begin) / 2) & ~(page - 1);
  ASSERT_NE(code, 0u);
  for (const auto& r : ranges) {
    EXPECT_EQ(r.begin % page, 0u);
    EXPECT_EQ(r.end % page, 0u);
    EXPECT_LT(r.begin, r.end);
    holds_this_code = holds_this_code || (r.begin <= code && code < r.end);
    // Every page of the range is mapped from the program's file and none of it is writable.
    for (const auto& m : maps) {
      if (!(m.begin < r.end && r.begin < m.end)) continue;
      EXPECT_EQ(m.perms.find('w'), std::string::npos) << m.perms << " " << m.path;
      EXPECT_EQ(m.path, exe);
    }
  }
  EXPECT_TRUE(holds_this_code);
}

TEST(ProgramCode, HandingBackDropsThePagesAndKeepsWhatTheyHold) {
  const auto ranges = program_code::read_only_ranges();
  const unsigned long before_sum = sum_of(ranges);
  const long before_kb = resident_kb_around(kConstants);
  ASSERT_GE(before_kb, 1024);
  auto handed = program_code::hand_back();
  ASSERT_TRUE(handed.has_value()) << handed.error().message;
  const long after_kb = resident_kb_around(kConstants);
  std::size_t spanned = 0;
  for (const auto& r : ranges) spanned += r.end - r.begin;
  EXPECT_EQ(*handed, spanned);
  EXPECT_LT(after_kb, before_kb / 2) << "before " << before_kb << " kB, after " << after_kb << " kB";
  // The pages come back from the file as they were, and the code in them runs.
  EXPECT_EQ(runs_from_the_programs_code(6), 43);
  EXPECT_EQ(sum_of(ranges), before_sum);
}

}  // namespace
