# What the programs share beyond code: the generated version header and the
# man pages made from their --help.

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/drivora/version.h @ONLY)
add_library(drivora_version INTERFACE)
target_include_directories(drivora_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Where an installed ostrel-sim looks for a plug-in given by name alone,
# relative to the installation's prefix.
set(OSTREL_PLUGIN_DIR lib/ostrel-sim/plugins)

find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()
set(DRIVORA_MAN_DIR ${CMAKE_BINARY_DIR}/share/man/man1)
set(DRIVORA_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# drivora_man_page(TARGET DESCRIPTION [FOOTER TEXT] [SUBCOMMANDS name...]):
# share/man/man1/TARGET.1 from the program's --help and --version (and each
# subcommand's --help), remade whenever the program is. Sanitizer builds skip
# it: help2man would run an instrumented binary at build time.
function(drivora_man_page target description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "FOOTER" "SUBCOMMANDS")
  if(NOT HELP2MAN_EXECUTABLE OR DRIVORA_SANITIZE)
    return()
  endif()
  set(page ${DRIVORA_MAN_DIR}/${target}.1)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}-man.h2m)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DRIVORA_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DSUBCOMMANDS=${arg_SUBCOMMANDS}" "-DFOOTER=${arg_FOOTER}"
            -DOUTPUT=${include} -P ${DRIVORA_CMAKE_DIR}/man-subcommands.cmake
    COMMAND ${HELP2MAN_EXECUTABLE} --no-info --section=1 --name=${description} --include=${include}
            --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${DRIVORA_CMAKE_DIR}/man-subcommands.cmake
    COMMENT "Man page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  set_property(GLOBAL APPEND PROPERTY DRIVORA_MAN_PAGES ${page})
endfunction()
