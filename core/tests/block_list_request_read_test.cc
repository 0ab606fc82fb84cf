// The block-list requests read straight from their bytes against the protocol runtime's decoding of
// the same bytes, on bodies the strict decoder accepts and on those it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/proto_form.h"
#include "profile_service.pb.h"
#include "shared/types/messages/codec.h"

namespace vantrel_core {
namespace {

namespace pb = ::vantrel_daemon_protobuf;
namespace codec = vantrel_types::protobuf_types;

std::string varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
std::string key(std::uint32_t field, std::uint32_t wire) {
  return varint((static_cast<std::uint64_t>(field) << 3) | wire);
}
std::string text(std::uint32_t field, std::string_view bytes) {
  return key(field, 2) + varint(bytes.size()) + std::string(bytes);
}
std::string number(std::uint32_t field, std::uint64_t value) {
  return key(field, 0) + varint(value);
}
std::string list(std::string_view fields) {
  return text(1, fields);
}

// Unknown fields of every wire type, a group holding a nested group among them.
const std::string kUnknowns = number(9, 7) + key(10, 1) + std::string(8, 'x') + key(11, 5) +
                              std::string(4, 'y') + text(12, "skip me") + key(13, 3) + number(1, 1) +
                              key(14, 3) + text(2, "g") + key(14, 4) + key(13, 4);

struct Case {
  const char* what;
  std::string bytes;
};

std::vector<Case> update_cases() {
  const std::string long_entry(20'000, 'e');
  return {
      {"no list", ""},
      {"an empty list", list("")},
      {"a whole list", list(text(1, "id-1") + text(2, "Name") + number(3, 1) + text(4, "a.example") +
                            text(4, "") + text(4, std::string(127, 'x')) + text(4, std::string(128, 'y')) +
                            text(4, long_entry) + text(4, "b\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"))},
      {"fields out of order", list(text(4, "z") + number(3, 2) + text(2, "n") + text(1, "i") + text(4, "y"))},
      {"unknown fields around and inside the list",
       kUnknowns + list(kUnknowns + text(1, "i") + kUnknowns + text(4, "e")) + kUnknowns},
      {"each scalar sent twice", list(text(1, "first") + text(1, "second") + text(2, "a") + text(2, "") +
                                      number(3, 1) + number(3, 3) + text(4, "e"))},
      {"the list sent twice", list(text(1, "one") + text(2, "kept") + number(3, 2) + text(4, "a")) +
                                  list(text(1, "two") + text(4, "b") + text(4, "c"))},
      {"kind 0", list(text(1, "i") + number(3, 0))},
      {"kind 5", list(text(1, "i") + number(3, 5))},
      {"kind -1", list(text(1, "i") + number(3, static_cast<std::uint64_t>(-1)))},
      {"kind beyond 32 bits", list(text(1, "i") + number(3, (std::uint64_t{1} << 32) + 2))},
      {"kind in a padded varint", list(text(1, "i") + key(3, 0) + "\x82\x80\x80\x00")},
      // Refused by the strict decoder.
      {"bad UTF-8 in an entry", list(text(1, "i") + text(4, "ok") + text(4, "\xC3"))},
      {"bad UTF-8 in the id", list(text(1, "\xFF"))},
      {"an entry running past the end", list(text(1, "i") + key(4, 2) + varint(10) + "short")},
      {"the list running past the end", key(1, 2) + varint(50) + text(1, "i")},
      {"a truncated varint", list(key(3, 0) + "\x80")},
      {"an entry sent as a number", list(number(4, 3))},
      {"the list sent as a number", number(1, 3)},
      {"field number 0", list(key(0, 0) + varint(1))},
      {"wire type 7", list(key(9, 7))},
      {"an unclosed group", list(key(13, 3) + number(1, 1))},
  };
}

std::vector<Case> create_cases() {
  return {
      {"empty", ""},
      {"a whole request", text(1, " Name ") + number(2, 3) + text(3, "a") + text(3, "") +
                              text(3, std::string(16'384, 'q')) + text(3, "\xE6\x97\xA5\xE6\x9C\xAC")},
      {"unknown fields and repeats", kUnknowns + text(1, "a") + number(2, 1) + kUnknowns + text(1, "b") +
                                         number(2, 4) + text(3, "x") + kUnknowns + text(3, "y")},
      {"kind -7", number(2, static_cast<std::uint64_t>(-7))},
      {"bad UTF-8 in the name", text(1, "\xE2\x82")},
      {"an entry running past the end", text(3, "ok") + key(3, 2) + varint(3) + "x"},
      {"the kind sent as text", text(2, "1")},
  };
}

TEST(BlockListRequestRead, UpdateReadsWhatTheRuntimeDecodes) {
  for (const auto& c : update_cases()) {
    SCOPED_TRACE(c.what);
    pb::UpdateBlockListRequest message;
    auto merged = codec::merge(c.bytes, message);
    auto checked = codec::check_decodable(c.bytes, *pb::UpdateBlockListRequest::descriptor());
    ASSERT_EQ(checked.has_value(), merged.has_value());
    if (!merged) {
      EXPECT_EQ(checked.error().message, merged.error().message);
      continue;
    }
    auto read = decode::update_block_list_request(c.bytes);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->list.has_value(), message.has_list());
    if (!message.has_list()) continue;
    const auto& want = message.list();
    EXPECT_EQ(read->list->id, want.id());
    EXPECT_EQ(read->list->name, want.name());
    EXPECT_EQ(read->list->kind, static_cast<std::int32_t>(want.kind()));
    EXPECT_EQ(read->list->entries, std::vector<std::string>(want.entries().begin(), want.entries().end()));
    // The same fields when read as views into the bytes.
    auto views = decode::update_block_list_request_views(c.bytes);
    ASSERT_TRUE(views.has_value()) << views.error().message;
    ASSERT_TRUE(views->list.has_value());
    EXPECT_EQ(views->list->id, want.id());
    EXPECT_EQ(views->list->name, want.name());
    EXPECT_EQ(views->list->kind, static_cast<std::int32_t>(want.kind()));
    EXPECT_EQ(views->list->entries,
              std::vector<std::string_view>(want.entries().begin(), want.entries().end()));
    // Read in one pass only when the bytes are the runtime's own encoding of what it decoded, so that
    // they can stand as the answer's.
    if (auto own = decode::update_block_list_request_in_own_form(c.bytes)) {
      EXPECT_EQ(c.bytes, message.SerializeAsString());
      EXPECT_EQ(own->list->id, want.id());
      EXPECT_EQ(own->list->name, want.name());
      EXPECT_EQ(own->list->kind, static_cast<std::int32_t>(want.kind()));
      EXPECT_EQ(own->list->entries, views->list->entries);
    }
    // The record and the refusal are those of the message's.
    auto from_fields = decode::block_list(std::move(*read->list));
    auto from_message = decode::block_list(want);
    ASSERT_EQ(from_fields.has_value(), from_message.has_value());
    if (from_message)
      EXPECT_EQ(*from_fields, *from_message);
    else
      EXPECT_EQ(from_fields.error().message, from_message.error().message);
  }
}

// The one-pass read takes the runtime's own encoding of a list and nothing else: whatever it leaves,
// accepted or refused by the strict decoder, goes to that decoder.
TEST(BlockListRequestRead, OnlyTheRuntimesOwnFormIsReadInOnePass) {
  auto own = [](std::string_view id, std::string_view name, int kind, std::vector<std::string> entries) {
    pb::UpdateBlockListRequest r;
    r.mutable_list()->set_id(std::string(id));
    r.mutable_list()->set_name(std::string(name));
    r.mutable_list()->set_kind(static_cast<pb::BlockListKind>(kind));
    for (auto& e : entries) r.mutable_list()->add_entries(std::move(e));
    return r.SerializeAsString();
  };
  const std::string whole = list(text(1, "i") + text(2, "n") + number(3, 4) + text(4, "e"));
  struct OwnCase {
    const char* what;
    std::string bytes;
    bool read;
  };
  const OwnCase cases[] = {
      {"a list of every field",
       own("id", "N\xC3\xA4me", 2, {"a.example", "", std::string(300, 'x'), "\xF0\x9F\x98\x80"}), true},
      {"no name, no entries", own("id", "", 1, {}), true},
      {"no id", own("", "n", 3, {"e"}), true},
      {"ten thousand entries", own("id", "n", 1, std::vector<std::string>(10'000, "site.example")), true},
      {"as built here", whole, true},
      {"no list", "", false},
      {"an empty list", list(""), true},
      {"the name sent empty", list(text(1, "i") + text(2, "") + number(3, 1)), false},
      {"fields out of order", list(text(2, "n") + text(1, "i") + number(3, 1)), false},
      {"an entry before the kind", list(text(1, "i") + text(4, "e") + number(3, 1)), false},
      {"the id sent twice", list(text(1, "i") + text(1, "j") + number(3, 1)), false},
      {"the list sent twice", whole + whole, false},
      {"an unknown field inside", list(text(1, "i") + number(3, 1) + number(9, 1)), false},
      {"an unknown field after the list", whole + number(9, 1), false},
      {"a padded entry length",
       list(text(1, "i") + number(3, 1) + key(4, 2) + std::string("\x81\x00", 2) + "e"), false},
      {"a padded list length",
       key(1, 2) + std::string("\x88\x00", 2) + text(1, "i") + number(3, 1) + text(4, "e"), false},
      {"kind 0 sent", list(text(1, "i") + number(3, 0)), false},
      {"kind 5", list(text(1, "i") + number(3, 5)), false},
      {"bad UTF-8 in an entry", list(text(1, "i") + number(3, 1) + text(4, "\xC3")), false},
      {"bad UTF-8 in the name", list(text(1, "i") + text(2, "\xFF")), false},
      {"an entry past the end", list(text(1, "i") + key(4, 2) + varint(9) + "e"), false},
      {"the list shorter than its bytes", key(1, 2) + varint(2) + text(1, "i"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = decode::update_block_list_request_in_own_form(c.bytes);
    ASSERT_EQ(read.has_value(), c.read);
    if (!read) continue;
    pb::UpdateBlockListRequest message;
    ASSERT_TRUE(codec::merge(c.bytes, message).has_value());
    EXPECT_EQ(read->list->entries.size(), static_cast<std::size_t>(message.list().entries_size()));
    // What the answer is made of: the response holding the list as read is the request's bytes.
    pb::BlockListResponse answer;
    *answer.mutable_list() = message.list();
    EXPECT_EQ(answer.SerializeAsString(), c.bytes);
  }
}

TEST(BlockListRequestRead, CreateReadsWhatTheRuntimeDecodes) {
  for (const auto& c : create_cases()) {
    SCOPED_TRACE(c.what);
    pb::CreateBlockListRequest message;
    auto merged = codec::merge(c.bytes, message);
    auto checked = codec::check_decodable(c.bytes, *pb::CreateBlockListRequest::descriptor());
    ASSERT_EQ(checked.has_value(), merged.has_value());
    if (!merged) {
      EXPECT_EQ(checked.error().message, merged.error().message);
      continue;
    }
    auto read = decode::create_block_list_request(c.bytes);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->name, message.name());
    EXPECT_EQ(read->kind, static_cast<std::int32_t>(message.kind()));
    EXPECT_EQ(read->entries, std::vector<std::string>(message.entries().begin(), message.entries().end()));
  }
}

// Bytes that skipped the strict check are still read safely: a length or a group past the end fails.
TEST(BlockListRequestRead, MalformedBytesFailWithoutReadingPastThem) {
  for (const std::string& bytes :
       {list(key(4, 2) + varint(1'000)), key(1, 2) + varint(3), list(key(13, 3)), list(key(3, 0) + "\xFF"),
        list(key(9, 6)), std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11)}) {
    auto update = decode::update_block_list_request(bytes);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().message, "proto decode failed: invalid UpdateBlockListRequest encoding");
  }
  EXPECT_FALSE(decode::create_block_list_request(key(3, 2) + varint(9) + "abc").has_value());
}

}  // namespace
}  // namespace vantrel_core
