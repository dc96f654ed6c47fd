// DifferentialDrive.cpp: the lag of the wheel speeds and the pose on an arc.
//
// Over one interval a side's speed under a constant target follows
// v(t) = target + (v0 - target) e^(-t/T), whose mean is known in closed form;
// with both means the robot moves on an arc of constant speed and turn rate.
// So a straight run or a turn on the spot comes out exact for any step
// length, and a step stretched by a late notice stays on the right path.
#include "DifferentialDrive.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace robot {

namespace {

constexpr double kSettledSpeed = 1e-3;  // m/s

double LimitOutput(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -1.0, 1.0); }

// The speed at the end of the interval and the mean over it.
struct SideMotion {
  double end;
  double mean;
};

SideMotion FollowTarget(double start, double target, double seconds, double timeConstant) {
  if (timeConstant <= 0.0) return {target, target};
  const double decay = std::exp(-seconds / timeConstant);
  const double end = target + (start - target) * decay;
  const double mean = target + (start - target) * timeConstant / seconds * (1.0 - decay);
  // The lag alone would never quite get there: a robot told to stop would
  // creep, and publish a new speed at every step, for ever.
  return {std::fabs(end - target) < kSettledSpeed ? target : end, mean};
}

// Within (-pi, pi].
double WrapRadians(double a) {
  a = std::remainder(a, 2.0 * std::numbers::pi);
  return a <= -std::numbers::pi ? a + 2.0 * std::numbers::pi : a;
}

}  // namespace

void DifferentialDrive::Command(WheelOutputs outputs) {
  m_outputs = {LimitOutput(outputs.left), LimitOutput(outputs.right)};
}

void DifferentialDrive::Advance(double seconds) {
  if (!(seconds > 0.0)) return;
  const SideMotion left =
      FollowTarget(m_speeds.left, m_outputs.left * m_config.maxSpeed, seconds, m_config.timeConstant);
  const SideMotion right =
      FollowTarget(m_speeds.right, m_outputs.right * m_config.maxSpeed, seconds, m_config.timeConstant);
  m_speeds = {left.end, right.end};

  const double speed = (left.mean + right.mean) / 2.0;
  const double turnRate = (right.mean - left.mean) / m_config.trackWidth;  // rad/s
  const double start = m_headingRad;
  const double turned = turnRate * seconds;
  if (std::fabs(turned) < 1e-9) {
    m_pose.x += speed * seconds * std::cos(start);
    m_pose.y += speed * seconds * std::sin(start);
  } else {
    const double radius = speed / turnRate;
    m_pose.x += radius * (std::sin(start + turned) - std::sin(start));
    m_pose.y -= radius * (std::cos(start + turned) - std::cos(start));
  }
  m_headingRad = WrapRadians(start + turned);
  m_pose.headingDeg = m_headingRad * 180.0 / std::numbers::pi;
}

void DifferentialDrive::Stop() {
  m_outputs = {};
  m_speeds = {};
}

}  // namespace robot
