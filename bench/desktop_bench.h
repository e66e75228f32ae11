// Fixtures the desktop benchmarks share: a single-user store opened as the
// application state's session, and one dispatched call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/app_state.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"

namespace orvbench {

// A single-user store made in `dir` whose realm `realm` holds `cells` in
// u-Bahn 1, opened as the state's session; the error text otherwise.
template <class Cells>
std::string open_filled_session(orvalin::desktop::AppState& app, const std::filesystem::path& dir, uint64_t realm,
                                const Cells& cells) {
  namespace store = orvalin::store;
  if (auto made = store::Store::create(dir, store::StoreRole::local); !made) {
    return made.error().to_string();
  } else if (auto closed = std::move(*made).close(); !closed) {
    return closed.error().to_string();
  }
  auto s = orvalin::session::Session::open_local(dir, "bench");
  if (!s) return s.error().to_string();
  if (auto r = s->realm_create(realm, "bench"); !r) return r.error().to_string();
  if (auto r = s->import_cells(realm, 1, cells); !r) return r.error().to_string();
  if (auto set = orvalin::desktop::set_session(app, std::move(*s), nullptr, dir.string()); !set) return set.error().key;
  return "";
}

// One dispatched call; the reply serialised as the shell sends it, `ok`
// when it is a value.
inline std::string dispatch_text(orvalin::desktop::HeadlessPort& port, std::string name, orvalin::desktop::Json args,
                                 bool& ok) {
  namespace dk = orvalin::desktop;
  dk::Call c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.port = &port;
  std::string out;
  c.reply = [&](dk::ReplyForm form, dk::Json v) {
    ok = form == dk::ReplyForm::value;
    out = v.dump();
  };
  dk::dispatch(std::move(c));
  return out;
}

}  // namespace orvbench
