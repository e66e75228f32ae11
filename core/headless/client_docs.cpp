/*
 * Answers the document requests of a headless client: docs_op picks a handler by the op and the
 * profile's mode, or hands the request back unanswered. A handler reads its fields, works on the
 * session that fits the mode, and returns a reply or the first error it meets. The test and the
 * apply share the rules step and the target fields; the test reports a hash, and the apply passes
 * the hash it is given along with freshly read bytes. The engine holds the state between requests,
 * so nothing is kept here.
 */
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/docs/views.h"
#include "core/headless/client_ops.h"
#include "core/headless/lines.h"
#include "core/serve/ladestation_apply.h"
#include "core/protocol/frame.h"
#include "core/store/index.h"
#include "core/store/ladestation.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;
namespace fs = std::filesystem;

namespace {

// Runs f(session, drafts or null) against the session the profile works
// with: the local store (single), the server (remote), or in mirror mode
// the server when it can be reached and else the mirror, with the drafts.
template <class F>
auto on_working_session(ClientEngine& e, F&& f) -> decltype(f(std::declval<session::Session&>(), nullptr)) {
  // Single and remote return from inside the switch, with null for the drafts, so a callback must
  // cope with null. Mirror leaves the switch and goes on below.
  switch (e.profile().mode.value()) {
    case Mode::single: {
      ORV_ASSIGN(session::Session * s, e.local_session());
      return f(*s, nullptr);
    }
    case Mode::remote: {
      ORV_ASSIGN(session::Session * s, e.session());
      return f(*s, nullptr);
    }
    case Mode::mirror:
      break;
  }
  // A server that went away since the last request leaves the work to the mirror.
  e.drop_lost_session();
  // The one path that gives f real drafts. It is reached in mirror mode, online or offline.
  return e.with_local_db([&](session::Session& s, drafts::Drafts& d) { return f(s, &d); });
}

// The split rules of a request: "rules" whenever the key is there (null
// too), else the stored template named by a text "template".
Result<ladestation::Rules> ladestation_rules(ClientEngine& e, const Val& request) {
  // The pointer is null for a missing key but not for a null value. So
  // {"rules":null,"template":"Kapitel"} goes to from_val, and the template is not looked up.
  if (const Val* rules = request.get("rules")) return ladestation::Rules::from_val(*rules);
  const Val* name_val = request.get("template");
  const std::string* name = name_val != nullptr ? name_val->if_str() : nullptr;
  if (name == nullptr) return fail(Error::msg("BAD_REQUEST.ladestation_rules"));
  // Templates live in the session, so this path can fail for want of one, while rules written into
  // the request get by without it.
  ORV_ASSIGN(std::vector<ladestation::Template> templates,
             on_working_session(e, [](session::Session& s, drafts::Drafts*) { return s.templates(); }));
  for (ladestation::Template& t : templates) {
    // The names are compared exactly: "kapitel" or "Kapitel " does not find "Kapitel". The vector
    // is a local copy, so the rules can be moved out of it.
    if (t.name == *name) return std::move(t.rules);
  }
  return fail(Error::msg("NOT_FOUND.ladestation_template", {{"name", *name}}));
}

// "error" is the reverse of is_warning, and "line" is null for a finding tied to no line.
Val finding_val(const ladestation::Finding& f) {
  return Val(Dict{{"error", Val(!f.is_warning)},
                  {"code", Val(f.code)},
                  {"line", f.line ? num(*f.line) : Val()},
                  {"info", error::ErrorInfo::from(f.to_error()).to_val()}});
}

std::string trigger(const ladestation::Piece& p, const ladestation::Rules& rules) {
  switch (p.kind) {
    case ladestation::Piece::heading:
      return std::string("h").append(std::to_string(p.level));
    case ladestation::Piece::marker:
      // The index points into the rules used for the analysis, so both must be the same object or
      // equal. An index past the end gives the bare "custom:" instead of a read out of bounds.
      if (p.rule_index < rules.custom.size()) {
        return std::string("custom:").append(orvdb::unicode::trim_white_space(rules.custom[p.rule_index]));
      }
      return "custom:";
    default:
      return "preamble";
  }
}

// k counts from 1 and v is k times the stride: with a stride of 100000000, the second piece gets v
// 200000000.
Val anchor_val(uint64_t k, const ladestation::Piece& p, const ladestation::Rules& rules, std::string_view bytes,
               bool texts) {
  // The offsets are half open and belong to these very bytes. Invalid UTF-8 is replaced in the
  // text, while "bytes" below counts the raw bytes, so the two lengths can differ.
  const std::string text = orvdb::utf8::lossy(bytes.substr(p.start_byte, p.end_byte - p.start_byte));
  Dict out{{"k", num(k)},
           {"v", num(k * store::kAnchorStride)},
           {"line", num(p.line)},
           {"bytes", num(p.end_byte - p.start_byte)},
           {"trigger", Val(trigger(p, rules))},
           {"first_line", Val(session::first_line(text))}};
  if (texts) out.emplace_back("text", Val(text));
  return Val(std::move(out));
}

struct Target {
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string path;
};

// The order of the reads decides which error a request with several bad fields gets: realm, then
// u, then path.
Result<Target> read_target(const Val& request) {
  Target t;
  ORV_ASSIGN(t.realm, protocol::get_u64(request, "realm"));
  ORV_ASSIGN(t.u, protocol::get_u64(request, "u"));
  ORV_ASSIGN(t.path, protocol::get_str(request, "path"));
  return t;
}

// Bad rules, bad fields, an unreadable file or a missing session fail the request. Problems in the
// document or with the target become findings in a successful reply.
Result<Val> ladestation_test_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(ladestation::Rules rules, ladestation_rules(e, request));
  ORV_ASSIGN(Target t, read_target(request));
  const bool texts = protocol::opt_bool(request, "texts").value_or(false);
  ORV_ASSIGN(std::string bytes, ladestation::read_md(t.path));

  // A steady clock is not moved by changes of the system time. The file is already read, so "ms"
  // covers the analysis alone.
  const auto started = std::chrono::steady_clock::now();
  const ladestation::Report report = ladestation::analyse(bytes, rules);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  List findings;
  // Starts true so that an empty list of findings passes; one finding that is no warning turns it
  // false for good. The target's findings are added after the loop and count through free instead.
  bool all_hints = true;
  for (const ladestation::Finding& f : report.findings) {
    findings.push_back(finding_val(f));
    all_hints = all_hints && f.is_warning;
  }
  // Two results are nested: the outer one says whether there was a session to ask, the inner one
  // whether the check worked. The macro unwraps the outer one, so a missing login ends the
  // request, while a failed check arrives in free.
  ORV_ASSIGN(Result<bool> free, on_working_session(e, [&](session::Session& s, drafts::Drafts* d) -> Result<Result<bool>> {
               // The check's own failure is a finding, not the request's error.
               Result<bool> inner = ladestation::u_is_free(s, d, t.realm, t.u);
               return Result<Result<bool>>(std::move(inner));
             }));
  const error::Params where{{"realm", std::to_string(t.realm)}, {"u", std::to_string(t.u)}};
  if (!free) {
    error::Params params = where;
    params.emplace_back("detail", free.error().message());
    findings.push_back(error_finding("TARGET", Error::msg("INVALID.ladestation_target", std::move(params))));
  } else if (!*free) {
    findings.push_back(error_finding("NOT_FREE", Error::msg("NOT_FREE.ladestation_target", where)));
  }
  List anchors;
  for (size_t i = 0; i < report.pieces.size(); ++i) {
    anchors.push_back(anchor_val(i + 1, report.pieces[i], rules, bytes, texts));
  }
  // The order matters: *free may be read only once free holds a value. Three pieces, one warning
  // and a free target pass; no pieces, or a taken target, do not.
  const bool passed = free && *free && !report.pieces.empty() && all_hints;
  return protocol::ok({{"passed", Val(passed)},
                       {"sha256", Val(ladestation::file_hash(bytes))},
                       {"bytes", num(report.bytes)},
                       {"lines", num(report.lines)},
                       {"ms", Val(ms)},
                       {"findings", Val(std::move(findings))},
                       {"anchors", Val(std::move(anchors))}});
}

// The file's own name, or the empty text when it has none fit to record.
std::string source_name(const std::string& path) {
  // "/data/doc.md" gives "doc.md", and a path that ends in a slash gives the empty text.
  std::string name = fs::path(path).filename().string();
  return orvdb::utf8::valid(name) ? name : std::string();
}

// docs_op keeps remote profiles away, so the else branch below means mirror mode. This function
// does not check that itself.
Result<Val> ladestation_apply_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(ladestation::Rules rules, ladestation_rules(e, request));
  ORV_ASSIGN(Target t, read_target(request));
  ORV_ASSIGN(std::string sha256, protocol::get_str(request, "sha256"));
  ORV_ASSIGN(std::string bytes, ladestation::read_md(t.path));
  // The hash from the request goes along with the bytes just read, so apply can refuse a file that
  // has changed since it was tested. The user set here is replaced in single mode by the session's
  // own.
  ladestation::ImportTarget target{source_name(t.path), e.profile().user, t.realm, t.u, std::move(sha256)};

  ladestation::ImportResult imported;
  if (e.profile().mode == Mode::single) {
    ORV_ASSIGN(session::Session * s, e.local_session());
    target.user = s->user();
    ORV_ASSIGN(imported, ladestation::apply(*s, nullptr, bytes, rules, target));
  } else {
    // The import comes before the subscription, so a refused import leaves the subscriptions as
    // they were.
    ORV_ASSIGN(imported, e.with_local_db([&](session::Session& s, drafts::Drafts& d) {
                 return ladestation::apply(s, &d, bytes, rules, target);
               }));
    // The pending changes stay when this fails; the error says so.
    ORV_TRY(EngineParts::drafts(e).subscribe(t.realm));
  }
  // A journal range means the anchors went into the store, and its two ends are reported. Without
  // one the reply says "local" and both numbers are null.
  const auto& range = imported.journal_range;
  return protocol::ok({{"anchors", num(imported.anchors)},
                       {"kind", Val(range ? "stored" : "local")},
                       {"first_seq", range ? num(range->first) : Val()},
                       {"last_seq", range ? num(range->second) : Val()}});
}

// Here the target's path is the file to write. The drafts are not passed on to the export.
Result<Val> outline_export_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(Target t, read_target(request));
  const bool durable = protocol::opt_bool(request, "durable").value_or(false);
  ORV_ASSIGN(outline::ExportResult r, on_working_session(e, [&](session::Session& s, drafts::Drafts*) {
               return outline::export_ubahn(s, t.realm, t.u, t.path, durable);
             }));
  return protocol::ok({{"entries", num(r.entries)},
                       {"bytes", num(r.bytes)},
                       {"ms", Val(r.ms)},
                       {"adjusted", num(r.adjusted)},
                       {"kept", num(r.kept)}});
}

Result<Val> snapshot_export_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(std::optional<uint64_t> u_given, protocol::opt_u64(request, "u"));
  // The default stands in for a missing u. A u of the wrong type has already failed above.
  const uint64_t u = u_given.value_or(1);
  ORV_ASSIGN(uint64_t v, protocol::get_u64(request, "v"));
  ORV_ASSIGN(std::string path, protocol::get_str(request, "path"));
  const bool durable = protocol::opt_bool(request, "durable").value_or(false);
  bool as_index = false;
  // A content that is not text, such as 5 or null, counts as missing and exports texts. A text
  // must match exactly, so "Index" is refused, and this happens before an export could touch the
  // file.
  if (std::optional<std::string> content = protocol::opt_str(request, "content")) {
    if (*content == "index") {
      as_index = true;
    } else if (*content != "text") {
      return fail(Error::msg("INVALID.export_content", {{"value", *content}}));
    }
  }
  snapshot::ExportResult r;
  if (!as_index) {
    ORV_ASSIGN(r, on_working_session(e, [&](session::Session& s, drafts::Drafts*) {
                 return snapshot::export_snapshot(s, u, v, path, durable);
               }));
  } else {
    ORV_ASSIGN(index::Format format, index::Format::parse(protocol::opt_str(request, "index_format").value_or("md")));
    // One bit for each column: title is bit 0, chars bit 8, hash bit 16. With nothing given the
    // value is 1; title and hash together give 1 + 65536 = 65537.
    uint32_t flags = 0;
    if (protocol::opt_bool(request, "index_title").value_or(true)) flags |= 1u;
    if (protocol::opt_bool(request, "index_chars").value_or(false)) flags |= 1u << 8;
    if (protocol::opt_bool(request, "index_hash").value_or(false)) flags |= 1u << 16;
    ORV_ASSIGN(r, on_working_session(e, [&](session::Session& s, drafts::Drafts*) {
                 return snapshot::export_snapshot_index(s, u, v, path, format, flags, durable);
               }));
  }
  return protocol::ok({{"entries", num(r.entries)}, {"bytes", num(r.bytes)}, {"ms", Val(r.ms)}});
}

Result<Val> snapshot_save_op(ClientEngine& e, const Val& request) {
  // Parsing comes before the session is asked for, so a malformed request gets its field error
  // even when offline. The pointer taken next points into parsed, which must outlive it.
  ORV_ASSIGN(protocol::Request parsed, protocol::Request::from_val(request));
  const auto* save = parsed.get_if<protocol::req::SnapshotSave>();
  if (save == nullptr) return fail(Error::msg("INTERNAL.unexpected_request", {{"op", "snapshot_save"}}));
  auto s = e.session();
  if (!s) return fail(Error::msg("NOT_CONNECTED.snapshot_save"));
  std::optional<uint64_t> anchor = save->anchor;
  // The save runs on the server's session and gets the drafts too. The pull after it brings the
  // new snapshot into the mirror, where a later export can find it offline.
  ORV_ASSIGN(Val saved,
             snapshot::save(**s, &EngineParts::drafts(e), save->u, save->name, anchor, save->refs));
  // The snapshot stays on the server when this fails; the error says so.
  ORV_TRY(e.pull());
  return saved;
}

}  // namespace

// An empty optional means the op is not handled here, which differs from an error. It is also the
// answer for an apply in remote mode and for a snapshot_save outside mirror mode.
std::optional<Result<Val>> docs_op(ClientEngine& e, std::string_view op, const Val& request) {
  const bool mirror = e.profile().mode == Mode::mirror;
  if (op == "ladestation_test") return ladestation_test_op(e, request);
  if (op == "ladestation_apply" && e.profile().mode != Mode::remote) return ladestation_apply_op(e, request);
  if (op == "outline_export") return outline_export_op(e, request);
  if (op == "snapshot_export") return snapshot_export_op(e, request);
  if (op == "snapshot_save" && mirror) return snapshot_save_op(e, request);
  return std::nullopt;
}

}  // namespace orvalin::headless
