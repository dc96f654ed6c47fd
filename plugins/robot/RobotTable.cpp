// RobotTable.cpp: writing the robot's values, changed ones only, in one batch.
#include "RobotTable.h"

#include <utility>
#include <vector>

namespace robot {

void RobotTable::Open(ZELTO_Inst inst) {
  m_inst = inst;
  for (int k = 0; k < kNumberKeyCount; ++k) m_numberEntries[k] = zelto::GetEntry(inst, kNumberKeys[k]);
  m_stateEntry = zelto::GetEntry(inst, kStateKey);
  // Forgetting the last written values makes the next Publish write every entry of the newly
  // opened instance.
  m_numbers.fill(std::nullopt);
  m_state.reset();
}

void RobotTable::Publish(const RobotController& controller) {
  const DifferentialDrive& drive = controller.GetDrive();
  std::array<double, kNumberKeyCount> now{};
  now[kPoseX] = drive.GetPose().x;
  now[kPoseY] = drive.GetPose().y;
  now[kPoseHeadingDeg] = drive.GetPose().headingDeg;
  now[kLeftSpeed] = drive.GetSpeeds().left;
  now[kRightSpeed] = drive.GetSpeeds().right;
  now[kLeftOutput] = drive.GetOutputs().left;
  now[kRightOutput] = drive.GetOutputs().right;

  // While the robot stands still nothing changes, and nothing goes out.
  std::vector<std::pair<ZELTO_Entry, std::shared_ptr<zelto::Value>>> writes;
  // An empty optional is unequal to any double, so the first pass after Open picks every number,
  // even 0.0. The comparison is exact, with no tolerance, so the smallest change is written.
  for (int k = 0; k < kNumberKeyCount; ++k)
    if (m_numbers[k] != now[k]) writes.emplace_back(m_numberEntries[k], zelto::Value::MakeDouble(now[k]));
  const RobotState state = controller.GetState();
  if (m_state != state) writes.emplace_back(m_stateEntry, zelto::Value::MakeString(StateName(state)));
  if (writes.empty()) return;
  zelto::SetEntryTypeValues(m_inst, std::move(writes));
  // Recorded only once the batch call has returned: if it throws, the old values stay, and the
  // next Publish compares against them and picks up what is still unwritten.
  for (int k = 0; k < kNumberKeyCount; ++k) m_numbers[k] = now[k];
  m_state = state;
}

}  // namespace robot
