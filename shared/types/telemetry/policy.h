// What of a span, log record or error report may leave the machine. Every test here is a pure
// function of its inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/otel_state.h"

namespace vantrel_types::telemetry::policy {

enum class Policy { Standard, Strict };

inline constexpr std::string_view kRedacted = "[redacted]";
// File-name extension of this system's own sources, used by the fallback source name.
inline constexpr std::string_view kSourceExtension = ".cc";
inline constexpr std::string_view kFallbackSource = "unknown.cc";

enum class Rule { Count, Vocab, Query, SourcePath, HttpMethod };

// Strict when any endpoint is off the machine, or the policy text says "strict".
Policy resolve(std::optional<std::string_view> error_url, std::optional<std::string_view> trace_endpoint,
               std::optional<std::string_view> log_endpoint, std::optional<std::string_view> policy_text);

bool url_host_is_loopback(std::string_view url);
bool key_is_sensitive(std::string_view key);
bool value_is_sensitive(std::string_view text);

// Standard policy.
std::optional<std::string> scrub_str(std::string_view key, std::string_view text);
void scrub_value(std::string_view key, AttrValue& value);

// Strict policy.
std::optional<Rule> rule_in(std::string_view key);
std::optional<AttrValue> strict_scalar(std::string_view key, const AttrValue& value);
bool is_vocab(std::string_view text);
// Whether a text that passes the vocabulary or span-name test still names something outside this
// system: a host name (a dot between two labels of letters, digits and hyphens, unless the first label
// is one of this system's own name roots), an IP address, or a long opaque token (a run of 20 or more
// letters and digits with a digit in it, 16 or more hexadecimal digits, or a UUID). The strict policy
// exports such a value or span name as kRedacted.
bool looks_identifying(std::string_view text);
std::optional<std::int64_t> decimal_count(std::string_view text);
bool is_safe_query_text(std::string_view text);
std::string http_method(std::string_view text);
std::string sanitize_source_path(std::string_view path);
bool is_plain_source_path(std::string_view path);
bool is_plain_segment(std::string_view segment);
bool is_safe_span_name(std::string_view name);
bool is_pipeline_target(std::string_view target);
std::string callsite_body(std::string_view level, std::string_view target,
                          std::optional<std::string_view> file, std::optional<std::uint32_t> line);
bool is_callsite_body(std::string_view text);

}  // namespace vantrel_types::telemetry::policy
