// Writes of the profile and block-list stores. profiles.json is written one row at a time: each stored
// profile is rendered once per change and its bytes are kept until it changes again, so a write renders
// only what changed and writes the kept rows as they lie. block_lists.json is written whole. Writes of
// each store are coalesced through its GroupCommit; a failed write puts back what it could not store,
// as the file holds it, so memory holds what the file holds, and the failure is answered to every
// caller whose change it covered.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "core/json_form.h"
#include "daemon/backend/backend.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend {
namespace {

using vantrel_core::domain::LockType;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend";
constexpr std::string_view kStore = "profiles.json";
constexpr std::string_view kListsStore = "block_lists.json";
constexpr std::string_view kHeldText =
    "profiles.json: left as it is by this process, which could not read it (and no sync round lands until a "
    "process can)";

// Rows rendered on one thread before a write spreads the rendering over a few (the first write after
// start-up renders every stored profile).
constexpr std::size_t kRowsPerThread = 512;
constexpr unsigned kMaxRenderThreads = 4;
// Kept rows laid out again by one helper of a write: laying them out is slower than writing them, so a
// store of a thousand rows already lays out on a few threads while the store writes the first runs.
constexpr std::size_t kRowsPerLayoutHelper = 200;
// A store of up to this many rows keeps every row as the file holds it, ready to be written as it lies:
// at that size laying the kept rows out again costs a write more than the rest of its work does. The
// laid-out rows cost 2-3 kB a row more resident than compact ones (about 1.5 MB at the bound); past
// it, a write's fixed cost is small beside its bytes and memory counts for more, so a larger store
// keeps its rows compact.
constexpr std::size_t kLaidOutRows = 500;
// A row at least this big is kept packed whatever the size of the store: a big row is its lists, which
// pack to a small part of their bytes, and a store of a few such rows would otherwise keep more than
// the catalog itself holds. Unpacking costs a write less than the disk takes for the same bytes.
constexpr std::size_t kPackedRowBytes = std::size_t{16} << 10;

// Runs `work(i)` for every i below `count`, on a few threads when there are many.
template <typename Work>
void on_a_few_threads(std::size_t count, const Work& work) {
  const auto threads = static_cast<unsigned>(
      std::min<std::size_t>(kMaxRenderThreads, (count + kRowsPerThread - 1) / kRowsPerThread));
  auto share = [&work, count, threads](unsigned first) {
    for (std::size_t i = first; i < count; i += threads) work(i);
  };
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::vector<std::thread> helpers;
  for (unsigned first = 1; first < threads; ++first) helpers.emplace_back(share, first);
  share(0);
  for (auto& t : helpers) t.join();
}

// One compact row to lay out again for a write: its place among the document's rows, its kept bytes
// and the size it lays out at.
struct RowToLayOut {
  std::size_t row;
  const std::string* compact;
  std::size_t size;
  bool packed = false;  // a packed row (storage::pack_profile_row), not a compact one
};

// The rows of one write, handed to the store a run at a time. The compact rows of each run are laid out
// again on a few threads into one of a few slots, each used again once the store has written its run:
// the disk takes the first runs while the later ones are laid out, and a write holds a few runs' bytes
// at once, never the whole document's, mapped for the write and handed back to the system when it ends.
class RowRuns {
 public:
  RowRuns(std::vector<std::string_view>& rows, std::vector<RowToLayOut> to_lay_out)
      : rows_(rows), to_lay_out_(std::move(to_lay_out)) {
    // Runs of neighbouring rows of about kRunBytes each.
    std::size_t piece = 0;
    Run run{0, 0, 0, 0, 0};
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (piece < to_lay_out_.size() && to_lay_out_[piece].row == i) {
        run.laid_out += to_lay_out_[piece].size;
        bytes += to_lay_out_[piece].size;
        ++piece;
      } else {
        bytes += rows_[i].size();
      }
      if (bytes >= kRunBytes || i + 1 == rows_.size()) {
        run.end_row = i + 1;
        run.end_piece = piece;
        runs_.push_back(run);
        run = Run{i + 1, i + 1, piece, piece, 0};
        bytes = 0;
      }
    }
    std::size_t slot = 0;
    for (const Run& r : runs_) slot = std::max(slot, r.laid_out);
    slot_size_ = slot;
    slots_ = std::min<std::size_t>(kSlots, runs_.size());
    laid_out_.resize(runs_.size(), false);
    map_size_ = slot_size_ * slots_;
    if (map_size_ != 0) {
      void* at = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (at == MAP_FAILED) return;
      map_ = static_cast<char*>(at);
      // Large pages where the system allows them on request: a few faults instead of one per 4 kB page.
      // Only a hint; refused, the small pages serve as well.
      if (map_size_ >= kLargePage) ::madvise(map_, map_size_, MADV_HUGEPAGE);
    }
    const std::size_t helpers =
        runs_.size() > 1 ? std::min<std::size_t>(kMaxRenderThreads, to_lay_out_.size() / kRowsPerLayoutHelper)
                         : 0;
    for (std::size_t t = 0; t < helpers; ++t) helpers_.emplace_back([this] { lay_out_runs(); });
  }
  RowRuns(const RowRuns&) = delete;
  RowRuns& operator=(const RowRuns&) = delete;
  ~RowRuns() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : helpers_) t.join();
    if (map_ != nullptr) ::munmap(map_, map_size_);
  }

  // False when the slots could not be mapped.
  bool mapped() const { return map_size_ == 0 || map_ != nullptr; }

  // The next run, laid out: its rows as views that hold until the following call; empty once every row
  // was given. The store has written the run given before when it asks again, so its slot is free.
  vantrel_runtime::Result<std::span<const std::string_view>> next() {
    if (given_ > 0) {
      {
        std::lock_guard lock(mutex_);
        written_ = given_;
      }
      changed_.notify_all();
    }
    if (given_ == runs_.size()) return std::span<const std::string_view>();
    const std::size_t r = given_++;
    if (helpers_.empty()) {
      lay_out(r);
    } else {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return laid_out_[r]; });
    }
    // Compact rows were kept only once they laid out again as they were rendered.
    if (!fitted_.load())
      return vantrel_runtime::fail("a kept row no longer lays out at its size",
                                   vantrel_runtime::ErrorCode::Internal);
    const Run& run = runs_[r];
    return std::span<const std::string_view>(rows_.data() + run.first_row, run.end_row - run.first_row);
  }

 private:
  struct Run {
    std::size_t first_row, end_row;      // rows [first_row, end_row)
    std::size_t first_piece, end_piece;  // their compact rows, in to_lay_out_
    std::size_t laid_out;                // the bytes those lay out at
  };
  static constexpr std::size_t kRunBytes = std::size_t{256} << 10;
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;

  void lay_out(std::size_t r) {
    const Run& run = runs_[r];
    char* at = map_ + (r % slots_) * slot_size_;
    for (std::size_t k = run.first_piece; k < run.end_piece; ++k) {
      const RowToLayOut& piece = to_lay_out_[k];
      char* const end = at + piece.size;
      const bool fits = piece.packed ? storage::unpack_profile_row(*piece.compact, at, piece.size)
                                     : storage::lay_out_profile_row(*piece.compact, at, end) == end;
      if (!fits) fitted_.store(false, std::memory_order_relaxed);
      rows_[piece.row] = std::string_view(at, piece.size);
      at = end;
    }
  }

  // A helper's loop: the next run not yet taken, once the store has written the run that last used its
  // slot. Runs are taken in order, so the run holding that slot was taken before and ends.
  void lay_out_runs() {
    for (;;) {
      const std::size_t r = next_to_lay_out_.fetch_add(1);
      if (r >= runs_.size()) return;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || written_ + slots_ > r; });
        if (stop_) return;
      }
      lay_out(r);
      {
        std::lock_guard lock(mutex_);
        laid_out_[r] = true;
      }
      changed_.notify_all();
    }
  }

  std::vector<std::string_view>& rows_;
  const std::vector<RowToLayOut> to_lay_out_;
  std::vector<Run> runs_;
  std::size_t slot_size_ = 0;
  std::size_t slots_ = 0;
  std::size_t map_size_ = 0;
  char* map_ = nullptr;
  std::size_t given_ = 0;  // runs handed to the store (its thread only)
  std::atomic<std::size_t> next_to_lay_out_{0};
  std::atomic<bool> fitted_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> laid_out_;  // under mutex_
  std::size_t written_ = 0;     // runs the store has written; under mutex_
  bool stop_ = false;           // under mutex_
  std::vector<std::thread> helpers_;
};

// The answer to the callers of a failed write.
Status write_refusal(std::string_view store, const vantrel_runtime::Error& error) {
  const auto code = error.code == vantrel_runtime::ErrorCode::ResourceExhausted
                        ? vantrel_runtime::ErrorCode::ResourceExhausted
                        : vantrel_runtime::ErrorCode::Unavailable;
  return Status(std::string(store) + ": " + error.message, code);
}

// The profile a kept row holds.
std::optional<Profile> profile_of_row(std::string_view bytes) {
  auto json = vantrel_runtime::parse_strict(bytes);
  if (!json) return std::nullopt;
  auto profile = vantrel_core::json_form::profile_from_json(*json);
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

}  // namespace

std::optional<std::string> Backend::write_profiles() {
  {
    std::lock_guard lock(profiles_store_mutex_);
    if (profiles_store_.held) return std::string(kHeldText);
  }
  // A version of its own, taken now: a write begins for it even when every change so far is covered
  // (a retry of a store that is behind, a batch end that was owed the save).
  backend::forget_row_version_of_this_thread();
  auto done = commit_profiles(backend::take_row_version());
  backend::forget_row_version_of_this_thread();
  if (done) return std::nullopt;
  return done.error().message;
}

std::optional<Status> Backend::save_profiles() {
  if (owed_to_batch(Owed::Profiles)) return std::nullopt;
  {
    std::lock_guard lock(profiles_store_mutex_);
    if (profiles_store_.held) return std::nullopt;
  }
  std::uint64_t ticket = backend::last_row_version_of_this_thread();
  backend::forget_row_version_of_this_thread();
  if (ticket == 0) ticket = backend::newest_row_version();
  auto done = commit_profiles(ticket);
  if (done) return std::nullopt;
  return std::move(done.error());
}

vantrel_runtime::Result<void> Backend::commit_profiles(std::uint64_t ticket) {
  return profiles_commit_.commit(ticket, [this] { return write_profiles_once(); });
}

vantrel_runtime::Result<void> Backend::save_rows(const storage::ProfileRowRuns& rows, MarksOwed* marks) {
  if (marks != nullptr && !marks->written && deps_.stores.save_profile_rows_and_marks) {
    // The marks' own writer is asked for the marks' ticket and hands this write its turn: the rows go
    // with the marks (the same state a write of the marks alone would take), so every caller waiting
    // on the marks is answered once both are durable. A ticket another write covered needs no turn.
    vantrel_runtime::Result<void> rows_result;
    (void)local_dirty_commit_.commit(marks->ticket, [&] {
      marks->written = true;
      GroupCommit::Written written;
      written.through = local_dirty_asks_.load();
      std::lock_guard store_lock(local_dirty_store_mutex_);
      LocalDirtyState state = marks_to_write(marks->row_written);
      LocalDirtyState alone = marks_to_write();
      storage::PairedResult both = deps_.stores.save_profile_rows_and_marks(rows, state, alone);
      rows_result = std::move(both.rows);
      if (both.pair) note_marks_on_disk(rows_result ? state : alone);
      if (auto text = record(local_dirty_store_, "vantrel_local_dirty.json", both.pair)) {
        marks->failed = true;
        written.result = vantrel_runtime::fail(std::move(*text));
      }
      return written;
    });
    if (marks->written) return rows_result;
  }
  if (!deps_.stores.save_profile_rows) return {};
  return deps_.stores.save_profile_rows(rows);
}

GroupCommit::Written Backend::write_profiles_once(MarksOwed* marks) {
  Span span(kTarget, "profiles.save");
  GroupCommit::Written written;
  bool put_back_any = false;
  bool still_behind = false;
  {
    std::lock_guard store_lock(profiles_store_mutex_);
    if (profiles_store_.held) {
      written.through = backend::newest_row_version();
      return written;
    }
    // What changed since the last write: both maps are in id order.
    std::vector<RowChange> changes;
    {
      std::shared_lock catalog(profiles_->mutex);
      written.through = backend::newest_row_version();
      auto entry = profiles_->entries.begin();
      auto row = stored_rows_.begin();
      while (entry != profiles_->entries.end() || row != stored_rows_.end()) {
        if (row == stored_rows_.end() || (entry != profiles_->entries.end() && entry->first < row->first)) {
          if (!storage::is_reserved_profile_id(entry->first))
            changes.push_back({entry->first, entry->second.version(), entry->second.shared(), {}, false});
          ++entry;
        } else if (entry == profiles_->entries.end() || row->first < entry->first) {
          changes.push_back({row->first, 0, nullptr, {}, false});
          ++row;
        } else {
          if (entry->second.version() != row->second.version || !row->second.known())
            changes.push_back({entry->first,
                               entry->second.version(),
                               entry->second.shared(),
                               {},
                               entry->second.version() == row->second.version});
          ++entry;
          ++row;
        }
      }
    }
    if (changes.empty() && !profiles_store_.behind && !hydrated_write_owed_) return written;
    // At most this many rows once the write is done.
    const bool keep_laid_out = stored_rows_.size() + changes.size() <= kLaidOutRows;

    // Render outside the catalog's lock; many rows on a few threads. A row is kept until its profile
    // changes: compact, at its own size, unless the store is small enough to keep it laid out.
    std::vector<RowChange*> to_render;
    for (auto& c : changes)
      if (c.profile) to_render.push_back(&c);
    on_a_few_threads(to_render.size(), [&to_render, keep_laid_out](std::size_t i) {
      RowChange& c = *to_render[i];
      c.bytes = storage::render_profile_row(*c.profile);
      if (c.bytes.size() >= kPackedRowBytes) {
        c.packed = storage::pack_profile_row(c.bytes);
        if (c.packed) {
          c.packed_size = c.bytes.size();
          c.bytes = std::string();
          return;
        }
      }
      if (!keep_laid_out) c.compact = storage::compact_profile_row(c.bytes);
      if (!c.compact) c.bytes.shrink_to_fit();
    });

    // The document: the kept rows with the changed ones in their places, compact rows laid out again
    // as the store writes them.
    std::vector<std::string_view> rows;
    rows.reserve(stored_rows_.size() + changes.size());
    std::vector<RowToLayOut> to_lay_out;
    {
      auto row = stored_rows_.begin();
      auto change = changes.begin();
      while (row != stored_rows_.end() || change != changes.end()) {
        if (change == changes.end() || (row != stored_rows_.end() && row->first < change->id)) {
          // Unchanged rows were rendered or kept before.
          if (row->second.compact()) {
            to_lay_out.push_back(
                {rows.size(), &*row->second.bytes, row->second.laid_out_size, row->second.packed});
            rows.emplace_back();
          } else {
            rows.push_back(row->second.text());
          }
          ++row;
          continue;
        }
        if (row != stored_rows_.end() && row->first == change->id) ++row;
        if (change->packed) {
          to_lay_out.push_back({rows.size(), &*change->packed, change->packed_size, true});
          rows.emplace_back();
        } else if (change->profile) {
          rows.push_back(change->bytes);
        }
        ++change;
      }
    }
    // Rows this write removes: their marks leave the disk first.
    std::vector<std::string> leaving;
    for (const auto& c : changes)
      if (!c.profile) leaving.push_back(c.id);
    const std::vector<std::string> no_longer_durable = write_marks_ahead_of_removals(leaving, false);
    vantrel_runtime::Result<void> result;
    {
      RowRuns runs(rows, std::move(to_lay_out));
      if (!runs.mapped()) {
        result = vantrel_runtime::fail("no memory to lay out the rows for the write",
                                       vantrel_runtime::ErrorCode::ResourceExhausted);
      } else {
        if (marks != nullptr)
          marks->row_written = [this, &changes](const std::string& id) {
            auto change = std::lower_bound(changes.begin(), changes.end(), id,
                                           [](const RowChange& c, const std::string& k) { return c.id < k; });
            if (change != changes.end() && change->id == id) return change->profile != nullptr;
            return stored_rows_.contains(id);
          };
        result = save_rows(storage::ProfileRowRuns{rows.size(), [&runs] { return runs.next(); }}, marks);
        if (marks != nullptr) marks->row_written = nullptr;
      }
    }

    if (result) {
      if (hydrated_write_owed_) {
        // The rows kept as they lay in the text read at start-up get bytes of their own now, once the
        // start-up's own copies are gone and have left room for them; the text is released.
        std::vector<StoredRow*> hydrated;
        for (auto& [id, row] : stored_rows_)
          if (row.source) hydrated.push_back(&row);
        on_a_few_threads(hydrated.size(), [&hydrated, keep_laid_out](std::size_t i) {
          StoredRow& row = *hydrated[i];
          if (row.kept.size() >= kPackedRowBytes) {
            if (auto packed = storage::pack_profile_row(row.kept)) {
              row.bytes.emplace(std::move(*packed));
              row.laid_out_size = row.kept.size();
              row.packed = true;
              return;
            }
          }
          if (auto compact = keep_laid_out ? std::nullopt : storage::compact_profile_row(row.kept)) {
            row.bytes.emplace(std::move(compact->text));
            row.laid_out_size = compact->laid_out_size;
          } else {
            row.bytes.emplace(row.kept);
          }
        });
        for (StoredRow* row : hydrated) {
          row->source.reset();
          row->kept = {};
        }
      }
      hydrated_write_owed_ = false;
      {
        std::lock_guard durable(durable_rows_mutex_);
        for (const auto& c : changes) {
          if (c.profile)
            durable_profiles_.insert(c.id);
          else
            durable_profiles_.erase(c.id);
        }
      }
      for (auto& c : changes) {
        if (c.profile)
          stored_rows_.insert_or_assign(c.id, kept_row(c));
        else
          stored_rows_.erase(c.id);
      }
      // A store that shrank to a small one keeps its compact rows laid out from now on.
      if (stored_rows_.size() <= kLaidOutRows) {
        for (auto& [id, row] : stored_rows_) {
          if (!row.compact() || row.packed) continue;
          std::string laid = storage::laid_out_profile_row({*row.bytes, row.laid_out_size});
          if (laid.size() != row.laid_out_size) continue;  // stays compact, as it was written
          row.bytes.emplace(std::move(laid));
          row.laid_out_size = 0;
        }
      }
      record(profiles_store_, kStore, result);
      return written;
    }

    // Failed: the file still holds the kept rows. Rows first rendered here stand for what the file
    // holds already; every other change is put back as the file holds it.
    restore_durable(no_longer_durable, false);
    std::vector<RowChange> unstored;
    bool render_only = false;
    for (auto& c : changes) {
      if (c.render_only) {
        stored_rows_.insert_or_assign(c.id, kept_row(c));
        render_only = true;
      } else {
        unstored.push_back(std::move(c));
      }
    }
    put_back_any = !unstored.empty();
    const bool complete = put_back_unstored_rows(unstored);
    still_behind = render_only || !complete;
    if (still_behind) {
      record(profiles_store_, kStore, result);
    } else {
      profiles_store_.behind = false;
      VLOG_ERROR(kTarget,
                 "failed to save a store: the changes it would have stored were put back as the file holds "
                 "them and their callers were told",
                 {"store", kStore}, {"error", result.error().message}, {"rows", unstored.size()});
    }
    written.result = std::unexpected(write_refusal(kStore, result.error()));
  }
  if (put_back_any) recompile();
  if (still_behind) stores_behind_notify_->notify_one();
  return written;
}

Backend::StoredRow Backend::kept_row(RowChange& change) {
  StoredRow row;
  row.version = change.version;
  if (change.packed) {
    row.bytes.emplace(std::move(*change.packed));
    row.laid_out_size = change.packed_size;
    row.packed = true;
  } else if (change.compact) {
    row.bytes.emplace(std::move(change.compact->text));
    row.laid_out_size = change.compact->laid_out_size;
  } else {
    row.bytes.emplace(std::move(change.bytes));
  }
  return row;
}

std::string Backend::laid_out_text(const StoredRow& row) {
  if (!row.compact()) return std::string(row.text());
  if (row.packed) return storage::unpacked_profile_row(*row.bytes, row.laid_out_size);
  return storage::laid_out_profile_row({*row.bytes, row.laid_out_size});
}

bool Backend::put_back_unstored_rows(const std::vector<RowChange>& changes) {
  // REQUIRES: profiles_store_mutex_ is held; stored_rows_ is what the file holds.
  bool complete = true;
  for (const auto& c : changes) {
    auto stored = stored_rows_.find(c.id);
    if (stored == stored_rows_.end()) {
      if (c.profile) drop_unstored_row(c.id, c.version);
      continue;
    }
    std::optional<Profile> held =
        !stored->second.known() ? std::nullopt : profile_of_row(laid_out_text(stored->second));
    if (!held) {
      // Hydrated and never rendered: what the file holds for it is not known here. Memory keeps the
      // change and the store stays behind.
      complete = false;
      continue;
    }
    reinstate_row(c.id, std::move(*held), stored->second.version, c.profile ? c.version : 0);
  }
  return complete;
}

void Backend::reinstate_row(const std::string& id, Profile stored, std::uint64_t stored_version,
                            std::uint64_t expected) {
  auto still_expected = [&](auto it) {
    const bool present = it != profiles_->entries.end();
    return expected == 0 ? !present : (present && it->second.version() == expected);
  };
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (!still_expected(it)) return;  // a later change owns the row now
    if (it != profiles_->entries.end() &&
        it->second.profile().activation_condition == stored.activation_condition) {
      const std::optional<LockType> before = it->second.profile().lock;
      const std::optional<LockType> after = stored.lock;
      it->second.reinstate(std::move(stored), stored_version);
      lock.unlock();
      end_attempts_if_lock_changed(id, before, after);
      return;
    }
  }
  // Another activation condition (or no entry): a new entry with its own leaf streams.
  auto table = std::make_shared<backend::LeafReadings>();
  RuntimeProfile entry(Profile{});
  const std::optional<LockType> after = stored.lock;
  entry.reinstate(std::move(stored), stored_version);
  std::vector<ConditionStream> streams = condition_streams_of(entry.shared());
  auto token = entry.cancel;
  std::optional<RuntimeProfile> earlier;
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (!still_expected(it)) return;
    {
      std::unique_lock readings(leaf_readings_->mutex);
      leaf_readings_->tables[id] = table;
    }
    if (it != profiles_->entries.end()) {
      earlier.emplace(std::move(it->second));
      profiles_->entries.erase(it);
    }
    profiles_->entries.emplace(id, std::move(entry));
  }
  end_attempts_if_lock_changed(
      id, earlier ? std::optional<std::optional<LockType>>(earlier->profile().lock) : std::nullopt, after);
  if (earlier) earlier->cancel.cancel();
  spawn_condition_task(id, std::move(token), std::move(streams), std::move(table));
}

void Backend::drop_unstored_row(const std::string& id, std::uint64_t expected) {
  std::optional<RuntimeProfile> removed;
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end() || it->second.version() != expected) return;
    removed.emplace(std::move(it->second));
    profiles_->entries.erase(it);
    std::unique_lock readings(leaf_readings_->mutex);
    leaf_readings_->tables.erase(id);
  }
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    unlock_attempts_.cancel_profile(id);
  }
  {
    std::lock_guard lock(edit_passes_mutex_);
    edit_passes_.cancel_profile(id);
  }
  removed->cancel.cancel();
}

void Backend::adopt_hydrated_rows(const std::map<std::string, Profile>& loaded,
                                  const std::set<std::string>& as_read, HydratedRows rows) {
  std::lock_guard store_lock(profiles_store_mutex_);
  std::shared_lock catalog(profiles_->mutex);
  for (const auto& read : loaded) {
    const std::string& id = read.first;  // the profile itself was moved into the catalog
    if (storage::is_reserved_profile_id(id)) continue;
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end()) continue;
    StoredRow row;
    row.version = it->second.version();
    // The row's text as the file holds it stands for the row only while registration kept the profile
    // as read (it may have started a timer or dropped icons no site names): else it is rendered again.
    if (auto text = rows.rows.find(id); text != rows.rows.end() && as_read.contains(id)) {
      row.source = rows.text;
      row.kept = text->second;
    }
    stored_rows_.insert_or_assign(id, std::move(row));
    std::lock_guard durable(durable_rows_mutex_);
    durable_profiles_.insert(id);
  }
  hydrated_write_owed_ = true;
}

// ---- block_lists.json

std::optional<std::string> Backend::write_block_lists() {
  {
    // A held file: the saver refuses it by itself, with the text a batch end reports.
    std::lock_guard store_lock(block_lists_store_mutex_);
    if (block_lists_store_.held) {
      vantrel_runtime::Result<void> result;
      std::shared_lock lock(block_lists_->mutex);
      if (deps_.stores.save_block_lists)
        result = deps_.stores.save_block_lists(block_lists_->lists(), block_lists_->versions(),
                                               block_lists_->entries_versions());
      return record(block_lists_store_, kListsStore, result);
    }
  }
  forget_list_version_of_this_thread();
  auto done = block_lists_commit_.commit(take_list_version(), [this] { return write_block_lists_once(); });
  forget_list_version_of_this_thread();
  if (done) return std::nullopt;
  return done.error().message;
}

std::optional<Status> Backend::save_block_lists() {
  if (owed_to_batch(Owed::BlockLists)) return std::nullopt;
  std::uint64_t ticket = last_list_version_of_this_thread();
  forget_list_version_of_this_thread();
  if (ticket == 0) ticket = newest_list_version();
  auto done = block_lists_commit_.commit(ticket, [this] { return write_block_lists_once(); });
  if (done) return std::nullopt;
  return std::move(done.error());
}

GroupCommit::Written Backend::write_block_lists_once() {
  GroupCommit::Written written;
  bool put_back = false;
  bool still_behind = false;
  {
    std::lock_guard store_lock(block_lists_store_mutex_);
    std::map<std::string, std::uint64_t> versions;
    vantrel_runtime::Result<void> result;
    {
      std::shared_lock lock(block_lists_->mutex);
      written.through = newest_list_version();
      // Lists this write removes: their marks leave the disk first.
      std::vector<std::string> leaving;
      {
        std::lock_guard durable(durable_rows_mutex_);
        for (const auto& id : durable_lists_)
          if (block_lists_->find(id) == nullptr) leaving.push_back(id);
      }
      const std::vector<std::string> no_longer_durable = write_marks_ahead_of_removals(leaving, true);
      if (deps_.stores.save_block_lists)
        result = deps_.stores.save_block_lists(block_lists_->lists(), block_lists_->versions(),
                                               block_lists_->entries_versions());
      if (!result) {
        versions = block_lists_->versions();  // what the put-back compares with
        restore_durable(no_longer_durable, true);
      } else {
        std::lock_guard durable(durable_rows_mutex_);
        durable_lists_.clear();
        for (const auto& [id, list] : block_lists_->lists()) durable_lists_.insert(durable_lists_.end(), id);
      }
    }
    if (result) {
      record(block_lists_store_, kListsStore, result);
      return written;
    }
    if (block_lists_store_.held) {
      // Left as it is by this process: memory stays authoritative, as for a store it could not read.
      record(block_lists_store_, kListsStore, result);
      return written;
    }
    put_back = true;
    still_behind = !put_back_unstored_lists(versions);
    if (still_behind) {
      record(block_lists_store_, kListsStore, result);
    } else {
      block_lists_store_.behind = false;
      VLOG_ERROR(kTarget,
                 "failed to save a store: the changes it would have stored were put back as the file holds "
                 "them and their callers were told",
                 {"store", kListsStore}, {"error", result.error().message});
    }
    written.result = std::unexpected(write_refusal(kListsStore, result.error()));
  }
  if (put_back) recompile();
  if (still_behind) stores_behind_notify_->notify_one();
  return written;
}

bool Backend::put_back_unstored_lists(const std::map<std::string, std::uint64_t>& written_versions) {
  // REQUIRES: block_lists_store_mutex_ is held.
  auto stored =
      deps_.stores.read_block_lists
          ? deps_.stores.read_block_lists()
          : vantrel_runtime::Result<std::map<std::string, BlockList>>(vantrel_runtime::fail("no reader"));
  if (!stored) {
    VLOG_ERROR(kTarget, "a failed write of block_lists.json could not be put back: memory keeps the change",
               {"error", stored.error().message});
    return false;
  }
  std::unique_lock lock(block_lists_->mutex);
  std::set<std::string> ids;
  for (const auto& [id, v] : written_versions) ids.insert(id);
  for (const auto& [id, list] : *stored) ids.insert(id);
  for (const auto& [id, list] : block_lists_->lists()) ids.insert(id);
  for (const auto& id : ids) {
    auto seen = written_versions.find(id);
    const std::uint64_t written = seen == written_versions.end() ? 0 : seen->second;
    if (block_lists_->version(id) != written) continue;  // a later change owns the list now
    auto held = stored->find(id);
    const BlockList* now = block_lists_->find(id);
    if (held == stored->end()) {
      if (now != nullptr) block_lists_->erase(id);
    } else if (now == nullptr || *now != held->second) {
      block_lists_->put(held->second);
    }
  }
  return true;
}

}  // namespace vantrel_daemon_backend
