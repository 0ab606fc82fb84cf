#include "tests/fakes/cloud/cloud_model.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "shared/runtime/base64.h"
#include "shared/types/messages/block_list_body.h"

namespace vantrel_test::fake_cloud {

namespace body = vantrel_types::block_list_body;

namespace {

std::string digest_hex(const google::protobuf::RepeatedPtrField<std::string>& entries) {
  return body::to_hex(body::hash(entries));
}

std::string digest_bytes(const google::protobuf::RepeatedPtrField<std::string>& entries) {
  const auto d = body::hash(entries);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string hex_of_bytes(std::string_view bytes) {
  body::Digest d{};
  if (bytes.size() != d.size()) return {};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(d.data()));
  return body::to_hex(d);
}

void learn_body(Account& a, const pb::BlockList& list) {
  a.bodies[digest_hex(list.entries())] =
      std::vector<std::string>(list.entries().begin(), list.entries().end());
}

// A write that already landed, by its own id or one of the earlier unanswered ones.
const std::pair<const std::string, LandedWrite>* landed(const Account& a, const pb::WriteId* id) {
  if (!id) return nullptr;
  if (auto it = a.writes.find(id->write_id()); it != a.writes.end()) return &*it;
  for (const auto& earlier : id->unanswered_write_ids())
    if (auto it = a.writes.find(earlier); it != a.writes.end()) return &*it;
  return nullptr;
}

const pb::WriteId* write_id_at(const google::protobuf::RepeatedPtrField<pb::WriteId>& ids, int index) {
  for (const auto& id : ids)
    if (static_cast<int>(id.write_index()) == index) return &id;
  return nullptr;
}

}  // namespace

std::uint64_t Account::put_profile(pb::Profile profile) {
  const std::string id = profile.id();
  profiles[id] = ProfileRow{std::move(profile), ++head, false};
  return head;
}

std::uint64_t Account::delete_profile(const std::string& id) {
  auto& row = profiles[id];
  row.profile.Clear();
  row.profile.set_id(id);
  row.deleted = true;
  row.revision = ++head;
  return head;
}

std::uint64_t Account::put_block_list(pb::BlockList list) {
  learn_body(*this, list);
  const std::string id = list.id();
  lists[id] = ListRow{std::move(list), ++head, false};
  return head;
}

std::uint64_t Account::delete_block_list(const std::string& id) {
  auto& row = lists[id];
  row.list.Clear();
  row.list.set_id(id);
  row.deleted = true;
  row.revision = ++head;
  return head;
}

void Account::hold_body(std::vector<std::string> entries) {
  pb::BlockList list;
  for (auto& e : entries) list.add_entries(e);
  bodies[digest_hex(list.entries())] = std::move(entries);
}

void Account::restore_history(std::string id) {
  history_id = std::move(id);
}

void Account::grant(const std::string& profile_id, const std::string& token, int kind,
                    std::uint64_t duration) {
  approvals[{profile_id, token}] = Grant{kind, duration};
}

void Account::approve_enrollment(const std::string& device_id, std::string wrapped_vault_key) {
  auto& device = vault_devices[device_id];
  device.wrapped_vault_key = std::move(wrapped_vault_key);
  device.status = pb::VAULT_ENROLLMENT_STATUS_APPROVED;
}

std::uint64_t row_revision(const Account& a, const std::string& id, bool block_list) {
  if (block_list) {
    auto it = a.lists.find(id);
    return it == a.lists.end() ? 0 : it->second.revision;
  }
  auto it = a.profiles.find(id);
  return it == a.profiles.end() ? 0 : it->second.revision;
}

pb::PullChangesResponse pull(const Account& a, const pb::PullChangesRequest& request) {
  pb::PullChangesResponse out;
  const std::uint64_t since = request.since_revision();
  std::vector<const ProfileRow*> profiles;
  for (const auto& [_, row] : a.profiles)
    if (row.revision > since) profiles.push_back(&row);
  std::sort(profiles.begin(), profiles.end(), [](auto* x, auto* y) { return x->revision < y->revision; });
  for (const auto* row : profiles) {
    if (row->deleted) {
      auto* d = out.add_deletes();
      d->set_profile_id(row->profile.id());
      d->set_revision(row->revision);
    } else {
      auto* u = out.add_upserts();
      *u->mutable_profile() = row->profile;
      u->set_revision(row->revision);
    }
  }
  std::vector<const ListRow*> lists;
  for (const auto& [_, row] : a.lists)
    if (row.revision > since) lists.push_back(&row);
  std::sort(lists.begin(), lists.end(), [](auto* x, auto* y) { return x->revision < y->revision; });
  for (const auto* row : lists) {
    if (row->deleted) {
      auto* d = out.add_block_list_deletes();
      d->set_block_list_id(row->list.id());
      d->set_revision(row->revision);
      continue;
    }
    auto* u = out.add_block_list_upserts();
    u->set_revision(row->revision);
    const std::string digest = digest_bytes(row->list.entries());
    const bool stub =
        std::find(request.stub_block_list_bodies().begin(), request.stub_block_list_bodies().end(), digest) !=
        request.stub_block_list_bodies().end();
    *u->mutable_block_list() = row->list;
    if (stub) {
      u->mutable_block_list()->clear_entries();
      u->set_body_hash(digest);
    }
  }
  out.set_current_revision(a.head);
  out.set_accepts_block_list_stubs(a.accepts_block_list_stubs);
  out.set_history_id(a.history_id);
  if (a.telemetry_hint) *out.mutable_telemetry_hint() = *a.telemetry_hint;
  return out;
}

pb::PushChangesResponse push(Account& a, const pb::PushChangesRequest& request, bool* changed) {
  pb::PushChangesResponse out;
  *changed = false;
  const bool stale_history =
      !request.expected_history_id().empty() && request.expected_history_id() != a.history_id;

  for (int i = 0; i < request.writes_size(); ++i) {
    const auto& write = request.writes(i);
    auto* result = out.add_results();
    std::string id;
    std::uint64_t expected = 0;
    if (write.has_upsert()) {
      id = write.upsert().profile().id();
      expected = write.upsert().expected_base_revision();
    } else if (write.has_delete_()) {
      id = write.delete_().profile_id();
      expected = write.delete_().expected_base_revision();
    } else {
      continue;  // an empty write gets an empty result
    }
    const pb::WriteId* wid = write_id_at(request.profile_write_ids(), i);
    if (auto* done = landed(a, wid)) {
      auto* r = result->mutable_already_applied();
      r->set_profile_id(id);
      r->set_revision(done->second.revision);
      r->set_write_id(done->first);
      continue;
    }
    const std::uint64_t current = row_revision(a, id, false);
    const bool refused_recreate = a.refuses_recreating_deleted_rows && write.has_upsert() &&
                                  a.profiles.contains(id) && a.profiles.at(id).deleted;
    if (stale_history || current != expected || refused_recreate) {
      auto* c = result->mutable_conflict();
      c->set_profile_id(id);
      c->set_server_revision(current);
      c->set_client_expected_revision(expected);
      continue;
    }
    const std::uint64_t revision =
        write.has_upsert() ? a.put_profile(write.upsert().profile()) : a.delete_profile(id);
    if (wid && !wid->write_id().empty()) a.writes[wid->write_id()] = LandedWrite{id, false, revision};
    auto* s = result->mutable_success();
    s->set_profile_id(id);
    s->set_new_revision(revision);
    *changed = true;
  }

  for (int i = 0; i < request.block_list_writes_size(); ++i) {
    const auto& write = request.block_list_writes(i);
    auto* result = out.add_block_list_results();
    std::string id;
    std::uint64_t expected = 0;
    if (write.has_upsert()) {
      id = write.upsert().block_list().id();
      expected = write.upsert().expected_base_revision();
    } else if (write.has_delete_()) {
      id = write.delete_().block_list_id();
      expected = write.delete_().expected_base_revision();
    } else if (write.has_stub()) {
      id = write.stub().block_list().id();
      expected = write.stub().expected_base_revision();
    } else {
      continue;
    }
    const pb::WriteId* wid = write_id_at(request.block_list_write_ids(), i);
    if (auto* done = landed(a, wid)) {
      auto* r = result->mutable_already_applied();
      r->set_block_list_id(id);
      r->set_revision(done->second.revision);
      r->set_write_id(done->first);
      continue;
    }
    const std::uint64_t current = row_revision(a, id, true);
    const bool refused_recreate = a.refuses_recreating_deleted_rows && !write.has_delete_() &&
                                  a.lists.contains(id) && a.lists.at(id).deleted;
    if (stale_history || current != expected || refused_recreate) {
      auto* c = result->mutable_conflict();
      c->set_block_list_id(id);
      c->set_server_revision(current);
      c->set_client_expected_revision(expected);
      continue;
    }
    pb::BlockList stored;
    if (write.has_stub()) {
      auto known = a.bodies.find(hex_of_bytes(write.stub().body_hash()));
      if (known == a.bodies.end()) {
        auto* r = result->mutable_body_required();
        r->set_block_list_id(id);
        r->set_body_hash(write.stub().body_hash());
        continue;
      }
      stored = write.stub().block_list();
      stored.clear_entries();
      for (const auto& e : known->second) stored.add_entries(e);
    }
    std::uint64_t revision = 0;
    if (write.has_delete_())
      revision = a.delete_block_list(id);
    else
      revision = a.put_block_list(write.has_stub() ? std::move(stored) : write.upsert().block_list());
    if (wid && !wid->write_id().empty()) a.writes[wid->write_id()] = LandedWrite{id, true, revision};
    auto* s = result->mutable_success();
    s->set_block_list_id(id);
    s->set_new_revision(revision);
    *changed = true;
  }
  return out;
}

pb::VerifyApprovalTokenResponse verify(const Account& a, const pb::VerifyApprovalTokenRequest& request) {
  pb::VerifyApprovalTokenResponse out;
  auto it = a.approvals.find({request.profile_id(), request.approval_token()});
  if (it == a.approvals.end()) return out;
  out.set_valid(true);
  out.set_kind(static_cast<pb::UnlockRequestKind>(it->second.kind));
  out.set_duration_seconds(it->second.duration_seconds);
  return out;
}

std::string make_test_token(const std::string& iss, const std::string& sub, std::optional<std::int64_t> exp) {
  nlohmann::json payload = {{"iss", iss}, {"sub", sub}};
  if (exp) payload["exp"] = *exp;
  const std::string header = R"({"alg":"none","typ":"JWT"})";
  return vantrel_runtime::base64_encode(header, vantrel_runtime::kBase64UrlNoPad) + "." +
         vantrel_runtime::base64_encode(payload.dump(), vantrel_runtime::kBase64UrlNoPad) + ".fake-signature";
}

std::string account_of(std::string_view authorization) {
  if (authorization.starts_with("Bearer ")) authorization.remove_prefix(7);
  const auto first = authorization.find('.');
  if (first == std::string_view::npos) return {};
  auto rest = authorization.substr(first + 1);
  rest = rest.substr(0, rest.find('.'));
  std::string padded(rest);
  for (char& c : padded) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (padded.size() % 4) padded.push_back('=');
  auto bytes = vantrel_runtime::base64_decode_string(padded, vantrel_runtime::kBase64Standard);
  if (!bytes) return {};
  auto doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (!doc.is_object() || !doc.contains("sub") || !doc["sub"].is_string()) return {};
  std::string iss = doc.contains("iss") && doc["iss"].is_string() ? doc["iss"].get<std::string>() : "";
  return iss + "|" + doc["sub"].get<std::string>();
}

}  // namespace vantrel_test::fake_cloud
