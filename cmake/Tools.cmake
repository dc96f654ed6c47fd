# What the programs share beyond code: the generated version header and the
# man pages made from their --help.

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/drivora/version.h @ONLY)
add_library(drivora_version INTERFACE)
target_include_directories(drivora_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()
set(DRIVORA_MAN_DIR ${CMAKE_BINARY_DIR}/share/man/man1)

# drivora_man_page(TARGET DESCRIPTION): share/man/man1/TARGET.1 from the
# program's --help and --version, remade whenever the program is. Sanitizer
# builds skip it: help2man would run an instrumented binary at build time.
function(drivora_man_page target description)
  if(NOT HELP2MAN_EXECUTABLE OR DRIVORA_SANITIZE)
    return()
  endif()
  set(page ${DRIVORA_MAN_DIR}/${target}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DRIVORA_MAN_DIR}
    COMMAND ${HELP2MAN_EXECUTABLE} --no-info --section=1 --name=${description}
            --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Man page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  set_property(GLOBAL APPEND PROPERTY DRIVORA_MAN_PAGES ${page})
endfunction()
