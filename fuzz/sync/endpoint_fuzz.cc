// Any endpoint text is refused with a message naming it, or normalises to a URL that normalises to
// itself, speaks plain text only to a loopback host and hides no user information.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/cloud_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto got = vantrel_sync::client::normalize_cloud_endpoint(text);
  if (!got) {
    if (got.error().find(text) == std::string::npos) std::abort();
    return 0;
  }
  const bool https = got->url.starts_with("https://");
  if (https != got->tls) std::abort();
  if (!https && !got->url.starts_with("http://")) std::abort();
  if (!got->tls && !vantrel_sync::client::is_loopback_host(got->host)) std::abort();
  if (got->host.empty() || got->host.find('@') != std::string::npos) std::abort();
  auto again = vantrel_sync::client::normalize_cloud_endpoint(got->url);
  if (!again || again->url != got->url || again->tls != got->tls) std::abort();
  // Configuring the channel never fails on what normalisation let through, except on the host's
  // characters; it never connects.
  (void)vantrel_sync::client::cloud_endpoint_with_roots(text, std::chrono::seconds(20),
                                                        std::chrono::seconds(10), "/nonexistent");
  return 0;
}
