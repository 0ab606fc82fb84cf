#include "shared/types/messages/block_list_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_lists.pb.h"
#include "shared/types/messages/codec.h"

namespace {

namespace body = vantrel_types::block_list_body;
namespace pb = vantrel_daemon_protobuf;
using Entries = std::vector<std::string>;

TEST(BlockListBody, EncodesEntriesInOrderWithNothingElse) {
  EXPECT_EQ(body::encode(Entries{}), "");
  EXPECT_EQ(body::encode(Entries{"a.com", ""}), std::string("\x22\x05"
                                                            "a.com"
                                                            "\x22\x00",
                                                            9));
  const std::string long_entry(200, 'x');
  EXPECT_EQ(body::encode(Entries{long_entry}).substr(0, 3), "\x22\xC8\x01");

  // The body is exactly a BlockList holding only its entries.
  pb::BlockList list;
  for (const char* e : {"b.org", "", "a.com", "a.com"}) list.add_entries(e);
  EXPECT_EQ(body::encode(list.entries()), vantrel_types::protobuf_types::encode(list));
}

TEST(BlockListBody, DigestsDependOnEntriesAndTheirOrderOnly) {
  // SHA-256 of nothing, and of the body of ["a.com", ""].
  EXPECT_EQ(body::to_hex(body::hash_encoded("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(body::to_hex(body::hash(Entries{})), body::to_hex(body::hash_encoded("")));
  EXPECT_EQ(body::to_hex(body::hash(Entries{"a.com", ""})),
            "b4f083e53f5d035c7cd423d3ae134b513d2da7484014d53bb7396dd147aa3a3a");

  pb::BlockList first;
  first.set_id("1");
  first.set_name("One");
  first.set_kind(pb::WEBSITES);
  first.add_entries("a.com");
  first.add_entries("b.com");
  pb::BlockList renamed = first;
  renamed.set_id("2");
  renamed.set_name("Two");
  renamed.set_kind(pb::DNS);
  EXPECT_EQ(body::hash(first.entries()), body::hash(renamed.entries()));
  EXPECT_EQ(body::hash(first.entries()), body::hash_encoded(body::encode(first.entries())));

  EXPECT_NE(body::hash(Entries{"a.com", "b.com"}), body::hash(Entries{"b.com", "a.com"}));
  EXPECT_NE(body::hash(Entries{"a.com"}), body::hash(Entries{"a.com", "a.com"}));
}

TEST(BlockListBody, HexIsLowerCaseTwoDigitsPerByte) {
  body::Digest digest{};
  digest[0] = 0x0A;
  digest[31] = 0xF0;
  const std::string text = body::to_hex(digest);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 2), "0a");
  EXPECT_EQ(text.substr(62), "f0");
}

TEST(BlockListBody, DecodeReturnsEntriesOrRefuses) {
  EXPECT_EQ(body::decode("").value(), Entries{});
  const Entries entries = {"a.com", "", "a.com", "b.net"};
  EXPECT_EQ(body::decode(body::encode(entries)).value(), entries);

  // A kind field that is present but 0 is still a body.
  EXPECT_EQ(body::decode(std::string("\x18\x00\x22\x01z", 5)).value(), Entries{"z"});

  pb::BlockList with_kind;
  with_kind.set_kind(pb::WEBSITES);
  with_kind.add_entries("a.com");
  pb::BlockList with_name;
  with_name.set_name("n");
  for (const pb::BlockList& whole : {with_kind, with_name}) {
    auto refused = body::decode(whole.SerializeAsString());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a block-list body carries header fields; it is not a body");
  }

  for (const std::string& broken :
       {std::string("\x22"), std::string("\x22\x80"), std::string("\x22\x01\xFF")}) {
    auto refused = body::decode(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("block-list body does not decode: ", 0), 0u)
        << refused.error().message;
  }
}

}  // namespace
