// What gRPC C++ accepts as metadata. It aborts the whole process on a value with a byte outside
// printable ASCII under a key that does not end in "-bin", so every value that comes from outside
// (user text, peer text, OS text) goes through sanitize_metadata_value before it becomes metadata.
#pragma once

#include <string>
#include <string_view>

namespace vantrel_runtime {

// True when every byte of `value` is printable ASCII (0x20 to 0x7E).
bool metadata_value_is_legal(std::string_view value) noexcept;

// `value` with every code point outside printable ASCII replaced by one "?" (an ill-formed UTF-8
// byte counts as one code point). Legal values come back unchanged.
std::string sanitize_metadata_value(std::string_view value);

// True when `key` is non-empty and made only of a-z, 0-9, "-", "_" and ".".
bool metadata_key_is_legal(std::string_view key) noexcept;

// True when `key` names a binary header ("-bin" suffix), whose values may hold any bytes.
bool metadata_key_is_binary(std::string_view key) noexcept;

// True when gRPC would accept the pair: a legal key, and a legal value unless the key is binary.
bool metadata_entry_is_legal(std::string_view key, std::string_view value) noexcept;

}  // namespace vantrel_runtime
