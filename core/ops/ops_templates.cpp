// The shared templates of the Markdown import: every account may read them;
// writing needs a write right somewhere.
#include <utility>

#include "core/ops/ops_impl.h"
#include "core/ops/permissions.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

using orvdb::val::List;
using orvdb::val::Val;

Result<Outcome> run(store::Store& s, const Ctx&, protocol::req::Templates&&, Hash&) {
  ORV_ASSIGN(auto stored, s.templates());
  List out;
  out.reserve(stored.size());
  for (const auto& [v, t] : stored) out.push_back(t.to_val());
  return reply({{"templates", Val(std::move(out))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::TemplateSave&& r, Hash&) {
  ORV_TRY(require_template_write(s, ctx.user));
  ORV_ASSIGN(uint64_t v, s.template_save(r.tpl));
  return reply({{"v", Val(v)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::TemplateDelete&& r, Hash&) {
  ORV_TRY(require_template_write(s, ctx.user));
  ORV_ASSIGN(bool deleted, s.template_delete(r.name));
  return reply({{"deleted", Val(deleted)}}, true);
}

}  // namespace orvalin::ops::impl
