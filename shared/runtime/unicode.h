// Unicode helpers over ICU, with the semantics the system's text rules use: full (not simple)
// lower-casing without locale tailoring, the White_Space property for trimming, Alphabetic or
// Numeric for "alphanumeric", and strict UTF-8 (no overlongs, surrogates or code points above
// U+10FFFF). Every function is thread-safe and allocation-bounded by its input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel_runtime {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with each maximal ill-formed subsequence replaced by one U+FFFD (the Unicode
// "substitution of maximal subparts" rule). Valid input comes back unchanged. Use it on every text
// from the operating system (paths, window titles, process names) before it enters a message.
std::string sanitize_utf8(std::string_view text);

// The horizontal ellipsis U+2026 in UTF-8, which marks where a clipped text was cut.
inline constexpr std::string_view kEllipsisUtf8 = "\xE2\x80\xA6";

// `text` (sanitised as above) when it fits in `max_bytes`; otherwise its longest prefix that ends on a
// code point boundary and leaves room for U+2026, followed by U+2026, so the result never exceeds
// `max_bytes` (for `max_bytes` of 3 or more). For a value echoed into an error text or a log line:
// whatever its size, what it adds stays bounded.
std::string clip_utf8(std::string_view text, std::size_t max_bytes);

// The same with the cut in the middle: the start and the end of `text`, joined by " … ", together at
// most `max_bytes` (for `max_bytes` of 16 or more). For a whole error text, whose end often holds the
// cause and whose start says what failed.
std::string clip_utf8_middle(std::string_view text, std::size_t max_bytes);

// Decodes the code point at `pos` of `text` and advances `pos` past it. An ill-formed sequence
// yields U+FFFD and advances past its maximal subpart. REQUIRES: pos < text.size().
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Full lower-case mapping of the whole text, root locale: "İ" becomes "i̇" (i + U+0307),
// "ẞ" becomes "ß", and a final capital sigma becomes "ς". Ill-formed bytes are replaced by U+FFFD.
std::string to_lower_full(std::string_view text);

// Full upper-case mapping of the whole text, root locale ("ß" becomes "SS").
std::string to_upper_full(std::string_view text);

// `text` without leading and trailing code points that have the White_Space property (among them
// U+00A0, U+0085, U+2028 and U+3000; not U+200B or U+FEFF). Returns a view into `text`.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_start_white_space(std::string_view text) noexcept;
std::string_view trim_end_white_space(std::string_view text) noexcept;

// Property tests on one code point.
bool is_white_space(char32_t cp) noexcept;   // White_Space
bool is_alphabetic(char32_t cp) noexcept;    // Alphabetic
bool is_numeric(char32_t cp) noexcept;       // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp) noexcept;  // is_alphabetic || is_numeric

}  // namespace vantrel_runtime
