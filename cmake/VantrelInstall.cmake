# What `cmake --install` (and so `make install`) puts in place, below the install prefix unless said:
#   lib/vantrel/        the application folder: the window and the executables it carries (the daemon,
#                       the root helper, the native-messaging host, the location agent) and
#                       vantrel.version; `make install` signs it (vantrel.manifest and its signature)
#   bin/vantrel         a link to the window
#   libexec/vantrel/    the root install script (pkexec runs it by this path), the guard and its
#                       client of the user's service manager, the copy
#                       checker, the lock check the removal asks and the removal itself
#                       (vantrel-install-system, scripts/install-system)
#   share/applications/vantrel.desktop
#   the units: the root helper's system unit and the daemon's user unit, in the prefix's
#   lib/systemd/{system,user} where systemd reads them (/usr and /usr/local), else /etc/systemd/...
#   the polkit action, in /usr/share/polkit-1/actions (the only folder polkit reads)
# The scripts name their own folder as /usr/libexec/vantrel; the copies installed here name the
# prefix's instead.
set(VANTREL_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH "Where polkit reads its actions")

set(vantrel_app_programs vantrel-daemon-server vantrel-privileged-server vantrel-nm-host vantrel-location-agent)
if(TARGET vantrel)
  list(PREPEND vantrel_app_programs vantrel)
endif()
install(TARGETS ${vantrel_app_programs} RUNTIME DESTINATION lib/vantrel)
# Everything `make install` needs built, the signing tool among it.
add_custom_target(vantrel-installed)
add_dependencies(vantrel-installed ${vantrel_app_programs} vantrel-verify-copy vantrel-teardown-check vantrel-sign-copy
                  vantrel-manager-call)
install(TARGETS vantrel-verify-copy vantrel-teardown-check vantrel-manager-call RUNTIME DESTINATION libexec/vantrel)
# `make uninstall`'s removal, which the window's "Uninstall Vantrel..." runs for this installation.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/install-system DESTINATION libexec/vantrel
        RENAME vantrel-install-system)

# The system folder as the build wrote it (cmake/VantrelDroppedEnvironment.cmake).
set(vantrel_scripts ${VANTREL_SYSTEM_FILES_DIR})
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(root \"\$ENV{DESTDIR}\")
  set(app \"\${root}\${prefix}/lib/vantrel\")
  set(libexec \"\${root}\${prefix}/libexec/vantrel\")
  file(MAKE_DIRECTORY \"\${app}\" \"\${libexec}\" \"\${root}\${prefix}/bin\" \"\${root}\${prefix}/share/applications\")
  file(WRITE \"\${app}/vantrel.version\" \"${PROJECT_VERSION}\\n\")
  message(STATUS \"Installing: \${app}/vantrel.version\")

  # The scripts and the policy with the prefix's folder of the administrator tools.
  foreach(pair \"vantrel-guarded.sh;vantrel-guarded;755\" \"vantrel-guard.sh;vantrel-guard.sh;755\")
    list(GET pair 0 from)
    list(GET pair 1 to)
    file(READ \"${vantrel_scripts}/\${from}\" text)
    string(REPLACE \"/usr/libexec/vantrel\" \"\${prefix}/libexec/vantrel\" text \"\${text}\")
    file(WRITE \"\${libexec}/\${to}\" \"\${text}\")
    file(CHMOD \"\${libexec}/\${to}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    message(STATUS \"Installing: \${libexec}/\${to}\")
  endforeach()
  set(actions \"\${root}${VANTREL_POLKIT_ACTIONS_DIR}\")
  file(MAKE_DIRECTORY \"\${actions}\")
  file(READ \"${vantrel_scripts}/com.vantrel.guarded.policy\" text)
  string(REPLACE \"/usr/libexec/vantrel\" \"\${prefix}/libexec/vantrel\" text \"\${text}\")
  file(WRITE \"\${actions}/com.vantrel.guarded.policy\" \"\${text}\")
  message(STATUS \"Installing: \${actions}/com.vantrel.guarded.policy\")

  if(EXISTS \"\${app}/vantrel\")
    file(CREATE_LINK ../lib/vantrel/vantrel \"\${root}\${prefix}/bin/vantrel\" SYMBOLIC)
    message(STATUS \"Installing: \${root}\${prefix}/bin/vantrel\")
    file(WRITE \"\${root}\${prefix}/share/applications/vantrel.desktop\" \"[Desktop Entry]
Type=Application
Name=Vantrel
Comment=Block what distracts you, on your own terms
Exec=\${prefix}/bin/vantrel
Terminal=false
Categories=Utility;
\")
    message(STATUS \"Installing: \${root}\${prefix}/share/applications/vantrel.desktop\")
  endif()

  if(prefix STREQUAL \"/usr\" OR prefix STREQUAL \"/usr/local\")
    set(units \"\${root}\${prefix}/lib/systemd\")
  else()
    set(units \"\${root}/etc/systemd\")
  endif()
  file(MAKE_DIRECTORY \"\${units}/system\" \"\${units}/user\")
  file(READ \"${vantrel_scripts}/vantrel-privileged.service.in\" text)
  string(REPLACE \"@APP_DIR@\" \"\${prefix}/lib/vantrel\" text \"\${text}\")
  file(WRITE \"\${units}/system/vantrel-privileged.service\" \"\${text}\")
  message(STATUS \"Installing: \${units}/system/vantrel-privileged.service\")
  file(READ \"${vantrel_scripts}/vantrel-daemon.service.in\" text)
  string(REPLACE \"@APP_DIR@\" \"\${prefix}/lib/vantrel\" text \"\${text}\")
  file(WRITE \"\${units}/user/vantrel-daemon.service\" \"\${text}\")
  message(STATUS \"Installing: \${units}/user/vantrel-daemon.service\")
")
