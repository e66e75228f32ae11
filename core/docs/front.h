// What the document views need of a session: run an operation, read a cell,
// list the realms, and the session's mode name ("single", "mirror",
// "server", "client"). `session::Session` implements it; the views take a
// Front so that they sit below the session in the build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/request.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "engine/value/val.h"

namespace orvalin::docs {

class Front {
 public:
  virtual ~Front() = default;
  // The reply object ("ok": true, fields) or the operation's error.
  virtual Result<orvdb::val::Val> execute(protocol::Request request) = 0;
  virtual Result<std::optional<std::string>> get_text(const model::Addr& addr) = 0;
  // get_text of every address, in the order given (one entry each); a
  // session may read them together.
  virtual Result<std::vector<Result<std::optional<std::string>>>> get_texts(std::span<const model::Addr> addrs) {
    std::vector<Result<std::optional<std::string>>> out;
    out.reserve(addrs.size());
    for (const model::Addr& a : addrs) out.push_back(get_text(a));
    return out;
  }
  // The answers of get_texts handed to `visit` (index into addrs, answer),
  // each index once, in an order of the session's choosing; a text is a
  // view valid during the call only. An error of `visit` ends the reads and
  // is returned. A session may so hand on texts without copying them.
  using TextVisit = std::function<Result<void>(size_t, Result<std::optional<std::string_view>>)>;
  virtual Result<void> visit_texts(std::span<const model::Addr> addrs, const TextVisit& visit) {
    ORV_ASSIGN(std::vector<Result<std::optional<std::string>>> texts, get_texts(addrs));
    if (texts.size() != addrs.size()) {
      texts.clear();
      for (const model::Addr& a : addrs) texts.push_back(get_text(a));
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      const Result<std::optional<std::string>>& t = texts[i];
      if (!t) ORV_TRY(visit(i, fail(t.error())));
      else if (!*t) ORV_TRY(visit(i, std::optional<std::string_view>()));
      else ORV_TRY(visit(i, std::optional<std::string_view>(**t)));
    }
    return {};
  }
  // The name and references of the snapshot at (u, v) as snapshot_get
  // answers them, for a session that reads them without building a reply
  // and reading it back; none where the operation is to run instead.
  virtual std::optional<Result<std::pair<std::string, std::vector<model::Addr>>>> snapshot_refs(uint64_t u,
                                                                                                uint64_t v) {
    (void)u;
    (void)v;
    return std::nullopt;
  }
  virtual Result<std::vector<std::pair<uint64_t, std::string>>> realms() = 0;
  virtual std::string_view mode_name() const = 0;
};

}  // namespace orvalin::docs
