// The peak memory helpers of the tests, under the benchmarks' names.
#pragma once

#include "testing/peak.h"

namespace orvbench {
using orvtest::PeakGrowth;
using orvtest::status_kib;
}  // namespace orvbench
