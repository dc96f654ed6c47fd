// main.cpp: the joystick plug-in's entry point and its single instance.
#include "Joysticks.h"
#include "drivora/Failures.h"

static Joysticks joysticks;

extern "C" __attribute__((visibility("default"))) int HALSIM_InitExtension(void) {
  return drivora::RunEntryPoint(Joysticks::kPluginName, [] { joysticks.Initialize(); });
}
