# What `cmake --install` lays out, and the Debian package CPack makes of it.
#
#   bin/caspira, bin/caspira-cli        the window and the headless companion (caspira-sim, the
#                                       simulated world's demo and test program, stays in the
#                                       build tree)
#   share/applications, share/metainfo  the desktop entry and its AppStream description
#   share/icons/hicolor/*/apps          the icon: scalable SVG and PNGs rendered from it
#   share/man/man1                      caspira.1 and caspira-cli.1, compressed
#   share/bash-completion/completions   caspira-cli's completion
#   share/polkit-1/actions              the two actions pkexec caspira-cli grant-access and
#                                       revoke-access run under (administrator password)
#   share/doc/caspira                   README, the rights and hardware notes, an example udev
#                                       rule (nothing installed grants access by itself)
#   CASPIRA_SYSTEMD_UNIT_DIR            the unit of caspira-cli monitor, not enabled
#   CASPIRA_SYSTEMD_USER_UNIT_DIR       the user unit of its desktop notifications, not enabled
#
# Included at the end of the top-level CMakeLists.txt, so that targets defined anywhere
# (caspira-cli) are known here.
include(GNUInstallDirs)

set(CASPIRA_APP_ID io.caspira.Caspira)
# The day the version in project() was released: the metainfo's release and the changelog.
set(CASPIRA_RELEASE_DATE 2026-12-11)
set(CASPIRA_CHANGELOG_DATE "Fri, 11 Dec 2026 12:00:00 +0000")
set(CPACK_PACKAGE_CONTACT "Caspira maintainers <maintainers@users.noreply.c-seed-a810af43.example>" CACHE STRING
    "The package's maintainer")
set(CASPIRA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/caspira)
# Relative: below the prefix of the install. Debian keeps units in /lib/systemd/system
# (scripts/package.sh gives that).
set(CASPIRA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit of caspira-cli monitor is installed")
set(CASPIRA_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "Where the user unit of caspira-cli monitor --notify is installed")

install(TARGETS caspira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET caspira-cli)
  install(TARGETS caspira-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # bash-completion loads it on demand by the command's name.
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completion/caspira-cli.bash
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME caspira-cli)
endif()

set(data ${PROJECT_SOURCE_DIR}/data)
install(FILES ${data}/${CASPIRA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
configure_file(${data}/${CASPIRA_APP_ID}.metainfo.xml.in ${CMAKE_CURRENT_BINARY_DIR}/data/${CASPIRA_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/data/${CASPIRA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
install(FILES ${data}/icons/${CASPIRA_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
# The PNGs are rendered from the SVG once and kept in the tree (scripts/render-icons.sh), so
# the build needs no SVG renderer.
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${data}/icons/hicolor/${size}x${size}/apps/${CASPIRA_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# pkexec finds the action by the program's installed path and its first argument. The path
# is the one of this install (cmake --install --prefix, or the package's /usr), not the
# prefix the tree was configured with, so the policy is written when installing.
set(policy ${CMAKE_CURRENT_BINARY_DIR}/data/install/${CASPIRA_APP_ID}.policy)
install(CODE "
  set(CASPIRA_CLI_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/caspira-cli\")
  configure_file(\"${data}/${CASPIRA_APP_ID}.policy.in\" \"${policy}\" @ONLY)
")
install(FILES ${policy} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions)

# Manual pages, compressed as man finds them. caspira-cli.1 comes with the companion.
set(man_pages "")
foreach(page caspira.1 caspira-cli.1)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/man/${page})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/man/${page} > ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}
      VERBATIM)
    list(APPEND man_pages ${out})
  endif()
endforeach()
add_custom_target(caspira_man ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit of caspira-cli monitor comes with the companion; it is installed, never enabled.
if(EXISTS ${PROJECT_SOURCE_DIR}/cli/caspira-monitor.service)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/caspira-monitor.service DESTINATION ${CASPIRA_SYSTEMD_UNIT_DIR})
  # The desktop notifications of a user's session, off until the user enables them.
  install(FILES ${data}/caspira-notify.service DESTINATION ${CASPIRA_SYSTEMD_USER_UNIT_DIR})
  # Why the package has a unit and no SysV init script (data/lintian/caspira says it).
  install(FILES ${data}/lintian/caspira DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)
endif()

# Documentation. The udev rule is an example with every rule commented out: installing the
# package gives nobody access to anything.
configure_file(${data}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/data/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/data/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/data/changelog > ${CMAKE_CURRENT_BINARY_DIR}/data/changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/data/changelog
  VERBATIM)
add_custom_target(caspira_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/data/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/real-hardware.md ${data}/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/data/changelog.gz
        DESTINATION ${CASPIRA_DOC_DIR})
install(FILES ${data}/70-local-caspira.rules.example DESTINATION ${CASPIRA_DOC_DIR}/examples)
# Prometheus alerting rules for what caspira-cli's monitor exports.
install(FILES ${data}/caspira-alerts.rules.yml DESTINATION ${CASPIRA_DOC_DIR}/examples)

# The Debian package: scripts/package.sh configures a release tree with the prefix /usr and
# runs cpack -G DEB in it. Its dependencies on shared libraries come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME caspira)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch and maintain dual-disk RAID enclosures")
# CPack puts the summary first and turns the blank line into the paragraph mark.
set(CPACK_PACKAGE_DESCRIPTION
    "Caspira finds the external enclosures that hold two disks behind one RAID
controller and shows each one's RAID state: its mode, both disks, rebuild and
surface scan progress and bad sectors. It keeps a daily event log, mutes the
buzzer, switches automatic surface scans and upgrades the controller's
firmware.

caspira is the desktop window; caspira-cli runs without one and can give the
logged-in user access to the recognised enclosures only (through pkexec).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# udevadm applies the rules caspira-cli grant-access writes; pkexec asks for the password.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "udev")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${data}/debian/postinst ${data}/debian/prerm ${data}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs are stripped as dh_strip does it (no .comment and .note sections), after CPack
# staged them.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CaspiraStrip.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
