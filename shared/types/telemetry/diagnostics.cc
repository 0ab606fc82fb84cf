#include "shared/types/telemetry/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "shared/types/telemetry/policy.h"
#include "shared/types/telemetry/remote_ratio.h"

namespace vantrel_types::telemetry {

namespace diagnostics {
namespace {
std::mutex g_gate_mu;
DiagnosticsGate g_gate;
}  // namespace

std::uint64_t epoch::millis() {
  static const auto start = std::chrono::steady_clock::now();
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool RelayedConsent::set_expected_key_once(std::vector<std::uint8_t> key) {
  std::lock_guard lock(mu_);
  if (key_) return false;
  key_ = std::move(key);
  return true;
}

std::optional<std::vector<std::uint8_t>> RelayedConsent::expected_key() const {
  std::lock_guard lock(mu_);
  return key_;
}

bool RelayedConsent::is_open() const {
  std::uint64_t now = epoch::millis();
  if (now == UINT64_MAX) return false;
  return now + 1 < relayed_until.load(std::memory_order_acquire);
}

bool DiagnosticsGate::is_open() const {
  if (auto* r = as_relayed()) return r->consent && r->consent->is_open();
  if (auto* m = as_marker()) {
    struct stat st {};
    if (::stat(m->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return error_destination::read_beside(m->path) == error_destination::Destination::Production;
  }
  return false;
}

std::string DiagnosticsGate::debug() const {
  if (auto* m = as_marker()) return "Marker(\"" + m->path.string() + "\")";
  if (auto* r = as_relayed())
    return "Relayed(" + (r->consent ? r->consent->debug() : std::string("none")) + ")";
  return "None";
}

void set_gate(DiagnosticsGate gate) {
  std::optional<std::filesystem::path> dir;
  if (auto* m = gate.as_marker()) {
    if (m->path.has_parent_path()) dir = m->path.parent_path();
  }
  remote_ratio::set_dir(std::move(dir));
  std::lock_guard lock(g_gate_mu);
  g_gate = std::move(gate);
}

DiagnosticsGate gate() {
  std::lock_guard lock(g_gate_mu);
  return g_gate;
}

std::shared_ptr<GateCheck> GateCheck::for_export(std::string_view component, std::string_view endpoint,
                                                 const DiagnosticsGate& gate) {
  if (gate.is_none() || component == "server" || policy::url_host_is_loopback(endpoint)) return nullptr;
  return std::make_shared<GateCheck>(gate);
}

bool GateCheck::recently_open() {
  if (gate_.as_relayed()) return gate_.is_open();
  std::uint64_t ms = epoch::millis();
  std::uint64_t stamp = ms == UINT64_MAX ? UINT64_MAX : ms + 1;
  std::uint64_t seen = checked_at_.load(std::memory_order_acquire);
  if (seen != 0 && (stamp > seen ? stamp - seen : 0) < 1000) return open_.load(std::memory_order_acquire);
  if (!checked_at_.compare_exchange_strong(seen, stamp, std::memory_order_acq_rel))
    return open_.load(std::memory_order_acquire);
  bool open = gate_.is_open();
  open_.store(open, std::memory_order_release);
  std::uint64_t fresh = epoch::millis();
  checked_at_.store(fresh == UINT64_MAX ? UINT64_MAX : fresh + 1, std::memory_order_release);
  return open;
}

bool GateCheck::check_now() {
  bool open = gate_.is_open();
  open_.store(open, std::memory_order_release);
  std::uint64_t fresh = epoch::millis();
  checked_at_.store(fresh == UINT64_MAX ? UINT64_MAX : fresh + 1, std::memory_order_release);
  return open;
}

}  // namespace diagnostics

namespace error_destination {

std::optional<Destination> parse(std::string_view word) {
  if (word == "production") return Destination::Production;
  if (word == "local") return Destination::Local;
  if (word == "off") return Destination::Off;
  return std::nullopt;
}

Destination from_file_contents(std::string_view bytes) {
  if (bytes.size() > 64) return Destination::Production;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!bytes.empty() && ws(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && ws(bytes.back())) bytes.remove_suffix(1);
  // Only the ASCII words matter, so invalid UTF-8 can never match them: production.
  if (bytes == "off") return Destination::Off;
  if (bytes == "local") return Destination::Local;
  return Destination::Production;
}

std::filesystem::path path_beside(const std::filesystem::path& marker) {
  return marker.parent_path() / "destination";
}

Destination read_beside(const std::filesystem::path& marker) {
  int fd = ::open(path_beside(marker).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Destination::Production;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Destination::Production;
  }
  char buf[65];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Destination::Production;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return from_file_contents(std::string_view(buf, got));
}

}  // namespace error_destination
}  // namespace vantrel_types::telemetry
