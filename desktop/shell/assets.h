// The front end's files as the program carries them: a table of URL path →
// Brotli-compressed bytes, generated at build time (assetgen), and the
// answers of the app scheme built from it. Serving decodes a file on each
// request; nothing is cached. Every answer carries the content policy as
// its Content-Security-Policy header.
//
// Answers: 200 with the decoded bytes and a content type by extension; 404
// for a path outside the table (or a URL outside orvalin://app/); 500 when a
// row does not decode to its recorded size.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalin::desktop {

inline constexpr std::string_view kAppScheme = "orvalin";
inline constexpr std::string_view kAppOrigin = "orvalin://app";
inline constexpr std::string_view kEntryUrl = "orvalin://app/index.html";

// The only address a page may navigate to: the entry document, with or
// without a fragment.
bool is_entry_url(std::string_view url);

// One row of a generated table; rows stand in ascending path order.
struct Asset {
  std::string_view path;    // with its leading "/"
  size_t size;              // decoded length
  std::string_view brotli;  // the compressed bytes
};

// The front end's bundle: the table the program serves.
std::span<const Asset> app_assets();
// The fixture pages the GUI tests run; linked only into builds with test
// hooks and into the tests.
std::span<const Asset> fixture_assets();

struct AssetResponse {
  int status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// "text/html; charset=utf-8" for "/index.html" and so on; unknown or missing
// extensions: "application/octet-stream".
std::string_view content_type_for(std::string_view path);

// The decoded bytes of a Brotli stream of `size` bytes; nothing when the
// stream is damaged or decodes to another length.
std::optional<std::string> brotli_decode(std::string_view compressed, size_t size);

class AssetServer {
 public:
  // `table` must outlive the server (generated tables are static).
  AssetServer(std::span<const Asset> table, std::string policy);

  // The row of that path ("/index.html"), or nothing.
  const Asset* find(std::string_view path) const noexcept;
  // The answer to a URL of the app scheme; query and fragment are ignored.
  AssetResponse serve_url(std::string_view url) const;
  AssetResponse serve_path(std::string_view path) const;
  const std::string& policy() const noexcept { return policy_; }

 private:
  std::span<const Asset> table_;
  std::string policy_;
};

}  // namespace orvalin::desktop
