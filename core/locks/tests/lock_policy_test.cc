#include "core/locks/lock_policy.h"

#include <gtest/gtest.h>

#include "core/tests/lock_fixtures.h"

namespace vantrel_core::lock_policy {
namespace {

using namespace vantrel_core::testing;

constexpr std::uint64_t kT = 1'700'000'000;

TEST(Restriction, BindingLocksAndSessions) {
  struct Case {
    const char* name;
    std::optional<LockType> lock;
    bool enabled;
    std::optional<Session> session;
    bool restricted, only_by_session, commitment;
  };
  const Case cases[] = {
      {"no lock, enabled", std::nullopt, true, {}, false, false, false},
      {"none lock, session running", NoneLock{}, false, make_session(kT - 10, kT + 100, false), false, false,
       false},
      {"none lock, committed session", NoneLock{}, true, make_session(kT - 10, kT + 100, true), false, false,
       true},
      {"password, enabled", PasswordLock{"x"}, true, {}, true, false, false},
      {"password, off", PasswordLock{"x"}, false, {}, false, false, false},
      {"password, off, session running", PasswordLock{"x"}, false, make_session(kT - 10, kT + 1, false), true,
       true, false},
      {"password, off, session over", PasswordLock{"x"}, false, make_session(kT - 10, kT, false), false,
       false, false},
      {"lapsed timer still binds", TimerLock{60, kT - 1}, true, {}, true, false, false},
      {"unrecognised binds", UnrecognisedLock{}, true, {}, true, false, false},
      {"hold 0/0 is free", hold_lock(0, 0, 0), true, {}, false, false, false},
      {"hold 0 relock 600 off-hold 30 binds", hold_lock(0, 600, 30), true, {}, true, false, false},
      {"hold 0 relock 600 off-hold 180 binds", hold_lock(0, 600, 180), true, {}, true, false, false},
      {"hold 0 relock 600 off-hold 181 is free", hold_lock(0, 600, 181), true, {}, false, false, false},
      {"hold 0 relock 600 off-hold 1 binds", hold_lock(0, 600, 1), true, {}, true, false, false},
      {"hold 0 relock 600 off-hold 0 is free", hold_lock(0, 600, 0), true, {}, false, false, false},
      {"hold 0 relock 0 off-hold 30 is free", hold_lock(0, 0, 30), true, {}, false, false, false},
      {"committed session from start 0 commits nothing", PasswordLock{"x"}, false,
       make_session(0, kT + 100, true), true, true, false},
      {"committed 12 h ago is over", PasswordLock{"x"}, false, make_session(kT - 43200, kT + 100, true),
       false, false, false},
      {"uncommitted session has no 12 h cap", PasswordLock{"x"}, false,
       make_session(kT - 50000, kT + 100, false), true, true, false},
  };
  for (const auto& c : cases) {
    Profile p = profile_with(c.lock, c.enabled);
    p.session = c.session;
    EXPECT_EQ(profile_restricted(p, kT), c.restricted) << c.name;
    EXPECT_EQ(restricted_only_by_session(p, kT), c.only_by_session) << c.name;
    EXPECT_EQ(session_end_costs(p, kT), c.only_by_session) << c.name;
    EXPECT_EQ(commitment_in_force(p, kT), c.commitment) << c.name;
    EXPECT_EQ(pause_refused_by_commitment(p, true, kT), c.commitment) << c.name;
    EXPECT_FALSE(pause_refused_by_commitment(p, false, kT)) << c.name;
  }
}

TEST(Restriction, CommittedSessionRefusesLooseningEvenWithoutLock) {
  Profile p = profile_with(std::nullopt, true);
  p.session = make_session(kT - 10, kT + 100, true);
  p.rules.blocked_websites = {"a.example"};
  Profile looser = p;
  looser.rules.blocked_websites.clear();
  EXPECT_TRUE(update_refused_by_commitment(p, looser, kT));
  EXPECT_FALSE(update_refused_by_restriction(p, looser, kT));
  Profile renamed = p;
  renamed.name = "Other";
  EXPECT_FALSE(update_refused_by_commitment(p, renamed, kT));
}

TEST(Restriction, EditsOfAnOffProfileWithoutSession) {
  Profile off = profile_with(PasswordLock{"x"}, false);
  Profile changed = off;
  changed.lock.reset();
  changed.rules.blocked_websites = {"anything"};
  EXPECT_FALSE(update_refused_by_restriction(off, changed, kT));
  // ...except switching it on with a lock this build cannot understand.
  Profile unknown = profile_with(UnrecognisedLock{}, false);
  Profile switched_on = unknown;
  switched_on.enabled = true;
  EXPECT_TRUE(update_refused_by_restriction(unknown, switched_on, kT));
  Profile no_lock = profile_with(std::nullopt, false);
  Profile on_with_unknown = no_lock;
  on_with_unknown.enabled = true;
  on_with_unknown.lock = UnrecognisedLock{};
  EXPECT_TRUE(update_refused_by_restriction(no_lock, on_with_unknown, kT));
}

// One profile field edited at a time, judged on a restricted profile.
TEST(Refinement, ProfileFields) {
  Profile base = profile_with(PasswordLock{"x"});
  base.priority = 5;
  base.sync_device_ids = {"d1", "d2"};
  base.require_partner_approval = true;
  base.accountability_partner_user_ids = {"u1", "u2"};
  base.youtube_channel_rules_json = "{\"channels\":[]}";

  struct Case {
    const char* name;
    void (*edit)(Profile&);
    bool allowed;
  };
  const Case cases[] = {
      {"rename", [](Profile& p) { p.name = "New"; }, true},
      {"new icon",
       [](Profile& p) {
         p.icon = ProfileIcon{"star", "red", {}, ""};
       },
       true},
      {"priority", [](Profile& p) { p.priority = 6; }, false},
      {"switch off", [](Profile& p) { p.enabled = false; }, false},
      {"id", [](Profile& p) { p.id = "other"; }, false},
      {"device set reordered",
       [](Profile& p) {
         p.sync_device_ids = {"d2", "d1", "d1"};
       },
       true},
      {"device removed", [](Profile& p) { p.sync_device_ids = {"d1"}; }, false},
      {"channel rules text changed", [](Profile& p) { p.youtube_channel_rules_json = "{\"channels\": []}"; },
       false},
      {"break set", [](Profile& p) { p.disabled_until_unix = kT + 60; }, false},
      {"session started", [](Profile& p) { p.session = make_session(kT, kT + 60, false); }, false},
      {"partner removed", [](Profile& p) { p.accountability_partner_user_ids = {"u1"}; }, true},
      {"partner added", [](Profile& p) { p.accountability_partner_user_ids.push_back("u3"); }, false},
      {"approval dropped", [](Profile& p) { p.require_partner_approval = false; }, true},
      {"lock removed", [](Profile& p) { p.lock.reset(); }, false},
      {"password changed", [](Profile& p) { p.lock = PasswordLock{"y"}; }, false},
      {"lock kind changed", [](Profile& p) { p.lock = code_lock(shape(300)); }, false},
      {"activation narrowed", [](Profile& p) { p.activation_condition = window("09:00", "17:00"); }, false},
  };
  for (const auto& c : cases) {
    Profile proposed = base;
    c.edit(proposed);
    EXPECT_EQ(locked_profile_update_allowed_by_refinement(base, proposed), c.allowed) << c.name;
    EXPECT_EQ(update_refused_by_restriction(base, proposed, kT), !c.allowed) << c.name;
  }
  Profile without_approval = base;
  without_approval.require_partner_approval = false;
  Profile with_approval = without_approval;
  with_approval.require_partner_approval = true;
  EXPECT_FALSE(locked_profile_update_allowed_by_refinement(without_approval, with_approval));
}

TEST(Refinement, RuleSets) {
  Rules base;
  base.blocked_websites = {"a.example", "b.example"};
  base.blocked_apps = {"app.one"};
  base.dns_remapping = {{"x.example", "127.0.0.1"}};
  base.dns_blocked_domains = {"dns-blocked.example"};
  base.blocked_websites_exceptions = {"ok.example"};
  base.blocked_services = {"youtube", "reddit"};
  base.service_block_list_ids = {"svc-list"};
  base.website_block_list_ids = {"w1"};
  base.productive_websites = {"docs.example"};
  base.internet_blocked = true;

  struct Case {
    const char* name;
    void (*edit)(Rules&);
    RefinementOrder order;
    void (*given)(Rules&) = nullptr;  // sets up the current rules from the base first
  };
  const Case cases[] = {
      {"unchanged", [](Rules&) {}, RefinementOrder::Same},
      {"site added", [](Rules& r) { r.blocked_websites.push_back("c.example"); }, RefinementOrder::Stricter},
      {"sites reordered",
       [](Rules& r) {
         auto sites = r.blocked_websites.to_vector();
         std::swap(sites[0], sites[1]);
         r.blocked_websites = sites;
       },
       RefinementOrder::Stricter},
      {"site removed", [](Rules& r) { r.blocked_websites.pop_back(); }, RefinementOrder::Looser},
      {"app removed", [](Rules& r) { r.blocked_apps.clear(); }, RefinementOrder::Looser},
      {"internet unblocked", [](Rules& r) { r.internet_blocked = false; }, RefinementOrder::Looser},
      {"safe search on", [](Rules& r) { r.search_engine_url_safe = true; }, RefinementOrder::Stricter},
      // Each switch, once on, stays on: switching it off loosens however the rest reads.
      {"safe search off", [](Rules& r) { r.search_engine_url_safe = false; }, RefinementOrder::Looser,
       [](Rules& r) { r.search_engine_url_safe = true; }},
      {"adult content off", [](Rules& r) { r.block_adult_content = false; }, RefinementOrder::Looser,
       [](Rules& r) { r.block_adult_content = true; }},
      {"allow-list mode on", [](Rules& r) { r.app_whitelist_mode = true; }, RefinementOrder::Looser},
      {"exception removed", [](Rules& r) { r.blocked_websites_exceptions.clear(); },
       RefinementOrder::Stricter},
      {"exception added", [](Rules& r) { r.blocked_websites_exceptions.push_back("b.example"); },
       RefinementOrder::Looser},
      {"remap added", [](Rules& r) { r.dns_remapping["y.example"] = "0.0.0.0"; }, RefinementOrder::Stricter},
      {"remap changed", [](Rules& r) { r.dns_remapping["x.example"] = "10.0.0.1"; }, RefinementOrder::Looser},
      {"remap removed", [](Rules& r) { r.dns_remapping.clear(); }, RefinementOrder::Looser},
      // A remap would hand a blocked name an answer: of the name, of a name below it, or onto it.
      {"remap of a blocked name added",
       [](Rules& r) { r.dns_remapping["dns-blocked.example"] = "192.0.2.7"; }, RefinementOrder::Looser},
      {"remap below a blocked name added",
       [](Rules& r) { r.dns_remapping["www.dns-blocked.example"] = "192.0.2.7"; }, RefinementOrder::Looser},
      {"remap onto a blocked name added",
       [](Rules& r) { r.dns_remapping["alias.example"] = "dns-blocked.example"; }, RefinementOrder::Looser},
      {"list id removed", [](Rules& r) { r.website_block_list_ids.clear(); }, RefinementOrder::Looser},
      {"productive site removed", [](Rules& r) { r.productive_websites.clear(); }, RefinementOrder::Stricter},
      // Dropping a service unblocks all of its sites and apps at once.
      {"service removed", [](Rules& r) { r.blocked_services = {"youtube"}; }, RefinementOrder::Looser},
      {"service list removed", [](Rules& r) { r.service_block_list_ids.clear(); }, RefinementOrder::Looser},
      {"service added", [](Rules& r) { r.blocked_services.push_back("x"); }, RefinementOrder::Stricter},
  };
  for (const auto& c : cases) {
    Rules current = base;
    if (c.given) c.given(current);
    Rules proposed = current;
    c.edit(proposed);
    EXPECT_EQ(rules_refinement_order(current, proposed), c.order) << c.name;
  }
}

// Productive entries count toward a productive-time goal: while the goal keeps the profile on, an added
// entry reaches it sooner (under a `not`, a removed one does), and that loosens a locked profile.
TEST(Refinement, ProductiveEntriesFollowTheGoalsPolarity) {
  Profile base = profile_with(PasswordLock{"pw"});
  base.rules.productive_websites = {"docs.example"};
  base.rules.productive_apps = {"editor"};
  base.rules.productive_website_block_list_ids = {"work-sites"};
  struct Case {
    const char* name;
    void (*edit)(Rules&);
    bool plain, negated, none;  // allowed under a goal, under a negated goal, with no goal
  };
  const Case cases[] = {
      {"site added", [](Rules& r) { r.productive_websites.push_back("video.example"); }, false, true, true},
      {"app added", [](Rules& r) { r.productive_apps.push_back(".*"); }, false, true, true},
      {"list added", [](Rules& r) { r.productive_website_block_list_ids.push_back("all"); }, false, true,
       true},
      {"site removed", [](Rules& r) { r.productive_websites.clear(); }, true, false, true},
      {"app removed", [](Rules& r) { r.productive_apps.clear(); }, true, false, true},
      {"list removed", [](Rules& r) { r.productive_website_block_list_ids.clear(); }, true, false, true},
      {"reordered",
       [](Rules& r) {
         r.productive_apps = {"editor", "editor"};
       },
       true, true, true},
  };
  const std::pair<Expr, bool Case::*> goals[] = {
      {productive(120), &Case::plain},
      {make_and({window("09:00", "17:00"), make_not(productive(120))}), &Case::negated},
      {window("09:00", "17:00"), &Case::none},
  };
  for (const auto& [goal, allowed] : goals) {
    Profile current = base;
    current.activation_condition = goal;
    for (const auto& c : cases) {
      Profile proposed = current;
      c.edit(proposed.rules);
      EXPECT_EQ(locked_profile_update_allowed_by_refinement(current, proposed), c.*allowed) << c.name;
    }
  }
  // A goal under both polarities freezes the entries.
  Profile both = base;
  both.activation_condition = make_or({productive(60), make_not(productive(120))});
  for (const auto& c : cases) {
    Profile proposed = both;
    c.edit(proposed.rules);
    EXPECT_EQ(locked_profile_update_allowed_by_refinement(both, proposed), c.plain && c.negated) << c.name;
  }
}

TEST(Refinement, AllowListModeTurnsTheAppListAround) {
  Rules base;
  base.app_whitelist_mode = true;
  base.blocked_apps = {"editor", "terminal"};
  base.app_block_list_ids = {"allowed-apps"};
  Rules added = base;
  added.blocked_apps.push_back("game");
  EXPECT_EQ(rules_refinement_order(base, added), RefinementOrder::Looser);
  Rules removed = base;
  removed.blocked_apps = {"editor"};
  EXPECT_EQ(rules_refinement_order(base, removed), RefinementOrder::Stricter);
  Rules list_added = base;
  list_added.app_block_list_ids.push_back("more-apps");
  EXPECT_EQ(rules_refinement_order(base, list_added), RefinementOrder::Looser);
  Rules list_removed = base;
  list_removed.app_block_list_ids.clear();
  EXPECT_EQ(rules_refinement_order(base, list_removed), RefinementOrder::Stricter);
}

TEST(Refinement, LockKindsAgainstTheirOwnKind) {
  CodeLock code = code_lock(shape(20, 5, 10));
  auto code_with = [&](auto edit) {
    CodeLock c = code;
    edit(c);
    return c;
  };
  CodeLock dated = code_with([](CodeLock& c) {
    c.unlock_code = shape(100, 10, 30);
    c.ends_at_unix = kT + 1000;
  });
  CodeLock with_breaks = code_lock_with_breaks(shape(100), shape(20, 5, 0), 600, 3600);
  with_breaks.breaks.last_break_ended_unix = kT - 50;
  with_breaks.emergency = stock(3, 600, 2, {"id1"});
  auto breaks_with = [&](auto edit) {
    CodeLock c = with_breaks;
    edit(c);
    return c;
  };

  struct Case {
    const char* name;
    LockType current, proposed;
    bool compatible;
  };
  const Case cases[] = {
      {"none to none", NoneLock{}, NoneLock{}, true},
      {"none to password", NoneLock{}, PasswordLock{"x"}, false},
      {"timer same", TimerLock{60, kT}, TimerLock{60, kT}, true},
      {"timer expiry cleared", TimerLock{60, kT}, TimerLock{60, {}}, true},
      {"timer expiry set", TimerLock{60, {}}, TimerLock{60, kT}, false},
      {"timer expiry moved", TimerLock{60, kT}, TimerLock{60, kT + 1}, false},
      {"timer duration changed", TimerLock{60, {}}, TimerLock{61, {}}, false},
      {"time range same", TimeRangeLock{"09:00", "17:00"}, TimeRangeLock{"09:00", "17:00"}, true},
      {"time range respelled", TimeRangeLock{"09:00", "17:00"}, TimeRangeLock{"9:00", "17:00"}, false},
      {"random text same", RandomTextLock{5, "abcde"}, RandomTextLock{5, "abcde"}, true},
      {"random text new challenge", RandomTextLock{5, "abcde"}, RandomTextLock{5, "abcdf"}, false},
      {"password same", PasswordLock{"x"}, PasswordLock{"x"}, true},
      {"unrecognised to unrecognised", UnrecognisedLock{}, UnrecognisedLock{}, false},
      {"code longer", code, code_with([](CodeLock& c) { c.unlock_code.length = 30; }), true},
      {"code shorter", code, code_with([](CodeLock& c) { c.unlock_code.length = 19; }), false},
      {"code slower", code, code_with([](CodeLock& c) { c.unlock_code.group_delay_seconds = 20; }), true},
      {"code faster", code, code_with([](CodeLock& c) { c.unlock_code.group_delay_seconds = 9; }), false},
      {"code group size changed", code, code_with([](CodeLock& c) { c.unlock_code.group_size = 4; }), false},
      {"code end date added", code, code_with([](CodeLock& c) {
         c.unlock_code = shape(100, 10, 30);
         c.ends_at_unix = kT + 10;
       }),
       false},
      {"end date later", dated,
       [&] {
         CodeLock c = dated;
         c.ends_at_unix = kT + 2000;
         return c;
       }(),
       true},
      {"end date earlier", dated,
       [&] {
         CodeLock c = dated;
         c.ends_at_unix = kT + 500;
         return c;
       }(),
       false},
      {"end date removed", dated,
       [&] {
         CodeLock c = dated;
         c.ends_at_unix.reset();
         return c;
       }(),
       true},
      {"proposed invalid", code, code_with([](CodeLock& c) { c.unlock_code.length = 300; }), false},
      {"breaks switched on", code, code_with([](CodeLock& c) {
         c.unlock_code = shape(100);
         c.breaks = CodeLockBreaks{true, shape(10), 600, 0, {}};
       }),
       false},
      {"breaks switched off, nonsense settings", with_breaks, breaks_with([](CodeLock& c) {
         c.breaks.enabled = false;
         c.breaks.break_seconds = 0;
         c.breaks.break_code = shape(0, 99, 0);
       }),
       true},
      {"break shorter", with_breaks, breaks_with([](CodeLock& c) { c.breaks.break_seconds = 300; }), true},
      {"break longer", with_breaks, breaks_with([](CodeLock& c) { c.breaks.break_seconds = 900; }), false},
      {"cool-down longer", with_breaks, breaks_with([](CodeLock& c) { c.breaks.cooldown_seconds = 7200; }),
       true},
      {"cool-down shorter", with_breaks, breaks_with([](CodeLock& c) { c.breaks.cooldown_seconds = 60; }),
       false},
      {"break code group size", with_breaks,
       breaks_with([](CodeLock& c) { c.breaks.break_code.group_size = 4; }), false},
      {"break end state changed", with_breaks,
       breaks_with([](CodeLock& c) { c.breaks.last_break_ended_unix = kT; }), false},
      {"fewer emergency breaks", with_breaks, breaks_with([](CodeLock& c) { c.emergency.count = 1; }), true},
      {"more emergency breaks", with_breaks, breaks_with([](CodeLock& c) { c.emergency.count = 4; }), false},
      {"longer emergency breaks", with_breaks,
       breaks_with([](CodeLock& c) { c.emergency.emergency_seconds = 900; }), false},
      {"no emergency breaks of any length", with_breaks, breaks_with([](CodeLock& c) {
         c.emergency.count = 0;
         c.emergency.emergency_seconds = 7000;
       }),
       true},
      {"spent ids changed", with_breaks, breaks_with([](CodeLock& c) { c.emergency.spent_ids.clear(); }),
       false},
      {"generation changed", with_breaks,
       breaks_with([](CodeLock& c) { c.emergency.restock_generation = 3; }), false},
      {"hold longer", hold_lock(30, 0, 0), hold_lock(40, 0, 0), true},
      {"hold shorter", hold_lock(30, 0, 0), hold_lock(20, 0, 0), false},
      {"hold gains breaks", hold_lock(30, 0, 0), hold_lock(30, 600, 60), true},
      {"hold gains breaks with a short turn-off", hold_lock(30, 0, 0), hold_lock(30, 600, 29), false},
      {"hold loses breaks", hold_lock(30, 600, 90), hold_lock(30, 0, 0), false},
      {"hold break shorter", hold_lock(30, 600, 90), hold_lock(30, 300, 90), true},
      {"hold break longer", hold_lock(30, 600, 90), hold_lock(30, 900, 90), false},
      {"hold turn-off shorter", hold_lock(30, 600, 90), hold_lock(30, 600, 80), false},
      {"hold beyond limits may drop breaks", hold_lock(30, 600, 200), hold_lock(30, 0, 0), true},
      {"hold invalid proposal", hold_lock(30, 0, 0), hold_lock(181, 0, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lock_type_semantically_compatible(c.current, c.proposed), c.compatible) << c.name;
  }
}

TEST(FeedSettings, FlagsOnlyTightenOtherValuesStay) {
  using O = std::optional<std::string>;
  struct Case {
    O current, proposed;
    bool refines;
  };
  const Case cases[] = {
      {{}, "{}", true},
      {"  ", {}, true},
      {{}, R"({"hide":true})", true},
      {{}, R"({"hide":false})", true},
      {{}, R"({"limit":5})", false},
      {{}, R"({"limit":0})", true},
      {R"({"hide":false})", R"({"hide":true})", true},
      {R"({"hide":true})", R"({"hide":false})", false},
      {R"({"hide":false})", "{}", true},
      {R"({"hide":true})", "{}", false},
      {R"({"a":{"b":true}})", R"({"a":{"b":true,"c":false}})", true},
      {R"({"a":{"b":true}})", R"({"a":{}})", false},
      {R"({"n":3})", R"({"n":3.0})", false},
      {R"({"n":3})", R"({"n":3})", true},
      // Numbers compare by representation and value inside arrays and nested objects too.
      {R"({"a":[1]})", R"({"a":[1.0]})", false},
      {R"({"a":[[1]]})", R"({"a":[[1.0]]})", false},
      {R"({"a":[{"n":1}]})", R"({"a":[{"n":1.0}]})", false},
      {R"({"a":[1,-1,1.5,"x",[true]]})", R"({"a":[1,-1,1.5,"x",[true]]})", true},
      {R"({"a":[{"n":1,"m":2}]})", R"({"a":[{"m":2,"n":1}]})", true},
      {R"({"a":[{"n":1}]})", R"({"a":[{"n":1,"m":0}]})", false},
      {R"({"s":"x"})", R"({"s":null})", false},
      {R"({"s":""})", R"({"s":null})", true},
      {R"({"x":null})", R"({"x":true})", true},
      {R"({"x":5})", R"({"x":true})", false},
      {"[1,2]", " [1,2] ", true},
      {"[1,2]", "[1,2,3]", false},
      {"not json", "not json", true},
      {"not json", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_settings_refine(c.current, c.proposed), c.refines)
        << c.current.value_or("<absent>") << " -> " << c.proposed.value_or("<absent>");
  }
  // A deeply nested text is not a settings object: it reads as opaque rather than exhausting the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(feed_settings_refine(deep, deep));
  EXPECT_FALSE(feed_settings_refine(deep, "{}"));
}

TEST(PartnerApproval, PrecheckTable) {
  Profile on = profile_with(PasswordLock{"x"}, true);
  Profile on_committed = on;
  on_committed.session = make_session(kT - 10, kT + 100, true);
  Profile off = profile_with(PasswordLock{"x"}, false);
  Profile off_running = off;
  off_running.session = make_session(kT - 10, kT + 100, false);
  Profile off_committed = off;
  off_committed.session = make_session(kT - 10, kT + 100, true);
  Profile off_free = profile_with(hold_lock(0, 0, 0), false);
  off_free.session = make_session(kT - 10, kT + 100, false);

  using A = ApprovalPrecheck;
  struct Case {
    const char* name;
    const Profile* profile;
    std::int64_t kind;
    bool check_state;
    A expected;
  };
  const Case cases[] = {
      {"turn off, on", &on, 0, false, A::WouldPay},
      {"turn off, on, committed", &on_committed, 0, false, A::CommittedSession},
      {"turn off, off", &off, 0, false, A::NothingToPay},
      {"turn off, off, free lock", &off_free, 0, false, A::NothingToPay},
      {"turn off, off, session", &off_running, 0, false, A::WouldPay},
      {"turn off, off, committed", &off_committed, 0, false, A::CommittedSession},
      {"other kind counts as turn off", &off_committed, 7, false, A::CommittedSession},
      {"disable, unchecked", &off, 1, false, A::WouldPay},
      {"disable, committed", &on_committed, 1, true, A::CommittedSession},
      {"disable, off", &off, 1, true, A::NothingToPay},
      {"disable, off, free lock running", &off_free, 1, true, A::WouldPay},
      {"disable, on", &on, 1, true, A::WouldPay},
  };
  for (const auto& c : cases)
    EXPECT_EQ(partner_approval_precheck(*c.profile, c.kind, c.check_state, kT), c.expected) << c.name;
  EXPECT_EQ(
      unrecognised_approval_kind_refusal(42),
      "approval token was granted for an unrecognised kind (42); refusing rather than guessing what a newer "
      "server meant");
}

}  // namespace
}  // namespace vantrel_core::lock_policy
