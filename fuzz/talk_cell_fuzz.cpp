// Limiter scenes from arbitrary bytes: the stored cell form and the
// catalogue text. Every call either fails with a coded error or gives scenes
// whose stored form reads back to the same scene.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/store/talk.h"
#include "engine/value/utf8.h"

namespace {

using namespace orvalin;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool coded(const error::Error& e) { return e.get_if<error::Error::Msg>() != nullptr; }

void round_trip(const talk::Text& t) {
  auto json = t.to_val().to_json();
  if (!json) die("a scene without JSON form");
  auto back = talk::Text::from_cell(*json);
  if (!back || !(*back == t)) die("a scene that does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Catalogues are compiled in and cells written by the store: both UTF-8.
  if (!orvdb::utf8::valid(in)) return 0;
  auto cell = talk::Text::from_cell(in);
  if (cell) {
    round_trip(*cell);
  } else if (!coded(cell.error())) {
    die("an uncoded cell error");
  }
  auto scenes = talk::parse_catalog(in);
  if (scenes) {
    for (const talk::Text& t : *scenes) round_trip(t);
  } else if (!coded(scenes.error())) {
    die("an uncoded catalogue error");
  }
  return 0;
}
