// The JSON form of the domain records, as the stores and the sync bases keep them. Writers build
// sorted trees (keys in ascending byte order), except block lists, which are written field by
// field in declaration order. Readers accept the older spellings ("dns_mapping", lock "restart"),
// ignore unknown keys, and fail as a whole at the first problem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain.h"
#include "shared/runtime/error.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_core::domain {
// A list of entries as a JSON array of strings.
void to_json(vantrel_runtime::Json& out, const EntryList& list);
}  // namespace vantrel_core::domain

namespace vantrel_runtime {
// A list of entries read from a JSON array of strings, with the texts of a vector of strings.
template <>
struct JsonRead<vantrel_core::domain::EntryList> {
  static Result<vantrel_core::domain::EntryList> read(const Json& value);
};
}  // namespace vantrel_runtime

namespace vantrel_core::json_form {

using vantrel_runtime::Json;

// How deep the JSON form of one profile can nest, its own object counting as level 1, when its
// condition nests as deep as the system allows: two levels to the condition's root, three for each
// and or or node ({"and": {"expressions": [...]}}), and five for the deepest leaf (a network leaf's
// list of hashes, each a list of bytes). tests/json_form_test.cc builds that profile and measures it.
inline constexpr std::size_t kProfileJsonDepth = 2 + 3 * domain::kMaxConditionNesting + 4;
// The nesting cap of a document that keeps profiles as rows (the profile store, its backup, sync
// bases): the profile's own depth with room for the levels the document puts around its rows.
inline constexpr std::size_t kProfileDocumentDepth = kProfileJsonDepth + 16;

Json profile_to_json(const domain::Profile& p);
Json rules_to_json(const domain::Rules& r);
Json expr_to_json(const domain::Expr& e);
Json lock_to_json(const domain::LockType& l);
Json session_to_json(const domain::Session& s);
Json served_break_to_json(const peer_clock::ServedBreak& b);
// Compact text of a block list: {"id":..,"name":..,"kind":..,"entries":[..]} in that order.
std::string block_list_to_string(const domain::BlockList& b);
// Compact text of a profile (sorted keys).
std::string profile_to_string(const domain::Profile& p);

vantrel_runtime::Result<domain::Profile> profile_from_json(const Json& v);
vantrel_runtime::Result<domain::Rules> rules_from_json(const Json& v);
vantrel_runtime::Result<domain::Expr> expr_from_json(const Json& v);
vantrel_runtime::Result<domain::LockType> lock_from_json(const Json& v);
vantrel_runtime::Result<domain::Session> session_from_json(const Json& v);
vantrel_runtime::Result<domain::BlockList> block_list_from_json(const Json& v);
vantrel_runtime::Result<peer_clock::ServedBreak> served_break_from_json(const Json& v);

// Strict parse (duplicate keys, a depth cap of kProfileJsonDepth for a profile) followed by the record
// reader.
vantrel_runtime::Result<domain::Profile> parse_profile(std::string_view text);

// The profile of `text` (one JSON object, nested no deeper than `max_depth`) read without the tree,
// for the stores' large reads: a text this returns a profile for is one parse_strict and
// profile_from_json accept, to an equal profile. It gives up (nullopt) on whatever it does not read
// to exactly that: any fault, an unknown key or an older spelling, an escaped key, a null where the
// field has a default. The caller then reads the text through the tree, which gives the verdict and
// its text.
std::optional<domain::Profile> profile_from_text(std::string_view text, std::size_t max_depth);
vantrel_runtime::Result<domain::BlockList> parse_block_list(std::string_view text);

}  // namespace vantrel_core::json_form
