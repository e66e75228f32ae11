// Values from JSON text for the protocol tests. Only for tests (it reports
// through GoogleTest, unlike stream_testutil.h, which fuzz targets share).
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "engine/value/val.h"

namespace orvalin::protocol_test {

// The value of a JSON text; the test fails when the text is not valid.
inline orvdb::val::Val parse(std::string_view json) {
  auto v = orvdb::val::Val::from_json(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : orvdb::val::Val();
}

}  // namespace orvalin::protocol_test
