// The stored export items: export profiles (u 1) and pandoc templates (u 2)
// of the export realm. Every account may list them where it may read that
// realm; writing needs a write right somewhere.
#include <span>
#include <utility>

#include "core/export/templates.h"
#include "core/ops/ops_impl.h"
#include "core/ops/permissions.h"
#include "core/store/export_report.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// Accepts u 1 and u 2 and refuses other numbers. The callers check rights first, so an account
// without them sees the permission error instead.
Result<void> check_u(uint64_t u) {
  if (u != export_::kProfilesU && u != export_::kTemplatesU) return fail(error::Error::msg("INVALID.export_u"));
  return {};
}

}  // namespace

// A successful init reports a change even when the realm was already there, as the flag is fixed
// to true.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportInit&&, Hash&) {
  ORV_TRY(require_template_write(s, ctx.user));
  ORV_ASSIGN(uint64_t seq, s.export_init(ctx.user.name));
  return reply({{"seq", Val(seq)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportItems&& r, Hash&) {
  // Before the realm is created there is no right to check, and the list comes back empty. Once it
  // exists an account needs read on it, even one that may write items through a grant elsewhere.
  if (s.realm_defined(store::kExportRealm)) ORV_TRY(require_read(s, ctx.user, store::kExportRealm));
  ORV_TRY(check_u(r.u));
  List items;
  // Profiles carry their whole spec; templates are described by file name, size and hash, without
  // their bytes.
  if (r.u == export_::kProfilesU) {
    ORV_ASSIGN(std::vector<export_::Profile> profiles, export_::profiles(s));
    for (const auto& p : profiles) {
      items.emplace_back(Dict{{"anchor", Val(p.anchor)},
                              {"version", Val(p.version)},
                              {"name", Val(p.name)},
                              {"spec", p.spec.to_val()}});
    }
  } else {
    ORV_ASSIGN(std::vector<export_::Template> templates, export_::templates(s));
    for (const auto& t : templates) {
      items.emplace_back(Dict{{"anchor", Val(t.anchor)},
                              {"version", Val(t.version)},
                              {"name", Val(t.name)},
                              {"file", Val(t.file)},
                              {"size", Val(t.size)},
                              {"sha256", Val(t.sha256)}});
    }
  }
  return reply({{"items", Val(std::move(items))}}, false);
}

// The stored text is built from the parsed spec, not the raw request, so settings that from_val
// refuses aren't saved. Without r.anchor a new item is made; with anchor 1 the item there gets its
// next version.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportProfileSave&& r, Hash&) {
  ORV_TRY(require_template_write(s, ctx.user));
  ORV_ASSIGN(export_::Spec spec, export_::Spec::from_val(r.spec));
  ORV_ASSIGN(std::string text, export_::profile_text(r.name, spec));
  ORV_ASSIGN(uint64_t anchor, s.export_item_save(export_::kProfilesU, r.anchor, text, ctx.user.name));
  return reply({{"anchor", Val(anchor)}}, true);
}

// Decoding comes before template_text, so base64 of a wrong length ends the call before anything
// is built or saved.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportTemplateSave&& r, Hash&) {
  ORV_TRY(require_template_write(s, ctx.user));
  ORV_ASSIGN(std::vector<uint8_t> bytes, export_::b64_decode(r.data));
  ORV_ASSIGN(std::string text, export_::template_text(r.name, r.file, std::span<const uint8_t>(bytes)));
  ORV_ASSIGN(uint64_t anchor, s.export_item_save(export_::kTemplatesU, r.anchor, text, ctx.user.name));
  return reply({{"anchor", Val(anchor)}}, true);
}

// check_u keeps the delete within the two item lists of the realm. Deleting the same anchor again
// fails with NOT_FOUND.export_entry.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportDelete&& r, Hash&) {
  ORV_TRY(require_template_write(s, ctx.user));
  ORV_TRY(check_u(r.u));
  ORV_ASSIGN(uint64_t seq, s.export_item_delete(r.u, r.anchor, ctx.user.name));
  return reply({{"seq", Val(seq)}}, true);
}

}  // namespace orvalin::ops::impl
