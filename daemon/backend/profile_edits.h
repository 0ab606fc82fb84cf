// The user's edits of a profile as one backend operation each: create, update and delete. Each runs
// every step the edit needs in the backend's order (timed locks reconciled, the DNS policy's size
// checked, the open edit passes read, the edit judged and registered, the pass following the saved
// lock, the row marked for the next push together with the sequence the push-after-write guard reads),
// under the backend's own locks: the caller takes none.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "daemon/backend/backend.h"

namespace vantrel_daemon_backend {

// What an edit did.
struct ProfileEdit {
  std::optional<Profile> stored;  // the profile as saved (none after a delete)
  bool edit_pass_used = false;    // a weaker save went through an open edit window
  bool changed = false;           // a row was written or removed
};

class ProfileEdits {
 public:
  explicit ProfileEdits(Backend& backend) : backend_(backend) {}

  // A new profile (its id already chosen): refused when the DNS policy would not fit, or with the lock
  // validation's error (INVALID_ARGUMENT unless it says otherwise).
  std::expected<ProfileEdit, Status> create(Profile profile);
  // The stored profile of `profile.id` replaced, as the edit judgement allows; `keep_stored_icon`
  // keeps the icon already stored.
  std::expected<ProfileEdit, Status> update(const Profile& profile, bool keep_stored_icon);
  // The user's delete, as the edit judgement allows; an id not stored is deleted without a change.
  std::expected<ProfileEdit, Status> remove(const std::string& id);

 private:
  Backend& backend_;
};

}  // namespace vantrel_daemon_backend
