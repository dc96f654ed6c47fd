# zelto, the command-line client, with its man page and bash completion.
# Included by platform/zeltocore's net.cmake.
set(ZELTO_CLI_DIR ${CMAKE_CURRENT_LIST_DIR})

# It speaks only the protocol, through the library's public headers: the
# library's own code (the codec included) reaches it from libzeltocore alone,
# which tests/net/cli_symbols_test.sh checks on the binary.
# The shell edits lines with libedit (BSD-licensed), found through pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)

add_executable(zelto
  ${ZELTO_CLI_DIR}/main.cpp
  ${ZELTO_CLI_DIR}/CommandLine.cpp
  ${ZELTO_CLI_DIR}/Errors.cpp
  ${ZELTO_CLI_DIR}/Shell.cpp
  ${ZELTO_CLI_DIR}/Summary.cpp
  ${ZELTO_CLI_DIR}/Session.cpp
  ${ZELTO_CLI_DIR}/Output.cpp
  ${ZELTO_CLI_DIR}/Suggest.cpp
  ${ZELTO_CLI_DIR}/Ls.cpp
  ${ZELTO_CLI_DIR}/Get.cpp
  ${ZELTO_CLI_DIR}/Set.cpp
  ${ZELTO_CLI_DIR}/Watch.cpp
  ${ZELTO_CLI_DIR}/Record.cpp
  ${ZELTO_CLI_DIR}/Play.cpp
  ${ZELTO_CLI_DIR}/Text.cpp
  ${ZELTO_CLI_DIR}/Recording.cpp
  ${ZELTO_CLI_DIR}/Mcap.cpp
  ${ZELTO_CLI_DIR}/McapRecording.cpp)
target_link_libraries(zelto PRIVATE zeltocore drivora_version drivora_thread_safety CLI11::CLI11 nlohmann_json::nlohmann_json
                                    Threads::Threads PkgConfig::LIBEDIT)

drivora_man_page(zelto "command-line client of a zelto table server" 
  FOOTER "SERVER:" SUBCOMMANDS ls get set watch record play shell)

# Where bash-completion looks for it beside the binaries, built or installed.
add_custom_target(zelto-completion ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZELTO_CLI_DIR}/zelto.bash
          ${CMAKE_BINARY_DIR}/share/bash-completion/completions/zelto
  DEPENDS ${ZELTO_CLI_DIR}/zelto.bash
  COMMENT "Copying the bash completion of zelto")
