/*
 * Serves the export commands by sending requests through the open session and converting the
 * replies. Saving or deleting a profile or template goes through export_write, which also
 * subscribes the export realm and pulls it, so that a client's mirror can show the change. The
 * settings go to the session directly, with no pull. A template file is read and checked for size
 * before its request is built.
 */
#include "desktop/commands/import_export/export_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "core/store/export_report.h"
#include "core/store/store.h"
#include "desktop/commands/import_export/export_internal.h"
#include "desktop/core/attachments.h"
#include "desktop/core/client_session.h"
#include "desktop/core/sessions.h"
#include "engine/value/utf8.h"

namespace orvalin::desktop {

namespace req = protocol::req;
using orvdb::val::Val;

namespace export_cmd {

// 0 stands for no usable anchor: the field is missing, negative, of another type or too large.
// 2^63 exceeds int64_t and so needs the big integer branch; 2^64 no longer fits uint64_t and gives
// 0.
uint64_t reply_anchor(const Val& reply) {
  const Val* v = reply.get("anchor");
  if (v == nullptr) return 0;
  if (const int64_t* i = v->if_int(); i != nullptr && *i >= 0) return static_cast<uint64_t>(*i);
  if (v->is_bigint()) {
    if (std::optional<orvdb::nat::Nat> n = v->as_nat()) return n->to_u64().value_or(0);
  }
  return 0;
}

// Every check is made on the open descriptor, not on the path, so the file checked is the file
// read even if the path is replaced meanwhile.
CmdResult<std::vector<uint8_t>> read_template_file(std::string_view path) {
  auto failed = [&](std::string detail) {
    return orvdb::unexpected(key_error("IO_ERROR.file", {{"path", std::string(path)}, {"detail", std::move(detail)}}));
  };
  // Non-blocking: a FIFO or device named here must not hold the command thread.
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(std::strerror(errno));
  // Closes the descriptor on every return below. It is created only after open succeeded, so it
  // never holds -1.
  struct FdClose {
    int fd;
    ~FdClose() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return failed(std::strerror(errno));
  // A directory can be opened read-only without an error, so EISDIR has to be supplied by hand.
  if (!S_ISREG(sb.st_mode)) return failed(S_ISDIR(sb.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  // One byte over the limit is enough to know the file is too large.
  std::vector<uint8_t> data(kTemplateFileMax + 1);
  size_t have = 0;
  // read may return fewer bytes than asked for, so the loop runs until end of file or a full
  // buffer. A signal that interrupts it only causes another try.
  while (have < data.size()) {
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // A file of exactly kTemplateFileMax bytes passes; only the extra byte in the buffer brings have
  // above the limit. The "5" in the message is written out and has to change with the constant.
  if (have > kTemplateFileMax) return orvdb::unexpected(key_error("INVALID.template_too_large", {{"mb", "5"}}));
  data.resize(have);
  return data;
}

}  // namespace export_cmd


CmdResult<Val> export_write(AppState& state, protocol::Request request) {
  // Copies the mode name into a string of its own, so that it can be compared after the session is
  // released.
  CmdResult<std::string> mode =
      with_session(state, [](session::Session& s) -> CmdResult<std::string> { return std::string(s.mode_name()); });
  if (!mode) return orvdb::unexpected(std::move(mode.error()));
  // Refuses a mirror before the request is sent.
  if (*mode == "mirror") return orvdb::unexpected(key_error("NOT_CONNECTED.export_save"));
  CmdResult<Val> reply = with_session(state, [&](session::Session& s) { return s.execute(std::move(request)); });
  // A refused write ends here, before it can subscribe or pull anything.
  if (!reply) return reply;
  {
    // The block releases the drafts slot before the pull. Without open drafts there is nothing to
    // subscribe.
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    if (**d) {
      if (Result<void> sub = (**d)->subscribe(store::kExportRealm); !sub) {
        return orvdb::unexpected(e(std::move(sub.error())));
      }
    }
  }
  // Here a failed pull fails the command although the write went through; export_items ignores the
  // same failure.
  if (CmdResult<uint64_t> pulled = pull_mirror(state); !pulled) return orvdb::unexpected(std::move(pulled.error()));
  return reply;
}

CmdResult<Json> export_plan(AppState& state, const Json& spec) {
  // A spec that cannot be converted fails before the session is asked.
  CmdResult<Val> v = val_of(spec);
  if (!v) return orvdb::unexpected(std::move(v.error()));
  CmdResult<Val> reply = export_read(state, req::ExportPlan{.spec = std::move(*v)});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return json(*reply);
}

CmdResult<Json> export_items(AppState& state, uint64_t u) {
  // True only for a remote backend whose realms include the export realm. Until the server has
  // that realm, no subscription is made for it.
  CmdResult<bool> listed = with_session(state, [](session::Session& s) -> CmdResult<bool> {
    if (!std::holds_alternative<session::Session::Remote>(s.backend())) return false;
    Result<std::vector<std::pair<uint64_t, std::string>>> realms = s.realms();
    if (!realms) return orvdb::unexpected(e(std::move(realms.error())));
    for (const auto& [number, name] : *realms) {
      if (number == store::kExportRealm) return true;
    }
    return false;
  });
  if (!listed) return orvdb::unexpected(std::move(listed.error()));
  if (*listed) {
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    if (**d) {
      if (Result<void> sub = (**d)->subscribe(store::kExportRealm); !sub) {
        return orvdb::unexpected(e(std::move(sub.error())));
      }
    }
  }
  // The list still answers from what the mirror holds when the pull fails.
  (void)pull_mirror(state);
  CmdResult<Val> reply = export_read(state, req::ExportItems{.u = u});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return json(*reply);
}

CmdResult<Json> export_config(AppState& state) {
  CmdResult<Val> reply = with_session(state, [](session::Session& s) { return s.execute(req::ExportConfig{}); });
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return json(*reply);
}

CmdResult<void> export_config_set(AppState& state, std::string export_dir, std::string template_dir,
                                  std::string pandoc) {
  req::ExportConfigSet set;
  set.export_dir = std::move(export_dir);
  set.template_dir = std::move(template_dir);
  set.pandoc = std::move(pandoc);
  // The lambda moves set into the request, so it can run only once.
  CmdResult<Val> reply = with_session(state, [&](session::Session& s) { return s.execute(std::move(set)); });
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return {};
}

CmdResult<uint64_t> export_profile_save(AppState& state, std::optional<uint64_t> anchor, std::string name,
                                        const Json& spec) {
  CmdResult<Val> v = val_of(spec);
  if (!v) return orvdb::unexpected(std::move(v.error()));
  CmdResult<Val> reply =
      export_write(state, req::ExportProfileSave{.anchor = anchor, .name = std::move(name), .spec = std::move(*v)});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return export_cmd::reply_anchor(*reply);
}

CmdResult<uint64_t> export_template_save(AppState& state, std::optional<uint64_t> anchor, std::string name,
                                         std::string_view path) {
  // Comes before any session work, so a bad path or an oversized file leaves the store untouched.
  CmdResult<std::vector<uint8_t>> data = export_cmd::read_template_file(path);
  if (!data) return orvdb::unexpected(std::move(data.error()));
  // Keeps only the last path component: "vorlagen/brief.docx" becomes "brief.docx". File names are
  // plain bytes on this platform, so invalid UTF-8 is replaced before the name enters the request.
  std::string file = orvdb::utf8::lossy(std::filesystem::path(path).filename().string());
  CmdResult<Val> reply = export_write(state, req::ExportTemplateSave{.anchor = anchor,
                                                                     .name = std::move(name),
                                                                     .file = std::move(file),
                                                                     .data = export_::b64_encode(*data)});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return export_cmd::reply_anchor(*reply);
}

CmdResult<void> export_delete(AppState& state, uint64_t u, uint64_t anchor) {
  // Takes the same route as the saves, so the pull brings the deletion into the mirror as well.
  CmdResult<Val> reply = export_write(state, req::ExportDelete{.u = u, .anchor = anchor});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace orvalin::desktop
