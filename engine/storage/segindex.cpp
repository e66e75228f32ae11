#include "engine/storage/segindex.h"

namespace orvdb::db::segindex {

std::shared_ptr<const RunPart> RunPart::make(uint64_t offset, std::vector<PageRef> pages) {
  auto run = std::make_shared<RunPart>();
  run->offset = offset;
  run->max_end.reserve(pages.size());
  const nat::Nat* m = nullptr;
  for (const PageRef& p : pages) {
    if (!m || !interval::nat_lt(p.max_end, *m)) m = &p.max_end;
    run->max_end.push_back(*m);
    run->total += p.count;
  }
  run->pages = std::move(pages);
  return run;
}

}  // namespace orvdb::db::segindex
