// The 62 methods of ProfileService in declared order, as one X-macro list, so the handler
// interface, the routing table and the client-side helpers are generated from one place.
//
// Define VANTREL_PROFILE_UNARY(Method, operation, Request, Response) and
// VANTREL_PROFILE_STREAM(Method, operation, Request, Item) before expanding
// VANTREL_PROFILE_SERVICE_METHODS. Message types are in namespace vantrel_daemon_protobuf.
#pragma once

// clang-format off
#define VANTREL_PROFILE_SERVICE_METHODS \
  VANTREL_PROFILE_UNARY(CreateProfile, create_profile, CreateProfileRequest, ProfileResponse) \
  VANTREL_PROFILE_UNARY(GetProfile, get_profile, GetProfileRequest, ProfileResponse) \
  VANTREL_PROFILE_UNARY(ListProfiles, list_profiles, ListProfilesRequest, ListProfilesResponse) \
  VANTREL_PROFILE_UNARY(UpdateProfile, update_profile, UpdateProfileRequest, ProfileResponse) \
  VANTREL_PROFILE_UNARY(DeleteProfile, delete_profile, DeleteProfileRequest, DeleteProfileResponse) \
  VANTREL_PROFILE_UNARY(SetProfileEnabled, set_profile_enabled, SetProfileEnabledRequest, SetProfileEnabledResponse) \
  VANTREL_PROFILE_UNARY(ToggleProfileActivation, toggle_profile_activation, ToggleProfileActivationRequest, ToggleProfileActivationResponse) \
  VANTREL_PROFILE_STREAM(WatchActivation, watch_activation, WatchActivationRequest, ActivationState) \
  VANTREL_PROFILE_STREAM(WatchProfileCatalog, watch_profile_catalog, WatchProfileCatalogRequest, ProfileCatalogChange) \
  VANTREL_PROFILE_UNARY(UnlockProfile, unlock_profile, UnlockProfileRequest, UnlockProfileResponse) \
  VANTREL_PROFILE_UNARY(TemporarilyDisableProfile, temporarily_disable_profile, TemporarilyDisableProfileRequest, TemporarilyDisableProfileResponse) \
  VANTREL_PROFILE_UNARY(BeginUnlockAttempt, begin_unlock_attempt, BeginUnlockAttemptRequest, UnlockAttemptState) \
  VANTREL_PROFILE_UNARY(SubmitUnlockGroup, submit_unlock_group, SubmitUnlockGroupRequest, UnlockAttemptState) \
  VANTREL_PROFILE_UNARY(CancelUnlockAttempt, cancel_unlock_attempt, CancelUnlockAttemptRequest, CancelUnlockAttemptResponse) \
  VANTREL_PROFILE_UNARY(GetUnlockAttempt, get_unlock_attempt, GetUnlockAttemptRequest, UnlockAttemptState) \
  VANTREL_PROFILE_UNARY(ConvertUnlockAttemptToBreak, convert_unlock_attempt_to_break, ConvertUnlockAttemptToBreakRequest, UnlockAttemptState) \
  VANTREL_PROFILE_UNARY(TakeEmergencyBreak, take_emergency_break, TakeEmergencyBreakRequest, TakeEmergencyBreakResponse) \
  VANTREL_PROFILE_UNARY(RestockHoldEmergency, restock_hold_emergency, RestockHoldEmergencyRequest, RestockHoldEmergencyResponse) \
  VANTREL_PROFILE_UNARY(StartProfileSession, start_profile_session, StartProfileSessionRequest, StartProfileSessionResponse) \
  VANTREL_PROFILE_UNARY(EndProfileSession, end_profile_session, EndProfileSessionRequest, EndProfileSessionResponse) \
  VANTREL_PROFILE_UNARY(SetVantrelSyncJwt, set_vantrel_sync_jwt, SetVantrelSyncJwtRequest, SetVantrelSyncJwtResponse) \
  VANTREL_PROFILE_UNARY(GetVantrelSyncJwt, get_vantrel_sync_jwt, GetVantrelSyncJwtRequest, GetVantrelSyncJwtResponse) \
  VANTREL_PROFILE_UNARY(GetCloudSyncDeviceId, get_cloud_sync_device_id, GetCloudSyncDeviceIdRequest, GetCloudSyncDeviceIdResponse) \
  VANTREL_PROFILE_UNARY(SetCloudSyncDeviceName, set_cloud_sync_device_name, SetCloudSyncDeviceNameRequest, SetCloudSyncDeviceNameResponse) \
  VANTREL_PROFILE_UNARY(ListVantrelSyncDevices, list_vantrel_sync_devices, ListVantrelSyncDevicesRequest, ListVantrelSyncDevicesResponse) \
  VANTREL_PROFILE_UNARY(GetCloudSyncStatus, get_cloud_sync_status, GetCloudSyncStatusRequest, GetCloudSyncStatusResponse) \
  VANTREL_PROFILE_UNARY(GetDesktopUsageStatistics, get_desktop_usage_statistics, GetDesktopUsageStatisticsRequest, GetDesktopUsageStatisticsResponse) \
  VANTREL_PROFILE_STREAM(WatchDesktopUsageStatistics, watch_desktop_usage_statistics, WatchDesktopUsageStatisticsRequest, GetDesktopUsageStatisticsResponse) \
  VANTREL_PROFILE_UNARY(GetDesktopUsageDetail, get_desktop_usage_detail, GetDesktopUsageDetailRequest, GetDesktopUsageDetailResponse) \
  VANTREL_PROFILE_UNARY(GetConnectedWifiBssid, get_connected_wifi_bssid, GetConnectedWifiBssidRequest, GetConnectedWifiBssidResponse) \
  VANTREL_PROFILE_UNARY(ListKnownWifiNetworks, list_known_wifi_networks, ListKnownWifiNetworksRequest, ListKnownWifiNetworksResponse) \
  VANTREL_PROFILE_UNARY(CaptureCurrentNetwork, capture_current_network, CaptureCurrentNetworkRequest, CaptureCurrentNetworkResponse) \
  VANTREL_PROFILE_UNARY(SuggestNetworkNickname, suggest_network_nickname, SuggestNetworkNicknameRequest, SuggestNetworkNicknameResponse) \
  VANTREL_PROFILE_UNARY(ListCapturedNetworks, list_captured_networks, ListCapturedNetworksRequest, ListCapturedNetworksResponse) \
  VANTREL_PROFILE_UNARY(GetNetworkIdentityStatus, get_network_identity_status, GetNetworkIdentityStatusRequest, GetNetworkIdentityStatusResponse) \
  VANTREL_PROFILE_UNARY(RequestNetworkPermission, request_network_permission, RequestNetworkPermissionRequest, GetNetworkIdentityStatusResponse) \
  VANTREL_PROFILE_UNARY(RequestAccessibilityPermission, request_accessibility_permission, RequestAccessibilityPermissionRequest, RequestAccessibilityPermissionResponse) \
  VANTREL_PROFILE_UNARY(ListVaultEnrollments, list_vault_enrollments, ListPendingVaultEnrollmentsRequest, ListPendingVaultEnrollmentsResponse) \
  VANTREL_PROFILE_UNARY(ApproveVaultEnrollment, approve_vault_enrollment, VaultEnrollmentDecisionRequest, VaultEnrollmentDecisionResponse) \
  VANTREL_PROFILE_UNARY(DenyVaultEnrollment, deny_vault_enrollment, VaultEnrollmentDecisionRequest, VaultEnrollmentDecisionResponse) \
  VANTREL_PROFILE_UNARY(GetVaultEnrollmentState, get_vault_enrollment_state, GetVaultEnrollmentStateRequest, GetVaultEnrollmentStateResponse) \
  VANTREL_PROFILE_UNARY(ReopenVaultEnrollment, reopen_vault_enrollment, ReopenVaultEnrollmentRequest, GetVaultEnrollmentStateResponse) \
  VANTREL_PROFILE_UNARY(SealGeofenceDefinition, seal_geofence_definition, SealGeofenceDefinitionRequest, SealGeofenceDefinitionResponse) \
  VANTREL_PROFILE_UNARY(UnsealGeofenceDefinition, unseal_geofence_definition, UnsealGeofenceDefinitionRequest, UnsealGeofenceDefinitionResponse) \
  VANTREL_PROFILE_UNARY(SetControlDns, set_control_dns, SetControlDnsRequest, SetControlDnsResponse) \
  VANTREL_PROFILE_UNARY(GetControlDns, get_control_dns, GetControlDnsRequest, GetControlDnsResponse) \
  VANTREL_PROFILE_UNARY(GetBlockStrictnessPreferences, get_block_strictness_preferences, GetBlockStrictnessPreferencesRequest, GetBlockStrictnessPreferencesResponse) \
  VANTREL_PROFILE_UNARY(SetBlockStrictnessPreferences, set_block_strictness_preferences, SetBlockStrictnessPreferencesRequest, SetBlockStrictnessPreferencesResponse) \
  VANTREL_PROFILE_UNARY(GetNotificationPreferences, get_notification_preferences, GetNotificationPreferencesRequest, NotificationPreferencesResponse) \
  VANTREL_PROFILE_UNARY(SetNotificationPreferences, set_notification_preferences, SetNotificationPreferencesRequest, NotificationPreferencesResponse) \
  VANTREL_PROFILE_UNARY(CreateBlockList, create_block_list, CreateBlockListRequest, BlockListResponse) \
  VANTREL_PROFILE_UNARY(GetBlockList, get_block_list, GetBlockListRequest, BlockListResponse) \
  VANTREL_PROFILE_UNARY(ListBlockLists, list_block_lists, ListBlockListsRequest, ListBlockListsResponse) \
  VANTREL_PROFILE_UNARY(UpdateBlockList, update_block_list, UpdateBlockListRequest, BlockListResponse) \
  VANTREL_PROFILE_UNARY(DeleteBlockList, delete_block_list, DeleteBlockListRequest, DeleteBlockListResponse) \
  VANTREL_PROFILE_UNARY(GetDaemonCapabilities, get_daemon_capabilities, GetDaemonCapabilitiesRequest, GetDaemonCapabilitiesResponse) \
  VANTREL_PROFILE_UNARY(GetBrowserProtectionStatus, get_browser_protection_status, GetBrowserProtectionStatusRequest, GetBrowserProtectionStatusResponse) \
  VANTREL_PROFILE_UNARY(BeginAddonInstall, begin_addon_install, BeginAddonInstallRequest, BeginAddonInstallResponse) \
  VANTREL_PROFILE_UNARY(OpenExtensionSettings, open_extension_settings, OpenExtensionSettingsRequest, OpenExtensionSettingsResponse) \
  VANTREL_PROFILE_UNARY(GetSiteIcons, get_site_icons, GetSiteIconsRequest, GetSiteIconsResponse) \
  VANTREL_PROFILE_UNARY(GetGeolocationDebug, get_geolocation_debug, GetGeolocationDebugRequest, GetGeolocationDebugResponse) \
  VANTREL_PROFILE_UNARY(GetCurrentLocation, get_current_location, GetCurrentLocationRequest, GetCurrentLocationResponse)
// clang-format on
