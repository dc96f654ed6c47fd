// main.cpp: the plug-in's entry point and its single instance.
#include <iostream>

#include "Drivora.h"

static Drivora dszelto;

extern "C" __attribute__((visibility("default"))) int HALSIM_InitExtension(void) {
  std::cout << "DriverStationZelto Initializing." << std::endl;
  dszelto.Initialize();
  std::cout << "DriverStationZelto Initialized!" << std::endl;
  return 0;
}
