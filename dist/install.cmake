# Installs the systemd units and the logrotate snippet; included by the
# install script, where CMAKE_INSTALL_PREFIX is this install's prefix and
# file(INSTALL) adds DESTDIR by itself.
if(IS_ABSOLUTE "${TINTMILL_BINDIR}")
  set(TINTMILL_BINARY "${TINTMILL_BINDIR}/tintmill")
else()
  set(TINTMILL_BINARY "${CMAKE_INSTALL_PREFIX}/${TINTMILL_BINDIR}/tintmill")
endif()
set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Each install fills in its own copy: cpack and an install under another
# prefix may run at once from one build directory.
string(MD5 place "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(service "${TINTMILL_DIST_BINARY}/${place}/tintmill.service")
configure_file("${TINTMILL_DIST_SOURCE}/tintmill.service.in" "${service}"
               @ONLY)
# systemd looks in /usr/lib/systemd/system and /usr/local/lib/systemd/system.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     TYPE FILE PERMISSIONS ${permissions}
     FILES "${service}" "${TINTMILL_DIST_SOURCE}/tintmill.timer"
           "${TINTMILL_DIST_SOURCE}/tintmill-user.service")
# logrotate reads /etc/logrotate.d; under another prefix than /usr the
# snippet goes to PREFIX/etc, as the GNU layout has it, to be copied there.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc /etc)
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
file(INSTALL DESTINATION "${etc}/logrotate.d" TYPE FILE
     PERMISSIONS ${permissions} FILES "${TINTMILL_DIST_SOURCE}/tintmill.logrotate" RENAME tintmill)
