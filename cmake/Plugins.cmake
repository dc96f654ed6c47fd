# drivora_add_plugin(TARGET SOURCES...): one host plug-in, built as every
# plug-in is: a shared library that exports HALSIM_InitExtension only (the
# version script hides even the standard library's vague-linkage symbols) and
# holds no unique symbols, so that dlclose really unloads it. It links the two
# libraries and what the plug-ins share (plugins/shared).
set(DRIVORA_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin_exports.map)

function(drivora_add_plugin target)
  add_library(${target} SHARED ${ARGN})
  target_link_libraries(${target} PRIVATE drivora_plugin_shared zeltocore ostrelHal drivora_thread_safety
                                          Threads::Threads)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${DRIVORA_PLUGIN_EXPORTS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${DRIVORA_PLUGIN_EXPORTS} -Wl,--exclude-libs,ALL)
  if(NOT DRIVORA_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# drivora_add_plugin_library(TARGET SOURCES...): code a plug-in links in
# statically (kept apart so tests can use it without the HAL), built with the
# same visibility and without unique symbols, so the plug-in still unloads.
function(drivora_add_plugin_library target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()
