# Tests of the network side of zeltocore: the codec and web-root mapping,
# the server and client in one process, the `zelto` command-line client, and
# end-to-end tests with an outside WebSocket client against ostrel-sim.

drivora_test(net_unit_test net/codec_test.cpp net/channel_codec_test.cpp net/webroot_test.cpp net/options_test.cpp)
target_link_libraries(net_unit_test PRIVATE zeltonet)

add_library(net_test_support STATIC net/RawWebSocket.cpp)
target_include_directories(net_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

drivora_test(net_server_client_test net/server_client_test.cpp)
target_link_libraries(net_server_client_test PRIVATE net_test_support nlohmann_json::nlohmann_json)

drivora_test(net_bad_input_test net/bad_input_test.cpp)
target_link_libraries(net_bad_input_test PRIVATE net_test_support nlohmann_json::nlohmann_json)

drivora_test(net_console_test net/console_test.cpp)
target_link_libraries(net_console_test PRIVATE net_test_support zeltonet nlohmann_json::nlohmann_json)

drivora_test(net_inbound_test net/inbound_test.cpp)
target_link_libraries(net_inbound_test PRIVATE net_test_support nlohmann_json::nlohmann_json)

drivora_test(net_backlog_test net/backlog_test.cpp)
target_link_libraries(net_backlog_test PRIVATE net_test_support nlohmann_json::nlohmann_json)

# The shared parts of the server, each on its own: slots and open
# connections, the write filter, the snapshot cache, the waitable count, the
# fan-out of rounds, a session's output queue and update inbox, and the
# network threads' read turns.
drivora_test(net_server_parts_test net/admission_test.cpp net/write_filter_test.cpp net/snapshot_cache_test.cpp
             net/waitable_count_test.cpp net/fan_out_test.cpp net/output_queue_test.cpp
             net/update_inbox_test.cpp net/read_turns_test.cpp)
target_link_libraries(net_server_parts_test PRIVATE zeltonet nlohmann_json::nlohmann_json)

drivora_test(net_slots_test net/slots_test.cpp)
target_link_libraries(net_slots_test PRIVATE net_test_support nlohmann_json::nlohmann_json)
add_dependencies(net_slots_test ostrel-sim)  # the host's own limits

drivora_test(net_cli_test net/cli_test.cpp)
target_link_libraries(net_cli_test PRIVATE net_test_support drivora_version nlohmann_json::nlohmann_json)
add_dependencies(net_cli_test zelto zelto-completion)
drivora_test(net_cli_shell_test net/cli_shell_test.cpp)
target_link_libraries(net_cli_shell_test PRIVATE net_test_support)
add_dependencies(net_cli_shell_test zelto)

# The client's lifecycle under concurrent Start, Stop and destruction.
drivora_test(net_client_test net/client_test.cpp)
target_link_libraries(net_client_test PRIVATE net_test_support)

# The CLI links the library and carries none of its code.
add_test(NAME cli_links_only_the_library
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/net/cli_symbols_test.sh $<TARGET_FILE:zelto> $<TARGET_FILE:zeltocore>)

# End to end: Debian's python3-websockets against the host with the plug-in.
add_test(NAME e2e_websocket
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_e2e.py
          --sim ${CMAKE_BINARY_DIR}/bin/ostrel-sim --plugin ${CMAKE_BINARY_DIR}/lib/libdrivora.so
          --zelto ${CMAKE_BINARY_DIR}/bin/zelto)
set_tests_properties(e2e_websocket PROPERTIES TIMEOUT 180)
add_test(NAME e2e_console_loss
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_console_loss.py
          --sim ${CMAKE_BINARY_DIR}/bin/ostrel-sim --plugin ${CMAKE_BINARY_DIR}/lib/libdrivora.so
          --zelto ${CMAKE_BINARY_DIR}/bin/zelto)
set_tests_properties(e2e_console_loss PROPERTIES TIMEOUT 180)
add_test(NAME e2e_silent_host
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_silent_host.py
          --sim ${CMAKE_BINARY_DIR}/bin/ostrel-sim --plugin ${CMAKE_BINARY_DIR}/lib/libdrivora.so
          --zelto ${CMAKE_BINARY_DIR}/bin/zelto)
set_tests_properties(e2e_silent_host PROPERTIES TIMEOUT 120)
add_test(NAME e2e_shell
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_shell.py
          --sim ${CMAKE_BINARY_DIR}/bin/ostrel-sim --plugin ${CMAKE_BINARY_DIR}/lib/libdrivora.so
          --zelto ${CMAKE_BINARY_DIR}/bin/zelto)
set_tests_properties(e2e_shell PROPERTIES TIMEOUT 120)
# The README's Python example, taken from the README, run as a reader would.
add_test(NAME e2e_readme_python
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_readme_python.py
          --sim ${CMAKE_BINARY_DIR}/bin/ostrel-sim --plugin ${CMAKE_BINARY_DIR}/lib/libdrivora.so)
set_tests_properties(e2e_readme_python PROPERTIES TIMEOUT 120)
# scripts/run.sh from this build folder: its plug-ins, the ready banner, a clean stop.
add_test(NAME e2e_run_script
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_run_script.py --build ${CMAKE_BINARY_DIR})
set_tests_properties(e2e_run_script PROPERTIES TIMEOUT 120)

# The CLI's MCAP writer and reader, built from its own source.
drivora_test(mcap_test cli/mcap_test.cpp ${PROJECT_SOURCE_DIR}/platform/zeltocore/cli/Mcap.cpp)
target_include_directories(mcap_test PRIVATE ${PROJECT_SOURCE_DIR}/platform/zeltocore/cli)
