# The programs' command lines, built or installed.
drivora_test(programs_test install/programs_test.cpp)
target_link_libraries(programs_test PRIVATE drivora_version)
add_dependencies(programs_test ostrel-sim zelto drivora)

# Tests of cmake --install and of the .deb: each works in a scratch folder and
# leaves the machine as it was. Instrumented builds are left out: their
# binaries need the sanitizer runtimes to link and run against.
if(DRIVORA_SANITIZE)
  return()
endif()
add_test(NAME install_layout
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
add_test(NAME deb_package
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/deb_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
# Debian's checker on the .deb, and the man pages as a reader sees them.
add_test(NAME deb_lintian
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/lintian_test.sh ${CMAKE_BINARY_DIR})
add_test(NAME man_pages
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/man_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_layout deb_package deb_lintian man_pages PROPERTIES LABELS "install;nosan" TIMEOUT 300)
