// main.cpp: the plug-in's entry point and its single instance.
#include "Drivora.h"
#include "drivora/Failures.h"

static Drivora dszelto;

extern "C" __attribute__((visibility("default"))) int HALSIM_InitExtension(void) {
  return drivora::RunEntryPoint(Drivora::kPluginName, [] { dszelto.Initialize(); });
}
