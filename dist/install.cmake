# Installs the systemd units and the logrotate snippet; included by the
# install script, where CMAKE_INSTALL_PREFIX is this install's prefix and
# file(INSTALL) adds DESTDIR by itself.
if(IS_ABSOLUTE "${TINTMILL_BINDIR}")
  set(TINTMILL_BINARY "${TINTMILL_BINDIR}/tintmill")
else()
  set(TINTMILL_BINARY "${CMAKE_INSTALL_PREFIX}/${TINTMILL_BINDIR}/tintmill")
endif()
set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
configure_file("${TINTMILL_DIST_SOURCE}/tintmill.service.in"
               "${TINTMILL_DIST_BINARY}/tintmill.service" @ONLY)
# systemd looks in /usr/lib/systemd/system and /usr/local/lib/systemd/system.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     TYPE FILE PERMISSIONS ${permissions}
     FILES "${TINTMILL_DIST_BINARY}/tintmill.service"
           "${TINTMILL_DIST_SOURCE}/tintmill.timer")
# logrotate reads /etc/logrotate.d; under another prefix than /usr the
# snippet goes to PREFIX/etc, as the GNU layout has it, to be copied there.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc /etc)
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
file(INSTALL DESTINATION "${etc}/logrotate.d" TYPE FILE
     PERMISSIONS ${permissions} FILES "${TINTMILL_DIST_SOURCE}/tintmill.logrotate" RENAME tintmill)
