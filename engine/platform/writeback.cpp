/*
 * Starts write-out of a range's dirty pages and does not wait for its completion.
 */
#include "engine/platform/writeback.h"

#include <fcntl.h>

namespace orvdb::platform {

void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace orvdb::platform
