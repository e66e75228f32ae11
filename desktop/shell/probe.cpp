// Self-test facilities for measuring the shell: a burst of events pushed to
// the calling window, as the program's watchers push theirs.
#include "desktop/shell/gtk_impl.h"

namespace orvalin::desktop {

namespace {

constexpr uint64_t kMaxProbeEvents = 1'000'000;
constexpr uint64_t kMaxProbeBytes = 1 << 20;

// {count, bytes}: `count` events "orvalin:probe" with payload {n, text} of
// `bytes` characters, sent from a pool thread; resolves once all are sent.
void probe_events(GtkPort::Impl& impl, const FacilityCall& call) {
  const Json* c = call.args.find("count");
  const Json* b = call.args.find("bytes");
  const std::optional<uint64_t> count = c ? c->as_u64() : std::nullopt;
  const std::optional<uint64_t> bytes = b ? b->as_u64() : std::nullopt;
  if (!count || !bytes || *count > kMaxProbeEvents || *bytes > kMaxProbeBytes) {
    return call.fail("probe_events takes a count up to 1000000 and bytes up to 1048576");
  }
  impl.pool.post([&impl, call, n = *count, text = std::string(*bytes, 'x')] {
    for (uint64_t i = 0; i < n; ++i) {
      Json payload = Json::object();
      payload.set("n", Json(i));
      payload.set("text", Json(text));
      impl.port->emit_to(call.label, "orvalin:probe", payload);
    }
    call.resolve(Json(n));
  });
}

constexpr FacilityRow kProbeRows[] = {
    {"shell:probe_events", probe_events, true},
};

}  // namespace

std::span<const FacilityRow> probe_facilities() { return kProbeRows; }

}  // namespace orvalin::desktop
