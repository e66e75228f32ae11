// Small pieces of the export shared by the export runs, attachments and the
// server: the report of a run (`export_::Report`) with its value form, the
// record of a failed run of an external program (`export_::RunErr`), the
// standard Base64 codec with coded errors, text entries of values
// (`export_::s_of`) and the rule that makes a text safe as a file name
// (`export_::sanitize`).
//
// Everything here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/store/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvalin::export_ {

// One finished file of a run.
struct Written {
  std::string path;
  uint64_t bytes = 0;
  uint64_t entries = 0;
  friend bool operator==(const Written&, const Written&) = default;
};

// An image reference found in a written text: (realm, u, reference text).
using ImageRef = std::tuple<orvdb::nat::Nat, orvdb::nat::Nat, std::string>;

struct Report {
  std::vector<Written> files;  // in the order the parts were closed
  std::vector<std::string> converted;
  std::vector<error::ErrorInfo> convert_errors;
  std::vector<error::ErrorInfo> convert_notes;
  std::vector<ImageRef> images;  // first appearance order, no repeats; never serialised
  uint64_t entries = 0;
  uint64_t bytes = 0;
  double ms = 0.0;
  double convert_ms = 0.0;
  uint64_t journal_head = 0;

  // The JSON object form ("files", "entries", "bytes", "ms", "convert_ms",
  // "journal_head", "converted", "convert_errors", "convert_notes").
  orvdb::val::Val to_val() const;
  // Key by key; a missing key or a value of the wrong kind gives the
  // default. Never fails; `images` stays empty.
  static Report from_val(const orvdb::val::Val& v);

  friend bool operator==(const Report&, const Report&) = default;
};

// Why one run of an external program failed.
struct RunErr {
  struct Start {
    std::string detail;
  };
  struct Timeout {
    uint64_t secs = 0;
  };
  struct Wait {
    std::string detail;
  };
  struct Failed {
    std::string detail;
  };
  std::variant<Start, Timeout, Wait, Failed> v;

  // The coded error of the failure for one file.
  static error::ErrorInfo with_file(const RunErr& e, std::string_view file);
};

// Standard alphabet, "=" padding, no line breaks.
std::string b64_encode(std::span<const uint8_t> bytes);
// Skips ASCII white space (not vertical tab); "INVALID.base64_length" when
// the rest is no multiple of 4, "INVALID.base64_char" for a symbol outside
// the alphabet or after a "=" of its group. Padded groups may stand anywhere.
Result<std::vector<uint8_t>> b64_decode(std::string_view text);

// The text under `key` when v is a dictionary and the entry is a text.
std::optional<std::string> s_of(const orvdb::val::Val& v, std::string_view key);

// The text made safe as a file name (maybe empty): control characters and
// / \ : * ? " < > | become "_", then white space and then full stops are
// removed at both ends.
std::string sanitize(std::string_view text);

}  // namespace orvalin::export_
