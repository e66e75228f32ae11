// The import of an exchange file from arbitrary bytes into a scratch
// database. The container is resealed first (chunk checksums, the footer's
// items_crc, the footer checksum), so that mutations reach the planner and
// the item decoder rather than dying at the frame checks. Every input must
// end in a report or an error value; a failed import must leave the
// database at its last commit.
//
// Input: one flag byte (1 replace, 2 MATH as a u track, 4 target (2, 5),
// 8 NICE_TO_HAVE, 16 dry run, 32 realm 1 to realm 4), then the container.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/limiter/config.h"
#include "engine/maint/exchange_import.h"
#include "engine/maint/exchange_testutil.h"
#include "engine/maint/register.h"
#include "engine/schema/db.h"

namespace {

using namespace orvdb;

[[noreturn]] void die(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s %s\n", what, detail.c_str());
  std::abort();
}

db::exchange::ImportOptions options_of(uint8_t flags) {
  static const std::pair<nat::Nat, nat::Nat> kTarget{nat::Nat(2), nat::Nat(5)};
  db::exchange::ImportOptions opts;
  opts.replace = flags & 1;
  opts.math_as_u_track = flags & 2;
  if (flags & 4) opts.target = kTarget;
  if (flags & 8) opts.mode = db::exchange::Mode::NiceToHave;
  opts.dry_run = flags & 16;
  if (flags & 32) opts.realm_map[nat::Nat(1)] = nat::Nat(4);
  return opts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  db::maint::register_hooks();
  const uint8_t flags = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  exchange_test::reseal(bytes);

  db::OpenOptions o;
  config::Config c;
  c.limiter.log.enabled = false;
  o.preloaded_config = c;
  char tmpl[] = "/tmp/orv_import_fuzz_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("no scratch folder");
  const std::string folder(tmpl);
  const std::string path = folder + "/f.orvdb";
  auto created = db::Db::create(path, false, o);
  if (!created) die("no scratch database", created.error().to_string());
  db::Db& db = **created;

  auto r = db::exchange::import_data(db, std::move(bytes), options_of(flags));
  if (!r && !db.state_unclear) {
    const uint64_t boundary = db.current_super.commit_boundary;
    if (db.storage.len() != boundary || db.schema_dirty) die("a failed import left changes", r.error().to_string());
  }
  (void)db.close(false);
  created->reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
