// The read form of a profile and the status naming the handlers share.
#include "daemon/server/request_conventions.h"

#include <gtest/gtest.h>

namespace vantrel_daemon_server {
namespace {

TEST(ProfileReadForm, ResolvesEachBlockedAppTheCatalogKnowsKeepingDuplicates) {
  vantrel_core::domain::Profile p;
  p.id = "p";
  vantrel_core::domain::Condition window;
  window.type = vantrel_core::domain::ConditionType::InTimeWindow;
  window.config = vantrel_core::domain::TimeWindowCondition{"09:00", "17:00"};
  p.activation_condition = vantrel_core::domain::Expr(std::move(window));
  p.rules.blocked_apps = {"com.reddit.Reddit", "org.unknown.App", "com.reddit.Reddit"};
  auto dto = profile_read_dto(p, vantrel_core::catalog::builtin_catalog());
  ASSERT_EQ(dto.resolved_app_services_size(), 2);
  for (const auto& r : dto.resolved_app_services()) {
    EXPECT_EQ(r.raw_app_id(), "com.reddit.Reddit");
    EXPECT_FALSE(r.service_id().empty());
    EXPECT_FALSE(r.display_name().empty());
  }
  p.rules.blocked_apps.clear();
  EXPECT_EQ(profile_read_dto(p, vantrel_core::catalog::builtin_catalog()).resolved_app_services_size(), 0);
}

TEST(StatusNames, AreTheLowerCaseCodeNames) {
  EXPECT_EQ(status_code_name(grpc::StatusCode::INVALID_ARGUMENT), "invalid_argument");
  EXPECT_EQ(status_code_name(grpc::StatusCode::NOT_FOUND), "not_found");
  EXPECT_EQ(status_code_name(grpc::StatusCode::FAILED_PRECONDITION), "failed_precondition");
  EXPECT_EQ(status_code_name(grpc::StatusCode::UNAUTHENTICATED), "unauthenticated");
  EXPECT_EQ(to_status(vantrel_runtime::Error("gone", vantrel_runtime::ErrorCode::NotFound)).error_code(),
            grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(to_status(vantrel_runtime::Error("no code")).error_code(), grpc::StatusCode::UNKNOWN);
}

}  // namespace
}  // namespace vantrel_daemon_server
