// Joystick.cpp: section 14, the joysticks. drivora-joystick-bench measures
// them (a program of its own: its serving child loads both plug-ins into
// itself, which the HAL callbacks it times need); this runs it and puts its
// rows in the table.
#include <filesystem>

#include "Common.h"

namespace bench {

bool RunJoystick(const Config& config, Table* table, std::string* error) {
  if (config.joystickBench.empty()) {
    table->Section("14. joysticks");
    table->Note("drivora-joystick-bench: not given (--joystick-bench PATH)");
    return true;
  }
  // The plug-ins it loads lie beside the driver-station plug-in.
  std::vector<std::string> argv = {config.joystickBench, "--rows", "--lib",
                                   std::filesystem::path(config.plugin).parent_path().string()};
  if (config.smoke) argv.push_back("--smoke");
  const std::string log = config.work + "/joystick.stderr";
  ChildProcess child;
  if (!child.Spawn(argv, {}, log, error)) return false;
  std::string rows;
  // About 15 s in a full run; the bound is for a hang.
  if (!child.ReadToEnd(300000, &rows, error)) {
    *error = "drivora-joystick-bench: " + *error + "; see " + log;
    return false;
  }
  if (!child.Stop()) {
    *error = "drivora-joystick-bench failed; see " + log;
    return false;
  }
  if (!table->AddRows(rows)) {
    *error = "drivora-joystick-bench printed something other than rows: " + rows.substr(0, 200);
    return false;
  }
  return true;
}

}  // namespace bench
