// vantrel_types::message_limits: the sizes of the messages the system's processes hand each other, as
// one set, each derived from the one before, so that what one side may send the other side reads.
//
// A pull answer carries the whole catalog of an account at once (a device signing in pulls from
// revision 0), so it has the largest limit; pushes keep the account within what one pull carries; the
// daemon's answers to the window (ListProfiles is the whole catalog again) are read up to a limit that
// holds the largest catalog a pull can bring. The values are ours.
#pragma once

#include <cstddef>

namespace vantrel_types::message_limits {

inline constexpr std::size_t kMiB = 1024 * 1024;

// Every cloud answer but a pull's, and every push request.
inline constexpr std::size_t kCloudMessageBytes = 32 * kMiB;

// The most one pull answer carries.
inline constexpr std::size_t kPullAnswerBytes = 128 * kMiB;

// The most pushes let an account hold, as one whole-catalog pull: the pull limit less an eighth, for
// rows this build cannot read (not in its catalog), the answer's own fields and another device's push
// that lands while this one's is judged.
inline constexpr std::size_t kAccountBytes = kPullAnswerBytes - kPullAnswerBytes / 8;

// The most one answer of the daemon to the window carries, and the most the window reads. ListProfiles
// of a catalog is its rows in the same encoding a pull brings them in, plus what this device adds to a
// row (its carried icons, the names of its apps) and the rows it holds back from pushes: a quarter more
// than the largest pull leaves room for those.
inline constexpr std::size_t kDaemonAnswerBytes = kPullAnswerBytes + kPullAnswerBytes / 4;

static_assert(kCloudMessageBytes < kAccountBytes && kAccountBytes < kPullAnswerBytes &&
              kPullAnswerBytes < kDaemonAnswerBytes);
// gRPC takes its limits as int.
static_assert(kDaemonAnswerBytes < static_cast<std::size_t>(1) << 31);

}  // namespace vantrel_types::message_limits
