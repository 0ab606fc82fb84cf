#include "sync/engine/testing/engine_model.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/locks/block_list_hold.h"
#include "core/proto_form.h"
#include "shared/runtime/runtime.h"
#include "sync/auth.h"
#include "sync/engine/round.h"
#include "sync/engine/testing/memory_catalog.h"
#include "sync/engine/testing/model_transport.h"
#include "sync/state/checkpoint.h"

namespace vantrel_sync::engine::testing {
namespace {

namespace domain = vantrel_core::domain;
constexpr std::int64_t kNowMs = 1'700'000'000'000;
constexpr std::uint64_t kNow = kNowMs / 1000;

class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint8_t next() { return at_ < b_.size() ? b_[at_++] : 0; }
  bool coin() { return next() & 1; }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

const std::vector<std::string> kEntries = {"a.example", "b.example", "c.example", "d.example", "e.example"};
const std::vector<std::string> kProfiles = {"p0", "p1", "p2"};
const std::vector<std::string> kLists = {"l0", "l1", "l2"};

std::vector<std::string> entries(Bytes& in) {
  std::vector<std::string> out;
  const std::uint8_t mask = in.next();
  for (std::size_t i = 0; i < kEntries.size(); ++i)
    if (mask & (1u << i)) out.push_back(kEntries[i]);
  return out;
}

Profile profile(Bytes& in, const std::string& id) {
  Profile p;
  p.id = id;
  p.name = "Profile " + id + (in.coin() ? "" : " *");
  p.enabled = in.coin();
  p.rules.blocked_websites = entries(in);
  if (in.coin()) p.rules.website_block_list_ids = {kLists[in.below(kLists.size())]};
  if (in.below(4) == 0) p.lock = domain::LockType{domain::TimerLock{3600, kNow + 3600}};
  return p;
}

BlockList list(Bytes& in, const std::string& id) {
  BlockList l;
  l.id = id;
  l.name = "List " + id;
  l.kind = domain::BlockListKind::Websites;
  l.entries = entries(in);
  return l;
}

void change_account(Bytes& in, fake::Account& a) {
  for (const auto& id : kProfiles) {
    switch (in.below(4)) {
      case 0:
        a.put_profile(vantrel_core::encode::profile(profile(in, id)));
        break;
      case 1:
        if (a.profiles.contains(id)) a.delete_profile(id);
        break;
      default:
        break;
    }
  }
  for (const auto& id : kLists) {
    switch (in.below(4)) {
      case 0:
        a.put_block_list(vantrel_core::encode::block_list(list(in, id)));
        break;
      case 1:
        if (a.lists.contains(id)) a.delete_block_list(id);
        break;
      default:
        break;
    }
  }
}

void change_catalog(Bytes& in, MemoryCatalog& c) {
  for (const auto& id : kProfiles) {
    switch (in.below(4)) {
      case 0:
        c.put_profile(profile(in, id), in.coin());
        break;
      case 1:
        c.erase_profile(id);
        c.mark(id, in.coin());
        break;
      default:
        break;
    }
  }
  for (const auto& id : kLists) {
    switch (in.below(4)) {
      case 0:
        c.put_list(list(in, id), in.coin());
        break;
      case 1:
        c.erase_list(id);
        c.mark_list(id, in.coin());
        break;
      default:
        break;
    }
  }
}

struct Snapshot {
  std::map<std::string, Profile> profiles;
  std::map<std::string, BlockList> lists;
  std::set<std::string> pending_profiles, pending_lists;
  std::optional<state::SyncState> saved;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const MemoryCatalog& c, const std::filesystem::path& checkpoint) {
  Snapshot s{c.profiles(), c.lists(), c.pending_profiles(), c.pending_lists(), std::nullopt};
  if (auto loaded = state::load_unlocked_at(checkpoint)) s.saved = std::move(*loaded);
  return s;
}

// The parts of the checkpoint a settled push would change.
bool same_settlement(const std::optional<state::SyncState>& a, const std::optional<state::SyncState>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->remote == b->remote && a->remote_block_lists == b->remote_block_lists &&
         a->profile_bases == b->profile_bases && a->block_list_bases == b->block_list_bases;
}

}  // namespace

std::optional<std::string> run_engine_model(std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& folder) {
  Bytes in(bytes);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto checkpoint = folder / "vantrel_sync_state.json";

  vantrel_runtime::Runtime rt({.name = "engine-model", .worker_threads = 1});
  vantrel_runtime::FakeClock clock(kNowMs);
  vantrel_runtime::FakeRandom random(in.next());
  ModelCloud cloud;
  MemoryCatalog catalog;
  EngineEnv env;
  env.clock = &clock;
  env.random = &random;
  state::IdentitySources identity;
  identity.getenv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VANTREL_DEVICE_ID") return std::string("00000001-0000-4000-8000-000000000000");
    return std::nullopt;
  };
  identity.host_name = [] { return std::optional<std::string>("model"); };
  env.identity = identity;
  env.endpoint = [] { return std::string("http://127.0.0.1:1"); };
  env.accept_hint = [](const pb::PullChangesResponse&) {};
  env.checkpoint = checkpoint;
  env.transport = cloud.factory();
  auto tokens = auth::new_store();
  auth::set_jwt_if_changed(*tokens, fake::make_test_token("https://id.test", "user-1", kNow + 86400));
  auto round = [&] { return rt.block_on(run_full_sync(catalog, tokens, false, env)); };

  // Lists held by locked profiles of this device alone (the server never names these profiles).
  for (const std::string id : {"g0", "g1"}) {
    if (!in.coin()) continue;
    Profile g;
    g.id = id;
    g.name = "Guard " + id;
    g.enabled = true;
    g.lock = domain::LockType{domain::TimerLock{3600, kNow + 3600}};
    const auto& l = kLists[in.below(kLists.size())];
    if (in.coin()) {
      g.rules.website_block_list_ids = {l};
    } else {
      g.rules.productive_website_block_list_ids = {l};
    }
    catalog.put_profile(g, false);
  }

  // A history first, or not: rounds that settle some rows, so later rounds merge against bases.
  for (std::size_t warm = in.below(3); warm > 0; --warm) {
    change_account(in, cloud.account);
    change_catalog(in, catalog);
    (void)round();
  }
  change_account(in, cloud.account);
  change_catalog(in, catalog);
  if (in.below(8) == 0) cloud.account.restore_history("history-" + std::to_string(in.next()));

  // The holds in force, and the lists under them, as the round begins.
  std::vector<Profile> guards;
  for (const auto& [id, p] : catalog.profiles())
    if (id.starts_with("g")) guards.push_back(p);
  std::map<std::string, std::pair<vantrel_core::lock_policy::BlockListHold, std::set<std::string>>> held;
  for (const auto& [id, l] : catalog.lists()) {
    auto hold = vantrel_core::lock_policy::block_list_hold_at(guards, id, kNow);
    if (!hold.free()) held[id] = {hold, std::set<std::string>(l.entries.begin(), l.entries.end())};
  }

  // Answers of this round.
  const std::size_t push_kind = in.below(5);  // 0-1 the model, 2 lost, 3 short, 4 all refused
  bool short_answers = false;
  std::optional<Snapshot> at_last_push;
  for (int i = 0; i < 4; ++i) {
    switch (push_kind) {
      case 2:
        cloud.push_scripts.push_back(ModelCloud::apply_then_lose());
        break;
      case 3:
        short_answers = true;
        cloud.push_scripts.push_back(ModelCloud::answer_push([&](const pb::PushChangesRequest& r) {
          at_last_push = snapshot(catalog, checkpoint);
          pb::PushChangesResponse answer;
          for (int k = 0; k + 1 < r.writes_size(); ++k) answer.add_results()->mutable_success();
          for (int k = 0; k < r.block_list_writes_size() + 1; ++k)
            answer.add_block_list_results()->mutable_success();
          return answer;
        }));
        break;
      case 4:
        cloud.push_scripts.push_back(ModelCloud::edit_push([](pb::PushChangesResponse& answer) {
          for (auto& r : *answer.mutable_results()) r.mutable_conflict()->set_server_revision(1);
        }));
        break;
      default:
        break;
    }
  }

  // Pull answers: the model's, some with a row left out; the deletes they carry are noted (a
  // pulled delete of a list nothing holds wins over a pending edit).
  std::set<std::string> pulled_deletes;
  const bool drop_a_row = in.below(6) == 0;
  for (int i = 0; i < 4; ++i) {
    cloud.pull_scripts.push_back(ModelCloud::edit_pull([&, drop_a_row](pb::PullChangesResponse& answer) {
      if (drop_a_row && answer.upserts_size() > 0) answer.mutable_upserts()->DeleteSubrange(0, 1);
      for (const auto& d : answer.deletes()) pulled_deletes.insert(d.profile_id());
      for (const auto& d : answer.block_list_deletes()) pulled_deletes.insert(d.block_list_id());
    }));
  }

  // A user edit landing between the engine's read of a row and its change, once.
  const std::size_t edit_at = in.below(6);
  const bool edit_list = in.coin();
  std::size_t changes = 0;
  std::optional<std::pair<std::string, std::variant<Profile, BlockList>>> user_edit;
  Bytes edit_bytes(bytes.subspan(bytes.size() / 2));
  catalog.before_change = [&](const std::string& id) {
    if (user_edit || changes++ != edit_at || id.starts_with("g")) return;
    const bool is_list = std::find(kLists.begin(), kLists.end(), id) != kLists.end();
    if (is_list != edit_list) return;
    if (is_list) {
      BlockList l = list(edit_bytes, id);
      catalog.put_list(l, true);
      user_edit.emplace(id, l);
    } else {
      Profile p = profile(edit_bytes, id);
      catalog.put_profile(p, true);
      user_edit.emplace(id, p);
    }
  };

  cloud.order.clear();
  const FullSync out = round();
  catalog.before_change = nullptr;

  for (const auto& [id, hold_and_entries] : held) {
    if (user_edit && user_edit->first == id) continue;
    const auto& [hold, before] = hold_and_entries;
    const auto lists = catalog.lists();
    const auto it = lists.find(id);
    if (it == lists.end()) return "a held list was deleted: " + id;
    const std::set<std::string> after(it->second.entries.begin(), it->second.entries.end());
    if (hold.no_removals)
      for (const auto& e : before)
        if (!after.contains(e)) return "the held list " + id + " lost " + e;
    if (hold.no_additions)
      for (const auto& e : after)
        if (!before.contains(e)) return "the productive list " + id + " gained " + e;
  }
  if (user_edit && !pulled_deletes.contains(user_edit->first)) {
    const auto& [id, edit] = *user_edit;
    if (const auto* p = std::get_if<Profile>(&edit)) {
      const auto profiles = catalog.profiles();
      if (!profiles.contains(id) || profiles.at(id) != *p)
        return "the user's edit of profile " + id + " was overwritten";
    } else {
      const auto lists = catalog.lists();
      if (!lists.contains(id) || lists.at(id) != std::get<BlockList>(edit)) {
        std::string got = lists.contains(id) ? std::string() : std::string("<none>");
        if (lists.contains(id))
          for (std::string_view e : lists.at(id).entries) (got += e) += " ";
        std::string want;
        for (std::string_view e : std::get<BlockList>(edit).entries) (want += e) += " ";
        return "the user's edit of list " + id + " was overwritten (edit: " + want + "; now: " + got +
               "; at change " + std::to_string(edit_at) + ")";
      }
    }
  }
  // The short answer of a push made before the pull (pending profile edits first) records nothing
  // and the round goes on; one made after it ends the round.
  const bool pushed_after_pull =
      std::find(cloud.order.begin(), cloud.order.end(), "pull") != cloud.order.end() &&
      cloud.order.back() == "push";
  if (short_answers && at_last_push && pushed_after_pull) {
    if (!out.error) return std::string("a push answered with the wrong count was taken as success");
    const Snapshot now = snapshot(catalog, checkpoint);
    if (now.profiles != at_last_push->profiles || now.lists != at_last_push->lists ||
        now.pending_profiles != at_last_push->pending_profiles ||
        now.pending_lists != at_last_push->pending_lists)
      return std::string("a push answered with the wrong count changed the catalog");
    if (!same_settlement(now.saved, at_last_push->saved))
      return std::string("a push answered with the wrong count changed the checkpoint");
  }
  // Whatever the round saved reads back.
  if (std::filesystem::exists(checkpoint) && !state::load_unlocked_at(checkpoint)) {
    auto read = state::read_with_backup(checkpoint);
    if (read.from == state::From::Unreadable) return std::string("the saved checkpoint does not read back");
  }
  return std::nullopt;
}

}  // namespace vantrel_sync::engine::testing
