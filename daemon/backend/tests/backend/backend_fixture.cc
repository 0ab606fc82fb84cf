#include "daemon/backend/tests/backend/backend_fixture.h"

#include <thread>

#include "core/json_form.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_daemon_backend::testing {
namespace {

class ChannelLeafStream final : public LeafStream {
 public:
  explicit ChannelLeafStream(vantrel_runtime::ChannelReceiver<LeafState> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<LeafState>> next() override { co_return co_await rx_.receive(); }

 private:
  vantrel_runtime::ChannelReceiver<LeafState> rx_;
};

std::size_t leaf_count(const Expr& e) {
  return std::visit(
      [](const auto& n) -> std::size_t {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, vantrel_core::domain::Condition>) {
          return 1;
        } else if constexpr (std::is_same_v<T, vantrel_core::domain::NotExpression>) {
          return leaf_count(*n.expression);
        } else {
          std::size_t total = 0;
          for (const auto& c : n.expressions) total += leaf_count(c);
          return total;
        }
      },
      e.kind);
}

}  // namespace

namespace {
// REQUIRES: the stores' mutex held.
void note_marks_without_rows(MemoryStores& s) {
  for (const auto& id : s.local_dirty.profiles)
    if (!s.profiles.contains(id)) s.marks_without_rows.push_back("profile:" + id);
  for (const auto& id : s.local_dirty.block_lists)
    if (!s.block_lists.contains(id)) s.marks_without_rows.push_back("list:" + id);
}
}  // namespace

StoreAccess MemoryStores::access() {
  StoreAccess a;
  a.save_profile_rows = [this](const storage::ProfileRowRuns& rows) -> vantrel_runtime::Result<void> {
    if (const int ms = profile_write_ms.load(); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(mutex);
    if (fail_profiles)
      return vantrel_runtime::fail("disk full", vantrel_runtime::ErrorCode::ResourceExhausted);
    // Read back as the file's reader would: what a test sees is what the rows say.
    std::map<std::string, Profile> written;
    std::map<std::string, std::string> texts;
    std::size_t given = 0;
    for (;;) {
      auto run = rows.next();
      if (!run) return std::unexpected(std::move(run.error()));
      if (run->empty()) break;
      for (std::string_view row : *run) {
        ++given;
        auto json = vantrel_runtime::parse_strict(row);
        if (!json) return vantrel_runtime::fail("a row is not JSON: " + json.error().message);
        auto profile = vantrel_core::json_form::profile_from_json(*json);
        if (!profile) return vantrel_runtime::fail("a row is not a profile: " + profile.error().message);
        std::string id = profile->id;
        texts.insert_or_assign(id, std::string(row));
        written.insert_or_assign(std::move(id), std::move(*profile));
      }
    }
    if (given != rows.count) return vantrel_runtime::fail("the rows given are not the rows counted");
    profiles = std::move(written);
    profile_rows = std::move(texts);
    ++profile_writes;
    note_marks_without_rows(*this);
    return {};
  };
  a.save_block_lists = [this](const std::map<std::string, BlockList>& rows,
                              const std::map<std::string, std::uint64_t>&,
                              const std::map<std::string, std::uint64_t>&) -> vantrel_runtime::Result<void> {
    std::lock_guard lock(mutex);
    if (fail_block_lists) return vantrel_runtime::fail("read-only file system");
    block_lists = rows;
    ++block_list_writes;
    note_marks_without_rows(*this);
    return {};
  };
  a.read_block_lists = [this]() -> vantrel_runtime::Result<std::map<std::string, BlockList>> {
    std::lock_guard lock(mutex);
    return block_lists;
  };
  a.save_local_dirty = [this](const LocalDirtyState& state) -> vantrel_runtime::Result<void> {
    std::lock_guard lock(mutex);
    if (fail_local_dirty) return vantrel_runtime::fail("quota exceeded");
    local_dirty = state;
    ++local_dirty_writes;
    note_marks_without_rows(*this);
    return {};
  };
  a.load_local_dirty = [this] {
    std::lock_guard lock(mutex);
    return local_dirty;
  };
  a.load_password_tries = [this] {
    std::lock_guard lock(mutex);
    return storage::LoadedPasswordTries{password_tries, password_tries_unreadable};
  };
  a.save_password_tries = [this](const storage::PasswordTriesMap& tries) -> vantrel_runtime::Result<void> {
    if (on_password_tries_write) on_password_tries_write();
    std::lock_guard lock(mutex);
    password_tries = tries;
    password_tries_unreadable = false;
    ++password_tries_writes;
    return {};
  };
  return a;
}

ConditionStreamBuilder ScriptedSensors::builder() {
  return [this](const Expr& expr, const LeafSources&) {
    std::vector<ConditionStream> out;
    std::vector<vantrel_runtime::ChannelSender<LeafState>> senders;
    LeafFreshness freshness;
    {
      std::lock_guard lock(mutex_);
      freshness = freshness_;
    }
    for (std::size_t i = 0; i < leaf_count(expr); ++i) {
      auto [tx, rx] = vantrel_runtime::make_channel<LeafState>(16);
      senders.push_back(std::move(tx));
      out.push_back(ConditionStream{freshness, std::make_unique<ChannelLeafStream>(std::move(rx))});
    }
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++builds_;
      trees_.emplace_back(expr, std::move(senders));
      hook = on_build_;
    }
    if (hook) hook();
    return out;
  };
}

bool ScriptedSensors::push(const Expr& expr, std::uint32_t leaf, LeafState state) {
  std::lock_guard lock(mutex_);
  for (auto it = trees_.rbegin(); it != trees_.rend(); ++it) {
    if (it->first == expr && leaf < it->second.size()) {
      return it->second[leaf].try_send(state) == vantrel_runtime::TrySendResult::Sent;
    }
  }
  return false;
}

void ScriptedSensors::set_on_build(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_build_ = std::move(hook);
}

void ScriptedSensors::set_freshness(LeafFreshness freshness) {
  std::lock_guard lock(mutex_);
  freshness_ = freshness;
}

int ScriptedSensors::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

BackendHarness::BackendHarness(HarnessOptions options)
    : runtime_({.name = "backend-test", .worker_threads = 2, .blocking_threads = 1}),
      now_ms_(std::make_shared<std::atomic<std::uint64_t>>(options.now_ms)) {
  if (options.stores) stores_ = options.stores;
  tasks_ = std::make_unique<vantrel_runtime::TaskSet>(runtime_.executor());
  desktop_->set_probe_status(ProbeStatus{0, std::nullopt});
  auto owned = std::make_unique<TestExecutor>();
  executor_ = owned.get();
  BackendDeps deps;
  cell_ = std::make_shared<vantrel_daemon_executor::ExecutorCell>(std::move(owned));
  deps.executor = cell_;
  // The lists the backend starts with are the ones its file holds.
  stores_->block_lists = options.block_lists;
  deps.block_lists = std::move(options.block_lists);
  deps.desktop = desktop_;
  deps.stores = stores_->access();
  deps.tasks = options.background_tasks ? tasks_.get() : nullptr;
  deps.condition_streams = sensors_->builder();
  deps.now_ms = [now = now_ms_] { return now->load(); };
  deps.utc_offset_secs = [] { return 0; };
  auto host = std::make_shared<enforcement_plan::FakeHostFacts>();
  host->set({.vault_key_present = true});
  deps.host_facts = host;
  deps.degraded_lockdown_profile = [] {
    Profile p;
    p.id = "vantrel-degraded-lockdown";
    p.name = "Degraded lockdown";
    p.enabled = true;
    p.rules.internet_blocked = true;
    return p;
  };
  backend_ = std::make_unique<Backend>(std::move(deps));
}

BackendHarness::~BackendHarness() {
  tasks_->abort_all();
  tasks_->wait_idle(std::chrono::seconds(5));
  backend_.reset();
  tasks_.reset();
  runtime_.shutdown();
}

std::vector<std::string> BackendHarness::calls() const {
  std::vector<std::string> out;
  for (const auto& c : executor_->call_list())
    out.push_back(vantrel_daemon_executor::test_executor::describe(c));
  return out;
}

bool BackendHarness::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

Expr always() {
  return vantrel_core::domain::make_and({});
}

Expr window(const char* start, const char* end) {
  return vantrel_core::domain::Condition{vantrel_core::domain::ConditionType::InTimeWindow,
                                         vantrel_core::domain::TimeWindowCondition{start, end}};
}

Expr network(const char* hash) {
  return vantrel_core::domain::Condition{vantrel_core::domain::ConditionType::OnNetwork,
                                         vantrel_core::domain::OnNetworkCondition{"home", {hash}}};
}

Profile make_profile(const std::string& id, bool enabled, Expr activation) {
  Profile p;
  p.id = id;
  p.name = "Profile " + id;
  p.enabled = enabled;
  p.activation_condition = std::move(activation);
  return p;
}

BlockList make_list(const std::string& id, vantrel_core::domain::BlockListKind kind,
                    std::vector<std::string> entries) {
  return BlockList{id, "List " + id, kind, std::move(entries)};
}

}  // namespace vantrel_daemon_backend::testing
