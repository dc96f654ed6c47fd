# Tests of the joysticks: the HAL's, the joystick plug-in's (loaded with
# dlopen beside the driver station) and the plug-in's exports.
drivora_test(hal_joystick_test hal_joystick_test.cpp)

drivora_test(joystick_plugin_test joystick_plugin_test.cpp)
target_link_libraries(joystick_plugin_test PRIVATE ostrelSimMatch net_test_support)
add_dependencies(joystick_plugin_test drivora drivora_joystick)

add_test(NAME joystick_plugin_exports COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exports_test.sh $<TARGET_FILE:drivora_joystick>)
