#include "core/patterns/idna.h"

#include <unicode/uidna.h>

#include <memory>

#include "core/dns_text.h"

namespace vantrel_core::idna {
namespace {

struct UidnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// One converter for the process; uidna_* functions are thread-safe on a shared instance.
const UIDNA* converter() {
  static const std::unique_ptr<UIDNA, UidnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
    return std::unique_ptr<UIDNA, UidnaCloser>(U_SUCCESS(status) ? p : nullptr);
  }();
  return instance.get();
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::optional<std::string> to_ascii(std::string_view host) {
  if (is_ascii(host)) return vantrel_core::dns_text::ascii_lower(host);
  const UIDNA* idna = converter();
  if (!idna) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || n < 0) return std::nullopt;
  // Errors such as a too-long label are reported in info, not status; a name with them is refused.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return vantrel_core::dns_text::ascii_lower(out);
}

std::string to_ascii_or_keep(std::string_view host) {
  if (auto a = to_ascii(host)) return *a;
  return std::string(host);
}

}  // namespace vantrel_core::idna
