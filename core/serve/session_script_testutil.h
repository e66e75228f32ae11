// One script of session calls whose transcript does not depend on the back
// end: run it over two sessions on equal stores and compare the transcripts.
// Journal numbers are written relative to the head at the start, errors as
// their keys (made here or sent by a server), so a local, a hosted and a
// remote session on equal stores give the same lines. Tests only.
//
// The store must hold realm 3 with nothing written in it, and the session's
// user must be allowed to write there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/serve/session.h"
#include "core/store/error_testutil.h"
#include "engine/value/val.h"

namespace orvalin::session_test {

using error_test::key_of;

inline std::vector<std::string> session_script(session::Session& s) {
  using model::Addr;
  using model::Lane;
  constexpr uint64_t A = 100000000;
  std::vector<std::string> out;
  auto line = [&](std::string text) { out.push_back(std::move(text)); };
  auto text_of = [](const std::optional<std::string>& t) { return t ? "\"" + *t + "\"" : std::string("none"); };

  auto st = s.status();
  if (!st) {
    line("status " + key_of(st));
    return out;
  }
  const uint64_t base = st->second;
  auto rel = [&](const Result<uint64_t>& r) { return r ? "+" + std::to_string(*r - base) : key_of(r); };

  const Addr title{3, 1, A, Lane::NL};
  const Addr body{3, 1, A, Lane::NR};
  const Addr second{3, 1, A + 1, Lane::NR};

  auto check = s.realm_check(3, "notes");
  line("realm_check " + (check ? std::to_string(check->realm_free) + std::to_string(check->name_free) + " " +
                                     std::to_string(check->suggest_realm) + " " + check->suggest_name
                               : key_of(check)));
  if (auto realms = s.realms()) {
    for (const auto& [n, name] : *realms) line("realm " + std::to_string(n) + " " + name);
  } else {
    line("realms " + key_of(realms));
  }
  line("put " + rel(s.put_text_if(title, "\n  Title  \nmore", store::Expect::absent())));
  line("put again " + rel(s.put_text_if(title, "other", store::Expect::absent())));
  line("put body " + rel(s.put_text(body, "body")));
  line("put second " + rel(s.put_text(second, "second")));
  auto got = s.get_text(title);
  line("get " + (got ? text_of(*got) : key_of(got)));
  if (auto cells = s.list(3, 1, Lane::NR)) {
    for (const auto& [v, text] : *cells)
      if (v >= A) line("cell " + std::to_string(v) + " " + text);
  } else {
    line("list " + key_of(cells));
  }
  if (auto anchors = s.anchors(3, 1)) {
    for (const session::Anchor& a : *anchors)
      line("anchor " + std::to_string(a.v) + " " + text_of(a.nl) + " " + text_of(a.nr));
  } else {
    line("anchors " + key_of(anchors));
  }
  line("delete wrong " + rel(s.delete_if(second, store::Expect::sha256(std::string(64, '0')))));
  line("delete " + rel(s.delete_(second)));
  auto gone = s.get_text(second);
  line("get deleted " + (gone ? text_of(*gone) : key_of(gone)));
  auto via = s.execute(protocol::req::Get{body});
  const orvdb::val::Val* t = via ? via->get("text") : nullptr;
  line("execute get " + (t != nullptr && t->is_str() ? *t->if_str() : key_of(via)));
  line("execute bad " + key_of(s.execute(protocol::req::Get{Addr{99, 1, 1, Lane::NL}})));
  if (auto entries = s.journal(base, 100)) {
    for (const model::JournalEntry& e : *entries)
      if (e.addr.realm == 3) line("journal +" + std::to_string(e.seq - base) + " " + std::string(e.op.name()) + " " +
                                  e.addr.to_string());
  } else {
    line("journal " + key_of(entries));
  }
  auto end = s.status();
  line("head " + (end ? "+" + std::to_string(end->second - base) : key_of(end)));
  return out;
}

}  // namespace orvalin::session_test
