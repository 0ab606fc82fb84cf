// base64 decoding is canonical (whatever decodes re-encodes to the same text), UTF-8 sanitising
// always yields valid UTF-8 and leaves valid text alone, and trimming stays inside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/runtime/base64.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/metadata.h"
#include "shared/runtime/unicode.h"

using namespace vantrel_runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto variant : {kBase64Standard, kBase64StandardNoPad, kBase64Url, kBase64UrlNoPad}) {
    auto decoded = base64_decode_string(text, variant);
    if (decoded && base64_encode(*decoded, variant) != text) std::abort();
  }
  std::string clean = sanitize_utf8(text);
  if (!is_valid_utf8(clean)) std::abort();
  if (is_valid_utf8(text) && clean != text) std::abort();
  std::string_view trimmed = trim_white_space(clean);
  if (trimmed.data() < clean.data() || trimmed.data() + trimmed.size() > clean.data() + clean.size())
    std::abort();
  if (!is_valid_utf8(to_lower_full(text))) std::abort();
  if (!metadata_value_is_legal(sanitize_metadata_value(text))) std::abort();
  auto hex = hex_decode(text);
  if (hex && hex_encode(*hex).size() != text.size()) std::abort();
  return 0;
}
