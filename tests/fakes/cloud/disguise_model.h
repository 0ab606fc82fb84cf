// The fake's PartnerService/ReportDisguiseAttempt: every report is kept in its account's
// `disguise_reports`, in arrival order. A report of the same device, pattern and UTC hour of its first
// catch as an earlier one is merged into it: the answer carries the earlier attempt id, `deduplicated`
// true and no partner told; a new one tells the account's one partner.
#pragma once

#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_test::fake_cloud {

Answer report_disguise_attempt(CallContext& ctx);

}  // namespace vantrel_test::fake_cloud
