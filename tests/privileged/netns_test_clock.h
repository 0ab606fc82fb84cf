// A wall clock the test moves, for the test-clock builds of the daemon and of the root helper: the
// time is read, at every clock read, from a file holding Unix milliseconds (the real time while the
// file is missing or unreadable). Steady time and sleeps are the real ones. Only executables built
// with the tests use it, so nothing a user can reach moves the clock of an installed one.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "shared/runtime/clock.h"

namespace vantrel_test {

class FileClock final : public vantrel_runtime::Clock {
 public:
  explicit FileClock(std::string path) : path_(std::move(path)) {}
  std::int64_t now_unix_ms() const override {
    std::ifstream in(path_);
    std::int64_t ms = 0;
    if (in >> ms) return ms;
    return real_.now_unix_ms();
  }
  vantrel_runtime::SteadyTime now_steady() const override { return real_.now_steady(); }
  asio::awaitable<void> sleep_until(vantrel_runtime::SteadyTime deadline) override {
    co_await real_.sleep_until(deadline);
  }

 private:
  std::string path_;
  vantrel_runtime::SystemClock real_;
};

// Moves the clock of `file` to `unix_ms`. The time is written to a file beside it that then takes its
// name, so a read at any moment finds the old time or the new one. Rewriting the file in place would
// leave it empty between the truncation and the write, and an empty file reads as the real time: a
// daemon looking then sees its clock jump back by however far the test had moved it.
inline void move_file_clock(const std::filesystem::path& file, std::int64_t unix_ms) {
  std::filesystem::path next = file;
  next += ".next";
  {
    std::ofstream out(next, std::ios::trunc);
    out << unix_ms;
    out.close();
    if (!out) throw std::runtime_error("cannot write the test clock " + next.string());
  }
  std::filesystem::rename(next, file);
}

// The clock of VANTREL_TEST_CLOCK_FILE (the real time when it is not set).
inline std::unique_ptr<vantrel_runtime::Clock> clock_from_environment() {
  const char* path = std::getenv("VANTREL_TEST_CLOCK_FILE");
  return std::make_unique<FileClock>(path ? path : "");
}

}  // namespace vantrel_test
