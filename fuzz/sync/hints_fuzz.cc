// The hint parsers, the markers and the refusal test on any bytes: a marker written is read back,
// and nothing crashes on what a server or an old error text may hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/load_shed/channel.h"
#include "sync/load_shed/retry.h"
#include "sync/transport.h"
#include "sync/update_required.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ls = vantrel_sync::load_shed;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto hint = ls::parse_hint_value(text);
  if (hint && hint->count() < 0) std::abort();
  auto in_text = ls::hint_in_text(text);
  if (in_text) {
    // A hint written as a marker reads back as its whole milliseconds.
    const std::string marked = ls::with_hint_marker("x", in_text);
    auto back = ls::hint_in_text(marked);
    if (!back || back->count() / 1'000'000 != in_text->count() / 1'000'000) std::abort();
  }
  (void)ls::is_server_busy_error(text);
  auto message = vantrel_sync::update_required::update_required_message(text);
  if (message.has_value() != vantrel_sync::update_required::is_update_required_error(text)) std::abort();
  (void)vantrel_sync::transport::accept_encoding_lists_zstd(&text);

  vantrel_sync::grpc_call::UnaryAttempt attempt;
  const int code = size > 0 ? data[0] % 17 : 0;
  attempt.status = vantrel_sync::call::Status(static_cast<grpc::StatusCode>(code), text);
  attempt.status.metadata.add("retry-after-ms", text);
  attempt.headers_received = size > 1 && (data[1] & 1);
  auto refusal = ls::channel::answer_refusal(attempt);
  if (refusal.refused() && (attempt.headers_received || code == 0)) std::abort();
  (void)vantrel_sync::transport::classify_rpc_error("pull_changes", attempt.status);
  const ls::RetryPolicy policy = ls::kCloudPolicy;
  auto wait = policy.next_wait_hinted(static_cast<std::uint32_t>(size), ls::Nanos(size * 1000), hint, 0.5);
  if (wait && *wait > policy.deadline) std::abort();
  return 0;
}
