# cmake --install and CPack: the programs, the libraries with their headers,
# CMake packages (zelto::zeltocore, ostrel::hal) and pkg-config files, the
# plug-in, the page, the man pages, the bash completion and Debian's files.
#
#   bin/ostrel-sim, bin/zelto
#   lib/libzeltocore.so.MAJOR.MINOR, lib/libostrelHal.so.MAJOR.MINOR (and their links)
#   lib/ostrel-sim/plugins/libdrivora.so, libdrivora_joystick.so,
#     libdrivora_robot.so                     the host's default plug-in folder
#   lib/cmake/zelto, lib/cmake/ostrel, lib/pkgconfig
#   include/zelto, include/ostrelHal
#   share/ostrel-sim/web, share/man/man1, share/bash-completion/completions
#   share/doc/drivora (copyright, changelog.gz), share/lintian/overrides/drivora
#
# Everything finds everything else relative to itself ($ORIGIN run paths,
# ${pcfiledir}, the config files' own location), so any prefix works, the
# .deb's /usr and a scratch folder alike.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installing and packaging take what is built and never build: cpack then
# packages exactly the binaries the tests ran, and no build starts under a
# running test suite. Build first (cmake --build), then install or package.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The library folder is fixed: the binaries' run path and the host's plug-in
# folder are relative to it.
set(DRIVORA_LIBDIR lib)
if(NOT OSTREL_PLUGIN_DIR STREQUAL "${DRIVORA_LIBDIR}/ostrel-sim/plugins")
  message(FATAL_ERROR "the plug-in folder moved: keep OSTREL_PLUGIN_DIR and this file together")
endif()
set(DRIVORA_CMAKEDIR ${DRIVORA_LIBDIR}/cmake)

# Before 1.0 a minor version may break the interface, so it is in the name.
set(DRIVORA_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set_target_properties(zeltocore ostrelHal PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${DRIVORA_SOVERSION})
set_target_properties(zeltocore PROPERTIES EXPORT_NAME zeltocore)
set_target_properties(ostrelHal PROPERTIES EXPORT_NAME hal)
# The plug-in's platform libraries are loaded by the host already; this also
# finds them when something else loads it.
set_target_properties(drivora drivora_joystick drivora_robot PROPERTIES INSTALL_RPATH "$ORIGIN/../..")

install(TARGETS ostrel-sim zelto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zeltocore EXPORT zeltoTargets LIBRARY DESTINATION ${DRIVORA_LIBDIR})
install(TARGETS ostrelHal EXPORT ostrelTargets LIBRARY DESTINATION ${DRIVORA_LIBDIR})
install(TARGETS drivora drivora_joystick drivora_robot LIBRARY DESTINATION ${OSTREL_PLUGIN_DIR})
install(DIRECTORY platform/zeltocore/include/zelto DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY platform/ostrelHal/include/ostrelHal DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel-sim/web)
# The charting library the build put beside the page (platform/ostrelSim).
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/ostrel-sim/web/vendor/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel-sim/web/vendor)
install(FILES platform/zeltocore/cli/zelto.bash RENAME zelto
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
get_property(man_pages GLOBAL PROPERTY DRIVORA_MAN_PAGES)
if(man_pages)
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# CMake packages: find_package(zelto) gives zelto::zeltocore, find_package(ostrel)
# gives ostrel::hal.
foreach(package zelto ostrel)
  install(EXPORT ${package}Targets NAMESPACE ${package}:: DESTINATION ${DRIVORA_CMAKEDIR}/${package})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/templates/${package}Config.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/${package}Config.cmake
    INSTALL_DESTINATION ${DRIVORA_CMAKEDIR}/${package})
  # Same minor version only, as the library names say.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/${package}ConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${package}Config.cmake
                ${CMAKE_BINARY_DIR}/packaging/${package}ConfigVersion.cmake
    DESTINATION ${DRIVORA_CMAKEDIR}/${package})
endforeach()

foreach(pc zeltocore ostrelHal)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/${pc}.pc.in ${CMAKE_BINARY_DIR}/packaging/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${pc}.pc DESTINATION ${DRIVORA_LIBDIR}/pkgconfig)
endforeach()

# Debian's own files, for any prefix: the copyright notice and the changelog
# in share/doc/drivora, and the lintian overrides (cmake/debian/ says why).
set(DRIVORA_MAINTAINER "drivora maintainers <maintainers@drivora.example>" CACHE STRING
    "Maintainer of the .deb, as \"Name <address>\"; also in its changelog and copyright file")
# The changelog's date: SOURCE_DATE_EPOCH when set, so rebuilds can match.
string(TIMESTAMP DRIVORA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_EXECUTABLE} -DINPUT=${CMAKE_BINARY_DIR}/packaging/changelog
                        -DOUTPUT=${CMAKE_BINARY_DIR}/packaging/changelog.gz -P ${CMAKE_CURRENT_LIST_DIR}/gzip.cmake
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides RENAME ${PROJECT_NAME}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)

# One .deb with all of it: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "drivora")
set(CPACK_PACKAGE_CONTACT "${DRIVORA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simulated robot host, driver-station plug-in and zelto table tools")
# One string: a CMake list would join its parts with ';'. Lines of at most 80
# characters, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION [[
ostrel-sim runs a simulated robot program and loads driver-station
plug-ins into it; libdrivora is one, with a driver-station page served to
the browser, libdrivora_joystick carries gamepads to the robot and
libdrivora_robot is a sample robot program that drives on a field. zelto is
a command-line client of the networked table the host serves.
libzeltocore and libostrelHal, with their headers, CMake packages and
pkg-config files, build other programs against the table and the HAL.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Depends from dpkg-shlibdeps; a shlibs file so that packages built against
# the libraries depend on this one, at this version or later (the library
# names carry the minor version that may break them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The ldconfig trigger, as libraries in /usr/lib need.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped and gzip'ed: the build's debugging information would make it ten
# times larger and slow to compress.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-websockets")
include(CPack)
