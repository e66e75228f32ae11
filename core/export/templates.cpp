/*
 * Builds the JSON records for export profiles and templates, reads them back from a store and puts
 * a stored template on disk. The two `_text` functions check their input and return the record
 * text; saving it is left to the caller. Reading goes through newest_per_anchor, and template_of
 * decodes a template record for both the listing and the single fetch. materialize_template builds
 * on template_get and reuses a file whose digest still matches.
 */
#include "core/export/templates.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/export/plan.h"
#include "core/store/export_report.h"
#include "core/store/store.h"
#include "engine/platform/fileutil.h"
#include "engine/value/crypto.h"
#include "core/export/internal.h"

namespace orvalin::export_ {

using orvdb::val::Val;

namespace {

using export_::internal::trim;

std::string text_or_empty(const Val& v, std::string_view key) { return s_of(v, key).value_or(std::string()); }

Result<std::string> json_of(const Val& v) {
  auto j = v.to_json();
  if (!j) return fail(j.error());
  return std::move(*j);
}

}  // namespace

Result<std::string> profile_text(std::string_view name, const Spec& spec) {
  const std::string_view n = trim(name);
  if (n.empty()) return fail(error::Error::msg("INVALID.export_profile_name"));
  Val v = Val::dict();
  v.set("f", Val(kProfileTag));
  v.set("name", Val(n));
  v.set("spec", spec.to_val());
  return json_of(v);
}

// Records with unreadable JSON, another tag or a bad spec are skipped, but a failed store query is
// returned as an error. A record without `spec` hands an empty Val to Spec::from_val, which the
// tests expect to give a default Spec.
Result<std::vector<Profile>> profiles(store::Store& s) {
  auto items = newest_per_anchor(s, kProfilesU);
  if (!items) return fail(items.error());
  std::vector<Profile> out;
  for (const Newest& it : *items) {
    auto v = Val::from_json(it.text);
    if (!v || s_of(*v, "f") != std::optional<std::string>(kProfileTag)) continue;
    const Val* sv = v->get("spec");
    auto spec = Spec::from_val(sv ? *sv : Val());
    if (!spec) continue;
    out.push_back(Profile{text_or_empty(*v, "name"), std::move(*spec), it.anchor, it.version});
  }
  return out;
}

Result<std::string> template_text(std::string_view name, std::string_view file, std::span<const uint8_t> bytes) {
  const std::string_view n = trim(name);
  if (n.empty()) return fail(error::Error::msg("INVALID.export_template_name"));
  // Empty input and input above the limit share one error. The text "5" is 5242880 / 1048576, so
  // it has to change together with kMaxTemplateBytes.
  if (bytes.empty() || bytes.size() > kMaxTemplateBytes) {
    return fail(error::Error::msg("INVALID.export_template_size", {{"mb", "5"}}));
  }
  const std::string f = sanitize(file);
  if (f.empty()) return fail(error::Error::msg("INVALID.export_template_file"));
  Val v = Val::dict();
  v.set("data", Val(b64_encode(bytes)));
  v.set("f", Val(kTemplateTag));
  v.set("file", Val(f));
  v.set("name", Val(n));
  v.set("sha256", Val(orvdb::crypto::sha256_hex(bytes)));
  v.set("size", Val(static_cast<uint64_t>(bytes.size())));
  return json_of(v);
}

// Missing text fields become empty strings. The size is the recorded number, not a measured one;
// missing, zero or negative values read as 0.
std::optional<Template> template_of(uint64_t anchor, uint64_t version, std::string_view text, bool with_content) {
  auto v = Val::from_json(text);
  if (!v || s_of(*v, "f") != std::optional<std::string>(kTemplateTag)) return std::nullopt;
  Template t;
  t.name = text_or_empty(*v, "name");
  t.file = text_or_empty(*v, "file");
  t.sha256 = text_or_empty(*v, "sha256");
  if (const Val* size = v->get("size")) {
    auto n = size->as_i64();
    if (n && *n > 0) t.size = static_cast<uint64_t>(*n);
  }
  // Listings pass false, which spares the decoding and keeps a record with undecodable data in the
  // list. template_get passes true, so the same record is not found there.
  if (with_content) {
    auto bytes = b64_decode(text_or_empty(*v, "data"));
    if (!bytes) return std::nullopt;
    t.content = std::move(*bytes);
  }
  t.anchor = anchor;
  t.version = version;
  return t;
}

Result<std::vector<Template>> templates(store::Store& s) {
  auto items = newest_per_anchor(s, kTemplatesU);
  if (!items) return fail(items.error());
  std::vector<Template> out;
  for (const Newest& it : *items) {
    if (auto t = template_of(it.anchor, it.version, it.text, false)) out.push_back(std::move(*t));
  }
  return out;
}

Result<Template> template_get(store::Store& s, uint64_t anchor) {
  auto items = newest_per_anchor(s, kTemplatesU);
  if (!items) return fail(items.error());
  for (const Newest& it : *items) {
    if (it.anchor != anchor) continue;
    if (auto t = template_of(it.anchor, it.version, it.text, true)) return std::move(*t);
    // An unreadable newest version ends the search; no older version stands in for it.
    break;
  }
  return fail(error::Error::msg("NOT_FOUND.export_template", {{"anchor", std::to_string(anchor)}}));
}

Result<std::filesystem::path> materialize_template(store::Store& s, uint64_t anchor,
                                                   const std::filesystem::path& folder) {
  auto t = template_get(s, anchor);
  if (!t) return fail(t.error());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(ec.value()), folder.string()));
  // The anchor keeps equal file names apart: anchors 4 and 7 with "a.docx" give "4_a.docx" and
  // "7_a.docx". The name is sanitized again because template_of hands it over just as the record
  // has it.
  const std::filesystem::path path = folder / (std::to_string(anchor) + "_" + sanitize(t->file));
  // The file is a cache of the record; a link there is never read through.
  if (auto fd = orvdb::fileutil::open_file(path.string(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that is read next.
    // O_NONBLOCK keeps the open from waiting on a FIFO, which is then turned away here.
    if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto have = orvdb::fileutil::read_all(fd->get(), path.string(), kMaxTemplateBytes + 1);
      if (have) {
        const auto* p = reinterpret_cast<const uint8_t*>(have->data());
        if (orvdb::crypto::sha256_hex(std::span<const uint8_t>(p, have->size())) == t->sha256) return path;
      }
    }
  }
  // Reached when the file is absent, can't be opened or read, isn't a regular file or has another
  // digest; each of these cases ends in a fresh write.
  const std::string_view data(reinterpret_cast<const char*>(t->content.data()), t->content.size());
  if (auto w = orvdb::fileutil::write_file_durable(path.string(), data, false); !w) return fail(w.error());
  return path;
}

}  // namespace orvalin::export_
