# Part of the install step (see install.cmake, which sets the KAVREL_*
# variables first): writes the files that name absolute installed paths.
# Runs at install time, so CMAKE_INSTALL_PREFIX is the prefix actually used
# and DESTDIR is prepended to every file written.

function(kavrel_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Writes one file below DESTDIR and records it in the install manifest, as
# file(INSTALL) does for the other files.
function(kavrel_put dir name content)
  set(dest "$ENV{DESTDIR}${dir}/${name}")
  message(STATUS "Installing: ${dest}")
  file(WRITE "${dest}" "${content}")
  file(CHMOD "${dest}" PERMISSIONS ${ARGN})
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${dest}" PARENT_SCOPE)
endfunction()

set(_rw OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(_rwx ${_rw} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

kavrel_under_prefix(_libdir "${KAVREL_LIBDIR}")
kavrel_under_prefix(_sbindir "${KAVREL_SBINDIR}")
set(_daemon "${_sbindir}/kavreld")

# The header, naming the pid file this library was built with.
kavrel_under_prefix(_incdir "${KAVREL_INCLUDEDIR}")
file(READ "${KAVREL_SRC}/include/kavrel.h" _header)
set(_line "#define KAVREL_PIDFILE_PATH \"/var/run/kavreld.pid\"")
string(FIND "${_header}" "${_line}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "include/kavrel.h lacks the line ${_line}")
endif()
string(REPLACE "${_line}" "#define KAVREL_PIDFILE_PATH \"${KAVREL_PIDFILE_BUILT}\"" _header "${_header}")
kavrel_put("${_incdir}" kavrel.h "${_header}" ${_rw})

# pkg-config
set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${KAVREL_LIBDIR}")
  set(PC_LIBDIR "${KAVREL_LIBDIR}")
else()
  set(PC_LIBDIR "\${prefix}/${KAVREL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${KAVREL_INCLUDEDIR}")
  set(PC_INCLUDEDIR "${KAVREL_INCLUDEDIR}")
else()
  set(PC_INCLUDEDIR "\${prefix}/${KAVREL_INCLUDEDIR}")
endif()
file(READ "${KAVREL_SRC}/cmake/kavrel.pc.in" _pc)
string(CONFIGURE "${_pc}" _pc @ONLY)
kavrel_put("${_libdir}/pkgconfig" kavrel.pc "${_pc}" ${_rw})

# The systemd units, the init script and the settings they share. The
# settings file lies under /etc for the prefix /usr and under the prefix
# otherwise, and the three files name the place it has.
if(IS_ABSOLUTE "${KAVREL_SYSCONFDIR}")
  set(_etc "${KAVREL_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(_etc /etc)
else()
  set(_etc "${CMAKE_INSTALL_PREFIX}/${KAVREL_SYSCONFDIR}")
endif()
file(READ "${KAVREL_SRC}/dist/kavreld.service" _handover)
file(READ "${KAVREL_SRC}/dist/kavreld-supervised.service" _supervised)
file(READ "${KAVREL_SRC}/dist/kavreld.init" _init)
foreach(_v _handover _supervised _init)
  string(REPLACE "/usr/sbin/kavreld" "${_daemon}" ${_v} "${${_v}}")
  string(REPLACE "/etc/default/kavreld" "${_etc}/default/kavreld" ${_v} "${${_v}}")
endforeach()
if(KAVREL_PIDFILE_BUILT STREQUAL "")
  string(REGEX REPLACE "\nPIDFile=[^\n]*" "" _handover "${_handover}")
  foreach(_v _handover _supervised)
    string(REGEX REPLACE "\nExecStartPre=-/bin/rm -f [^\n]*" "" ${_v} "${${_v}}")
  endforeach()
else()
  foreach(_v _handover _supervised _init)
    string(REPLACE "/var/run/kavreld.pid" "${KAVREL_PIDFILE_BUILT}" ${_v} "${${_v}}")
  endforeach()
endif()
kavrel_put("${CMAKE_INSTALL_PREFIX}/lib/systemd/system" kavreld.service "${_handover}" ${_rw})
kavrel_put("${CMAKE_INSTALL_PREFIX}/lib/systemd/system" kavreld-supervised.service "${_supervised}" ${_rw})
kavrel_put("${_etc}/init.d" kavreld "${_init}" ${_rwx})
file(READ "${KAVREL_SRC}/dist/kavreld.default" _default)
kavrel_put("${_etc}/default" kavreld "${_default}" ${_rw})
