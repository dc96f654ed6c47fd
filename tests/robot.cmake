# Tests of the sample robot program: its drive on the tests' own clock, and
# its plug-in loaded with dlopen beside the driver station and the joysticks.
drivora_test(robot_controller_test robot_controller_test.cpp)
target_link_libraries(robot_controller_test PRIVATE drivora_robot_control)
# The guide's list of keys is checked against RobotKeys.h.
target_compile_definitions(robot_controller_test PRIVATE DRIVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

drivora_test(robot_plugin_test robot_plugin_test.cpp)
target_include_directories(robot_plugin_test PRIVATE ${PROJECT_SOURCE_DIR}/plugins/robot)
add_dependencies(robot_plugin_test drivora drivora_joystick drivora_robot)

add_test(NAME robot_plugin_exports COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exports_test.sh $<TARGET_FILE:drivora_robot>)

drivora_test(robot_host_test robot_host_test.cpp)
target_include_directories(robot_host_test PRIVATE ${PROJECT_SOURCE_DIR}/plugins/robot)
add_dependencies(robot_host_test ostrel-sim zelto drivora drivora_joystick drivora_robot)
