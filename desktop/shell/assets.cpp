/*
 * Answers app URLs from a table of compressed files. serve_url cuts a URL down to its path, and
 * serve_path finds the row, decodes it and adds the content type. Failures on that way are built
 * by plain, so they carry the same policy header as a good answer. The server holds just a view of
 * the table and the policy text, and its const methods change neither.
 */
#include "desktop/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace orvalin::desktop {

namespace {

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};

// Extensions stand in lower case with their dot, the form content_type_for compares against.
constexpr std::array<TypeRow, 17> kTypes{{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
}};

AssetResponse plain(int status, std::string reason, const std::string& policy) {
  AssetResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = "text/plain; charset=utf-8";
  r.body = r.reason;
  r.headers.emplace_back("Content-Security-Policy", policy);
  return r;
}

}  // namespace

// A shorter URL fails the first comparison, since substr stops at its end. After a full match only
// the end or "#" may follow, which refuses "index.htmlx" and "index.html?x=1".
bool is_entry_url(std::string_view url) {
  if (url.substr(0, kEntryUrl.size()) != kEntryUrl) return false;
  return url.size() == kEntryUrl.size() || url[kEntryUrl.size()] == '#';
}

// Looks for the dot in the last path segment only, so "/dir.js/file" has no extension;
// "/archive.tar.gz" counts as ".gz".
std::string_view content_type_for(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    for (const TypeRow& row : kTypes) {
      if (row.ext == ext) return row.type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::string_view compressed, size_t size) {
  // One spare byte tells an over-long stream from an exact one.
  std::string out(size + 1, '\0');
  size_t got = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()),
                                                  &got, reinterpret_cast<uint8_t*>(out.data()));
  // For a size of 10 the buffer holds 11 bytes: a stream of 11 decodes but reports 11, a longer
  // one fails for lack of room, and a shorter one reports less than 10.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || got != size) return std::nullopt;
  out.resize(size);
  return out;
}

AssetServer::AssetServer(std::span<const Asset> table, std::string policy)
    : table_(table), policy_(std::move(policy)) {}

// Binary search, so rows must ascend by path in byte order; in an unsorted table existing paths
// could be missed.
const Asset* AssetServer::find(std::string_view path) const noexcept {
  auto it = std::lower_bound(table_.begin(), table_.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table_.end() || it->path != path) return nullptr;
  return &*it;
}

AssetResponse AssetServer::serve_url(std::string_view url) const {
  std::string prefix(kAppOrigin);
  prefix += '/';
  if (url.substr(0, prefix.size()) != prefix) return plain(404, "Not Found", policy_);
  // Steps back one character to keep the leading slash that table paths carry.
  std::string_view path = url.substr(prefix.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  return serve_path(path);
}

AssetResponse AssetServer::serve_path(std::string_view path) const {
  const Asset* a = find(path);
  if (a == nullptr) return plain(404, "Not Found", policy_);
  std::optional<std::string> body = brotli_decode(a->brotli, a->size);
  if (!body) return plain(500, "Internal Server Error", policy_);
  AssetResponse r;
  r.status = 200;
  r.reason = "OK";
  r.content_type = std::string(content_type_for(path));
  r.body = std::move(*body);
  r.headers.emplace_back("Content-Security-Policy", policy_);
  return r;
}

}  // namespace orvalin::desktop
