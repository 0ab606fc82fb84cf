// Conversion between the domain records and the protocol messages of vantrel_daemon_protobuf.
// Encoding never fails; decoding checks what the model cannot do without and fails with the
// fixed texts callers turn into statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_lists.pb.h"
#include "conditions.pb.h"
#include "core/domain.h"
#include "locks.pb.h"
#include "profiles.pb.h"
#include "shared/runtime/error.h"

namespace vantrel_core {

// The two kinds of refusal of the conversions; both carry the text a caller shows as is.
namespace core_error {
// "proto decode failed: " followed by the protocol decoder's text; made by callers decoding bytes.
vantrel_runtime::Error decode_failed(std::string_view decoder_text);
// The message text alone.
vantrel_runtime::Error invalid_message(std::string_view text);
}  // namespace core_error

namespace encode {
namespace pb = ::vantrel_daemon_protobuf;

pb::Profile profile(const domain::Profile& p);
pb::Rules rules(const domain::Rules& r);
pb::ConditionExpression expr(const domain::Expr& e);
pb::Condition condition(const domain::Condition& c);
pb::BlockList block_list(const domain::BlockList& b);
// The binary form of `block_list(b)`, byte for byte, written straight from the record: no message is
// built and no entry copied but into the output. `block_list_size` is its exact length.
std::size_t block_list_size(const domain::BlockList& b);
void append_block_list(const domain::BlockList& b, std::string& out);
// The same for a list given by its fields, the entries as views.
std::size_t block_list_size(std::string_view id, std::string_view name, domain::BlockListKind kind,
                            std::span<const std::string_view> entries);
void append_block_list(std::string_view id, std::string_view name, domain::BlockListKind kind,
                       std::span<const std::string_view> entries, std::string& out);
// `profile(p)` with the entry lists of its rules left empty: the part of a profile's message that
// `ProfileListForm::add` completes with the lists' texts straight from the rules.
pb::Profile profile_without_entries(const domain::Profile& p);

// The binary form of a list answer: profiles one after another under one repeated field of the
// answer. Each profile comes as the binary form of its message without its rules' entry lists
// (`profile_without_entries`, plus any field the caller sets on it) and the rules whose lists it
// lacks; the lists are spliced into the rules' field by field number, so that the bytes written are
// those the protocol runtime writes for the whole message, yet no entry is copied but into the
// answer, straight from its list's buffer. The rules are held by reference: they must outlive the
// form and not change before it is written.
class ProfileListForm {
 public:
  explicit ProfileListForm(std::uint32_t field_number);

  // Adds one profile after those added before. `rest` is in the form the runtime writes (fields in
  // number order, no entry of the lists `rules` holds); false when it is not well formed, the form
  // then left as it was.
  bool add(std::string_view rest, const domain::Rules& rules);
  // Moves the profiles of `other` (of the same field) after those of this form.
  void append(ProfileListForm&& other);

  std::size_t profiles() const { return profiles_; }
  // The exact length of the answer.
  std::size_t size() const { return size_; }
  // The answer, written in `parts` stretches of about equal bytes, each on a thread of its own (one
  // on the calling thread); a stretch ends between two entries or two pieces of the message, never
  // inside one.
  std::string write(std::size_t parts = 1) const;

 private:
  // A stretch of the answer: bytes of the form's own (`list` null: `literals_[from, to)`), or the
  // entries `[from, to)` of `list`, each written under the key of its field.
  struct Piece {
    const domain::EntryList* list = nullptr;
    std::size_t from = 0, to = 0;
    std::size_t size = 0;
    char key[2] = {};  // the entries' key (a field below 2048)
    std::uint8_t key_size = 0;
  };
  // Where one part of the answer starts: at piece `piece`, entry `entry` of it when it is a list, at
  // byte `at` of the answer.
  struct Cut {
    std::size_t piece = 0, entry = 0, at = 0;
  };
  Cut cut_near(std::size_t target) const;
  void write_between(const Cut& from, const Cut& to, char* out) const;
  void close_literal();
  void add_list(const domain::EntryList& list, std::uint32_t number, std::size_t size);

  std::uint32_t field_number_;
  std::string literals_;
  std::size_t open_literal_ = 0;  // the end of the literals in pieces
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  std::size_t profiles_ = 0;
};

// A lock into a Lock message's oneof (always sets lock_type_set); Unrecognised leaves no oneof.
void lock_type_to_pb(const domain::LockType& lock, pb::Lock& out);
}  // namespace encode

namespace decode {
namespace pb = ::vantrel_daemon_protobuf;

vantrel_runtime::Result<domain::Profile> profile(const pb::Profile& p);
domain::Rules rules(const pb::Rules& r);
vantrel_runtime::Result<domain::Expr> expr(const pb::ConditionExpression& e);
vantrel_runtime::Result<domain::Condition> condition(const pb::Condition& c);
vantrel_runtime::Result<domain::BlockList> block_list(const pb::BlockList& b);
// The same check, taking the id, name and entries out of `b` rather than copying them; on a refusal
// `b` is left as it was.
vantrel_runtime::Result<domain::BlockList> block_list(pb::BlockList&& b);

// The fields of a block list as they arrived, before any check (the kind is any 32-bit value).
struct BlockListFields {
  std::string id;
  std::string name;
  std::int32_t kind = 0;
  std::vector<std::string> entries;
};
// The fields of a CreateBlockListRequest.
struct CreateBlockListFields {
  std::string name;
  std::int32_t kind = 0;
  std::vector<std::string> entries;
};
// The one field of an UpdateBlockListRequest: the list, or none when the request has no list.
struct UpdateBlockListFields {
  std::optional<BlockListFields> list;
};
// The same fields as views into the bytes they were read from.
struct BlockListFieldViews {
  std::string_view id;
  std::string_view name;
  std::int32_t kind = 0;
  std::vector<std::string_view> entries;
};
struct UpdateBlockListFieldViews {
  std::optional<BlockListFieldViews> list;
};

// A request's bytes, already accepted by the strict protocol decoder, read straight into its fields:
// each entry is copied once, out of the bytes into its own string, and no message is built. The
// values are those the protocol runtime would decode: a scalar sent twice keeps the last, the list
// sent twice is merged into one (entries appended), unknown fields are skipped. Bytes that are not
// well formed (which the strict decoder never lets through) fail with "proto decode failed: ...".
vantrel_runtime::Result<CreateBlockListFields> create_block_list_request(std::string_view bytes);
vantrel_runtime::Result<UpdateBlockListFields> update_block_list_request(std::string_view bytes);
// The same read with every text left where it lies: views into `bytes`, which must outlive them. The
// entries cost one array of views, not a string each.
vantrel_runtime::Result<UpdateBlockListFieldViews> update_block_list_request_views(std::string_view bytes);
// The same views, read in one pass from bytes in the form the protocol runtime and this system write
// (the list once, its fields in number order, every length in its shortest form, the kind 1 to 4, no
// unknown field) and checked there as the strict decoder checks them (every text valid UTF-8). Such
// bytes encode back to themselves: a BlockListResponse of the list as read is the same bytes. Any
// other bytes, well formed or not, give nullopt, and are for the strict decoder to judge.
std::optional<UpdateBlockListFieldViews> update_block_list_request_in_own_form(std::string_view bytes);
// The kind of a block list as sent, or the refusal `block_list` gives for it.
vantrel_runtime::Result<domain::BlockListKind> block_list_kind(std::int32_t kind);
// The check of `block_list(pb::BlockList&&)` on fields read from bytes, taking them.
vantrel_runtime::Result<domain::BlockList> block_list(BlockListFields&& b);

// The lock_type oneof of a message that has one.
domain::LockType lock_type_from_pb(const pb::Lock& lock);
// An optional Lock message to an optional lock: a Lock without a kind is Unrecognised when the
// sender said it had one (lock_type_set), else no lock.
std::optional<domain::LockType> lock_from_pb(const pb::Lock* lock);

// Bytes to domain records: a malformed encoding fails with "proto decode failed: ...".
vantrel_runtime::Result<domain::Profile> profile_from_bytes(std::string_view bytes);
vantrel_runtime::Result<domain::BlockList> block_list_from_bytes(std::string_view bytes);
}  // namespace decode

}  // namespace vantrel_core
