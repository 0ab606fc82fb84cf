// Checks the compiled schema against the catalogue of messages, enumerations and service methods
// that every peer relies on: counts, exact method paths, message types and which methods stream.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "block_lists.pb.h"
#include "conditions.pb.h"
#include "groups.grpc.pb.h"
#include "location_agent.grpc.pb.h"
#include "locks.pb.h"
#include "networks.pb.h"
#include "partners.grpc.pb.h"
#include "preferences.pb.h"
#include "privileged.grpc.pb.h"
#include "profile_service.grpc.pb.h"
#include "profiles.pb.h"
#include "sync.grpc.pb.h"
#include "usage.pb.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using google::protobuf::FileDescriptor;

// One descriptor per schema file; naming them also keeps every generated file linked in.
std::vector<const FileDescriptor*> schema_files() {
  return {
      pb::BlockList::descriptor()->file(),
      pb::ConditionExpression::descriptor()->file(),
      pb::GroupEvent::descriptor()->file(),
      pb::BlePush::descriptor()->file(),
      pb::Lock::descriptor()->file(),
      pb::SealedRelay::descriptor()->file(),
      pb::PartnerEvent::descriptor()->file(),
      pb::DaemonCapabilities::descriptor()->file(),
      pb::PingPrivilegedRequest::descriptor()->file(),
      pb::ProfileResponse::descriptor()->file(),
      pb::Profile::descriptor()->file(),
      pb::PullChangesRequest::descriptor()->file(),
      pb::DesktopUsageDay::descriptor()->file(),
  };
}

TEST(Schema, CountsMessagesEnumerationsAndMethods) {
  int messages = 0;
  int enums = 0;
  std::map<std::string, int> methods;
  for (const FileDescriptor* file : schema_files()) {
    EXPECT_EQ(file->package(), "vantrel_daemon_protobuf") << file->name();
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << file->name();
    messages += file->message_type_count();
    enums += file->enum_type_count();
    for (int i = 0; i < file->service_count(); ++i) {
      methods[file->service(i)->name()] += file->service(i)->method_count();
    }
  }
  EXPECT_EQ(messages, 368);
  EXPECT_EQ(enums, 25);
  const std::map<std::string, int> expected = {
      {"ProfileService", 62}, {"PrivilegedService", 14}, {"LocationAgentService", 3},
      {"SyncService", 15},    {"PartnerService", 16},    {"GroupService", 24},
  };
  EXPECT_EQ(methods, expected);
}

struct MethodRow {
  const char* path;
  const char* request;
  const char* response;
  bool server_streaming;
};

// Every method in declared order: path, request type, response (or stream item) type, streaming.
const MethodRow kMethods[] = {
    {"/vantrel_daemon_protobuf.ProfileService/CreateProfile", "CreateProfileRequest", "ProfileResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/GetProfile", "GetProfileRequest", "ProfileResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/ListProfiles", "ListProfilesRequest", "ListProfilesResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/UpdateProfile", "UpdateProfileRequest", "ProfileResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/DeleteProfile", "DeleteProfileRequest", "DeleteProfileResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/SetProfileEnabled", "SetProfileEnabledRequest",
     "SetProfileEnabledResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/ToggleProfileActivation", "ToggleProfileActivationRequest",
     "ToggleProfileActivationResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/WatchActivation", "WatchActivationRequest", "ActivationState",
     true},
    {"/vantrel_daemon_protobuf.ProfileService/WatchProfileCatalog", "WatchProfileCatalogRequest",
     "ProfileCatalogChange", true},
    {"/vantrel_daemon_protobuf.ProfileService/UnlockProfile", "UnlockProfileRequest", "UnlockProfileResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/TemporarilyDisableProfile", "TemporarilyDisableProfileRequest",
     "TemporarilyDisableProfileResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/BeginUnlockAttempt", "BeginUnlockAttemptRequest",
     "UnlockAttemptState", false},
    {"/vantrel_daemon_protobuf.ProfileService/SubmitUnlockGroup", "SubmitUnlockGroupRequest",
     "UnlockAttemptState", false},
    {"/vantrel_daemon_protobuf.ProfileService/CancelUnlockAttempt", "CancelUnlockAttemptRequest",
     "CancelUnlockAttemptResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetUnlockAttempt", "GetUnlockAttemptRequest",
     "UnlockAttemptState", false},
    {"/vantrel_daemon_protobuf.ProfileService/ConvertUnlockAttemptToBreak",
     "ConvertUnlockAttemptToBreakRequest", "UnlockAttemptState", false},
    {"/vantrel_daemon_protobuf.ProfileService/TakeEmergencyBreak", "TakeEmergencyBreakRequest",
     "TakeEmergencyBreakResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/RestockHoldEmergency", "RestockHoldEmergencyRequest",
     "RestockHoldEmergencyResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/StartProfileSession", "StartProfileSessionRequest",
     "StartProfileSessionResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/EndProfileSession", "EndProfileSessionRequest",
     "EndProfileSessionResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/SetVantrelSyncJwt", "SetVantrelSyncJwtRequest",
     "SetVantrelSyncJwtResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetVantrelSyncJwt", "GetVantrelSyncJwtRequest",
     "GetVantrelSyncJwtResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetCloudSyncDeviceId", "GetCloudSyncDeviceIdRequest",
     "GetCloudSyncDeviceIdResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/SetCloudSyncDeviceName", "SetCloudSyncDeviceNameRequest",
     "SetCloudSyncDeviceNameResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/ListVantrelSyncDevices", "ListVantrelSyncDevicesRequest",
     "ListVantrelSyncDevicesResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetCloudSyncStatus", "GetCloudSyncStatusRequest",
     "GetCloudSyncStatusResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetDesktopUsageStatistics", "GetDesktopUsageStatisticsRequest",
     "GetDesktopUsageStatisticsResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/WatchDesktopUsageStatistics",
     "WatchDesktopUsageStatisticsRequest", "GetDesktopUsageStatisticsResponse", true},
    {"/vantrel_daemon_protobuf.ProfileService/GetDesktopUsageDetail", "GetDesktopUsageDetailRequest",
     "GetDesktopUsageDetailResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetConnectedWifiBssid", "GetConnectedWifiBssidRequest",
     "GetConnectedWifiBssidResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/ListKnownWifiNetworks", "ListKnownWifiNetworksRequest",
     "ListKnownWifiNetworksResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/CaptureCurrentNetwork", "CaptureCurrentNetworkRequest",
     "CaptureCurrentNetworkResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/SuggestNetworkNickname", "SuggestNetworkNicknameRequest",
     "SuggestNetworkNicknameResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/ListCapturedNetworks", "ListCapturedNetworksRequest",
     "ListCapturedNetworksResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetNetworkIdentityStatus", "GetNetworkIdentityStatusRequest",
     "GetNetworkIdentityStatusResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/RequestNetworkPermission", "RequestNetworkPermissionRequest",
     "GetNetworkIdentityStatusResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/RequestAccessibilityPermission",
     "RequestAccessibilityPermissionRequest", "RequestAccessibilityPermissionResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/ListVaultEnrollments", "ListPendingVaultEnrollmentsRequest",
     "ListPendingVaultEnrollmentsResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/ApproveVaultEnrollment", "VaultEnrollmentDecisionRequest",
     "VaultEnrollmentDecisionResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/DenyVaultEnrollment", "VaultEnrollmentDecisionRequest",
     "VaultEnrollmentDecisionResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetVaultEnrollmentState", "GetVaultEnrollmentStateRequest",
     "GetVaultEnrollmentStateResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/ReopenVaultEnrollment", "ReopenVaultEnrollmentRequest",
     "GetVaultEnrollmentStateResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/SealGeofenceDefinition", "SealGeofenceDefinitionRequest",
     "SealGeofenceDefinitionResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/UnsealGeofenceDefinition", "UnsealGeofenceDefinitionRequest",
     "UnsealGeofenceDefinitionResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/SetControlDns", "SetControlDnsRequest", "SetControlDnsResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/GetControlDns", "GetControlDnsRequest", "GetControlDnsResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/GetBlockStrictnessPreferences",
     "GetBlockStrictnessPreferencesRequest", "GetBlockStrictnessPreferencesResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/SetBlockStrictnessPreferences",
     "SetBlockStrictnessPreferencesRequest", "SetBlockStrictnessPreferencesResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetNotificationPreferences",
     "GetNotificationPreferencesRequest", "NotificationPreferencesResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/SetNotificationPreferences",
     "SetNotificationPreferencesRequest", "NotificationPreferencesResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/CreateBlockList", "CreateBlockListRequest", "BlockListResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/GetBlockList", "GetBlockListRequest", "BlockListResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/ListBlockLists", "ListBlockListsRequest",
     "ListBlockListsResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/UpdateBlockList", "UpdateBlockListRequest", "BlockListResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/DeleteBlockList", "DeleteBlockListRequest",
     "DeleteBlockListResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetDaemonCapabilities", "GetDaemonCapabilitiesRequest",
     "GetDaemonCapabilitiesResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetBrowserProtectionStatus",
     "GetBrowserProtectionStatusRequest", "GetBrowserProtectionStatusResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/BeginAddonInstall", "BeginAddonInstallRequest",
     "BeginAddonInstallResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/OpenExtensionSettings", "OpenExtensionSettingsRequest",
     "OpenExtensionSettingsResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetSiteIcons", "GetSiteIconsRequest", "GetSiteIconsResponse",
     false},
    {"/vantrel_daemon_protobuf.ProfileService/GetGeolocationDebug", "GetGeolocationDebugRequest",
     "GetGeolocationDebugResponse", false},
    {"/vantrel_daemon_protobuf.ProfileService/GetCurrentLocation", "GetCurrentLocationRequest",
     "GetCurrentLocationResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/Ping", "PingPrivilegedRequest", "PingPrivilegedResponse",
     false},
    {"/vantrel_daemon_protobuf.PrivilegedService/RestoreAll", "RestoreAllRequest", "RestoreAllResponse",
     false},
    {"/vantrel_daemon_protobuf.PrivilegedService/BlockInternet", "BlockInternetRequest",
     "BlockInternetResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/UnblockInternet", "UnblockInternetRequest",
     "UnblockInternetResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/ApplyDnsPolicy", "ApplyDnsPolicyRequest",
     "ApplyDnsPolicyResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/ClearDnsPolicy", "ClearDnsPolicyRequest",
     "ClearDnsPolicyResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/EnsureDnsProxy", "EnsureDnsProxyRequest",
     "EnsureDnsProxyResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/GetDnsProxyStatus", "GetDnsProxyStatusRequest",
     "GetDnsProxyStatusResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/FlushSystemDnsCache", "FlushSystemDnsCacheRequest",
     "FlushSystemDnsCacheResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/SetAppBlacklist", "SetAppBlacklistRequest",
     "SetAppBlacklistResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/SetProtectedProcesses", "SetProtectedProcessesRequest",
     "SetProtectedProcessesResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/StartAppBlocker", "StartAppBlockerRequest",
     "StartAppBlockerResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/StopAppBlocker", "StopAppBlockerRequest",
     "StopAppBlockerResponse", false},
    {"/vantrel_daemon_protobuf.PrivilegedService/StreamBlockEvents", "StreamBlockEventsRequest",
     "BlockEventNotice", true},
    {"/vantrel_daemon_protobuf.LocationAgentService/GetFix", "GetFixRequest", "GetFixResponse", false},
    {"/vantrel_daemon_protobuf.LocationAgentService/SetBeacon", "SetBeaconRequest", "SetBeaconResponse",
     false},
    {"/vantrel_daemon_protobuf.LocationAgentService/WatchPushes", "WatchPushesRequest", "BlePush", true},
    {"/vantrel_daemon_protobuf.SyncService/PullChanges", "PullChangesRequest", "PullChangesResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/PushChanges", "PushChangesRequest", "PushChangesResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/PushSignal", "PushSignalRequest", "PushSignalResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/WatchSignals", "WatchSignalsRequest", "Signal", true},
    {"/vantrel_daemon_protobuf.SyncService/WatchSyncUpdates", "WatchSyncUpdatesRequest", "SyncAccountUpdated",
     true},
    {"/vantrel_daemon_protobuf.SyncService/GetAccountProfile", "GetAccountProfileRequest",
     "GetAccountProfileResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/SetDisplayName", "SetDisplayNameRequest", "SetDisplayNameResponse",
     false},
    {"/vantrel_daemon_protobuf.SyncService/DeleteAccount", "DeleteAccountRequest", "DeleteAccountResponse",
     false},
    {"/vantrel_daemon_protobuf.SyncService/ListUserDevices", "ListUserDevicesRequest",
     "ListUserDevicesResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/RegisterDeviceKey", "RegisterDeviceKeyRequest",
     "RegisterDeviceKeyResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/RequestVaultEnrollment", "RequestVaultEnrollmentRequest",
     "RequestVaultEnrollmentResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/ListVaultEnrollments", "ListVaultEnrollmentsRequest",
     "ListVaultEnrollmentsResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/ApproveVaultEnrollment", "ApproveVaultEnrollmentRequest",
     "ApproveVaultEnrollmentResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/DenyVaultEnrollment", "DenyVaultEnrollmentRequest",
     "DenyVaultEnrollmentResponse", false},
    {"/vantrel_daemon_protobuf.SyncService/FetchWrappedVaultKey", "FetchWrappedVaultKeyRequest",
     "FetchWrappedVaultKeyResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/ListPartnerships", "ListPartnershipsRequest",
     "ListPartnershipsResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/CreatePartnershipInvite", "CreatePartnershipInviteRequest",
     "CreatePartnershipInviteResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/PreviewPartnershipInvite", "PreviewPartnershipInviteRequest",
     "PreviewPartnershipInviteResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/AcceptPartnershipInvite", "AcceptPartnershipInviteRequest",
     "AcceptPartnershipInviteResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/RevokePartnership", "RevokePartnershipRequest",
     "RevokePartnershipResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/CreateUnlockRequest", "CreateUnlockRequestRequest",
     "CreateUnlockRequestResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/ListMyUnlockRequests", "ListMyUnlockRequestsRequest",
     "ListMyUnlockRequestsResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/ListPendingUnlockRequests", "ListPendingUnlockRequestsRequest",
     "ListPendingUnlockRequestsResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/ListUnlockRequestHistory", "ListUnlockRequestHistoryRequest",
     "ListUnlockRequestHistoryResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/ApproveUnlockRequest", "ApproveUnlockRequestRequest",
     "ApproveUnlockRequestResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/DenyUnlockRequest", "DenyUnlockRequestRequest",
     "DenyUnlockRequestResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/CancelUnlockRequest", "CancelUnlockRequestRequest",
     "CancelUnlockRequestResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/ClaimUnlockApproval", "ClaimUnlockApprovalRequest",
     "ClaimUnlockApprovalResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/VerifyApprovalToken", "VerifyApprovalTokenRequest",
     "VerifyApprovalTokenResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/ReportDisguiseAttempt", "ReportDisguiseAttemptRequest",
     "ReportDisguiseAttemptResponse", false},
    {"/vantrel_daemon_protobuf.PartnerService/WatchPartnerEvents", "WatchPartnerEventsRequest",
     "PartnerEvent", true},
    {"/vantrel_daemon_protobuf.GroupService/ListMyGroups", "ListMyGroupsRequest", "ListMyGroupsResponse",
     false},
    {"/vantrel_daemon_protobuf.GroupService/CreateGroup", "CreateGroupRequest", "CreateGroupResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/DeleteGroup", "DeleteGroupRequest", "DeleteGroupResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/LeaveGroup", "LeaveGroupRequest", "LeaveGroupResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/RenameGroup", "RenameGroupRequest", "RenameGroupResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/RemoveMember", "RemoveMemberRequest", "RemoveMemberResponse",
     false},
    {"/vantrel_daemon_protobuf.GroupService/SetMemberCap", "SetMemberCapRequest", "SetMemberCapResponse",
     false},
    {"/vantrel_daemon_protobuf.GroupService/InvitePartnersToGroup", "InvitePartnersToGroupRequest",
     "InvitePartnersToGroupResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/JoinGroupViaInvite", "JoinGroupViaInviteRequest",
     "JoinGroupViaInviteResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/PreviewGroupInvite", "PreviewGroupInviteRequest",
     "PreviewGroupInviteResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/RegenerateInvite", "RegenerateInviteRequest",
     "RegenerateInviteResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/ListMyGroupInvitations", "ListMyGroupInvitationsRequest",
     "ListMyGroupInvitationsResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/RespondToGroupInvitation", "RespondToGroupInvitationRequest",
     "RespondToGroupInvitationResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/SendMessage", "SendMessageRequest", "SendMessageResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/ListGroupMessages", "ListGroupMessagesRequest",
     "ListGroupMessagesResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/DeleteGroupMessage", "DeleteGroupMessageRequest",
     "DeleteGroupMessageResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/MarkGroupRead", "MarkGroupReadRequest", "MarkGroupReadResponse",
     false},
    {"/vantrel_daemon_protobuf.GroupService/ReportContent", "ReportContentRequest", "ReportContentResponse",
     false},
    {"/vantrel_daemon_protobuf.GroupService/BlockUser", "BlockUserRequest", "BlockUserResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/UnblockUser", "UnblockUserRequest", "UnblockUserResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/ListBlockedUsers", "ListBlockedUsersRequest",
     "ListBlockedUsersResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/ListProfileGroups", "ListProfileGroupsRequest",
     "ListProfileGroupsResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/SetProfileGroups", "SetProfileGroupsRequest",
     "SetProfileGroupsResponse", false},
    {"/vantrel_daemon_protobuf.GroupService/WatchGroupEvents", "WatchGroupEventsRequest", "GroupEvent", true},
};

TEST(Schema, EveryMethodPathTypeAndStreamingKind) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::map<std::string, int> next_index;
  for (const MethodRow& row : kMethods) {
    SCOPED_TRACE(row.path);
    const std::string path = row.path;
    const auto slash = path.rfind('/');
    const std::string service_name = path.substr(1, slash - 1);
    const std::string method_name = path.substr(slash + 1);
    const auto* service = pool->FindServiceByName(service_name);
    ASSERT_NE(service, nullptr);
    const auto* method = service->FindMethodByName(method_name);
    ASSERT_NE(method, nullptr);
    // gRPC calls "/" + full service name + "/" + method name; the order is the declared one.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), path);
    EXPECT_EQ(method->index(), next_index[service_name]++);
    EXPECT_EQ(method->input_type()->full_name(), std::string("vantrel_daemon_protobuf.") + row.request);
    EXPECT_EQ(method->output_type()->full_name(), std::string("vantrel_daemon_protobuf.") + row.response);
    EXPECT_EQ(method->server_streaming(), row.server_streaming);
    EXPECT_FALSE(method->client_streaming());
  }
  for (const auto& [name, count] : next_index) {
    EXPECT_EQ(pool->FindServiceByName(name)->method_count(), count) << name;
  }
}

}  // namespace
