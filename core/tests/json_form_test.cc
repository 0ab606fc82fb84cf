#include "core/json_form.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/proto_form.h"

namespace vantrel_core::json_form {
namespace {

using namespace vantrel_core::domain;

std::string fixture(const char* name) {
  // __FILE__ may be relative to the build folder (ccache's base-dir rewrite); ctest names the source tree.
  const char* source = std::getenv("VANTREL_SOURCE_DIR");
  const auto dir = source != nullptr ? std::filesystem::path(source) / "core" / "tests"
                                     : std::filesystem::path(__FILE__).parent_path();
  const auto path = dir / "data" / name;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Profile through_proto(const Profile& p) {
  const std::string bytes = encode::profile(p).SerializeAsString();
  auto back = decode::profile_from_bytes(bytes);
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message);
  return back ? *back : Profile{};
}

// JSON -> value -> protobuf -> value -> JSON over real-looking profiles, legacy spellings included.
TEST(JsonForm, FixtureRoundTrip) {
  auto doc = vantrel_runtime::parse_strict(fixture("profiles.json"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->size(), 4u);
  for (const Json& stored : *doc) {
    auto p = profile_from_json(stored);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    Profile via_proto = through_proto(*p);
    // The protocol drops a session that ends at 0 and an icon without a symbol; the fixture has
    // neither, but a session of the legacy profile ends at 2 and stays.
    EXPECT_EQ(via_proto, *p) << p->id;
    const Json written = profile_to_json(via_proto);
    auto again = profile_from_json(written);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *p);
    EXPECT_EQ(profile_to_json(*again), written);
  }
  // Legacy spellings are rewritten; absent locks are written as null.
  const Json first = profile_to_json(*profile_from_json((*doc)[0]));
  EXPECT_TRUE(first["rules"].contains("dns_remapping"));
  EXPECT_FALSE(first["rules"].contains("dns_mapping"));
  EXPECT_FALSE(first["rules"].contains("some_future_key"));
  EXPECT_EQ(first["session"]["rhythm"]["type"], "pomodoro");
  const Json second = profile_to_json(*profile_from_json((*doc)[1]));
  EXPECT_EQ(second["lock"], Json({{"type", "none"}}));
  EXPECT_EQ(second["session"], Json({{"started_at_unix", 1},
                                     {"until_unix", 2},
                                     {"locked", false},
                                     {"rhythm", {{"type", "continuous"}}}}));
  const Json& geo2 = second["activation_condition"]["or"]["expressions"][2]["condition"]["config"];
  EXPECT_FALSE(geo2.contains("where_unsensable"));
  EXPECT_FALSE(geo2.contains("sealed_blob"));
  EXPECT_EQ(second["activation_condition"]["or"]["expressions"][1]["condition"]["config"]["where_unsensable"],
            "deactivate_profile");
  const Json third = profile_to_json(*profile_from_json((*doc)[2]));
  EXPECT_TRUE(third["lock"].is_null());
  // Written keys are in ascending byte order.
  const std::string text = profile_to_string(*profile_from_json((*doc)[2]));
  EXPECT_LT(text.find("\"accountability_partner_user_ids\""), text.find("\"activation_condition\""));
  // A hold stock with one spent id keeps its emergency part through the protocol.
  auto hold = profile_from_json((*doc)[3]);
  EXPECT_TRUE(encode::profile(*hold).lock().hold().has_emergency());
}

// A payment record travels through both forms; rows stored before it existed read without one, and
// one of a kind this build does not know is read as no payment.
TEST(JsonForm, APaymentRecordTravelsAndAnUnknownKindPaysForNothing) {
  Profile p;
  p.id = "p";
  p.lock_payment =
      LockPayment{PaidFor::TurnOff, "password", 1'700'000'000, 1'700'000'900, std::string(64, 'a'), "p"};
  EXPECT_EQ(through_proto(p), p);
  auto back = profile_from_json(profile_to_json(p));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, p);
  Json old = profile_to_json(p);
  old.erase("lock_payment");
  EXPECT_FALSE(profile_from_json(old)->lock_payment.has_value());
  // A record stored before records named their profile still reads, naming none.
  Json unnamed = profile_to_json(p);
  unnamed["lock_payment"].erase("profile_id");
  auto read = profile_from_json(unnamed);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->lock_payment.has_value());
  EXPECT_EQ(read->lock_payment->profile_id, "");
  Json unknown = profile_to_json(p);
  unknown["lock_payment"]["paid_for"] = "break";
  EXPECT_FALSE(profile_from_json(unknown).has_value());
  auto m = encode::profile(p);
  m.mutable_lock_payment()->set_paid_for(static_cast<vantrel_daemon_protobuf::LockPayment::PaidFor>(7));
  auto decoded = decode::profile_from_bytes(m.SerializeAsString());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->lock_payment.has_value());
}

TEST(JsonForm, DefaultsFilledOnRead) {
  auto lock = lock_from_json(Json::parse(R"({"type":"code"})"));
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(*lock, LockType{CodeLock{}});
  // All defaults: the protocol form leaves breaks and stock out and reads them back equal.
  Profile p;
  p.lock = *lock;
  const auto m = encode::profile(p);
  EXPECT_FALSE(m.lock().code().has_breaks());
  EXPECT_FALSE(m.lock().code().has_emergency());
  EXPECT_EQ(through_proto(p), p);
  auto s = session_from_json(Json::parse(R"({"started_at_unix":5,"until_unix":6})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->rhythm, Rhythm{Continuous{}});
  EXPECT_FALSE(s->locked);
  EXPECT_EQ(lock_from_json(Json::parse(R"({"type":"unrecognised","x":1})")), LockType{UnrecognisedLock{}});
}

TEST(JsonForm, ReadErrors) {
  const std::string rules_ok =
      R"("rules":{"blocked_apps":[],"blocked_websites":[],"internet_blocked":false,"locked_files":[],"dns_remapping":{}})";
  const std::string expr_ok = R"("activation_condition":{"and":{"expressions":[]}})";
  const std::string head = R"({"id":"a","name":"n","enabled":true,"priority":1,"sync_device_ids":[],)";
  struct Case {
    std::string text;
    std::string error_contains;
  } cases[] = {
      {head + expr_ok + "}", "missing field `rules`"},
      {head + rules_ok + "}", "missing field `activation_condition`"},
      {R"({"id":"a"})", "missing field `name`"},
      {head + rules_ok + "," + expr_ok + R"(,"id":"b"})", "duplicate field `id`"},
      {head +
           R"("rules":{"blocked_apps":[],"blocked_websites":[],"internet_blocked":false,"locked_files":[],"dns_remapping":{},"dns_mapping":{}},)" +
           expr_ok + "}",
       "duplicate field `dns_remapping`"},
      {R"({"id":"a","name":"n","enabled":true,"priority":-1,"sync_device_ids":[],)" + rules_ok + "," +
           expr_ok + "}",
       "expected u32"},
      {R"({"id":"a","name":"n","enabled":true,"priority":4294967296,"sync_device_ids":[],)" + rules_ok + "," +
           expr_ok + "}",
       "expected u32"},
      {R"({"id":"a","name":"n","enabled":true,"priority":1.5,"sync_device_ids":[],)" + rules_ok + "," +
           expr_ok + "}",
       "expected u32"},
      {head + rules_ok + R"(,"activation_condition":"and"})", "invalid type: string \"and\""},
      {head + rules_ok + R"(,"activation_condition":{"xor":{}}})", "unknown variant `xor`"},
      {head + rules_ok + R"(,"activation_condition":{"and":{}}})", "missing field `expressions`"},
      {head + rules_ok +
           R"(,"activation_condition":{"condition":{"type":"time_window","config":{"type":"time_window","start_time":"","end_time":""}}}})",
       "unknown variant `time_window`"},
      {head + rules_ok + R"(,"activation_condition":{"condition":{"type":"month"}}})",
       "missing field `config`"},
      {head + rules_ok + "," + expr_ok + R"(,"lock":{"duration_seconds":5}})", "missing field `type`"},
      {head + rules_ok + "," + expr_ok + R"(,"lock":{"type":"forever"}})", "unknown variant `forever`"},
      {head + rules_ok + "," + expr_ok +
           R"(,"session":{"started_at_unix":1,"until_unix":2,"rhythm":{"type":"pomodoro","work_seconds":1}}})",
       "missing field `rest_seconds`"},
      {head +
           R"("rules":{"blocked_apps":[],"blocked_websites":[],"internet_blocked":false,"locked_files":[],"dns_remapping":{},"website_icons":[{"host":"h","png":"!!"}]},)" +
           expr_ok + "}",
       ""},
      {head + rules_ok + "," + expr_ok + R"(,"icon":"x"})", "expected struct ProfileIcon"},
      {R"({"id":"l","name":"n","kind":"lists","entries":[]})", "unknown variant `lists`"},
  };
  for (const auto& c : cases) {
    std::optional<vantrel_runtime::Error> error;
    if (c.text.starts_with(R"({"id":"l")")) {
      if (auto r = parse_block_list(c.text); !r) error = r.error();
    } else if (auto r = parse_profile(c.text); !r) {
      error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_NE(error->message.find(c.error_contains), std::string::npos) << error->message;
  }
}

// A tree deeper than the reader's cap is refused with an error, never a stack overflow, whether it
// arrives as text or as a tree built in memory.
TEST(JsonForm, DeepExpressionsRefused) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += R"({"not":)";
  text += R"({"and":{"expressions":[]}})";
  for (int i = 0; i < 5000; ++i) text += "}";
  EXPECT_FALSE(vantrel_runtime::parse_strict(text).has_value());
  Json tree = Json::parse(R"({"and":{"expressions":[]}})");
  for (int i = 0; i < 300; ++i) tree = Json{{"not", std::move(tree)}};
  auto r = expr_from_json(tree);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, condition_too_deep_text());
}

TEST(JsonForm, BlockListsAndIcons) {
  const BlockList b{"id-1", "Na\"me", BlockListKind::Dns, {"a.example", "b.example"}};
  EXPECT_EQ(block_list_to_string(b),
            R"({"id":"id-1","name":"Na\"me","kind":"dns","entries":["a.example","b.example"]})");
  EXPECT_EQ(parse_block_list(block_list_to_string(b)), b);
  Rules r;
  r.website_icons = {{"h.example", std::string("\x89PNG", 4)}, {"e.example", ""}};
  const Json j = rules_to_json(r);
  EXPECT_EQ(j["website_icons"][0]["png"], "iVBORw==");
  EXPECT_EQ(j["website_icons"][1]["png"], "");
  EXPECT_EQ(rules_from_json(j), r);
}

}  // namespace
}  // namespace vantrel_core::json_form
