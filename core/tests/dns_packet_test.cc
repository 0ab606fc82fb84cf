#include "core/dns_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace dp = vantrel_core::dns_packet;
using dp::Bytes;

namespace {

Bytes header(std::uint16_t id, std::uint8_t f1, std::uint8_t f2, std::uint16_t qd, std::uint16_t an,
             std::uint16_t ns, std::uint16_t ar) {
  Bytes b(12, 0);
  dp::put_be16(b, 0, id);
  b[2] = f1;
  b[3] = f2;
  dp::put_be16(b, 4, qd);
  dp::put_be16(b, 6, an);
  dp::put_be16(b, 8, ns);
  dp::put_be16(b, 10, ar);
  return b;
}

void add(Bytes& b, std::initializer_list<int> bytes) {
  for (int v : bytes) b.push_back(static_cast<unsigned char>(v));
}
void add_name(Bytes& b, const std::string& dotted) {
  auto w = dp::write_name(dotted);
  ASSERT_TRUE(w);
  b.insert(b.end(), w->begin(), w->end());
}
void add16(Bytes& b, std::uint16_t v) {
  add(b, {v >> 8, v & 0xFF});
}
void add_question(Bytes& b, const std::string& name, std::uint16_t type) {
  add_name(b, name);
  add16(b, type);
  add16(b, 1);
}
void add_opt(Bytes& b, std::uint16_t size) {
  add(b, {0});
  add16(b, dp::kTypeOpt);
  add16(b, size);
  add(b, {0, 0, 0, 0, 0, 0});
}
void add_a(Bytes& b, const std::string& owner, std::uint32_t ttl) {
  add_name(b, owner);
  add16(b, dp::kTypeA);
  add16(b, 1);
  add(b,
      {int(ttl >> 24), int((ttl >> 16) & 0xFF), int((ttl >> 8) & 0xFF), int(ttl & 0xFF), 0, 4, 1, 2, 3, 4});
}

Bytes query(const std::string& name, bool with_opt = false, std::uint16_t opt_size = 4096) {
  Bytes b = header(0x1234, 0x01, 0x00, 1, 0, 0, with_opt ? 1 : 0);
  add_question(b, name, dp::kTypeA);
  if (with_opt) add_opt(b, opt_size);
  return b;
}

}  // namespace

TEST(ReadName, PointerLoopsAndStepLimit) {
  // A pointer to itself.
  Bytes self = {0xC0, 0x00};
  EXPECT_FALSE(dp::read_name(self, 0));

  // 127 pointers, each to the next, ending at a zero byte: the root name.
  Bytes chain;
  for (int i = 0; i < 127; ++i) add(chain, {0xC0, (i + 1) * 2});
  chain.push_back(0);
  auto root = dp::read_name(chain, 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->text, "");
  EXPECT_EQ(root->wire, Bytes{0});
  EXPECT_EQ(root->end, 2u);

  // The same chain ending in one label: the 128th step.
  chain.pop_back();
  add(chain, {1, 'a', 0});
  EXPECT_FALSE(dp::read_name(chain, 0));
}

TEST(ReadName, LengthLimits) {
  Bytes ok, too_long;
  for (int i = 0; i < 127; ++i) add(ok, {1, 'a'});
  ok.push_back(0);
  auto n = dp::read_name(ok, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->wire.size(), 255u);
  for (int i = 0; i < 128; ++i) add(too_long, {1, 'a'});
  too_long.push_back(0);
  EXPECT_FALSE(dp::read_name(too_long, 0));

  for (int bad : {0x40, 0x80, 0xBF}) {
    Bytes b = {static_cast<unsigned char>(bad), 'a', 0};
    EXPECT_FALSE(dp::read_name(b, 0)) << bad;
  }
  EXPECT_FALSE(dp::read_name(Bytes{3, 'a', 'b'}, 0));  // label runs past the end
  EXPECT_FALSE(dp::read_name(Bytes{1, 'a'}, 0));       // no terminating zero
  EXPECT_FALSE(dp::read_name(Bytes{0xC0}, 0));         // half a pointer
  EXPECT_FALSE(dp::read_name(Bytes{0}, 1));            // offset at the end
}

// skip_name accepts exactly what read_name accepts, and ends where it ends.
TEST(SkipName, AgreesWithReadName) {
  Bytes chain, long_chain, labels127, labels128;
  for (int i = 0; i < 127; ++i) add(chain, {0xC0, (i + 1) * 2});
  long_chain = chain;
  chain.push_back(0);
  add(long_chain, {1, 'a', 0});
  for (int i = 0; i < 127; ++i) add(labels127, {1, 'a'});
  labels127.push_back(0);
  labels128 = labels127;
  labels128.insert(labels128.begin(), {1, 'a'});
  Bytes two_labels_and_pointer = {3, 'c', 'o', 'm', 0, 1, 'a', 1, 'b', 0xC0, 0};
  const std::vector<std::pair<Bytes, size_t>> cases = {
      {{0xC0, 0x00}, 0},
      {chain, 0},
      {long_chain, 0},
      {labels127, 0},
      {labels128, 0},
      {{0x40, 'a', 0}, 0},
      {{0x80, 'a', 0}, 0},
      {{3, 'a', 'b'}, 0},
      {{1, 'a'}, 0},
      {{0xC0}, 0},
      {{0}, 1},
      {two_labels_and_pointer, 5},
      {{5, 'a', 'b', 'c', 'd', 'e', 0}, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [bytes, offset] = cases[i];
    auto read = dp::read_name(bytes, offset);
    auto skipped = dp::skip_name(bytes, offset);
    ASSERT_EQ(read.has_value(), skipped.has_value()) << "case " << i;
    if (read) {
      EXPECT_EQ(read->end, *skipped) << "case " << i;
    }
  }
}

TEST(ReadName, EndOffsetIsBehindFirstPointer) {
  Bytes b;
  add(b, {3, 'c', 'o', 'm', 0});  // offset 0: "com"
  size_t start = b.size();
  add(b, {3, 'w', 'w', 'w', 1, 'x', 0xC0, 0x00});
  auto n = dp::read_name(b, start);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "www.x.com");
  EXPECT_EQ(n->end, start + 6 + 2);
  EXPECT_EQ(n->wire.size(), 1 + 3 + 1 + 1 + 1 + 3 + 1u);
}

TEST(ReadName, InvalidUtf8IsReplacedInTextOnly) {
  Bytes b = {2, 0xFF, 'a', 0};
  auto n = dp::read_name(b, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text,
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(n->wire, b);
}

TEST(WriteName, Forms) {
  EXPECT_EQ(*dp::write_name(" WwW.Example.com. "),
            (Bytes{3, 'W', 'w', 'W', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}));
  EXPECT_EQ(*dp::write_name("a..b"), (Bytes{1, 'a', 1, 'b', 0}));
  EXPECT_EQ(*dp::write_name(""), Bytes{0});
  EXPECT_EQ(*dp::write_name("."), Bytes{0});
  EXPECT_FALSE(dp::write_name(std::string(64, 'a')));
  EXPECT_TRUE(dp::write_name(std::string(63, 'a')));
  std::string long_name;
  for (int i = 0; i < 128; ++i) long_name += "a.";
  EXPECT_FALSE(dp::write_name(long_name));  // 256 wire bytes
}

TEST(NormalizeName, Forms) {
  EXPECT_EQ(dp::normalize_name("  Www.ExAmple.COM.. "), "www.example.com");
  EXPECT_EQ(dp::normalize_name("."), "");
  EXPECT_EQ(dp::normalize_name(".a..b"), ".a..b");
}

TEST(ReencodeRecords, OptOwnerIsRootAndNamesAreDecompressed) {
  // A message whose MX record's exchange name points back at the question name.
  Bytes b = header(1, 0x81, 0x80, 1, 2, 0, 1);
  add_question(b, "example.com", 15);
  add(b, {0xC0, 12});  // owner: pointer to the question
  add16(b, dp::kTypeMx);
  add16(b, 1);
  add(b, {0, 0, 0, 60, 0, 4, 0, 10, 0xC0, 12});  // preference 10, exchange -> example.com
  add(b, {0xC0, 12});
  add16(b, dp::kTypeMx);
  add16(b, 1);
  add(b, {0, 0, 0, 60, 0, 1, 7});  // 1-byte RDATA: kept as is
  add_name(b, "not.root");         // OPT with a stored non-root owner
  add16(b, dp::kTypeOpt);
  add16(b, 1232);
  add(b, {0, 0, 0, 0, 0, 0});

  size_t start = 12 + 13 + 4;
  auto re = dp::reencode_records(b, start, 3, std::nullopt);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->second, b.size());
  Bytes want;
  add_name(want, "example.com");
  add16(want, dp::kTypeMx);
  add16(want, 1);
  add(want, {0, 0, 0, 60, 0, 15, 0, 10});
  add_name(want, "example.com");
  add_name(want, "example.com");
  add16(want, dp::kTypeMx);
  add16(want, 1);
  add(want, {0, 0, 0, 60, 0, 1, 7});
  add(want, {0});
  add16(want, dp::kTypeOpt);
  add16(want, 1232);
  add(want, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(re->first, want);

  auto none = dp::reencode_records(b, start, 0, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, start);
  EXPECT_FALSE(dp::reencode_records(b, start, 4, std::nullopt));  // more records than present
}

TEST(ReencodeRecords, SoaWithShortFixedPartIsKept) {
  Bytes b;
  add_name(b, "z");
  add16(b, dp::kTypeSoa);
  add16(b, 1);
  add(b, {0, 0, 0, 1});
  Bytes rdata;
  add_name(rdata, "ns");
  add_name(rdata, "host");
  for (int i = 0; i < 19; ++i) rdata.push_back(static_cast<unsigned char>(i));
  add16(b, static_cast<std::uint16_t>(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
  auto re = dp::reencode_records(b, 0, 1, std::nullopt);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->first, b);
}

TEST(RewriteQuery, KeepsOptAndTrailingBytes) {
  Bytes q = header(7, 0x01, 0, 1, 0, 0, 1);
  add_question(q, "Blocked.Example", dp::kTypeA);
  add_name(q, "stray");  // OPT record with a non-root owner
  add16(q, dp::kTypeOpt);
  add16(q, 4096);
  add(q, {0, 0, 0, 0, 0, 0});
  add(q, {0xAA, 0xBB});  // trailing bytes

  auto r = dp::rewrite_query_fqdn(q, "target.example");
  ASSERT_TRUE(r);
  Bytes want = header(7, 0x01, 0, 1, 0, 0, 1);
  add_question(want, "target.example", dp::kTypeA);
  add_opt(want, 4096);
  add(want, {0xAA, 0xBB});
  EXPECT_EQ(*r, want);

  Bytes two = header(7, 0x01, 0, 2, 0, 0, 0);
  add_question(two, "a", 1);
  add_question(two, "b", 1);
  EXPECT_FALSE(dp::rewrite_query_fqdn(two, "x"));
  EXPECT_FALSE(dp::rewrite_query_fqdn(header(7, 1, 0, 1, 0, 0, 0), "x"));
}

TEST(RewriteResponse, OwnersReplacedCnameTargetKept) {
  Bytes r = header(9, 0x81, 0x80, 1, 2, 0, 0);
  add_question(r, "target.example", dp::kTypeA);
  add_name(r, "TARGET.example");  // CNAME owned by the upstream name, pointing at itself by name
  add16(r, dp::kTypeCname);
  add16(r, 1);
  add(r, {0, 0, 0, 5});
  Bytes cname_rdata;
  add_name(cname_rdata, "target.example");
  add16(r, static_cast<std::uint16_t>(cname_rdata.size()));
  r.insert(r.end(), cname_rdata.begin(), cname_rdata.end());
  add_a(r, "Target.Example.", 30);
  add(r, {0xEE});  // trailing byte: dropped

  auto out = dp::rewrite_response_fqdn(r, "Asked.Name", "target.example");
  ASSERT_TRUE(out);
  Bytes want = header(9, 0x81, 0x80, 1, 2, 0, 0);
  add_question(want, "Asked.Name", dp::kTypeA);
  add_name(want, "Asked.Name");
  add16(want, dp::kTypeCname);
  add16(want, 1);
  add(want, {0, 0, 0, 5});
  add16(want, static_cast<std::uint16_t>(cname_rdata.size()));
  want.insert(want.end(), cname_rdata.begin(), cname_rdata.end());
  add_a(want, "Asked.Name", 30);
  EXPECT_EQ(*out, want);
}

TEST(UdpBudget, Table) {
  EXPECT_EQ(dp::udp_response_budget(query("a.example")), 512);
  EXPECT_EQ(dp::udp_response_budget(query("a.example", true, 100)), 512);
  EXPECT_EQ(dp::udp_response_budget(query("a.example", true, 4096)), 4096);
  EXPECT_EQ(dp::udp_response_budget(query("a.example", true, 65535)), 65535);
  EXPECT_EQ(dp::udp_response_budget(Bytes(11, 0)), 512);
  Bytes cut = query("a.example", true, 4096);
  cut.erase(cut.end() - 3, cut.end());
  EXPECT_EQ(dp::udp_response_budget(cut), 512);
}

TEST(ErrorResponse, KeepsOptOnlyWithoutAnswers) {
  Bytes with_opt = query("a.example", true, 1232);
  auto nx = dp::build_nxdomain_response(with_opt);
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->size(), with_opt.size());
  EXPECT_EQ(dp::be16(*nx, 10), 1);
  EXPECT_EQ((*nx)[2], 0x81);  // QR set, RD kept
  EXPECT_EQ((*nx)[3] & 0x0F, 3);
  EXPECT_EQ(dp::be16(*nx, 0), 0x1234);

  Bytes with_answer = header(5, 0x01, 0x30, 1, 1, 0, 1);
  add_question(with_answer, "a.example", dp::kTypeA);
  add_a(with_answer, "a.example", 5);
  add_opt(with_answer, 4096);
  auto sf = dp::build_servfail_response(with_answer);
  ASSERT_TRUE(sf);
  EXPECT_EQ(sf->size(), 12 + 11 + 4u);
  EXPECT_EQ(dp::be16(*sf, 6), 0);
  EXPECT_EQ(dp::be16(*sf, 10), 0);
  EXPECT_EQ((*sf)[3], 0x32);  // AD/CD nibble kept, RCODE 2

  EXPECT_FALSE(dp::build_nxdomain_response(Bytes(11, 0)));
  Bytes bad_question = header(1, 0, 0, 1, 0, 0, 0);
  add(bad_question, {3, 'a'});
  EXPECT_FALSE(dp::build_servfail_response(bad_question));
}

TEST(TruncatedResponse, KeepsRcodeClearsCounts) {
  Bytes r = header(3, 0x81, 0x83, 1, 1, 0, 1);
  add_question(r, "a.example", dp::kTypeA);
  add_a(r, "a.example", 5);
  add_opt(r, 4096);
  auto t = dp::build_truncated_response(r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 12 + 11 + 4u);
  EXPECT_EQ((*t)[2], 0x83);
  EXPECT_EQ((*t)[3], 0x83);
  EXPECT_EQ(dp::be16(*t, 6) + dp::be16(*t, 8) + dp::be16(*t, 10), 0);
}
