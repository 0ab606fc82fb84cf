#include "ui/commands/dispatch/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vantrel_ui_commands {
namespace {

struct Expected {
  const char* name;
  CommandMode mode;
};

// Every registered name with its mode, written out independently of the table.
constexpr Expected kExpected[] = {
    {"create_profile_command", CommandMode::kSpawned},
    {"get_profile_command", CommandMode::kSpawned},
    {"list_profiles_command", CommandMode::kSpawned},
    {"update_profile_command", CommandMode::kSpawned},
    {"delete_profile_command", CommandMode::kSpawned},
    {"set_profile_enabled_command", CommandMode::kSpawned},
    {"temporarily_disable_profile_command", CommandMode::kSpawned},
    {"start_profile_session_command", CommandMode::kSpawned},
    {"end_profile_session_command", CommandMode::kSpawned},
    {"unlock_profile_command", CommandMode::kSpawned},
    {"begin_unlock_attempt_command", CommandMode::kSpawned},
    {"get_unlock_attempt_command", CommandMode::kSpawned},
    {"submit_unlock_group_command", CommandMode::kSpawned},
    {"cancel_unlock_attempt_command", CommandMode::kSpawned},
    {"convert_unlock_attempt_to_break_command", CommandMode::kSpawned},
    {"take_emergency_break_command", CommandMode::kSpawned},
    {"restock_hold_emergency_command", CommandMode::kSpawned},
    {"create_block_list_command", CommandMode::kSpawned},
    {"get_block_list_command", CommandMode::kSpawned},
    {"list_block_lists_command", CommandMode::kSpawned},
    {"update_block_list_command", CommandMode::kSpawned},
    {"check_block_entries_command", CommandMode::kSpawned},
    {"delete_block_list_command", CommandMode::kSpawned},
    {"get_daemon_capabilities_command", CommandMode::kSpawned},
    {"get_daemon_connection_command", CommandMode::kSpawned},
    {"get_browser_protection_status_command", CommandMode::kSpawned},
    {"get_block_strictness_preferences_command", CommandMode::kSpawned},
    {"set_block_strictness_preferences_command", CommandMode::kSpawned},
    {"get_control_dns_command", CommandMode::kSpawned},
    {"set_control_dns_command", CommandMode::kSpawned},
    {"get_notification_preferences_command", CommandMode::kSpawned},
    {"set_notification_preferences_command", CommandMode::kSpawned},
    {"start_watch_activation_command", CommandMode::kSpawned},
    {"start_watch_profile_catalog_command", CommandMode::kSpawned},
    {"start_watch_desktop_usage_statistics_command", CommandMode::kSpawned},
    {"stop_watch_desktop_usage_statistics_command", CommandMode::kSpawned},
    {"start_watch_group_events_command", CommandMode::kSpawned},
    {"start_watch_partner_events_command", CommandMode::kSpawned},
    {"get_desktop_usage_statistics_command", CommandMode::kSpawned},
    {"get_desktop_usage_detail_command", CommandMode::kSpawned},
    {"get_current_location_command", CommandMode::kSpawned},
    {"get_geolocation_debug_command", CommandMode::kSpawned},
    {"seal_geofence_command", CommandMode::kSpawned},
    {"unseal_geofence_command", CommandMode::kSpawned},
    {"capture_current_network_command", CommandMode::kSpawned},
    {"list_captured_networks_command", CommandMode::kSpawned},
    {"list_known_wifi_networks_command", CommandMode::kSpawned},
    {"get_connected_wifi_bssid_command", CommandMode::kSpawned},
    {"get_network_identity_status_command", CommandMode::kSpawned},
    {"request_network_permission_command", CommandMode::kSpawned},
    {"suggest_network_nickname_command", CommandMode::kSpawned},
    {"open_location_settings_command", CommandMode::kSpawned},
    {"vault_enrollment_state_command", CommandMode::kSpawned},
    {"reopen_vault_enrollment_command", CommandMode::kSpawned},
    {"list_vault_enrollments_command", CommandMode::kSpawned},
    {"approve_vault_enrollment_command", CommandMode::kSpawned},
    {"deny_vault_enrollment_command", CommandMode::kSpawned},
    {"list_installed_apps_command", CommandMode::kSpawned},
    {"get_installed_app_icons_command", CommandMode::kSpawned},
    {"get_app_icons_for_paths_command", CommandMode::kSpawned},
    {"get_site_icons_command", CommandMode::kSpawned},
    {"list_detected_browsers_command", CommandMode::kSpawned},
    {"open_addon_page_command", CommandMode::kSpawned},
    {"allow_private_windows_command", CommandMode::kSpawned},
    {"resolve_youtube_channel_command", CommandMode::kSpawned},
    {"request_accessibility_permission_command", CommandMode::kSpawned},
    {"open_accessibility_settings_command", CommandMode::kAtOnce},
    {"vantrel_daemon_status_command", CommandMode::kAtOnce},
    {"install_vantrel_daemon_command", CommandMode::kAtOnce},
    {"install_vantrel_daemon_standard_command", CommandMode::kAtOnce},
    {"install_vantrel_system_daemon_command", CommandMode::kAtOnce},
    {"install_vantrel_privileged_helper_command", CommandMode::kAtOnce},
    {"install_vantrel_full_system_command", CommandMode::kAtOnce},
    {"uninstall_vantrel_daemon_command", CommandMode::kAtOnce},
    {"uninstall_vantrel_daemon_standard_command", CommandMode::kAtOnce},
    {"uninstall_vantrel_system_daemon_command", CommandMode::kAtOnce},
    {"uninstall_vantrel_privileged_helper_command", CommandMode::kAtOnce},
    {"uninstall_vantrel_from_this_mac_command", CommandMode::kAtOnce},
    {"activate_exec_gate_command", CommandMode::kSpawned},
    {"open_exec_gate_settings_command", CommandMode::kAtOnce},
    {"request_vantrel_daemon_screen_time_command", CommandMode::kSpawned},
    {"query_vantrel_daemon_bridge_status_command", CommandMode::kSpawned},
    {"get_vantrel_daemon_app_shield_selection_status_command", CommandMode::kSpawned},
    {"open_vantrel_daemon_app_picker_command", CommandMode::kSpawned},
    {"open_vantrel_daemon_web_picker_command", CommandMode::kSpawned},
    {"get_pending_oidc_login_url_command", CommandMode::kAtOnce},
    {"cancel_oidc_login_command", CommandMode::kAtOnce},
    {"get_vantrel_session_status_command", CommandMode::kAtOnce},
    {"get_current_vantrel_account_command", CommandMode::kAtOnce},
    {"switch_vantrel_account_command", CommandMode::kSpawned},
    {"list_dev_test_accounts_command", CommandMode::kSpawned},
    {"set_vantrel_sync_jwt_command", CommandMode::kSpawned},
    {"resync_vantrel_jwt_to_vantrel_daemon_command", CommandMode::kSpawned},
    {"get_account_profile_command", CommandMode::kSpawned},
    {"set_display_name_command", CommandMode::kSpawned},
    {"delete_vantrel_account_command", CommandMode::kSpawned},
    {"get_sync_status_command", CommandMode::kSpawned},
    {"get_sync_endpoint_command", CommandMode::kAtOnce},
    {"get_cloud_sync_device_identity_command", CommandMode::kSpawned},
    {"set_cloud_sync_device_name_command", CommandMode::kSpawned},
    {"list_vantrel_sync_devices_command", CommandMode::kSpawned},
    {"list_my_groups_command", CommandMode::kSpawned},
    {"create_group_command", CommandMode::kSpawned},
    {"rename_group_command", CommandMode::kSpawned},
    {"delete_group_command", CommandMode::kSpawned},
    {"leave_group_command", CommandMode::kSpawned},
    {"list_profile_groups_command", CommandMode::kSpawned},
    {"set_profile_groups_command", CommandMode::kSpawned},
    {"invite_partners_to_group_command", CommandMode::kSpawned},
    {"list_my_group_invitations_command", CommandMode::kSpawned},
    {"respond_to_group_invitation_command", CommandMode::kSpawned},
    {"preview_group_invite_command", CommandMode::kSpawned},
    {"join_group_via_invite_command", CommandMode::kSpawned},
    {"regenerate_group_invite_command", CommandMode::kSpawned},
    {"remove_group_member_command", CommandMode::kSpawned},
    {"set_group_member_cap_command", CommandMode::kSpawned},
    {"list_group_messages_command", CommandMode::kSpawned},
    {"send_group_message_command", CommandMode::kSpawned},
    {"delete_group_message_command", CommandMode::kSpawned},
    {"mark_group_read_command", CommandMode::kSpawned},
    {"report_content_command", CommandMode::kSpawned},
    {"block_user_command", CommandMode::kSpawned},
    {"unblock_user_command", CommandMode::kSpawned},
    {"list_blocked_users_command", CommandMode::kSpawned},
    {"create_partnership_invite_command", CommandMode::kSpawned},
    {"preview_partnership_invite_command", CommandMode::kSpawned},
    {"accept_partnership_invite_command", CommandMode::kSpawned},
    {"list_partnerships_command", CommandMode::kSpawned},
    {"revoke_partnership_command", CommandMode::kSpawned},
    {"create_unlock_request_command", CommandMode::kSpawned},
    {"cancel_unlock_request_command", CommandMode::kSpawned},
    {"list_my_unlock_requests_command", CommandMode::kSpawned},
    {"list_pending_unlock_requests_command", CommandMode::kSpawned},
    {"list_unlock_request_history_command", CommandMode::kSpawned},
    {"approve_unlock_request_command", CommandMode::kSpawned},
    {"deny_unlock_request_command", CommandMode::kSpawned},
    {"claim_unlock_approval_command", CommandMode::kSpawned},
    {"export_diagnostics_command", CommandMode::kSpawned},
    {"set_diagnostics_consent_command", CommandMode::kSpawned},
    {"error_reports_consent_command", CommandMode::kAtOnce},
    {"set_error_reports_consent_command", CommandMode::kSpawned},
    {"set_error_reports_destination_command", CommandMode::kSpawned},
    {"dev_trace_ui_span_command", CommandMode::kSpawned},
    {"export_ui_span_command", CommandMode::kSpawned},
    {"check_for_update_command", CommandMode::kSpawned},
    {"restart_into_update_command", CommandMode::kAtOnce},
    {"show_desktop_notification_command", CommandMode::kAtOnce},
    {"open_external_url", CommandMode::kAtOnce},
};

TEST(CommandTable, EveryNameIsRegisteredWithItsMode) {
  // The system's 146 commands and two of ours (check_block_entries_command,
  // get_daemon_connection_command).
  ASSERT_EQ(std::size(kExpected), 148u);
  ASSERT_EQ(command_table().size(), 148u);
  std::set<std::string> seen;
  for (const auto& e : kExpected) {
    const auto* spec = find_command(e.name);
    ASSERT_NE(spec, nullptr) << e.name;
    EXPECT_EQ(spec->mode, e.mode) << e.name;
    seen.insert(e.name);
  }
  EXPECT_EQ(seen.size(), 148u);
}

TEST(CommandTable, TwentyTwoAtOnceAndTheRestSpawned) {
  int at_once = 0;
  for (const auto& c : command_table()) at_once += c.mode == CommandMode::kAtOnce;
  EXPECT_EQ(at_once, 22);
  EXPECT_EQ(static_cast<int>(command_table().size()) - at_once, 126);
}

TEST(CommandTable, NamesAreSnakeCaseCommandsExceptOpeningAUrl) {
  for (const auto& c : command_table()) {
    if (c.name == "open_external_url") continue;
    EXPECT_TRUE(c.name.ends_with("_command")) << c.name;
    for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << c.name;
  }
}

TEST(CommandTable, NamesThePageUsesButTheTableLacksAreUnknown) {
  for (const char* name : {"apply_executor_test_command",
                           "clear_executor_test_all_command",
                           "clear_executor_test_command",
                           "dump_executor_test_diagnostics_command",
                           "get_block_proof_command",
                           "get_enforcement_gate_status_command",
                           "get_enforcement_reach_command",
                           "get_executor_test_status_command",
                           "get_location_permission_status_command",
                           "get_notification_permission_status_command",
                           "get_portable_app_icons_command",
                           "get_viewer_fake_world_command",
                           "list_viewable_services_command",
                           "open_service_viewer_command",
                           "present_service_identity_picker_command",
                           "request_location_permission_command",
                           "request_notification_permission_command",
                           "set_active_chat_command",
                           "set_sync_endpoint_command",
                           "set_viewer_fake_world_command",
                           "sign_out_vantrel_account_command"})
    EXPECT_EQ(find_command(name), nullptr) << name;
}

TEST(CommandTable, LookupIsExactBytes) {
  EXPECT_NE(find_command("list_profiles_command"), nullptr);
  for (const char* name : {"List_profiles_command", "list_profiles_command ", "list_profiles",
                           " list_profiles_command", "LIST_PROFILES_COMMAND", ""})
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
}

TEST(CommandTable, ArgumentsOfSampleRows) {
  const auto* set_enabled = find_command("set_profile_enabled_command");
  ASSERT_NE(set_enabled, nullptr);
  ASSERT_EQ(set_enabled->args.size(), 3u);
  EXPECT_EQ(set_enabled->args[0].key, "id");
  EXPECT_EQ(set_enabled->args[1].kind, ArgKind::kBool);
  EXPECT_TRUE(set_enabled->args[2].optional);

  const auto* strictness = find_command("set_block_strictness_preferences_command");
  ASSERT_EQ(strictness->args.size(), 4u);
  for (const auto& a : strictness->args) EXPECT_FALSE(a.optional) << a.key;
  EXPECT_EQ(strictness->args[1].kind, ArgKind::kU32);

  const auto* unlock_request = find_command("create_unlock_request_command");
  ASSERT_EQ(unlock_request->args.size(), 6u);
  EXPECT_FALSE(unlock_request->args[0].optional);
  EXPECT_FALSE(unlock_request->args[1].optional);
  for (std::size_t i = 2; i < 6; ++i)
    EXPECT_TRUE(unlock_request->args[i].optional) << unlock_request->args[i].key;

  const auto* pane = find_command("open_exec_gate_settings_command");
  ASSERT_EQ(pane->args.size(), 1u);
  EXPECT_EQ(pane->args[0].one_of.size(), 2u);

  const auto* messages = find_command("list_group_messages_command");
  EXPECT_EQ(messages->args[1].kind, ArgKind::kI64);
  EXPECT_EQ(messages->args[2].kind, ArgKind::kI32);

  EXPECT_TRUE(find_command("list_profiles_command")->args.empty());
  EXPECT_TRUE(find_command("uninstall_vantrel_from_this_mac_command")->args.empty());
}

}  // namespace
}  // namespace vantrel_ui_commands
