// UpdateFrames.h: changes to feed the server's parts and a reading of the
// update frames they make, for the white-box tests of the fan-out and a
// session's output queue.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelto/peer.h"

namespace nettest {

inline zelto::Change Double(const std::string& key, double v, zelto::PeerId origin = zelto::kLocalPeer) {
  return zelto::Change{key, zelto::Value::MakeDouble(v), origin};
}

// "key=value" of each entry of an update frame (whole numbers), "+" after the
// value of an own one, in order.
inline std::vector<std::string> Entries(const std::string& frame) {
  auto j = nlohmann::json::parse(frame);
  EXPECT_EQ(j.at("type"), "update");
  std::vector<std::string> out;
  for (const auto& e : j.at("entries"))
    out.push_back(e.at("key").get<std::string>() + "=" + std::to_string(e.at("value").get<int>()) +
                  (e.value("own", false) ? "+" : ""));
  return out;
}

}  // namespace nettest
