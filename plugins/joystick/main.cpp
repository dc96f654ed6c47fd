// main.cpp: the joystick plug-in's entry point and its single instance.
#include <iostream>

#include "Joysticks.h"

static Joysticks joysticks;

extern "C" __attribute__((visibility("default"))) int HALSIM_InitExtension(void) {
  std::cout << "Joysticks Initializing." << std::endl;
  joysticks.Initialize();
  std::cout << "Joysticks Initialized!" << std::endl;
  return 0;
}
