// PluginInvariants.h: what must hold of the driver-station plug-in once it
// is quiet, whatever clients wrote before.
#pragma once

#include "support/Plugin.h"

namespace testing_support {

// Checks with gtest's EXPECT_* that the control table is well formed and the
// HAL holds what it shows: every entry of its kind; exactly one mode
// selected; never enabled while the emergency stop is engaged; the station
// within 1 to 3 and the rate within 1 to 100; the HAL's enabled, emergency
// stop, autonomous, test and alliance station id as the table says. Call it
// once every write has been handled (TableClient::Quiesce).
void ExpectPluginInvariants(TableClient& client);

}  // namespace testing_support
