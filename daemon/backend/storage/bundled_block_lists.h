// The shipped block lists: four domain lists that are part of the executable, each in the user's
// catalog twice (as a "dns" list and as a "websites" list). `ShippedLists` is the one place that knows
// them: it seeds them into a catalog that lacks them, decides which stored lists are exact copies (so
// block_lists.json can store them by reference, a body digest instead of the entries), turns references
// back into lists, and reports references this build cannot honour.
//
// A directory named by VANTREL_BUNDLED_DOMAIN_LISTS_DIR replaces the compiled-in bodies; its files are
// read afresh by every call. The compiled-in records are computed once per process, on first use.
//
// Any thread. Nothing here writes a file or returns an error.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain.h"
#include "shared/types/messages/block_list_body.h"

namespace vantrel_daemon_backend::storage::bundled_block_lists {

namespace fs = std::filesystem;
using vantrel_core::domain::BlockList;
using vantrel_core::domain::BlockListKind;
using Digest = vantrel_types::block_list_body::Digest;
using BlockListMap = std::map<std::string, BlockList>;

inline constexpr std::string_view kOverrideDirEnv = "VANTREL_BUNDLED_DOMAIN_LISTS_DIR";

// One row of the shipped table, in seeding order.
struct ShippedRow {
  std::string_view file_name;
  std::string_view dns_id;
  std::string_view dns_name;
  std::string_view websites_id;
  std::string_view websites_name;
  bool by_reference = true;
};
std::span<const ShippedRow> shipped_table();

// The compiled-in body of table row `row` (empty past the table).
std::string_view embedded_body(std::size_t row);

// One body per table row: its digest, its number of entries, and how it was loaded.
struct BodyRecord {
  enum class Mark { Absent, Verbatim, Parsed };
  Mark mark = Mark::Absent;
  Digest digest{};
  std::size_t count = 0;
};

// Domain-line format: lines split at line feeds (a carriage return before one belongs to it), trimmed
// of white space, empty lines and lines starting with "#" skipped, a line with an upper-case ASCII or
// any non-ASCII character lower-cased in full. Nothing else is checked; duplicates stay in file order.
std::vector<std::string> parse_domain_lines(std::string_view text);

// A fresh copy of a shipped list under one of its ids.
BlockList fresh_copy(const ShippedRow& row, std::string_view id, std::vector<std::string> entries);

class ShippedLists {
 public:
  // With the override directory when VANTREL_BUNDLED_DOMAIN_LISTS_DIR is set and not blank after
  // trimming, else with the compiled-in bodies. Reads the environment on every call.
  static ShippedLists this_build();
  static ShippedLists with_override(std::optional<fs::path> dir);

  const std::optional<fs::path>& override_dir() const { return override_dir_; }
  bool uses_embedded() const { return !override_dir_.has_value(); }

  // The row's domains, or nothing (with a warning) when the row cannot be loaded.
  std::optional<std::vector<std::string>> entries(const ShippedRow& row) const;
  // One record per table row, in table order.
  std::vector<BodyRecord> bodies() const;

  struct Restored {
    BlockListMap lists;
    std::vector<std::string> newer_copies;  // ascending
    std::vector<std::string> not_shipped;   // ascending
    bool seeded = false;
  };
  // A list stored by reference, and the digest it was stored with.
  struct Reference {
    BlockList list;  // id, name, kind; no entries
    std::optional<Digest> digest;
  };
  Restored restore(std::vector<BlockList> whole, std::vector<Reference> references) const;
  // `restore` with no references: every loadable shipped list present.
  Restored seed(BlockListMap lists) const;

  struct Split {
    std::vector<BlockList> whole;
    std::vector<std::pair<BlockList, Digest>> by_reference;  // each with the digest to store
  };
  // Which lists to store whole and which by reference (an exact copy of a shipped list under its own
  // id, name and kind), in the map's order.
  Split split(const BlockListMap& lists) const;
  // The decision of `split` for one list held under `id`: the digest to store it by reference with, or
  // nothing when it is stored whole. `records` keeps the bodies' records between calls (read on first
  // need).
  std::optional<Digest> reference_digest(const std::string& id, const BlockList& list,
                                         std::optional<std::vector<BodyRecord>>& records) const;
  // Whether `id` is one of the shipped lists' ids (only those can be stored by reference).
  static bool is_shipped_id(std::string_view id);

 private:
  explicit ShippedLists(std::optional<fs::path> dir) : override_dir_(std::move(dir)) {}
  std::vector<BodyRecord> compute_bodies() const;
  bool equals_shipped(const BlockList& list, std::size_t row, const BodyRecord& record) const;
  std::optional<fs::path> override_dir_;
};

// The distinct digests of the loadable shipped lists, in table order.
std::vector<Digest> shipped_block_list_bodies();
// The entries of the first loadable row with this digest, or nothing.
std::optional<std::vector<std::string>> shipped_block_list_entries(const Digest& digest);

// The protocol words of a kind: "websites", "apps", "dns", "service".
std::string_view kind_word(BlockListKind kind);
std::optional<BlockListKind> kind_from_word(std::string_view word);

}  // namespace vantrel_daemon_backend::storage::bundled_block_lists
