#include "shared/types/telemetry/id_key.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "shared/runtime/base64.h"
#include "shared/runtime/hex.h"
#include "shared/types/telemetry/trace_ids.h"

namespace vantrel_types::telemetry::policy {

struct IdKey::Source {
  enum Kind { Fixed, SharedFile, Relayed } kind;
  std::shared_ptr<const IdKeyState> fixed;
  std::filesystem::path path;
  std::shared_ptr<diagnostics::RelayedConsent> consent;
  mutable std::mutex mu;  // serialises load attempts; guards `loaded` and `last_failure`
  mutable std::shared_ptr<const IdKeyState> loaded;
  mutable std::optional<std::chrono::steady_clock::time_point> last_failure;
};

namespace {

Bytes fresh_key() {
  Bytes key;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t v = VantrelIds::random_u64();
    for (int b = 7; b >= 0; --b) key.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  return key;
}

std::optional<Bytes> read_key_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_key_bytes(ss.str());
}

const std::shared_ptr<const IdKeyState>& process_key() {
  static const auto key = IdKeyState::make(fresh_key());
  return key;
}

// Publishes a new key at `path`: exclusive temporary file, then a hard link (fails if the key
// file exists). Nothing when any step fails.
std::optional<Bytes> publish(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::nullopt;
  }
  Bytes key = fresh_key();
  auto tmp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                    format_trace_id16(VantrelIds::random_u64()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::string text = key_hex(key) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0 &&
            ::link(tmp.c_str(), path.c_str()) == 0;
  ::close(fd);
  ::unlink(tmp.c_str());
  if (!ok) return std::nullopt;
  return key;
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::shared_ptr<const IdKeyState> IdKeyState::make(Bytes key) {
  auto s = std::make_shared<IdKeyState>();
  s->key = std::move(key);
  return s;
}

std::string key_hex(const Bytes& key) {
  return vantrel_runtime::hex_encode(std::span<const std::uint8_t>(key));
}

std::optional<Bytes> parse_key_bytes(std::string_view text) {
  text = vantrel_runtime::trim_white_space(text);
  std::optional<Bytes> out;
  if (auto hex = vantrel_runtime::hex_decode(text)) {
    out = std::move(*hex);
  } else {
    for (auto variant : {vantrel_runtime::kBase64Standard, vantrel_runtime::kBase64StandardNoPad,
                         vantrel_runtime::kBase64Url, vantrel_runtime::kBase64UrlNoPad}) {
      if (auto b = vantrel_runtime::base64_decode(text, variant)) {
        out = std::move(*b);
        break;
      }
    }
  }
  if (!out || out->size() < 16) return std::nullopt;
  return out;
}

std::optional<IdKey> IdKey::parse(std::string_view text) {
  auto bytes = parse_key_bytes(text);
  if (!bytes) return std::nullopt;
  auto s = std::make_shared<Source>();
  s->kind = Source::Fixed;
  s->fixed = IdKeyState::make(std::move(*bytes));
  return IdKey(s);
}

IdKey IdKey::for_process() {
  auto s = std::make_shared<Source>();
  s->kind = Source::Fixed;
  s->fixed = process_key();
  return IdKey(s);
}

IdKey IdKey::shared_file(std::filesystem::path path) {
  auto s = std::make_shared<Source>();
  s->kind = Source::SharedFile;
  s->path = std::move(path);
  return IdKey(s);
}

IdKey IdKey::relayed(std::shared_ptr<diagnostics::RelayedConsent> consent) {
  auto s = std::make_shared<Source>();
  s->kind = Source::Relayed;
  s->consent = std::move(consent);
  return IdKey(s);
}

std::shared_ptr<const IdKeyState> IdKey::loaded_state() const {
  const Source& s = *source_;
  if (s.kind == Source::Fixed) return s.fixed;
  state();  // may load or take up a relayed key
  std::lock_guard lock(s.mu);
  return s.loaded;
}

std::shared_ptr<const IdKeyState> IdKey::state() const {
  const Source& s = *source_;
  switch (s.kind) {
    case Source::Fixed:
      return s.fixed;
    case Source::Relayed: {
      std::lock_guard lock(s.mu);
      if (s.loaded) return s.loaded;
      if (s.consent) {
        if (auto key = s.consent->expected_key()) {
          s.loaded = IdKeyState::make(std::move(*key));
          return s.loaded;
        }
      }
      return process_key();
    }
    case Source::SharedFile: {
      std::lock_guard lock(s.mu);
      if (s.loaded) return s.loaded;
      auto now = std::chrono::steady_clock::now();
      if (s.last_failure && now - *s.last_failure < std::chrono::seconds(5)) return process_key();
      std::optional<Bytes> key = read_key_file(s.path);
      if (!key) {
        key = publish(s.path);
        if (!key) key = read_key_file(s.path);
      }
      if (!key) {
        s.last_failure = now;
        return process_key();
      }
      s.loaded = IdKeyState::make(std::move(*key));
      return s.loaded;
    }
  }
  return process_key();
}

std::array<std::uint8_t, 32> IdKey::mac(const std::uint8_t* data, std::size_t len) const {
  auto st = state();
  std::array<std::uint8_t, 32> out{};
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), st->key.data(), static_cast<int>(st->key.size()), data, len, out.data(), &out_len);
  return out;
}

std::uint64_t IdKey::span(std::uint64_t span_id) const {
  if (span_id == 0) return 0;
  std::uint8_t buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(span_id >> (8 * (7 - i)));
  auto m = mac(buf, 8);
  std::uint64_t v = be64(m.data());
  return v == 0 ? 1 : v;
}

u128 IdKey::trace(u128 trace_id) const {
  if (trace_id == 0) return 0;
  std::uint8_t buf[16];
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<std::uint8_t>(trace_id >> (8 * (15 - i)));
  auto m = mac(buf, 16);
  std::uint64_t v = be64(m.data());
  return v == 0 ? 1 : v;
}

u128 IdKey::exported_trace_id(const SpanContext& ctx) const {
  if (trace_state_says(ctx.trace_state, "mapped")) return ctx.trace_id;
  return trace(ctx.trace_id);
}

SpanContext IdKey::span_context(const SpanContext& ctx) const {
  SpanContext out;
  out.trace_id = exported_trace_id(ctx);
  out.span_id = span(ctx.span_id);
  out.flags = ctx.flags;
  out.remote = ctx.remote;
  return out;
}

}  // namespace vantrel_types::telemetry::policy
