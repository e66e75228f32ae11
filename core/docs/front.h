// What the document views need of a session: run an operation, read a cell,
// list the realms, and the session's mode name ("single", "mirror",
// "server", "client"). `session::Session` implements it; the views take a
// Front so that they sit below the session in the build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/protocol/request.h"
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
