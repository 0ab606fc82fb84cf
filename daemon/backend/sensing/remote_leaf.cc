#include "daemon/backend/sensing/remote_leaf.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <charconv>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::remote_leaf {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace rt = vantrel_runtime;
constexpr std::string_view kTarget = "vantrel_daemon_backend::remote_leaf";

// The first "retry-after-ms=<digits>" of a text.
std::optional<std::chrono::milliseconds> hint_in(std::string_view text) {
  const std::string_view marker = "retry-after-ms=";
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto digits = text.substr(at + marker.size());
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end == digits.data()) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
}

class RemoteLeafStream final : public LeafStream {
 public:
  RemoteLeafStream(std::string condition_id, StreamDeps deps)
      : id_(std::move(condition_id)), deps_(std::move(deps)) {}

  asio::awaitable<std::optional<LeafState>> next() override {
    using namespace asio::experimental::awaitable_operators;
    auto& clock = *deps_.clock;
    while (true) {
      if (!session_) {
        if (wait_first_) {
          co_await clock.sleep_for(pause());
          hint_.reset();
        }
        wait_first_ = true;
        auto opened = co_await deps_.subscribe();
        if (!opened) {
          VLOG_WARN(kTarget, "remote leaf: WatchSignals connect failed; treating as Unknown",
                    {"condition_id", id_}, {"error", opened.error()});
          hint_ = hint_in(opened.error());
          co_return LeafState::Unknown;
        }
        VLOG_INFO(kTarget, "remote leaf: WatchSignals subscribed", {"condition_id", id_});
        session_.emplace(std::move(*opened));
        deadline_.reset();
        co_return LeafState::Unknown;
      }
      std::optional<SignalItem> item;
      bool lapsed = false;
      if (deadline_) {
        auto woke = co_await (session_->receive() || clock.sleep_until(*deadline_));
        if (woke.index() == 0)
          item = std::move(std::get<0>(woke));
        else
          lapsed = true;
      } else {
        item = co_await session_->receive();
      }
      if (lapsed) {
        deadline_.reset();
        co_return LeafState::Unknown;
      }
      if (!item || !*item || !**item) {
        VLOG_WARN(kTarget, "remote leaf: WatchSignals stream ended; reconnecting", {"condition_id", id_});
        session_.reset();
        co_return LeafState::Unknown;
      }
      const pb::Signal& signal = ***item;
      if (signal.condition_id() != id_) continue;
      switch (static_cast<int>(signal.value())) {
        case 2:
          deadline_ = clock.now_steady() + deps_.ttl;
          co_return LeafState::True;
        case 1:
          deadline_ = clock.now_steady() + deps_.ttl;
          co_return LeafState::False;
        default:
          deadline_.reset();
          co_return LeafState::Unknown;
      }
    }
  }

 private:
  rt::SteadyDuration pause() const {
    const double j = deps_.jitter ? std::clamp(deps_.jitter(), 0.0, 1.0) : 0.5;
    const auto base = std::chrono::duration_cast<rt::SteadyDuration>(kResubscribeWait);
    const auto equal = base / 2 + std::chrono::duration_cast<rt::SteadyDuration>((base / 2) * j);
    rt::SteadyDuration hinted{0};
    if (hint_) {
      const auto h = std::chrono::duration_cast<rt::SteadyDuration>(*hint_);
      hinted = std::min(h + std::chrono::duration_cast<rt::SteadyDuration>((h / 2) * j),
                        std::chrono::duration_cast<rt::SteadyDuration>(kLongestHintedWait));
    }
    return std::max(equal, hinted);
  }

  std::string id_;
  StreamDeps deps_;
  std::optional<Subscription> session_;
  std::optional<rt::SteadyTime> deadline_;
  std::optional<std::chrono::milliseconds> hint_;
  bool wait_first_ = false;
};

}  // namespace

std::unique_ptr<LeafStream> remote_leaf_stream(std::string condition_id, StreamDeps deps) {
  return std::make_unique<RemoteLeafStream>(std::move(condition_id), std::move(deps));
}

}  // namespace vantrel_daemon_backend::remote_leaf
