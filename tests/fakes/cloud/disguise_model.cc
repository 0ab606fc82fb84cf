#include "tests/fakes/cloud/disguise_model.h"

#include "partners.pb.h"

namespace vantrel_test::fake_cloud {

namespace {
namespace pb = ::vantrel_daemon_protobuf;

std::int64_t hour_of(std::int64_t unix_s) {
  return unix_s >= 0 ? unix_s / 3600 : -((-unix_s + 3599) / 3600);
}

bool same_report(const pb::ReportDisguiseAttemptRequest& a, const pb::ReportDisguiseAttemptRequest& b) {
  return a.device_id() == b.device_id() && a.app_pattern() == b.app_pattern() &&
         hour_of(a.occurred_at_unix()) == hour_of(b.occurred_at_unix());
}
}  // namespace

Answer report_disguise_attempt(CallContext& ctx) {
  Answer a;
  if (!ctx.account) {
    a.code = 16;
    a.message = "no account";
    return a;
  }
  const auto& q = static_cast<const pb::ReportDisguiseAttemptRequest&>(ctx.request);
  auto& kept = ctx.account->disguise_reports;
  pb::ReportDisguiseAttemptResponse out;
  std::size_t first = kept.size();
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (same_report(kept[i], q)) {
      first = i;
      break;
    }
  kept.push_back(q);
  out.set_attempt_id("attempt-" + std::to_string(first + 1));
  out.set_deduplicated(first + 1 != kept.size());
  out.set_partners_told(out.deduplicated() ? 0 : 1);
  a.kind = Answer::Kind::Reply;
  out.SerializeToString(&a.payload);
  return a;
}

}  // namespace vantrel_test::fake_cloud
