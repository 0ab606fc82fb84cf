// The block lists a compilation hands the policy core, kept between compilations. Encoding a list
// and the core's decoding of it cost as much as the list is long, and most compilations (a usage
// tick, a reading, an edit of one profile) change no list: each list's decoded form (what the core's
// own decoding of its encoded bytes gives) is kept under the list's version and rebuilt only when
// the version changes, and so is what the core derives from the whole set (the adult-content hosts).
// A compilation that hands these over answers exactly as one that lets the core decode and derive.
//
// Not thread-safe: the enforcement planner uses it under its compile lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/compile.h"
#include "core/domain.h"
#include "daemon/backend/catalog.h"

namespace vantrel_daemon_backend {

class BlockListCache {
 public:
  struct Prepared {
    // The same lists as the core decodes them (a list whose bytes do not decode is left out).
    std::shared_ptr<const vantrel_core::domain::BlockListMap> decoded;
    // What the core derives from `decoded` alone (the adult-content hosts), kept with it.
    std::shared_ptr<const vantrel_core::compile::ListDerivations> derived;
  };

  // The lists of `lists` whose id is in `ids`. REQUIRES: a read lock on `lists` is held.
  Prepared prepare(const BlockListsHandle& lists, const std::set<std::string>& ids);

  // How many lists were encoded since construction (for tests and benchmarks).
  std::uint64_t encodings() const { return encodings_; }

 private:
  struct Entry {
    std::uint64_t version = 0;
    std::optional<vantrel_core::domain::BlockList> decoded;
  };
  std::map<std::string, Entry> entries_;
  std::vector<std::pair<std::string, std::uint64_t>> last_key_;
  std::shared_ptr<const vantrel_core::domain::BlockListMap> last_decoded_;
  std::shared_ptr<const vantrel_core::compile::ListDerivations> last_derived_;
  std::uint64_t encodings_ = 0;
};

}  // namespace vantrel_daemon_backend
