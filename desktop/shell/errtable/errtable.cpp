// errtable OUT.json: writes the core's message catalogue as the front end's
// English error table: a JSON array of [key, text] rows in catalogue order.
// Run by the build; the file is replaced only when its text changes, so the
// bundle is rebuilt only when the catalogue changed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/store/msg.h"
#include "engine/value/val.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: errtable OUT.json\n");
    return 2;
  }
  std::string text = "[\n";
  bool first = true;
  for (const orvalin::msg::Row& row : orvalin::msg::catalogue()) {
    if (!first) text += ",\n";
    first = false;
    text += '[';
    orvdb::val::json_str_mode(text, row.key, false);
    text += ',';
    orvdb::val::json_str_mode(text, row.text, false);
    text += ']';
  }
  text += "\n]\n";

  const std::string out = argv[1];
  if (std::ifstream in(out, std::ios::binary); in) {
    const std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.bad() && old == text) return 0;
  }
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) {
    std::fprintf(stderr, "errtable: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
