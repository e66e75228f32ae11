// The shell's own facilities, by group.
#include <vector>

#include "desktop/shell/gtk_impl.h"

namespace orvalin::desktop {

// Joins the groups' rows into one list on the first call and keeps it in a static, so the returned
// span stays good. A new group is found only once it stands in `groups`.
std::span<const FacilityRow> facility_rows() {
  static const std::vector<FacilityRow> rows = [] {
    std::vector<FacilityRow> all;
    const std::span<const FacilityRow> groups[] = {
        self_test_facilities(),
        window_facilities(),
        dialog_facilities(),
        capture_facilities(),
        probe_facilities(),
    };
    for (std::span<const FacilityRow> group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
  }();
  return rows;
}

}  // namespace orvalin::desktop
