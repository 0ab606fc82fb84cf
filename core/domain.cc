#include "core/domain.h"

namespace vantrel_core::domain {

std::string_view condition_type_name(ConditionType t) {
  switch (t) {
    case ConditionType::Unspecified:
      return "Unspecified";
    case ConditionType::InTimeWindow:
      return "InTimeWindow";
    case ConditionType::LimitReached:
      return "LimitReached";
    case ConditionType::ProductiveTimeReached:
      return "ProductiveTimeReached";
    case ConditionType::DayOfWeek:
      return "DayOfWeek";
    case ConditionType::DayOfMonth:
      return "DayOfMonth";
    case ConditionType::Month:
      return "Month";
    case ConditionType::WeekOfYear:
      return "WeekOfYear";
    case ConditionType::Geofence:
      return "Geofence";
    case ConditionType::OnNetwork:
      return "OnNetwork";
  }
  return "Unspecified";
}

}  // namespace vantrel_core::domain
