// The desktop usage answers: the tracker's snapshot, the block log and the profile activity log
// turned into the statistics message, and the tracker's day breakdowns into the detail message.
// The handlers themselves (GetDesktopUsageStatistics, its watch, GetDesktopUsageDetail) are
// VantrelDaemonServer's, in usage_handlers.cc; they read the sources and change nothing.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/backend/activity/block_log.h"
#include "daemon/backend/activity/desktop_tracker.h"
#include "daemon/backend/activity/profile_activity.h"
#include "usage.pb.h"

namespace vantrel_daemon_server::usage_handlers {

namespace pb = vantrel_daemon_protobuf;
using SecondsByKey = std::map<std::string, std::uint64_t>;
using HoursByKey = std::map<std::string, std::vector<std::uint32_t>>;
template <class T>
using Rows = google::protobuf::RepeatedPtrField<T>;

// The statistics answer from a snapshot and the two logs as they stand; the activity snapshot is
// taken at `now_ms`. Either log may be absent (it then reads as empty).
pb::GetDesktopUsageStatisticsResponse statistics_snapshot_to_proto(
    const vantrel_daemon_backend::DesktopStatisticsSnapshot& snapshot,
    const vantrel_daemon_backend::block_log::BlockLog* blocks,
    vantrel_daemon_backend::profile_activity::ProfileActivityLog* activity, std::uint64_t now_ms);

// One entry per key, largest seconds first; equal seconds keep the keys' byte-wise order.
Rows<pb::DesktopWindowTimeEntry> window_time_entries(const SecondsByKey& seconds);
Rows<pb::DesktopExeTimeEntry> exe_time_entries(const SecondsByKey& seconds);
Rows<pb::DesktopWebsiteTimeEntry> website_time_entries(const SecondsByKey& seconds);

// One row per key with at least one non-zero hour, keys byte-wise ascending.
Rows<pb::DesktopUsageKeyHours> key_hours_to_proto(const HoursByKey& hours);
// The spans in stored order; a span naming no entry of the key table is left out.
Rows<pb::DesktopUsageSpan> spans_to_proto(const vantrel_daemon_backend::DaySpans& spans);

// The detail answer: the tracker's days newest first, spans only when asked for.
pb::GetDesktopUsageDetailResponse detail_to_proto(
    const std::map<std::string, vantrel_daemon_backend::DayBuckets>& days, bool include_spans);

// A calendar date written exactly "YYYY-MM-DD" (four-digit year, two-digit month and day, a day
// that exists); nothing for anything else.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

// The wire codes of the probe's capability (full 1, application only 2, unavailable 3) and of a
// profile's activity state (off 1, armed 2, blocking 3); 0 is never sent.
pb::DesktopProbeCapability capability_code(vantrel_daemon_backend::FocusCapability capability);
pb::ProfileActivityState state_code(vantrel_daemon_backend::profile_activity::ProfileState state);

}  // namespace vantrel_daemon_server::usage_handlers
