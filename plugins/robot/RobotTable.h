// RobotTable.h: the robot program's entries (RobotKeys.h) and the values it
// last gave them.
//
// Not thread-safe: its owner serialises the calls (RobotProgram holds a
// mutex). Publish may throw std::bad_alloc from the table library; the
// values it could not write are written by the next Publish.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "RobotController.h"
#include "RobotKeys.h"
#include "zelto/zelto.h"

namespace robot {

class RobotTable {
 public:
  // Takes the entries of `inst`; nothing is written until Publish.
  void Open(ZELTO_Inst inst);
  // Writes what the controller holds, in one batch of the entries whose
  // value differs from what was last written (all of them the first time).
  void Publish(const RobotController& controller);

 private:
  ZELTO_Inst m_inst = 0;
  std::array<ZELTO_Entry, kNumberKeyCount> m_numberEntries{};
  ZELTO_Entry m_stateEntry = 0;
  std::array<std::optional<double>, kNumberKeyCount> m_numbers;  // as last written
  std::optional<RobotState> m_state;                             // as last written
};

}  // namespace robot
