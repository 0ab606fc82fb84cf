// What is wrong with a block entry a user typed, said before it is saved, by the rules enforcement
// reads it with: an entry with regular-expression syntax must parse, a plain entry names a host
// (websites may add a path), and a host is made of name characters. The same entries are accepted
// by the daemon as they stand; this only tells the user that one of them would block nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel_core::entry_check {

enum class EntryKind { Website, DnsName };

struct EntryVerdict {
  // What is wrong, in a sentence for the user; nothing when enforcement can read the entry.
  std::optional<std::string> problem;
  // For a readable website entry that names a whole host (`web_filter_host`): that host, which can
  // be blocked by DNS name too.
  std::optional<std::string> host;
};

// `entry` is taken trimmed of white space at both ends.
EntryVerdict check(EntryKind kind, std::string_view entry);

}  // namespace vantrel_core::entry_check
