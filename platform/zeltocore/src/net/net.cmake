# The network side of zeltocore: the WebSocket/HTTP server, the client mirror
# and the `zelto` command-line client. Included by platform/zeltocore.
#
# Boost.Beast is costly to compile (~35 s and ~780 MB per translation unit), so
# the Beast code lives in two translation units only: the server's files
# (listener, HTTP session, WebSocket session, Server) are compiled as one
# unity group, the client's (connection, mirror, Client) as another. The
# message codec, the web-root mapping and the address checks have no Beast in
# them; they form the static library zeltonet, linked into zeltocore.
#
# The private folder src/ stays private: whatever links zeltocore or zeltonet
# gets the public headers only. The library's own white-box tests, fuzz
# targets and benchmarks (targets defined under tests/ or bench/), which test
# these pieces on their own, get src/ with zeltonet; nothing else does, so no
# program can build against the internals, nor carry a copy of them.
set(ZELTO_NET_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(zeltonet STATIC
  ${ZELTO_NET_DIR}/MessageDecoder.cpp
  ${ZELTO_NET_DIR}/MessageEncoder.cpp
  ${ZELTO_NET_DIR}/ChannelCodec.cpp
  ${ZELTO_NET_DIR}/ValueReader.cpp
  ${ZELTO_NET_DIR}/ValueText.cpp
  ${ZELTO_NET_DIR}/TextRules.cpp
  ${ZELTO_NET_DIR}/JsonWriter.cpp
  ${ZELTO_NET_DIR}/JsonReader.cpp
  ${ZELTO_NET_DIR}/WebRoot.cpp
  ${ZELTO_NET_DIR}/Address.cpp
  ${ZELTO_NET_DIR}/NormalizedOptions.cpp
  ${ZELTO_NET_DIR}/Consoles.cpp
  ${ZELTO_NET_DIR}/OpenConnections.cpp
  ${ZELTO_NET_DIR}/Slots.cpp
  ${ZELTO_NET_DIR}/WriteFilter.cpp
  ${ZELTO_NET_DIR}/SnapshotCache.cpp
  ${ZELTO_NET_DIR}/WaitableCount.cpp
  ${ZELTO_NET_DIR}/FanOut.cpp
  ${ZELTO_NET_DIR}/OutputQueue.cpp
  ${ZELTO_NET_DIR}/ReadTurns.cpp
  ${ZELTO_NET_DIR}/UpdateInbox.cpp)
set(ZELTO_WHITEBOX_CONSUMER
  "$<OR:$<PATH:IS_PREFIX,${PROJECT_SOURCE_DIR}/tests,$<TARGET_PROPERTY:SOURCE_DIR>>,$<PATH:IS_PREFIX,${PROJECT_SOURCE_DIR}/bench,$<TARGET_PROPERTY:SOURCE_DIR>>>")
target_include_directories(zeltonet
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
  INTERFACE $<${ZELTO_WHITEBOX_CONSUMER}:${CMAKE_CURRENT_SOURCE_DIR}/src>)
target_link_libraries(zeltonet PUBLIC nlohmann_json::nlohmann_json drivora_thread_safety)
set_target_properties(zeltonet PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)

set(ZELTO_NET_SERVER_SOURCES
  ${ZELTO_NET_DIR}/Listener.cpp
  ${ZELTO_NET_DIR}/HttpSession.cpp
  ${ZELTO_NET_DIR}/WebSocketSession.cpp
  ${ZELTO_NET_DIR}/ChannelSession.cpp
  ${ZELTO_NET_DIR}/Server.cpp)
set(ZELTO_NET_CLIENT_SOURCES
  ${ZELTO_NET_DIR}/ClientConnection.cpp
  ${ZELTO_NET_DIR}/Mirror.cpp
  ${ZELTO_NET_DIR}/Client.cpp)
target_sources(zeltocore PRIVATE
  ${ZELTO_NET_SERVER_SOURCES}
  ${ZELTO_NET_CLIENT_SOURCES}
  ${ZELTO_NET_DIR}/SharedState.cpp
  ${ZELTO_NET_DIR}/SocketProgress.cpp
  ${ZELTO_NET_DIR}/Protocol.cpp)
target_link_libraries(zeltocore PRIVATE zeltonet Boost::headers nlohmann_json::nlohmann_json)
# Asio without the deprecated io_service names; no Boost libraries to link.
target_compile_definitions(zeltocore PRIVATE BOOST_ASIO_NO_DEPRECATED)

# Only sources with a UNITY_GROUP are merged; the core's sources stay separate.
set_target_properties(zeltocore PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
set_source_files_properties(${ZELTO_NET_SERVER_SOURCES} PROPERTIES UNITY_GROUP zelto_server)
set_source_files_properties(${ZELTO_NET_CLIENT_SOURCES} PROPERTIES UNITY_GROUP zelto_client)

# zelto: the command-line client.
include(${CMAKE_CURRENT_SOURCE_DIR}/cli/cli.cmake)
