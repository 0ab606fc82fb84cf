#include "privileged/dns_proxy/dns_message.h"

#include <gtest/gtest.h>

namespace dm = vantrel_privileged::dns_message;
namespace dp = vantrel_core::dns_packet;

TEST(DnsMessage, QueryRoundTrip) {
  auto q = dm::build_query("Example.COM", dp::kTypeAaaa, 1, 0xBEEF);
  ASSERT_TRUE(q);
  auto m = dm::parse(*q);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0xBEEF);
  EXPECT_EQ(m->flags, 0x0100);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "Example.COM");
  EXPECT_EQ(m->questions[0].type, dp::kTypeAaaa);
  EXPECT_FALSE(dm::build_query(std::string(64, 'x'), 1, 1, 0));
}

TEST(DnsMessage, OversizedCountsRefusedBeforeAllocation) {
  dp::Bytes b(12, 0);
  dp::put_be16(b, 4, 0xFFFF);
  dp::put_be16(b, 6, 0xFFFF);
  auto refused = dm::parse(b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "section counts exceed the message length");
}

TEST(DnsMessage, AddressRecordsAndCname) {
  auto q = dm::build_query("a.example", dp::kTypeA, 1, 1);
  dp::Bytes r = *q;
  r[2] = 0x81;
  r[3] = 0x80;
  dp::put_be16(r, 6, 2);
  // CNAME a.example -> b.example (pointer owner), then A for b.example.
  for (int v : {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 9}) r.push_back(static_cast<unsigned char>(v));
  auto target = dp::write_name("b.example");
  r.push_back(0);
  r.push_back(static_cast<unsigned char>(target->size()));
  size_t b_at = r.size();
  r.insert(r.end(), target->begin(), target->end());
  for (int v : {0xC0, static_cast<int>(b_at), 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 10, 0, 0, 1})
    r.push_back(static_cast<unsigned char>(v));
  auto m = dm::parse(r);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].owner, "a.example");
  EXPECT_EQ(*m->answers[0].target, "b.example");
  EXPECT_EQ(m->answers[1].owner, "b.example");
  EXPECT_EQ(m->answers[1].ttl, 256u);
  EXPECT_EQ((*m->answers[1].address)[0], 10);

  // An A record with 3 bytes of data is refused.
  dp::Bytes bad = r;
  bad[bad.size() - 5] = 3;
  bad.pop_back();
  EXPECT_FALSE(dm::parse(bad));
}

// scan refuses what parse refuses (with the same reason) and keeps only the header and the first
// question.
TEST(DnsMessage, ScanChecksAsParseDoes) {
  auto q = *dm::build_query("a.example", dp::kTypeA, 1, 7);
  dp::Bytes r = q;
  r[2] = 0x81;
  dp::put_be16(r, 6, 1);
  for (int v : {0xC0, 12, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 10, 0, 0, 1})
    r.push_back(static_cast<unsigned char>(v));
  dp::Bytes short_address = r;
  short_address[short_address.size() - 5] = 3;
  short_address.pop_back();
  dp::Bytes bad_cname = q;
  dp::put_be16(bad_cname, 6, 1);
  for (int v : {0xC0, 12, 0, 5, 0, 1, 0, 0, 1, 0, 0, 2, 0x40, 0})
    bad_cname.push_back(static_cast<unsigned char>(v));
  dp::Bytes two_questions = q;
  dp::put_be16(two_questions, 4, 2);
  two_questions.insert(two_questions.end(), q.begin() + 12, q.end());
  dp::Bytes huge_counts(12, 0);
  dp::put_be16(huge_counts, 4, 0xFFFF);
  dp::Bytes no_question = q;
  dp::put_be16(no_question, 4, 0);
  no_question.resize(12);
  // Question names read as text: a byte that is not UTF-8, a label that is UTF-8, a dot inside a
  // label, a pointer onward, a pointer to itself.
  auto asking = [](std::initializer_list<int> name) {
    dp::Bytes m = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (int v : name) m.push_back(static_cast<unsigned char>(v));
    for (int v : {0, 1, 0, 1}) m.push_back(static_cast<unsigned char>(v));
    return m;
  };
  dp::Bytes not_utf8 = asking({3, 'a', 0xFF, 'b', 2, 'E', 'x', 0});
  dp::Bytes utf8 = asking({2, 0xC3, 0xA9, 2, 'e', 'x', 0});
  dp::Bytes dotted_label = asking({3, 'a', '.', 'b', 0});
  dp::Bytes pointer_on = asking({1, 'x', 0xC0, 20});
  for (int v : {3, int{'c'}, int{'o'}, int{'m'}, 0}) pointer_on.push_back(static_cast<unsigned char>(v));
  dp::Bytes pointer_loop = asking({0xC0, 12});
  for (const auto& m :
       {q, r, short_address, bad_cname, two_questions, huge_counts, no_question, dp::Bytes{1, 2, 3},
        dp::Bytes(q.begin(), q.end() - 1), not_utf8, utf8, dotted_label, pointer_on, pointer_loop}) {
    auto parsed = dm::parse(m);
    auto scanned = dm::scan(m);
    ASSERT_EQ(parsed.has_value(), scanned.has_value());
    if (!parsed) {
      EXPECT_EQ(parsed.error().message, scanned.error().message);
      continue;
    }
    EXPECT_EQ(scanned->id, parsed->id);
    EXPECT_EQ(scanned->flags, parsed->flags);
    ASSERT_EQ(scanned->first.has_value(), !parsed->questions.empty());
    if (scanned->first) {
      EXPECT_EQ(scanned->first->name, parsed->questions[0].name);
      EXPECT_EQ(scanned->first->type, parsed->questions[0].type);
    }
  }
  EXPECT_EQ(dm::scan(not_utf8)->first->name,
            "a\xEF\xBF\xBD"
            "b.Ex");
  EXPECT_EQ(dm::scan(utf8)->first->name, "\xC3\xA9.ex");
  EXPECT_EQ(dm::scan(pointer_on)->first->name, "x.com");
  EXPECT_FALSE(dm::scan(pointer_loop));
}
