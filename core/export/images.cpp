/*
 * Scans Markdown for image targets by plain substring search and fills a folder with the images a
 * report lists. For each listed image, provide_images first looks at the folder: an entry already
 * there is kept, an SVG among them being cleaned in place. Otherwise the resolver names a source,
 * which is copied byte for byte or, for an SVG, read whole, cleaned and written. One counter and
 * two name lists gather the outcomes and become notes after the loop.
 */
#include "core/export/images.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/export/svg.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/value/utf8.h"

namespace orvalin::export_ {

std::vector<std::string> image_refs(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t bang = text.find("![", pos);
    if (bang == std::string_view::npos) break;
    // In "![a](x.png)" bang is 0, close is 3 and the target starts at 5. Without a further "](" no
    // later image can be complete either, so the scan ends.
    const size_t close = text.find("](", bang + 2);
    if (close == std::string_view::npos) break;
    pos = close + 2;
    size_t i = pos;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v')) {
      ++i;
    }
    std::string_view target;
    // The angle form may hold spaces: "<my pic.png>" gives "my pic.png". The plain form below
    // stops at a blank, which cuts off a title. Left unclosed, either form runs to the end of the
    // text.
    if (i < text.size() && text[i] == '<') {
      const size_t end = text.find('>', i + 1);
      target = text.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
    } else {
      const size_t end = text.find_first_of("\t)\n ", i);
      target = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    }
    while (target.starts_with("./")) target.remove_prefix(2);
    if (target.empty()) continue;
    if (target.find("://") != std::string_view::npos) continue;
    if (target.size() > 4 && target.starts_with("data:")) continue;
    // "../a.png" is dropped here because of its slash, but a bare ".." passes; provide_images
    // turns that one down.
    if (target.find_first_of("/\\") != std::string_view::npos) continue;
    bool known = false;
    for (const auto& r : out) known = known || r == target;
    if (!known) out.emplace_back(target);
  }
  return out;
}

}  // namespace orvalin::export_

namespace orvalin::export_ {

namespace {

// Limit handed to read_file, 64 * 2^20 = 67108864 bytes. An SVG is held in memory whole for
// cleaning, while copy_image works piece by piece.
constexpr uint64_t kMaxSvg = 64ull << 20;

// The target written through "<target>.part" and a rename.
bool write_whole(const std::filesystem::path& target, std::string_view data) {
  return static_cast<bool>(orvdb::fileutil::write_file_durable(target.string(), data, false));
}

// The source is opened before any writing starts, so one that cannot be opened leaves the target
// untouched. The callback holds only the raw descriptor; `in` owns it and has to outlive the write
// call.
bool copy_image(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto in = orvdb::fileutil::open_file(source.string(), O_RDONLY | O_CLOEXEC);
  if (!in) return false;
  const int src = in->get();
  auto fill = [src](int fd, const std::string& part) -> orvdb::Result<void> {
    orvdb::fileutil::PieceBuffer buf(src);
    while (true) {
      ssize_t n = orvdb::platform::fs().read(src, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return orvdb::unexpected<orvdb::error::Error>(orvdb::error::Error::io_errno(errno));
      if (n == 0) return {};
      if (auto r = orvdb::fileutil::write_all(fd, std::string_view(buf.chars(), static_cast<size_t>(n)), part); !r) {
        return r;
      }
    }
  };
  return static_cast<bool>(orvdb::fileutil::write_file_durable_by(target.string(), fill, false));
}

}  // namespace

bool provide_svg(const std::filesystem::path& source, const std::filesystem::path& target, std::string_view name,
                 std::vector<std::string>& cleaned) {
  auto text = orvdb::fileutil::read_file(source.string(), kMaxSvg);
  // Text that is not valid UTF-8 is refused before the cleaner runs and before anything is
  // written, so no target file appears.
  if (!text || !orvdb::utf8::valid(*text)) return false;
  auto [out, changes] = pandoc_ast::clean_svg(*text);
  if (changes != 0) {
    cleaned.emplace_back(name);
    return write_whole(target, out);
  }
  if (source == target) return true;
  return write_whole(target, out);
}

void provide_images(Report& report, const std::filesystem::path& folder, const Resolver& resolver) {
  uint64_t provided = 0;
  std::vector<std::string> cleaned;
  std::vector<std::string> missing;
  for (const auto& [realm_n, u_n, name] : report.images) {
    if (name == "." || name == "..") {
      missing.push_back(name);
      continue;
    }
    const std::filesystem::path target = folder / name;
    // lstat sees the entry itself, so a dangling link also counts as present and cannot be written
    // through by the copy further down.
    struct stat st {};
    if (orvdb::platform::fs().lstat(target.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        missing.push_back(name);  // never read or written through
      } else if (!pandoc_ast::is_svg(name)) {
        ++provided;
      } else if (S_ISREG(st.st_mode) && provide_svg(target, target, name, cleaned)) {
        ++provided;
      } else {
        missing.push_back(name);
      }
      continue;
    }
    const uint64_t realm = realm_n.to_u64().value_or(0);
    const uint64_t u = u_n.to_u64().value_or(0);
    auto src = resolver(realm, u, name);
    if (!src) {
      missing.push_back(name + " (" + src.error().message() + ")");
      continue;
    }
    // The u-Bahn has no such image: the name is neither counted nor listed as missing.
    if (!*src) continue;
    const bool ok = pandoc_ast::is_svg(name) ? provide_svg(**src, target, name, cleaned) : copy_image(**src, target);
    if (ok) {
      ++provided;
    } else {
      missing.push_back(name);
    }
  }
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  if (provided > 0) report.convert_notes.push_back(error::ErrorInfo::of("NOTE.images_copied", {{"count", std::to_string(provided)}}));
  if (!cleaned.empty()) {
    report.convert_notes.push_back(error::ErrorInfo::of(
        "NOTE.svg_cleaned", {{"count", std::to_string(cleaned.size())}, {"list", joined(cleaned)}}));
  }
  if (!missing.empty()) report.convert_notes.push_back(error::ErrorInfo::of("NOTE.images_missing", {{"list", joined(missing)}}));
}

}  // namespace orvalin::export_
