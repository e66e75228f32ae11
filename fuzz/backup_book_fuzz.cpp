// The backup book from outside: any bytes as "kette.json", then the chain
// lookup of every folder it names.
//  - Loading never fails hard; a book it accepts renders and reads back to
//    itself.
//  - Every item kept names one plain folder inside the root.
//  - A chain path_to gives starts with a full item numbered 1, counts up
//    without a gap and each item begins where the one before ended; it
//    ends with the item asked for.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/backup/book.h"
#include "core/backup/folders.h"

using namespace orvalin;

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/backup_book_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    return std::filesystem::path(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(scratch() / "kette.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = sicherung::Book::load(scratch());
  if (!loaded || !*loaded) return 0;
  const sicherung::Book& book = **loaded;
  auto back = sicherung::Book::parse(book.render(), scratch() / "kette.json");
  if (!back || back->store_id != book.store_id || back->items != book.items) std::abort();
  for (const sicherung::Item& it : book.items) {
    if (!sicherung::plain_name(it.folder)) std::abort();
    auto chain = book.path_to(it.folder);
    if (!chain) continue;
    if (chain->empty() || chain->back().folder != it.folder) std::abort();
    if (chain->front().kind == sicherung::Kind::Kompakt) {
      if (chain->size() != 1) std::abort();
      continue;
    }
    if (chain->front().kind != sicherung::Kind::Voll) std::abort();
    for (size_t i = 0; i < chain->size(); ++i) {
      if ((*chain)[i].no != i + 1) std::abort();
      if (i > 0 && (*chain)[i].from != (*chain)[i - 1].to) std::abort();
    }
  }
  return 0;
}
