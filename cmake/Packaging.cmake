# Install layout and the Debian package (CPack).
#
#   cmake --install <build> [--prefix /usr]
#   cpack --config <build>/CPackConfig.cmake -G DEB    -> quorvel_<version>_<arch>.deb
#
# The package installs under /usr: /usr/sbin/quorvel, the systemd unit in
# /usr/lib/systemd/system, the manual page and the documentation. Sources of
# everything but the binary are in packaging/.

include(GNUInstallDirs)

set(QUORVEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QUORVEL_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(QUORVEL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel)
file(MAKE_DIRECTORY ${QUORVEL_PACKAGING_OUT})

# The Debian revision comes from the top entry of packaging/debian/changelog,
# so that the package's version and its changelog cannot disagree.
file(STRINGS ${QUORVEL_PACKAGING_DIR}/debian/changelog _quorvel_top LIMIT_COUNT 1)
if(_quorvel_top MATCHES "^quorvel \\(([^-)]+)-([^)]+)\\)")
  set(_quorvel_upstream ${CMAKE_MATCH_1})
  set(QUORVEL_DEBIAN_REVISION ${CMAKE_MATCH_2})
  if(NOT _quorvel_upstream STREQUAL PROJECT_VERSION)
    message(WARNING "packaging/debian/changelog is at ${_quorvel_upstream}, the project at "
                    "${PROJECT_VERSION}: add a changelog entry for ${PROJECT_VERSION}")
    set(QUORVEL_DEBIAN_REVISION 1)
  endif()
else()
  message(WARNING "packaging/debian/changelog: no \"quorvel (<version>-<revision>)\" on its first line")
  set(QUORVEL_DEBIAN_REVISION 1)
endif()

# Debian wants manual pages and changelogs compressed with gzip -9, without
# the file name and time stamp (-n) so that builds are reproducible.
find_program(QUORVEL_GZIP gzip REQUIRED)
function(quorvel_gzip source output)
  execute_process(COMMAND ${QUORVEL_GZIP} -9nc ${source}
                  OUTPUT_FILE ${output} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
quorvel_gzip(${QUORVEL_PACKAGING_DIR}/quorvel.8 ${QUORVEL_PACKAGING_OUT}/quorvel.8.gz)
quorvel_gzip(${QUORVEL_PACKAGING_DIR}/debian/changelog ${QUORVEL_PACKAGING_OUT}/changelog.Debian.gz)

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Drops the compiler's .comment and .note sections, which strip keeps (as
# dh_strip does); symbols and the build id stay for an unstripped install.
if(CMAKE_OBJCOPY)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/quorvel\")")
endif()

# The unit names the binary by its absolute path: rewrite it when installing
# under another prefix than /usr (for example /usr/local).
install(CODE "
  set(_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${QUORVEL_PACKAGING_DIR}/quorvel.service\" _unit)
  string(REPLACE \"ExecStart=/usr/sbin/quorvel\"
         \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/quorvel\" _unit \"\${_unit}\")
  file(WRITE \"${QUORVEL_PACKAGING_OUT}/unit/quorvel.service\" \"\${_unit}\")
  file(INSTALL DESTINATION \"\${_unit_dir}\" TYPE FILE
       FILES \"${QUORVEL_PACKAGING_OUT}/unit/quorvel.service\")
")

install(FILES ${QUORVEL_PACKAGING_OUT}/quorvel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${QUORVEL_PACKAGING_DIR}/debian/copyright
              ${QUORVEL_PACKAGING_OUT}/changelog.Debian.gz
        DESTINATION ${QUORVEL_DOCDIR})
install(FILES ${QUORVEL_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quorvel)
install(DIRECTORY ${QUORVEL_PACKAGING_DIR}/examples/ DESTINATION ${QUORVEL_DOCDIR}/examples)
# The unit's working directory, where the configuration file goes; created
# empty: the file holds secrets and is the administrator's to write. The
# daemon looks in /etc and /etc/quorvel whatever the prefix, so it is
# /etc/quorvel under any prefix; an install without the right to create it
# goes on without it. The Debian package does not ship it: its postinst
# makes it (packaging/debian/staged-tree.cmake).
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" -E make_directory \"\$ENV{DESTDIR}/etc/quorvel\"
                  RESULT_VARIABLE _failed ERROR_QUIET)
  if(_failed)
    message(STATUS \"Skipping: \$ENV{DESTDIR}/etc/quorvel (cannot create it)\")
  else()
    message(STATUS \"Installing: \$ENV{DESTDIR}/etc/quorvel\")
  endif()
")

# ---- CPack: Debian package -----------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "Quorvel maintainers <packaging@quorvel.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "link an Asterisk PBX to the Quorvel hosted service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/;__pycache__")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The statistics one-liners run free; bash, grep and awk are essential.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "asterisk")
# The summary above is the first line; CPack indents this text itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"quorvel logs into the Asterisk Manager Interface of the PBX, forwards its
call and queue events (fingerprinted, as JSON over HTTPS) to the hosted
service's collector, answers the service's remote commands over PubNub
(status, statistics, events on/off, originate a call, restart) and
publishes host health alerts.

The systemd unit quorvel.service is enabled and started once a
configuration file exists in /etc/quorvel; see quorvel(8).")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUORVEL_PACKAGING_DIR}/debian/postinst
    ${QUORVEL_PACKAGING_DIR}/debian/prerm
    ${QUORVEL_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# /etc/quorvel is made by postinst, not shipped: see the script.
set(CPACK_PRE_BUILD_SCRIPTS ${QUORVEL_PACKAGING_DIR}/debian/staged-tree.cmake)

include(CPack)
