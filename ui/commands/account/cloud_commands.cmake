# The account screen's cloud commands (profile, name, deletion) on the shared cloud library.
vantrel_library(vantrel_uicmd_account
  SOURCES account/account_commands.cc account/social_commands.cc account/cloud_watchers.cc
  DEPS vantrel_uicmd vantrel_sync_account)
target_compile_options(vantrel_uicmd_account PRIVATE -Wno-mismatched-new-delete)

# The channel resolver: the address of a channel's page, its fetch and its reading.
vantrel_library(vantrel_ui_channel
  SOURCES profiles/youtube_channel.cc
  DEPS vantrel_uicmd vantrel_ui_oidc)
target_compile_options(vantrel_ui_channel PRIVATE -Wno-mismatched-new-delete)

vantrel_test(vantrel_uicmd_account_test
  SOURCES account/tests/account_commands_test.cc
  DEPS vantrel_uicmd_account vantrel_uicmd_testing vantrel_fake_cloud)

vantrel_test(vantrel_uicmd_social_test
  SOURCES account/tests/social_commands_test.cc
  DEPS vantrel_uicmd_account vantrel_uicmd_testing vantrel_fake_cloud)

vantrel_test(vantrel_uicmd_social_spans_test
  SOURCES account/tests/social_spans_test.cc
  DEPS vantrel_uicmd_account vantrel_uicmd_testing vantrel_fake_cloud)

vantrel_test(vantrel_uicmd_cloud_watch_test
  SOURCES account/tests/cloud_watchers_test.cc
  DEPS vantrel_uicmd_account vantrel_uicmd_testing vantrel_fake_cloud)

vantrel_test(vantrel_ui_channel_test
  SOURCES profiles/tests/youtube_channel_test.cc
  DEPS vantrel_ui_channel)

# The logs the user sends: the archive (libzip), its upload (libcurl) and the saved copy.
pkg_check_modules(VANTREL_LIBZIP REQUIRED IMPORTED_TARGET libzip)
vantrel_library(vantrel_ui_diagnostics
  SOURCES diagnostics/diagnostics_bundle.cc
  DEPS vantrel_uicmd vantrel_sync vantrel_daemon_shared CURL::libcurl PkgConfig::VANTREL_LIBZIP
       PkgConfig::VANTREL_DESKTOP_NOTIFY)
target_compile_options(vantrel_ui_diagnostics PRIVATE -Wno-mismatched-new-delete)
if(VANTREL_DEVELOPMENT_BUILD)
  target_compile_definitions(vantrel_ui_diagnostics PRIVATE VANTREL_DEVELOPMENT_BUILD=1)
else()
  target_compile_definitions(vantrel_ui_diagnostics PRIVATE VANTREL_DEVELOPMENT_BUILD=0)
endif()

vantrel_test(vantrel_ui_diagnostics_test
  SOURCES diagnostics/tests/diagnostics_bundle_test.cc
  DEPS vantrel_ui_diagnostics vantrel_uicmd_testing vantrel_fake_cloud PkgConfig::VANTREL_LIBZIP)

# The partner path end to end: two applications' commands and the test-clock daemon of the first on
# one fake cloud.
vantrel_test(vantrel_uicmd_partner_path_test
  SOURCES tests/partner_path_test.cc
  DEPS vantrel_uicmd_account vantrel_uicmd_testing vantrel_fake_cloud vantrel_daemon_process_harness vantrel_sync
  TIMEOUT 300)
add_dependencies(vantrel_uicmd_partner_path_test vantrel-daemon-server-test-clock)
