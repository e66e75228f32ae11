// Attachment inputs from outside: record cells and reply values, the queue
// file, Base64, export reports, file names, and chunk sequences into a blob
// store. The first byte picks the reader; the rest is its input.
//  - Readers never fail hard; what they accept writes back to itself.
//  - sanitize never leaves a refused character nor a full stop at either end.
//  - A blob becomes present only with the content of its announced digest.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach/attach.h"
#include "core/serve/attach_transfer.h"
#include "core/store/export_report.h"
#include "engine/value/crypto.h"
#include "engine/value/val.h"

using namespace orvalin;
namespace attach = orvalin::store::attach;

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/attach_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    return std::filesystem::path(made);
  }();
  return dir;
}

void records(std::string_view text) {
  if (auto a = attach::Attachment::from_cell(7, text)) {
    auto back = attach::Attachment::from_cell(7, a->to_cell());
    if (!back || !(*back == *a)) std::abort();
    auto again = attach::Attachment::from_val(a->to_val());
    if (!again || !(*again == *a)) std::abort();
  }
  if (auto v = orvdb::val::Val::from_json(text)) {
    (void)attach::Attachment::from_val(*v);
    const export_::Report r = export_::Report::from_val(*v);
    const export_::Report back = export_::Report::from_val(r.to_val());
    if (!(back.files == r.files) || back.entries != r.entries || back.converted != r.converted) std::abort();
    (void)export_::s_of(*v, "name");
  }
}

void queue(std::string_view text) {
  const std::filesystem::path file = scratch() / "q" / "anhaenge-ausstehend.json";
  std::filesystem::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary) << text; }
  attach::Pending p(file);
  const auto list = p.list();
  if (!p.save(list)) std::abort();
  if (!(p.list() == list)) std::abort();
}

void base64(std::string_view text) {
  auto d = export_::b64_decode(text);
  if (!d) return;
  auto back = export_::b64_decode(export_::b64_encode(*d));
  if (!back || *back != *d) std::abort();
}

void names(std::string_view text) {
  const std::string s = export_::sanitize(text);
  if (!s.empty() && (s.front() == '.' || s.back() == '.')) std::abort();
  for (char c : s)
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20)
      std::abort();
  if (auto n = attach::clean_name(text)) {
    if (n->empty() || *n == "_inhalt" || n->find('/') != std::string::npos) std::abort();
  }
  (void)attach::is_executable_name(text);
  (void)attach::same_name(text, s);
}

// Chunks of (offset step, length) pairs from the input over a small content
// whose digest is announced; the blob may only appear with that content.
void chunks(std::string_view in) {
  if (in.empty()) return;
  const std::filesystem::path root = scratch() / "blobs";
  std::filesystem::remove_all(root);
  attach::Blobs blobs(root);
  const size_t size = static_cast<uint8_t>(in[0]) % 64;
  std::vector<uint8_t> content(size);
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string sha = orvdb::crypto::sha256_hex(content);
  for (size_t k = 1; k + 2 < in.size(); k += 3) {
    const uint64_t offset = static_cast<uint8_t>(in[k]) % 70;
    const size_t len = static_cast<uint8_t>(in[k + 1]) % 40;
    const bool corrupt = (static_cast<uint8_t>(in[k + 2]) & 1) != 0;
    std::vector<uint8_t> piece;
    for (size_t i = 0; i < len; ++i) {
      const size_t at = offset + i;
      uint8_t b = at < size ? content[at] : 0;
      if (corrupt && i == 0) b ^= 0x5a;
      piece.push_back(b);
    }
    (void)blobs.write_chunk(sha, size, offset, piece);
    if (blobs.has(sha)) {
      auto got = blobs.read_chunk(sha, 0, 1000);
      if (!got || *got != content) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 16)) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: records(rest); break;
    case 1: queue(rest); break;
    case 2: base64(rest); break;
    case 3: names(rest); break;
    default: chunks(rest); break;
  }
  return 0;
}
