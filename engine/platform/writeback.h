// A head start for a later sync: asks the kernel to begin writing a range
// of a file out (length 0: to its end). Only a hint: it makes nothing
// durable, so its failure is of no interest and it needs no fault layer.
#pragma once

#include <cstdint>

namespace orvdb::platform {

void start_writeback(int fd, uint64_t offset = 0, uint64_t length = 0) noexcept;

}  // namespace orvdb::platform
