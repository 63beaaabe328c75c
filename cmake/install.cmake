# Installation and packaging.
#
# `cmake --install <build> [--prefix P]` (DESTDIR honoured) lays out:
#   <libdir>/libkavrel.so.<major>.<minor>.<revision>, libkavrel.so.2, libkavrel.so
#   <includedir>/kavrel.h                   KAVREL_PIDFILE_PATH: the pid file built in
#   <sbindir>/kavreld                       RUNPATH $ORIGIN/../<libdir>
#   <libdir>/pkgconfig/kavrel.pc
#   <libdir>/cmake/kavrel/                  find_package(kavrel): kavrel::kavrel,
#                                           and the toolchain file i386-linux-gnu.cmake
#   <mandir>/man8/kavreld.8, man3/kavrel.3
#   <mandir>/man3/*.3kavrel                 a page per function family, and
#                                           a .so page per function name
#   lib/systemd/system/kavreld.service, kavreld-supervised.service
#   <sysconfdir>/init.d/kavreld             /etc/init.d/kavreld for the prefix /usr
#   <sysconfdir>/default/kavreld            the worker's PATH and arguments, read
#                                           by the units and the init script
#   <docdir>/examples/                      the example worker and the guide's
#                                           programs, as source
# Only the library and the launcher are installed: the test copy of the
# library, the helpers, the tests and the example worker's program are not.
#
# The Debian packages are made from debian/ (dpkg-buildpackage -ai386).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVREL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kavrel)

# The installed launcher finds the library beside it whatever the prefix:
# sbin/../lib, computed so that a deeper sbindir or libdir also works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_kavrel_rpath "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _kavrel_rel /_p/${CMAKE_INSTALL_SBINDIR} /_p/${CMAKE_INSTALL_LIBDIR})
  set(_kavrel_rpath "$ORIGIN/${_kavrel_rel}")
endif()
# The launcher that is installed is linked a second time with that path
# from the start. Were the build tree's one installed, its path there would
# have to be edited in place at installation, and the room kept for that
# edit is an empty entry at its end, which the dynamic linker reads as the
# working folder.
add_executable(kavreld_installed ${PROJECT_SOURCE_DIR}/launcher/host/kavreld.c)
target_link_libraries(kavreld_installed PRIVATE kavrel)
target_link_options(kavreld_installed PRIVATE -Wl,--enable-new-dtags)
set_target_properties(kavreld_installed PROPERTIES
  OUTPUT_NAME kavreld
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/installed
  BUILD_WITH_INSTALL_RPATH ON
  INSTALL_RPATH "${_kavrel_rpath}")

# The target already names <prefix>/include for its users; another include
# directory is added to it.
set(_kavrel_includes)
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  set(_kavrel_includes INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS kavrel EXPORT kavrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ${_kavrel_includes})
# kavrel.h is written by install-files.cmake, with the pid file built in.
install(TARGETS kavreld_installed RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# CMake package: the targets file computes its prefix from where it lies, so
# the package works from any prefix and from a DESTDIR staging tree.
install(EXPORT kavrelTargets NAMESPACE kavrel::
  FILE kavrelTargets.cmake DESTINATION ${KAVREL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kavrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kavrelConfig.cmake
  INSTALL_DESTINATION ${KAVREL_CMAKEDIR})
# Same major version as the soname; the version file also turns away a
# consumer whose pointers are not 32-bit.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kavrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
# The toolchain file a consumer on an x86_64 host builds with, beside the
# package it is for: -DCMAKE_TOOLCHAIN_FILE=<libdir>/cmake/kavrel/i386-linux-gnu.cmake
install(FILES ${CMAKE_BINARY_DIR}/kavrelConfig.cmake
              ${CMAKE_BINARY_DIR}/kavrelConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/i386-linux-gnu.cmake
  DESTINATION ${KAVREL_CMAKEDIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/kavreld.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The overview kavrel(3), one page per function family as NAME.3kavrel in
# man3, and for every other name in a page's NAME section a page of that name
# that includes the page (.so), so that `man pidflock` and `man 3kavrel note`
# open the family's page. The NAME sections are the one list of names.
install(FILES ${PROJECT_SOURCE_DIR}/man/kavrel.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
file(GLOB _kavrel_families CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3kavrel)
install(FILES ${_kavrel_families} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
set(_kavrel_links)
foreach(_page ${PROJECT_SOURCE_DIR}/man/kavrel.3 ${_kavrel_families})
  get_filename_component(_file ${_page} NAME)
  get_filename_component(_self ${_page} NAME_WE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page})
  file(READ ${_page} _text)
  string(FIND "${_text}" "\n.SH NAME\n" _at)
  string(SUBSTRING "${_text}" ${_at} -1 _text)
  string(SUBSTRING "${_text}" 10 -1 _text)
  string(FIND "${_text}" " \\-" _end)
  string(SUBSTRING "${_text}" 0 ${_end} _names)
  string(REGEX REPLACE "[,\n]" " " _names "${_names}")
  separate_arguments(_names UNIX_COMMAND "${_names}")
  list(REMOVE_ITEM _names ${_self})
  foreach(_name ${_names})
    set(_link ${CMAKE_BINARY_DIR}/man3kavrel/${_name}.3kavrel)
    file(CONFIGURE OUTPUT ${_link} CONTENT ".so man3/${_file}\n" @ONLY)
    list(APPEND _kavrel_links ${_link})
  endforeach()
endforeach()
install(FILES ${_kavrel_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
# The example worker and the guide's programs, as source.
file(GLOB _kavrel_guide CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/guide/*.c)
install(FILES ${PROJECT_SOURCE_DIR}/examples/kavrel.c ${_kavrel_guide}
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The pkg-config file, the systemd units and the init script name absolute
# paths, and the prefix is only known when the install runs (--prefix), so
# they are written then; so is the header, which names the pid file. The units and the script are
# kept valid as they stand in dist/ (for /usr and the default pid file);
# installing replaces those two paths with the installed launcher and the
# pid file built into the library.
install(CODE "
  set(KAVREL_SRC [[${PROJECT_SOURCE_DIR}]])
  set(KAVREL_VERSION [[${PROJECT_VERSION}]])
  set(KAVREL_PIDFILE_BUILT [[${KAVREL_PIDFILE}]])
  set(KAVREL_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(KAVREL_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(KAVREL_SBINDIR [[${CMAKE_INSTALL_SBINDIR}]])
  set(KAVREL_SYSCONFDIR [[${CMAKE_INSTALL_SYSCONFDIR}]])
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-files.cmake)

if(KAVREL_PIDFILE STREQUAL "")
  message(WARNING "KAVREL_PIDFILE is empty: the installed kavreld.service "
    "has no PIDFile= and the init script cannot find the worker")
endif()
