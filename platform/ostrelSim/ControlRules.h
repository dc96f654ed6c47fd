// ControlRules.h: what the host tells its server about the robot's control
// entries: which writes make a console hold control, what to write when such
// a console is lost, and why a write settled on another value.
#pragma once

#include <string>

#include "zelto/peer.h"
#include "zelto/server.h"
#include "zelto/zelto.h"

namespace ostrel {

// A console holds control once it enables the robot or starts a practice
// match; when it is lost while holding it, the robot is disabled first and the
// match cancelled second, both as a client's writes, so the plug-in and the
// match react as they would to an operator. Whatever joystick parts a lost
// console fed are written neutral (axes 0, buttons released, hats none),
// held control or not, so a robot another console keeps enabled does not go
// on driving with the lost one's last input.
zelto::ConsoleOptions ConsoleRules(int timeoutMs);

// Writes that make the robot safer whatever came before: engaging the
// emergency stop, disabling, cancelling a practice match, each as the
// control table reads it (drivora/ControlTable.h). The server handles them
// ahead of other clients' queued writes.
bool IsUrgentWrite(const zelto::RemoteWrite& write);

// The reason given in an ack for a control entry that settled on another
// value than written, when no correction of that write named its own (the
// server asks only then); "" when the host cannot tell. Reads the table of
// `inst` (the emergency stop); runs on the table's dispatcher thread.
std::string SettledReason(ZELTO_Inst inst, const std::string& key, const zelto::Value& written,
                          const zelto::Value& settled);

}  // namespace ostrel
