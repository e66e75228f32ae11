// Planning an export, its address directory and an export run on the
// store's own computer. Each reads the request's export settings first;
// refused settings end the operation with their error.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/export/images.h"
#include "core/export/plan.h"
#include "core/export/spec.h"
#include "core/export/write.h"
#include "core/ops/ops_impl.h"
#include "core/ops/results.h"
#include "core/attach/attach_ops.h"
#include "core/store/store.h"

namespace orvalin::ops {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

// Reduces the plan to file names and entry counts, without the addresses. Split by anchor, two
// realms with two anchors each give four files of 1 entry and a total of 4.
Dict plan_fields(const export_::Plan& plan) {
  List files;
  for (const auto& f : plan.files) {
    files.emplace_back(Dict{{"name", Val(f.name)}, {"entries", Val(static_cast<uint64_t>(f.entries.size()))}});
  }
  return Dict{{"files", Val(std::move(files))}, {"entries", Val(plan.entries)}, {"journal_head", Val(plan.journal_head)}};
}

// Relies on to_val yielding a dict, whose fields are moved out of the local value.
Dict report_fields(const export_::Report& report) {
  Val v = report.to_val();
  return std::move(*v.if_dict());
}

namespace impl {

namespace {

constexpr uint64_t kIndexLimit = 1000;
constexpr uint64_t kIndexMax = 10000;

}  // namespace

// The realms the account may read go into the planning itself, so names and counts from other
// realms don't reach the reply.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportPlan&& r, Hash&) {
  ORV_ASSIGN(export_::Spec spec, export_::Spec::from_val(r.spec));
  ORV_ASSIGN(std::optional<std::vector<uint64_t>> readable, readable_realms(s, ctx.user));
  ORV_ASSIGN(export_::Plan plan, export_::plan(s, spec, readable, export_::Stamp::now()));
  return reply(plan_fields(plan), false);
}

// Plans the export as one file, flattens the planned entries into one address list and builds rows
// for the requested window alone. total counts the whole list, so a client can page through it by
// offset.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportIndex&& r, Hash&) {
  ORV_ASSIGN(export_::Spec spec, export_::Spec::from_val(r.spec));
  // The addresses of a single-file export, whatever split the request names.
  spec.split = export_::Split::one;
  spec.split_lane = false;
  spec.pattern = "index.md";
  // The title column follows anchor_names; an index_title sent in the request is overwritten.
  spec.index_title = spec.anchor_names;
  ORV_ASSIGN(std::optional<std::vector<uint64_t>> readable, readable_realms(s, ctx.user));
  ORV_ASSIGN(export_::Plan plan, export_::plan(s, spec, readable, export_::Stamp::now()));
  std::vector<model::Addr> addrs;
  for (const auto& f : plan.files) {
    for (const auto& e : f.entries) addrs.push_back(e.addr);
  }
  const uint64_t total = addrs.size();
  uint64_t limit = r.limit.value_or(kIndexLimit);
  // A missing limit gives 1000; 0 is raised to 1 and 50000 is cut to 10000.
  limit = std::clamp<uint64_t>(limit, 1, kIndexMax);

  export_::Names names;
  ORV_ASSIGN(auto realms, s.realms());
  for (auto& [n, name] : realms) names.realms.emplace(n, std::move(name));
  const index::Columns cols{spec.index_title, spec.index_chars, spec.index_hash};
  List rows;
  // Comparing i - r.offset with limit avoids the sum offset + limit, which could overflow for a
  // huge offset. With total 4, offset 2 and limit 1 yield the third address; an offset of 4 or
  // more yields no rows.
  for (uint64_t i = r.offset; i < total && i - r.offset < limit; ++i) {
    const model::Addr& a = addrs[i];
    // Heads are read once per realm and u and kept for later rows. A missing head is stored as an
    // empty string, so it isn't looked up again.
    if (!names.ubahns.count({a.realm, a.u})) {
      ORV_ASSIGN(std::optional<structure::Head> head, s.u_head(a.realm, a.u));
      names.ubahns.emplace(std::make_pair(a.realm, a.u), head ? head->short_ : std::string());
    }
    ORV_ASSIGN(index::Row row, export_::index_row(s, a, cols, names));
    rows.push_back(row.to_val(cols));
  }
  return reply({{"rows", Val(std::move(rows))},
                {"total", Val(total)},
                {"offset", Val(r.offset)},
                {"journal_head", Val(plan.journal_head)}},
               false);
}

// The admin check comes before the settings are read, so an account without the right gets the
// permission error even for bad settings. Past that check the run is given no list of readable
// realms to limit it.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportRun&& r, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_ASSIGN(export_::Spec spec, export_::Spec::from_val(r.spec));
  ORV_ASSIGN(store::ExportConfig config, s.export_config());
  ORV_ASSIGN(export_::Report report, export_::run(s, spec, std::nullopt, config.export_dir));
  // Images go next to the first written file; for out/E5_1.md that is out. The export directory is
  // the fallback when the report has no files or its first path has no parent.
  std::filesystem::path folder = config.export_dir;
  if (!report.files.empty()) {
    std::filesystem::path first(report.files.front().path);
    if (first.has_parent_path()) folder = first.parent_path();
  }
  // Tells three outcomes apart: an error, an empty optional for a name without an attachment, and
  // the path of the blob. It holds the store by reference, so it must not outlive this call.
  export_::Resolver resolver = [&s](uint64_t realm, uint64_t u,
                                    std::string_view name) -> Result<std::optional<std::filesystem::path>> {
    ORV_ASSIGN(std::optional<store::attach::Attachment> a, store::attach::attach_by_name(s, realm, u, name));
    if (!a) return std::optional<std::filesystem::path>();
    ORV_ASSIGN(std::filesystem::path p, store::attach::store_blobs(s).path(a->sha256, a->name));
    return std::optional<std::filesystem::path>(std::move(p));
  };
  // Has to run before report_fields, because the notes about placed images are part of the reply.
  export_::provide_images(report, folder, resolver);
  return reply(report_fields(report), false);
}

}  // namespace impl
}  // namespace orvalin::ops
