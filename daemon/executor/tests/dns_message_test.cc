#include "daemon/executor/dns_message.h"

#include <gtest/gtest.h>

namespace dm = vantrel_daemon_executor::dns_message;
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
