// Block lists and block-strictness preferences against the built daemon, over its socket: the
// request checks, the holds locked profiles put on the lists they use, writers racing on one list,
// and preferences that only get stricter while a profile is locked.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "daemon/server/testing/raw_call.h"
#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
using grpc::StatusCode;

constexpr const char* kKindHeld =
    "This list is used by a locked profile, so its type can't be changed until that profile is unlocked.";
constexpr const char* kAddOnly =
    "This list is used by a locked profile, so entries can be added to it but not removed until that profile "
    "is unlocked.";
constexpr const char* kRemoveOnly =
    "This list counts toward a locked profile's productive-time goal, so entries can be removed from it but "
    "not added until that profile is unlocked.";
constexpr const char* kFrozen =
    "This list is used by a locked profile both to block and to count productive time, so its entries can't "
    "change until that profile is unlocked. You can still rename it.";
constexpr const char* kHeldDelete =
    "This list is used by a locked profile, so it can't be deleted until that profile is unlocked. You can "
    "still add entries to it.";

pb::BlockList list_of(const std::string& id, const std::string& name, pb::BlockListKind kind,
                      std::vector<std::string> entries) {
  pb::BlockList l;
  l.set_id(id);
  l.set_name(name);
  l.set_kind(kind);
  for (auto& e : entries) l.add_entries(std::move(e));
  return l;
}

pb::ConditionExpression productive_goal(bool negated) {
  pb::ConditionExpression leaf;
  leaf.mutable_condition()->set_type(pb::PRODUCTIVE_TIME_REACHED);
  leaf.mutable_condition()->mutable_productive_time()->set_min_minutes(30);
  if (!negated) return leaf;
  pb::ConditionExpression not_node;
  *not_node.mutable_not_()->mutable_expression() = leaf;
  return not_node;
}

class BlockListDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.output(); }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
  }

  static grpc::Status create(pb::ProfileService::Stub& c, const pb::CreateBlockListRequest& q,
                             pb::BlockList* out) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::BlockListResponse r;
    auto s = c.CreateBlockList(&ctx, q, &r);
    if (out) *out = r.list();
    return s;
  }
  pb::BlockList create_list(const std::string& name, std::vector<std::string> entries) {
    pb::CreateBlockListRequest q;
    q.set_name(name);
    q.set_kind(pb::WEBSITES);
    for (auto& e : entries) q.add_entries(std::move(e));
    pb::BlockList out;
    EXPECT_TRUE(create(*client, q, &out).ok());
    return out;
  }
  static grpc::Status update(pb::ProfileService::Stub& c, const std::optional<pb::BlockList>& list) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::UpdateBlockListRequest q;
    if (list) *q.mutable_list() = *list;
    pb::BlockListResponse r;
    return c.UpdateBlockList(&ctx, q, &r);
  }
  grpc::Status remove(const std::string& id, bool* success = nullptr) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::DeleteBlockListRequest q;
    q.set_id(id);
    pb::DeleteBlockListResponse r;
    auto s = client->DeleteBlockList(&ctx, q, &r);
    if (success) *success = r.success();
    return s;
  }
  static std::optional<pb::BlockList> get(pb::ProfileService::Stub& c, const std::string& id,
                                          grpc::Status* status = nullptr) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::GetBlockListRequest q;
    q.set_id(id);
    pb::BlockListResponse r;
    auto s = c.GetBlockList(&ctx, q, &r);
    if (status) *status = s;
    if (!s.ok()) return std::nullopt;
    return r.list();
  }
  // A profile with a password lock that uses the lists as said; switched on when `on`.
  void locked_profile(std::vector<std::string> blocks, std::vector<std::string> productive, bool negated,
                      bool on = true) {
    pb::CreateProfileRequest q;
    q.set_name("Locked");
    q.mutable_rules();
    for (auto& id : blocks) q.mutable_rules()->add_website_block_list_ids(id);
    for (auto& id : productive) q.mutable_rules()->add_productive_website_block_list_ids(id);
    if (!productive.empty()) *q.mutable_activation_condition() = productive_goal(negated);
    q.mutable_lock()->mutable_password()->set_password("correct horse");
    pb::ProfileResponse created;
    {
      grpc::ClientContext ctx;
      with_deadline(ctx);
      auto s = client->CreateProfile(&ctx, q, &created);
      ASSERT_TRUE(s.ok()) << s.error_message();
    }
    if (!on) return;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::SetProfileEnabledRequest e;
    e.set_id(created.profile().id());
    e.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, e, &r).ok());
  }

  // A restart: the socket is claimed (and accepts) before the daemon serves; wait until it answers.
  void restart() {
    ASSERT_EQ(daemon.terminate(), 0);
    ASSERT_TRUE(daemon.start()) << daemon.output();
    client = daemon.client();
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ctx.set_wait_for_ready(true);
    pb::ListBlockListsResponse r;
    ASSERT_TRUE(client->ListBlockLists(&ctx, pb::ListBlockListsRequest(), &r).ok());
  }

  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client = daemon.client();
};

TEST_F(BlockListDaemon, RequestChecksAnswerExactTexts) {
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    StatusCode code;
    const char* message;
  };
  auto create_with = [&](int kind, const char* name) {
    return [&, kind, name] {
      pb::CreateBlockListRequest q;
      q.set_kind(static_cast<pb::BlockListKind>(kind));
      q.set_name(name);
      return create(*client, q, nullptr);
    };
  };
  const std::string kinds = "kind must be 1 (WEBSITES), 2 (APPS), 3 (DNS), or 4 (SERVICE)";
  const Case cases[] = {
      {"create: kind 0 and a blank name", create_with(0, " "), StatusCode::INVALID_ARGUMENT, kinds.c_str()},
      {"create: kind 5", create_with(5, "x"), StatusCode::INVALID_ARGUMENT, kinds.c_str()},
      {"create: blank name", create_with(4, " \t\u3000"), StatusCode::INVALID_ARGUMENT,
       "name must not be empty"},
      {"update: no list", [&] { return update(*client, std::nullopt); }, StatusCode::INVALID_ARGUMENT,
       "list is required"},
      {"update: kind 0",
       [&] { return update(*client, list_of("x", "x", static_cast<pb::BlockListKind>(0), {})); },
       StatusCode::INVALID_ARGUMENT,
       "BlockList.kind must be WEBSITES (1), APPS (2), DNS (3), or SERVICE (4)"},
      {"update: blank id", [&] { return update(*client, list_of("  ", "x", pb::DNS, {})); },
       StatusCode::INVALID_ARGUMENT, "list.id is required"},
      // The bound on ids comes before every other check.
      {"update: a 257-byte id and kind 0",
       [&] {
         return update(*client, list_of(std::string(257, 'i'), "x", static_cast<pb::BlockListKind>(0), {}));
       },
       StatusCode::INVALID_ARGUMENT, "BlockList.id is longer than 256 bytes"},
      {"update: a 256-byte id",
       [&] { return update(*client, list_of(std::string(256, 'i'), "x", pb::DNS, {"a.example"})); },
       StatusCode::OK, ""},
      {"get: unknown id",
       [&] {
         grpc::Status s;
         get(*client, "nope", &s);
         return s;
       },
       StatusCode::NOT_FOUND, "block list not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.call();
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
  }

  // Create trims the name, keeps the entries as sent and makes a fresh lower-case UUID.
  pb::CreateBlockListRequest q;
  q.set_name("  Work sites \n");
  q.set_kind(pb::DNS);
  for (const char* e : {"b.example", "a.example", "b.example"}) q.add_entries(e);
  pb::BlockList made;
  ASSERT_TRUE(create(*client, q, &made).ok());
  EXPECT_EQ(made.name(), "Work sites");
  EXPECT_EQ(std::vector<std::string>(made.entries().begin(), made.entries().end()),
            (std::vector<std::string>{"b.example", "a.example", "b.example"}));
  EXPECT_EQ(made.id().size(), 36u);
  EXPECT_EQ(made.id()[14], '4');
  EXPECT_EQ(made.id().find_first_of("ABCDEF"), std::string::npos);
  grpc::Status s;
  EXPECT_FALSE(get(*client, made.id().substr(0, 35) + "X", &s));
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);

  // Update of an unknown id creates it, with the id and the (empty) name exactly as sent.
  ASSERT_TRUE(update(*client, list_of(" padded", "", pb::APPS, {"Editor"})).ok());
  auto stored = get(*client, " padded");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name(), "");
  EXPECT_FALSE(get(*client, "padded"));

  bool success = true;
  ASSERT_TRUE(remove("never-made", &success).ok());
  EXPECT_FALSE(success);

  create_list("cherry", {});
  create_list("Banana", {});
  create_list("apple", {});
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::ListBlockListsResponse listed;
  ASSERT_TRUE(client->ListBlockLists(&ctx, pb::ListBlockListsRequest(), &listed).ok());
  std::vector<std::string> names;
  for (const auto& l : listed.lists())
    if (l.name() == "apple" || l.name() == "Banana" || l.name() == "cherry") names.push_back(l.name());
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry"}));
}

// Lists used by locked profiles that are on: a blocking list only grows, a productive-time list only
// shrinks (grows under a `not`), a list used both ways is frozen; none of them can be deleted. Renaming
// is always allowed. A locked profile that is off holds nothing.
// The answers of Create, Get and Update are, byte for byte, the encoding of a BlockListResponse
// holding the list as stored: empty entries kept, long and non-ASCII ones whole.
TEST_F(BlockListDaemon, AnswersAreTheResponseEncodingByteForByte) {
  using vantrel_daemon_server::testing::raw_call;
  const std::string prefix = "/vantrel_daemon_protobuf.ProfileService/";
  auto response_of = [](const pb::BlockList& list) {
    pb::BlockListResponse r;
    *r.mutable_list() = list;
    return r.SerializeAsString();
  };
  pb::CreateBlockListRequest q;
  q.set_name("  K\xc3\xa4ufe  ");
  q.set_kind(pb::DNS);
  for (const auto& e :
       {std::string("a.example"), std::string(), std::string(200, 'x'), std::string("\xe2\x98\x95.example")})
    q.add_entries(e);
  auto created = raw_call(daemon.channel(), prefix + "CreateBlockList", {q.SerializeAsString()});
  ASSERT_TRUE(created.status.ok()) << created.status.error_message();
  ASSERT_EQ(created.messages.size(), 1u);
  pb::BlockListResponse answer;
  ASSERT_TRUE(answer.ParseFromString(created.messages[0]));
  const pb::BlockList stored =
      list_of(answer.list().id(), "K\xc3\xa4ufe", pb::DNS, {q.entries().begin(), q.entries().end()});
  EXPECT_EQ(created.messages[0], response_of(stored));

  pb::GetBlockListRequest g;
  g.set_id(stored.id());
  auto got = raw_call(daemon.channel(), prefix + "GetBlockList", {g.SerializeAsString()});
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0], response_of(stored));

  pb::BlockList edited = stored;
  edited.set_name(" untrimmed ");
  edited.add_entries(std::string(20'000, 'y'));
  pb::UpdateBlockListRequest u;
  *u.mutable_list() = edited;
  auto updated = raw_call(daemon.channel(), prefix + "UpdateBlockList", {u.SerializeAsString()});
  ASSERT_TRUE(updated.status.ok()) << updated.status.error_message();
  ASSERT_EQ(updated.messages.size(), 1u);
  EXPECT_EQ(updated.messages[0], response_of(edited));
  EXPECT_EQ(get(*client, stored.id()).value().SerializeAsString(), edited.SerializeAsString());

  // A request in another form than the runtime writes is answered in the runtime's form all the same,
  // and one the strict decoder refuses (however long) is refused by the daemon and changes nothing.
  auto field = [](char key, const std::string& value) {
    return std::string(1, key) + static_cast<char>(value.size()) + value;
  };
  const std::string reordered = field(0x22, "z.example") + field(0x12, "Reordered") +
                                std::string("\x18\x03", 2) + field(0x0A, stored.id()) +
                                std::string("\x48\x07", 2) + field(0x22, "y.example");
  auto other_form = raw_call(daemon.channel(), prefix + "UpdateBlockList", {field(0x0A, reordered)});
  ASSERT_TRUE(other_form.status.ok()) << other_form.status.error_message();
  ASSERT_EQ(other_form.messages.size(), 1u);
  const pb::BlockList reordered_list = list_of(stored.id(), "Reordered", pb::DNS, {"z.example", "y.example"});
  EXPECT_EQ(other_form.messages[0], response_of(reordered_list));
  pb::UpdateBlockListRequest long_one;
  *long_one.mutable_list() = reordered_list;
  for (int i = 0; i < 20'000; ++i)
    long_one.mutable_list()->add_entries("e-" + std::to_string(i) + ".example");
  for (const auto& bad : {long_one.SerializeAsString() + std::string("\x0A\x03\x22\x01\xC3", 5),
                          long_one.SerializeAsString() + std::string("\x0A\x03\x22\x05x", 5)}) {
    auto refused = raw_call(daemon.channel(), prefix + "UpdateBlockList", {bad});
    EXPECT_EQ(refused.status.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(refused.status.error_message().starts_with("failed to decode Protobuf message: "))
        << refused.status.error_message();
  }
  EXPECT_EQ(get(*client, stored.id()).value().SerializeAsString(), reordered_list.SerializeAsString());
}

TEST_F(BlockListDaemon, HeldListsOnlyGrowOnlyShrinkOrFreeze) {
  const auto blocks = create_list("Blocks", {"a.example", "b.example"});
  const auto counts = create_list("Counts", {"a.example", "b.example"});
  const auto counts_negated = create_list("Counts negated", {"a.example", "b.example"});
  const auto both = create_list("Both", {"a.example", "b.example"});
  const auto idle = create_list("Idle", {"a.example", "b.example"});
  locked_profile({blocks.id(), both.id()}, {}, false);
  locked_profile({}, {counts.id(), both.id()}, false);
  locked_profile({}, {counts_negated.id()}, true);
  locked_profile({idle.id()}, {idle.id()}, false, /*on=*/false);

  auto with = [](pb::BlockList l, std::vector<std::string> entries) {
    l.clear_entries();
    for (auto& e : entries) l.add_entries(std::move(e));
    return l;
  };
  auto renamed = [](pb::BlockList l) {
    l.set_name(l.name() + " (renamed)");
    return l;
  };
  auto as_dns = [](pb::BlockList l) {
    l.set_kind(pb::DNS);
    return l;
  };
  const std::vector<std::string> grown = {"a.example", "b.example", "c.example"};
  const std::vector<std::string> shrunk = {"a.example"};
  struct Case {
    const char* name;
    pb::BlockList sent;
    const char* refusal;  // null: stored
  };
  const Case cases[] = {
      {"blocking: grow", with(blocks, grown), nullptr},
      {"blocking: shrink", with(blocks, shrunk), kAddOnly},
      {"blocking: rename", renamed(with(blocks, grown)), nullptr},
      {"blocking: other kind, same entries", as_dns(with(blocks, grown)), kKindHeld},
      {"productive: grow", with(counts, grown), kRemoveOnly},
      {"productive: shrink", with(counts, shrunk), nullptr},
      {"productive under not: shrink", with(counts_negated, shrunk), kAddOnly},
      {"productive under not: grow", with(counts_negated, grown), nullptr},
      {"both: reordered and repeated", with(both, {"b.example", "a.example", "a.example"}), nullptr},
      {"both: shrink", with(both, shrunk), kFrozen},
      {"both: grow", with(both, grown), kFrozen},
      {"both: rename", renamed(both), nullptr},
      {"locked but off: other kind and shrunk", as_dns(with(idle, shrunk)), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = get(*client, c.sent.id());
    ASSERT_TRUE(before);
    auto s = update(*client, c.sent);
    const auto after = get(*client, c.sent.id());
    ASSERT_TRUE(after);
    if (c.refusal) {
      EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(s.error_message(), c.refusal);
      EXPECT_EQ(after->SerializeAsString(), before->SerializeAsString());
    } else {
      EXPECT_TRUE(s.ok()) << s.error_message();
      EXPECT_EQ(after->SerializeAsString(), c.sent.SerializeAsString());
    }
  }

  for (const auto* held : {&blocks, &counts, &counts_negated, &both}) {
    SCOPED_TRACE(held->name());
    auto s = remove(held->id());
    EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), kHeldDelete);
    EXPECT_TRUE(get(*client, held->id()));
  }
  bool success = false;
  ASSERT_TRUE(remove(idle.id(), &success).ok());
  EXPECT_TRUE(success);
  EXPECT_FALSE(get(*client, idle.id()));
}

// Eight clients each add their own entry to a held list from the version they read. A stale version
// would drop another's entry: the hold refuses it and the client reads again. Every answer is a
// success, that refusal or ABORTED; no entry is lost, and the daemon restarts with the same list.
TEST_F(BlockListDaemon, EightConcurrentWritersOnAHeldListLoseNoEntry) {
  const auto list = create_list("Shared", {"seed.example"});
  locked_profile({list.id()}, {}, false);

  constexpr int kWriters = 8;
  std::atomic<int> unexpected{0}, stale{0}, aborted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto own = daemon.client();
      for (int tries = 0; tries < 200; ++tries) {
        auto current = get(*own, list.id());
        if (!current) break;
        current->add_entries("w" + std::to_string(w) + ".example");
        auto s = update(*own, *current);
        if (s.ok()) return;
        if (s.error_code() == StatusCode::ABORTED &&
            s.error_message() == "the block list kept changing while it was being saved; try again") {
          ++aborted;
        } else if (s.error_code() == StatusCode::FAILED_PRECONDITION && s.error_message() == kAddOnly) {
          ++stale;
        } else {
          ADD_FAILURE() << s.error_code() << " " << s.error_message();
          break;
        }
      }
      ++unexpected;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  auto stored = get(*client, list.id());
  ASSERT_TRUE(stored);
  std::multiset<std::string> entries(stored->entries().begin(), stored->entries().end());
  EXPECT_EQ(entries.size(), 1u + kWriters);
  EXPECT_EQ(entries.count("seed.example"), 1u);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(entries.count("w" + std::to_string(w) + ".example"), 1u) << w;
  std::printf("8 writers: %d stale versions refused, %d aborted\n", stale.load(), aborted.load());

  restart();
  grpc::Status status;
  auto reloaded = get(*client, list.id(), &status);
  ASSERT_TRUE(reloaded) << status.error_code() << " " << status.error_message() << daemon.console();
  EXPECT_EQ(reloaded->SerializeAsString(), stored->SerializeAsString());
}

TEST_F(BlockListDaemon, StrictnessPreferencesCannotBeLoosenedWhileAProfileIsLocked) {
  auto set = [&](bool embedded, std::uint32_t grace) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::SetBlockStrictnessPreferencesRequest q;
    q.mutable_preferences()->set_block_unsupported_browsers(true);
    q.mutable_preferences()->set_extension_reenable_seconds(grace);
    q.mutable_preferences()->set_block_embedded_content(embedded);
    q.mutable_preferences()->set_require_incognito_access(true);
    pb::SetBlockStrictnessPreferencesResponse r;
    return client->SetBlockStrictnessPreferences(&ctx, q, &r);
  };
  auto in_force = [&] {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::GetBlockStrictnessPreferencesResponse r;
    EXPECT_TRUE(
        client->GetBlockStrictnessPreferences(&ctx, pb::GetBlockStrictnessPreferencesRequest(), &r).ok());
    return std::pair{r.preferences().block_embedded_content(), r.preferences().extension_reenable_seconds()};
  };
  // Nothing locked: any change applies.
  ASSERT_TRUE(set(true, 20).ok());
  ASSERT_TRUE(set(false, 90).ok());
  ASSERT_TRUE(set(true, 20).ok());

  locked_profile({}, {}, false);
  auto refused = set(false, 20);
  EXPECT_EQ(refused.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(
      refused.error_message(),
      "A profile is locked, so block strictness settings can only be made stricter until it is unlocked. "
      "This change would loosen: blocking embedded content.");
  EXPECT_EQ(set(true, 21).error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(in_force(), (std::pair<bool, std::uint32_t>{true, 20}));
  EXPECT_TRUE(set(true, 19).ok());
  EXPECT_EQ(in_force(), (std::pair<bool, std::uint32_t>{true, 19}));

  // The value in force survives a restart.
  restart();
  EXPECT_EQ(in_force(), (std::pair<bool, std::uint32_t>{true, 19}));
}

}  // namespace
}  // namespace vantrel_tests
