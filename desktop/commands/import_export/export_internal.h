// Pieces the export commands share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"
#include "desktop/core/cmd_error.h"
#include "engine/value/val.h"

namespace orvalin::desktop::export_cmd {

// A reply's `anchor` as an unsigned integer; 0 when absent or of another type.
uint64_t reply_anchor(const orvdb::val::Val& reply);
// The whole file when it is a regular file of at most kTemplateFileMax
// bytes: "IO_ERROR.file" {path as given, detail}, "INVALID.template_too_large".
CmdResult<std::vector<uint8_t>> read_template_file(std::string_view path);

}  // namespace orvalin::desktop::export_cmd
