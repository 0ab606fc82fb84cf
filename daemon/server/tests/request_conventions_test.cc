// The read form of a profile and the status naming the handlers share.
#include "daemon/server/request_conventions.h"

#include <gtest/gtest.h>

namespace vantrel_daemon_server {
namespace {

TEST(ProfileReadForm, ResolvesEachBlockedAppTheCatalogKnowsKeepingDuplicates) {
  vantrel_core::domain::Profile p;
  p.id = "p";
  p.activation_condition = default_always_active_activation();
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

TEST(DefaultActivation, IsOneWindowFromMidnightTo2359) {
  auto expr = default_always_active_activation();
  const auto* c = std::get_if<vantrel_core::domain::Condition>(&expr.kind);
  ASSERT_NE(c, nullptr);
  const auto* w = std::get_if<vantrel_core::domain::TimeWindowCondition>(&c->config);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->start_time, "00:00");
  EXPECT_EQ(w->end_time, "23:59");
}

}  // namespace
}  // namespace vantrel_daemon_server
