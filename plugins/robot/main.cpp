// main.cpp: the sample robot program's entry point and its single instance.
#include "RobotProgram.h"
#include "drivora/Failures.h"

static robot::RobotProgram program;

extern "C" __attribute__((visibility("default"))) int HALSIM_InitExtension(void) {
  return drivora::RunEntryPoint(robot::RobotProgram::kPluginName, [] { program.Initialize(); });
}
