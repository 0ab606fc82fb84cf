#include "platform/boot_clock/boot_clock.h"

#include <sys/syscall.h>
#include <time.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace vantrel_platform::boot_clock {
namespace {

std::string read_small_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::int64_t> to_int(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// clock_gettime(CLOCK_BOOTTIME) straight from the kernel: no call into any library (not the C
// library's clock_gettime, not its syscall(), not the vDSO), so no library preloaded in front of the
// process can answer in its place. 0, or the kernel's negative error number.
long kernel_boot_time(timespec* ts) {
#if defined(__x86_64__)
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "0"(static_cast<long>(SYS_clock_gettime)), "D"(static_cast<long>(CLOCK_BOOTTIME)),
                     "S"(ts)
                   : "rcx", "r11", "memory");
  return r;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = SYS_clock_gettime;
  register long x0 __asm__("x0") = CLOCK_BOOTTIME;
  register timespec* x1 __asm__("x1") = ts;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1) : "memory");
  return x0;
#else
#error "the boot clock is read by a system call of its own on x86-64 and arm64 only"
#endif
}

}  // namespace

std::optional<std::int64_t> parse_boottime_offset_ms(std::string_view text) {
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::string_view fields[3];
    int n = 0;
    while (!line.empty() && n < 4) {
      auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto stop = line.find_first_of(" \t");
      if (n < 3) fields[n] = line.substr(0, stop);
      ++n;
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    // The clock is named ("boottime") or numbered (CLOCK_BOOTTIME is 7) depending on the kernel.
    if (n == 0 || (fields[0] != "boottime" && fields[0] != "7")) continue;
    if (n != 3) return std::nullopt;
    auto secs = to_int(fields[1]), nanos = to_int(fields[2]);
    if (!secs || !nanos) return std::nullopt;
    return *secs * 1000 + *nanos / 1'000'000;
  }
  return 0;
}

BootClock::BootClock() {
  // Inside a time namespace the boot clock is shifted by its offset; without the file there is none.
  const std::string offsets = read_small_file("/proc/self/timens_offsets");
  offset_ms_ = offsets.empty() ? std::optional<std::int64_t>(0) : parse_boottime_offset_ms(offsets);
  boot_id_ = read_small_file("/proc/sys/kernel/random/boot_id");
  while (!boot_id_.empty() && (boot_id_.back() == '\n' || boot_id_.back() == ' ')) boot_id_.pop_back();
}

std::optional<BootReading> BootClock::read() const {
  if (!offset_ms_ || boot_id_.empty()) return std::nullopt;
  timespec ts{};
  if (kernel_boot_time(&ts) != 0) return std::nullopt;
  const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  return BootReading{boot_id_, ms - *offset_ms_};
}

}  // namespace vantrel_platform::boot_clock
