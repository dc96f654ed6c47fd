# What the programs share beyond code: the generated version header and the
# man pages.

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/drivora/version.h @ONLY)
add_library(drivora_version INTERFACE)
target_include_directories(drivora_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Where an installed ostrel-sim looks for a plug-in given by name alone,
# relative to the installation's prefix.
set(OSTREL_PLUGIN_DIR lib/ostrel-sim/plugins)

# Man pages are written by hand in man/ and installed gzip'ed, as Debian
# wants them.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(DRIVORA_MAN_DIR ${CMAKE_BINARY_DIR}/share/man/man1)
set(DRIVORA_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# drivora_man_page(TARGET DESCRIPTION ...): share/man/man1/TARGET.1.gz from
# man/TARGET.1.in, the version filled in. DESCRIPTION must be the page's NAME
# line, the one-line summary whatis and apropos show. Further arguments
# (FOOTER, SUBCOMMANDS) are accepted and unused: the man page test checks the
# page against each subcommand's --help instead.
function(drivora_man_page target description)
  set(source ${PROJECT_SOURCE_DIR}/man/${target}.1.in)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  set(compressed ${DRIVORA_MAN_DIR}/${target}.1.gz)
  # In roff a hyphen in a name is written \-.
  string(REPLACE "-" "\\-" name "${target}")
  set(name_line "${name} \\- ${description}")
  file(READ ${source} text)
  string(FIND "${text}" "\n.SH NAME\n${name_line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${source}: the line after .SH NAME must be: ${name_line}")
  endif()
  configure_file(${source} ${page} @ONLY)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_EXECUTABLE} -DINPUT=${page} -DOUTPUT=${compressed}
            -P ${DRIVORA_CMAKE_DIR}/gzip.cmake
    DEPENDS ${page} ${DRIVORA_CMAKE_DIR}/gzip.cmake
    COMMENT "Compressing the man page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${compressed})
  set_property(GLOBAL APPEND PROPERTY DRIVORA_MAN_PAGES ${compressed})
endfunction()
