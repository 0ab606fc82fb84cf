// The credential keeper: holds at most one refresh credential, keeps it in its file, renews the sync
// token with it 300 s before the token expires (and early when asked, at most once per 600 s), and
// drops it when the sign-in server refuses it or the app signs in to another account.
//
// Every token it obtains goes back through the daemon's token hand-off (`on_renewed`), so storing it,
// the account checks and resuming sync happen in one place. One renewal runs at a time, across the
// renewal task and the handlers that ask for a fresh token; the grant runs on the blocking pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "daemon/server/cloud/sync_credential.h"
#include "daemon/server/cloud/token_grant.h"
#include "shared/runtime/async_mutex.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/notify.h"
#include "sync/auth.h"

namespace vantrel_daemon_server::credential_keeper {

// Seconds until the token is due: 0 for no token; exp - 300 - now (at least 0); 900 when the expiry
// cannot be read (so such a token falls due only on an early renewal).
std::uint64_t seconds_until_renewal(const std::optional<std::string>& token, std::uint64_t now_unix);

// What fresh_token gives.
struct NoToken {};
struct Token {
  std::string jwt;
};
using Fresh = std::variant<NoToken, Token, token_grant::RenewError>;

class CredentialKeeper {
 public:
  // Loads the credential from the file. `blocking` runs the grant; `clock` judges the 600 s of
  // renew_now and the token expiry.
  static std::shared_ptr<CredentialKeeper> open(sync_credential::CredentialFile file,
                                                std::shared_ptr<token_grant::TokenEndpoint> endpoint,
                                                vantrel_runtime::Clock* clock,
                                                std::optional<asio::any_io_executor> blocking);

  bool holds() const;
  bool holds_for(std::string_view token) const;
  // Saves first; on a failed save the error is returned and the credential held before (and its
  // file) stay as they were: what the app was told it handed over earlier is not lost with it.
  vantrel_runtime::Result<void> adopt(sync_credential::SyncCredential credential);
  void forget();
  void forget_unless_it_renews(std::string_view token);
  bool renew_now();
  asio::awaitable<Fresh> fresh_token(const vantrel_sync::auth::SyncJwtStore& tokens);
  asio::awaitable<token_grant::RenewOutcome> renew();
  // Renews unless a token that is not yet due is at hand (the store's, or one a renewal just gave and
  // the store does not have yet); `forced` renews regardless. Nothing when no renewal was needed.
  asio::awaitable<std::optional<token_grant::RenewOutcome>> renew_unless_fresh(
      const vantrel_sync::auth::SyncJwtStore& tokens, bool forced);
  // Seconds until the freshest token at hand is due for renewal (0: due now).
  std::uint64_t seconds_until_due(const vantrel_sync::auth::SyncJwtStore& tokens) const;
  asio::awaitable<void> nap(std::chrono::nanoseconds duration);
  bool take_renew_requested() { return renew_requested_.exchange(false, std::memory_order_acq_rel); }
  std::uint64_t now_unix() const;
  vantrel_runtime::Clock& clock() const { return *clock_; }

 private:
  CredentialKeeper(sync_credential::CredentialFile file, std::shared_ptr<token_grant::TokenEndpoint> endpoint,
                   vantrel_runtime::Clock* clock, std::optional<asio::any_io_executor> blocking);
  asio::awaitable<token_grant::RenewOutcome> renew_holding_lock();
  // The store's token or the last renewed one, whichever is further from renewal; empty when
  // neither is usable.
  std::optional<std::string> freshest(const vantrel_sync::auth::SyncJwtStore& tokens) const;

  sync_credential::CredentialFile file_;
  std::shared_ptr<token_grant::TokenEndpoint> endpoint_;
  vantrel_runtime::Clock* clock_;
  std::optional<asio::any_io_executor> blocking_;
  mutable std::mutex held_mutex_;
  std::optional<sync_credential::SyncCredential> held_;
  // The access token the last renewal of the held credential gave. A renewal's caller hands it to
  // the token store only after the renewal lock is let go; until then a second caller finds it
  // here instead of renewing again.
  std::optional<std::string> renewed_;
  vantrel_runtime::AsyncMutex renewal_lock_;
  vantrel_runtime::Notify wakeup_;
  std::mutex forced_mutex_;
  std::optional<vantrel_runtime::SteadyTime> last_forced_;
  std::atomic<bool> renew_requested_{false};
};

// The renewal task: renews when the stored token falls due (checking at least every 60 s) or when
// asked, backing off 15, 30, ... 600 s after failures, and hands each new token to `on_renewed`.
asio::awaitable<void> keep_renewed(std::shared_ptr<CredentialKeeper> keeper,
                                   std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens,
                                   std::function<asio::awaitable<void>(std::string)> on_renewed);

}  // namespace vantrel_daemon_server::credential_keeper
