// The credential keeper and its renewal task (see credential_keeper.h).
#include "daemon/server/cloud/credential_keeper.h"

#include "shared/runtime/runtime.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/timer.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::credential_keeper {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server::credential_keeper";
constexpr std::uint64_t kUnreadable = 900;
constexpr std::uint64_t kLead = 300;
constexpr auto kForcedEvery = std::chrono::seconds(600);

using token_grant::RenewError;
using token_grant::RenewOutcome;

std::optional<std::uint64_t> expiry_of(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos)
    payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto decoded = vantrel_sync::auth::decode_jwt_payload_b64url(payload);
  if (!decoded) return std::nullopt;
  auto doc = vantrel_runtime::parse_strict(*decoded);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto exp = doc->find("exp");
  if (exp == doc->end() || !exp->is_number_unsigned()) return std::nullopt;
  return exp->get<std::uint64_t>();
}

}  // namespace

std::uint64_t seconds_until_renewal(const std::optional<std::string>& token, std::uint64_t now_unix) {
  if (!token) return 0;
  const std::string_view t = vantrel_runtime::trim_white_space(*token);
  if (t.empty()) return 0;
  if (t.find('.') == std::string_view::npos) return kUnreadable;
  auto exp = expiry_of(t);
  if (!exp) return kUnreadable;
  const std::uint64_t due = *exp > kLead ? *exp - kLead : 0;
  return due > now_unix ? due - now_unix : 0;
}

CredentialKeeper::CredentialKeeper(sync_credential::CredentialFile file,
                                   std::shared_ptr<token_grant::TokenEndpoint> endpoint,
                                   vantrel_runtime::Clock* clock,
                                   std::optional<asio::any_io_executor> blocking)
    : file_(std::move(file)), endpoint_(std::move(endpoint)), clock_(clock), blocking_(std::move(blocking)) {
  held_ = file_.load();
}

std::shared_ptr<CredentialKeeper> CredentialKeeper::open(sync_credential::CredentialFile file,
                                                         std::shared_ptr<token_grant::TokenEndpoint> endpoint,
                                                         vantrel_runtime::Clock* clock,
                                                         std::optional<asio::any_io_executor> blocking) {
  return std::shared_ptr<CredentialKeeper>(
      new CredentialKeeper(std::move(file), std::move(endpoint), clock, std::move(blocking)));
}

std::uint64_t CredentialKeeper::now_unix() const {
  const std::int64_t ms = clock_->now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

bool CredentialKeeper::holds() const {
  std::lock_guard lock(held_mutex_);
  return held_.has_value();
}

bool CredentialKeeper::holds_for(std::string_view token) const {
  auto account = vantrel_sync::auth::jwt_account_key(vantrel_runtime::trim_white_space(token));
  if (!account) return false;
  std::lock_guard lock(held_mutex_);
  return held_ && held_->account == *account;
}

vantrel_runtime::Result<void> CredentialKeeper::adopt(sync_credential::SyncCredential credential) {
  {
    std::lock_guard lock(held_mutex_);
    if (auto saved = file_.save(credential); !saved) return saved;
    if (!held_ || held_->account != credential.account) renewed_.reset();
    held_ = std::move(credential);
  }
  wakeup_.notify_one();
  return {};
}

void CredentialKeeper::forget() {
  bool was_held;
  {
    std::lock_guard lock(held_mutex_);
    was_held = held_.has_value();
    held_.reset();
    renewed_.reset();
    file_.forget();
  }
  if (was_held) wakeup_.notify_one();
}

void CredentialKeeper::forget_unless_it_renews(std::string_view token) {
  if (!holds()) return;
  if (holds_for(token)) return;
  VLOG_INFO(kTarget, "sync_credential: the app signed in to another account; dropping the stored credential");
  forget();
}

bool CredentialKeeper::renew_now() {
  const auto now = clock_->now_steady();
  {
    std::lock_guard lock(forced_mutex_);
    if (last_forced_ && now - *last_forced_ < kForcedEvery) return false;
    last_forced_ = now;
  }
  renew_requested_.store(true, std::memory_order_release);
  wakeup_.notify_one();
  return true;
}

asio::awaitable<RenewOutcome> CredentialKeeper::renew_holding_lock() {
  std::optional<sync_credential::SyncCredential> copy;
  {
    std::lock_guard lock(held_mutex_);
    copy = held_;
  }
  if (!copy) co_return std::unexpected(RenewError{RenewError::Kind::Rejected, "no stored credential"});
  RenewOutcome outcome;
  try {
    // A named local: g++ 12 destroys a temporary inside a co_await expression twice.
    auto grant = [endpoint = endpoint_, credential = *copy] { return endpoint->renew(credential); };
    if (blocking_)
      outcome = co_await vantrel_runtime::spawn_blocking(*blocking_, std::move(grant));
    else
      outcome = grant();
  } catch (const std::exception& e) {
    outcome = std::unexpected(
        RenewError{RenewError::Kind::Transient, std::string("renewal task failed: ") + e.what()});
  }
  std::lock_guard lock(held_mutex_);
  const bool same = held_ && *held_ == *copy;
  if (!outcome) {
    if (outcome.error().kind == RenewError::Kind::Rejected && same) {
      held_.reset();
      renewed_.reset();
      file_.forget();
    }
    co_return outcome;
  }
  if (same) renewed_ = outcome->access_token;
  if (outcome->refresh_token && same) {
    auto rotated = *copy;
    rotated.refresh_token = *outcome->refresh_token;
    if (auto saved = file_.save(rotated); !saved)
      VLOG_WARN(kTarget, "sync_credential: could not save the rotated credential",
                {"error", saved.error().message});
    held_ = std::move(rotated);
  }
  co_return outcome;
}

asio::awaitable<RenewOutcome> CredentialKeeper::renew() {
  auto guard = co_await renewal_lock_.lock();
  co_return co_await renew_holding_lock();
}

std::optional<std::string> CredentialKeeper::freshest(const vantrel_sync::auth::SyncJwtStore& tokens) const {
  std::optional<std::string> renewed;
  {
    std::lock_guard lock(held_mutex_);
    renewed = renewed_;
  }
  auto stored = tokens.current();
  auto usable = [](const std::optional<std::string>& t) {
    return t && !vantrel_runtime::trim_white_space(*t).empty();
  };
  if (!usable(renewed)) return usable(stored) ? stored : std::nullopt;
  if (!usable(stored)) return renewed;
  // A token of another account in the store is the app's newer word: the renewed one is not used.
  if (vantrel_sync::auth::jwt_account_key(vantrel_runtime::trim_white_space(*stored)) !=
      vantrel_sync::auth::jwt_account_key(vantrel_runtime::trim_white_space(*renewed)))
    return stored;
  const auto now = now_unix();
  return seconds_until_renewal(renewed, now) > seconds_until_renewal(stored, now) ? renewed : stored;
}

std::uint64_t CredentialKeeper::seconds_until_due(const vantrel_sync::auth::SyncJwtStore& tokens) const {
  return seconds_until_renewal(freshest(tokens), now_unix());
}

asio::awaitable<std::optional<RenewOutcome>> CredentialKeeper::renew_unless_fresh(
    const vantrel_sync::auth::SyncJwtStore& tokens, bool forced) {
  auto guard = co_await renewal_lock_.lock();
  if (!forced && seconds_until_due(tokens) > 0) co_return std::nullopt;
  co_return co_await renew_holding_lock();
}

asio::awaitable<Fresh> CredentialKeeper::fresh_token(const vantrel_sync::auth::SyncJwtStore& tokens) {
  auto good = [&]() -> std::optional<std::string> {
    auto token = freshest(tokens);
    if (token && seconds_until_renewal(token, now_unix()) > 0) return token;
    return std::nullopt;
  };
  if (auto token = good()) co_return Token{*token};
  if (!holds()) co_return NoToken{};
  auto guard = co_await renewal_lock_.lock();
  if (auto token = good()) co_return Token{*token};
  auto renewed = co_await renew_holding_lock();
  if (!renewed) co_return renewed.error();
  co_return Token{renewed->access_token};
}

asio::awaitable<void> CredentialKeeper::nap(std::chrono::nanoseconds duration) {
  (void)co_await vantrel_runtime::with_timeout(
      *clock_, std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(duration), wakeup_.wait());
}

asio::awaitable<void> keep_renewed(std::shared_ptr<CredentialKeeper> keeper,
                                   std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens,
                                   std::function<asio::awaitable<void>(std::string)> on_renewed) {
  using namespace std::chrono_literals;
  std::chrono::seconds backoff = 15s;
  while (true) {
    if (!keeper->holds()) {
      co_await keeper->nap(std::chrono::hours(24 * 365));
      continue;
    }
    const bool forced = keeper->take_renew_requested();
    if (!forced) {
      const std::uint64_t due = keeper->seconds_until_due(*tokens);
      if (due > 0) {
        co_await keeper->nap(std::chrono::seconds(std::min<std::uint64_t>(due, 60)));
        continue;
      }
    }
    // A caller that asked for the token meanwhile may have renewed it already.
    auto attempt = co_await keeper->renew_unless_fresh(*tokens, forced);
    if (!attempt) continue;
    auto renewed = std::move(*attempt);
    if (!renewed) {
      if (renewed.error().kind == RenewError::Kind::Rejected) {
        VLOG_WARN(
            kTarget,
            "sync_credential: the sign-in server refused the stored credential; cloud sync stops until the "
            "user signs in again in the app",
            {"reason", renewed.error().detail});
        backoff = 15s;
        continue;
      }
      VLOG_WARN(kTarget, "sync_credential: renewal failed; retrying", {"error", renewed.error().text()},
                {"retry_in_secs", static_cast<std::uint64_t>(backoff.count())});
      co_await keeper->nap(backoff);
      backoff = std::clamp<std::chrono::seconds>(backoff * 2, 15s, 600s);
      continue;
    }
    backoff = 15s;
    VLOG_INFO(kTarget, "sync_credential: the daemon renewed its sync token");
    co_await on_renewed(std::move(renewed->access_token));
  }
}

}  // namespace vantrel_daemon_server::credential_keeper
