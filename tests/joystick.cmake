# Tests of the joysticks: the HAL's, the joystick plug-in's (loaded with
# dlopen beside the driver station) and the exports of the plug-in.
drivora_test(hal_joystick_test hal_joystick_test.cpp)
