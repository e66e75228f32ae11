// Helpers shared by the maintenance tests: the limiter disabled for the
// whole binary, quiet open options and value texts. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/limiter/config.h"
#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/value/val.h"

namespace orvdb::maint_test {

// The process limiter, disabled before any test opens a handle (the first
// configuration of a process holds): no log writer thread adds file calls of
// its own to the crash points. Inline, so the binary registers it once however
// many tests include this.
[[maybe_unused]] inline ::testing::Environment* const g_disabled_limiter =
    ::testing::AddGlobalTestEnvironment(new lifecycle_test::DisabledLimiter);

// Open options without the limiter's log.
inline db::OpenOptions quiet(bool readonly = false, uint64_t flush_blocks = 65536) {
  db::OpenOptions o;
  config::Config c;
  c.limiter.log.enabled = false;
  c.directory.flush_blocks = flush_blocks;
  o.preloaded_config = c;
  o.readonly = readonly;
  return o;
}

// The JSON text of a value, "<bytes>" when it has none.
inline std::string json(const val::Val& v) { return v.to_json().value_or("<bytes>"); }

}  // namespace orvdb::maint_test
