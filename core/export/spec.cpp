#include "core/export/spec.h"
#include "core/export/internal.h"
#include "core/export/run.h"

#include <array>

namespace orvalin::export_ {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

using export_::internal::replace_all;

constexpr std::array<std::string_view, 3> kLanes = {"NL", "NR", "both"};
constexpr std::array<std::string_view, 6> kOrders = {"ubahn_nl_nr",  "ubahn_nr_nl", "anchor_nl_nr",
                                                     "anchor_nr_nl", "all_nl_nr",   "all_nr_nl"};
constexpr std::array<std::string_view, 3> kHeadings = {"none", "anchor", "full"};
constexpr std::array<std::string_view, 5> kSplits = {"one", "realm", "ubahn", "anchor", "version"};
constexpr std::array<std::string_view, 2> kContents = {"text", "index"};
// Canonical placeholder names in the order of their listing.
constexpr std::array<std::string_view, 10> kPlaceholders = {"realm",   "realmname", "u",    "ubahn", "anker",
                                                            "version", "seite",     "date", "time",  "teil"};

// The enumeration read from `key`: the default when missing or no text, the
// error `err` (`value`) for an unknown text.
template <class E, size_t N>
Result<E> read_enum(const Val& v, std::string_view key, const std::array<std::string_view, N>& names, E def,
                    std::string_view err) {
  const Val* x = v.get(key);
  const std::string* s = x ? x->if_str() : nullptr;
  if (!s) return def;
  for (size_t i = 0; i < N; ++i) {
    if (*s == names[i]) return static_cast<E>(i);
  }
  return fail(Error::msg(err, {{"value", *s}}));
}

bool read_bool(const Val& v, std::string_view key, bool def) {
  const Val* x = v.get(key);
  const bool* b = x ? x->if_bool() : nullptr;
  return b ? *b : def;
}

// An integer not below 0, else 0.
uint64_t read_count(const Val& v, std::string_view key) {
  const Val* x = v.get(key);
  if (!x) return 0;
  auto i = x->as_i64();
  return i && *i >= 0 ? static_cast<uint64_t>(*i) : 0;
}

// The positive integers of a list, in order, repeats kept.
std::vector<uint64_t> positives(const Val* x) {
  std::vector<uint64_t> out;
  const List* l = x ? x->if_list() : nullptr;
  if (!l) return out;
  for (const Val& e : *l) {
    auto i = e.as_i64();
    if (i && *i > 0) out.push_back(static_cast<uint64_t>(*i));
  }
  return out;
}

// An optional "+" and decimal digits only, within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view name(Lanes v) { return kLanes[static_cast<size_t>(v)]; }
std::string_view name(Order v) { return kOrders[static_cast<size_t>(v)]; }
std::string_view name(Headings v) { return kHeadings[static_cast<size_t>(v)]; }
std::string_view name(Split v) { return kSplits[static_cast<size_t>(v)]; }
std::string_view name(Content v) { return kContents[static_cast<size_t>(v)]; }

Result<Spec> Spec::from_val(const Val& v) {
  Spec s;
  auto lanes = read_enum(v, "lanes", kLanes, Lanes::NL, "INVALID.export_lanes");
  if (!lanes) return fail(lanes.error());
  s.lanes = *lanes;
  auto order = read_enum(v, "order", kOrders, Order::ubahn_nl_nr, "INVALID.export_order");
  if (!order) return fail(order.error());
  s.order = *order;
  auto split = read_enum(v, "split", kSplits, Split::ubahn, "INVALID.export_split");
  if (!split) return fail(split.error());
  s.split = *split;
  auto headings = read_enum(v, "headings", kHeadings, Headings::anchor, "INVALID.export_headings");
  if (!headings) return fail(headings.error());
  s.headings = *headings;

  if (const Val* u = v.get("ubahns"); u && u->if_dict()) {
    for (const auto& [key, list] : *u->if_dict()) {
      auto realm = parse_u64(key);
      if (!realm) continue;
      s.ubahns.emplace_back(*realm, positives(&list));
    }
  }

  if (const Val* p = v.get("pandoc"); p && p->if_dict()) {
    PandocSpec ps;
    if (const Val* f = p->get("format"); f && f->if_str()) ps.format = *f->if_str();
    if (const Val* t = p->get("template")) {
      auto i = t->as_i64();
      if (i && *i > 0) ps.template_ = static_cast<uint64_t>(*i);
    }
    if (const Val* e = p->get("pdf_engine"); e && e->if_str() && !e->if_str()->empty()) ps.pdf_engine = *e->if_str();
    ps.toc = read_bool(*p, "toc", false);
    ps.number_sections = read_bool(*p, "number_sections", false);
    ps.standalone = read_bool(*p, "standalone", true);
    ps.keep_md = read_bool(*p, "keep_md", true);
    s.pandoc = std::move(ps);
  }

  auto content = read_enum(v, "content", kContents, Content::text, "INVALID.export_content");
  if (!content) return fail(content.error());
  s.content = *content;
  if (const Val* f = v.get("index_format"); f && f->if_str()) {
    auto fmt = index::Format::parse(*f->if_str());
    if (!fmt) return fail(fmt.error());
    s.index_format = *fmt;
  }
  s.index_title = read_bool(v, "index_title", true);
  s.index_chars = read_bool(v, "index_chars", false);
  s.index_hash = read_bool(v, "index_hash", false);

  s.anchor_from = read_count(v, "anchor_from");
  s.anchor_to = read_count(v, "anchor_to");
  if (s.anchor_from != 0 && s.anchor_to != 0 && s.anchor_from > s.anchor_to) {
    return fail(Error::msg("INVALID.export_anchor_range",
                           {{"from", std::to_string(s.anchor_from)}, {"to", std::to_string(s.anchor_to)}}));
  }

  s.realms = positives(v.get("realms"));
  for (const auto& entry : s.ubahns) {
    bool seen = false;
    for (uint64_t r : s.realms) seen = seen || r == entry.first;
    if (!seen) s.realms.push_back(entry.first);
  }
  if (const Val* a = v.get("all_realms")) {
    s.all_realms = a->if_bool() ? *a->if_bool() : true;
  } else {
    s.all_realms = s.realms.empty();
  }

  s.all_versions = read_bool(v, "all_versions", false);
  s.anchor_names = read_bool(v, "anchor_names", true);
  s.split_lane = read_bool(v, "split_lane", false);
  s.max_bytes = read_count(v, "max_bytes");
  if (const Val* p = v.get("pattern"); p && p->if_str()) s.pattern = *p->if_str();
  s.overwrite = read_bool(v, "overwrite", false);

  if (s.content == Content::index) s.pandoc.reset();
  if (s.pandoc) {
    if (auto ok = check_format(s.pandoc->format); !ok) return fail(ok.error());
    if (s.pandoc->pdf_engine) {
      bool allowed = false;
      for (std::string_view e : kPdfEngines) allowed = allowed || e == *s.pandoc->pdf_engine;
      if (!allowed) {
        std::vector<std::string> names(std::begin(kPdfEngines), std::end(kPdfEngines));
        return fail(Error::msg("INVALID.export_pdf_engine",
                               {{"engine", *s.pandoc->pdf_engine}, {"allowed", joined(names, ", ")}}));
      }
    }
  }
  return s;
}

Val Spec::to_val() const {
  List realm_list;
  for (uint64_t r : realms) realm_list.emplace_back(r);
  Dict ub;
  for (const auto& [realm, us] : ubahns) {
    List l;
    for (uint64_t u : us) l.emplace_back(u);
    ub.emplace_back(std::to_string(realm), Val(std::move(l)));
  }
  Val p;
  if (pandoc) {
    p = Val(Dict{{"format", Val(pandoc->format)},
                 {"template", pandoc->template_ ? Val(*pandoc->template_) : Val()},
                 {"pdf_engine", pandoc->pdf_engine ? Val(*pandoc->pdf_engine) : Val()},
                 {"toc", Val(pandoc->toc)},
                 {"number_sections", Val(pandoc->number_sections)},
                 {"standalone", Val(pandoc->standalone)},
                 {"keep_md", Val(pandoc->keep_md)}});
  }
  return Val(Dict{{"all_realms", Val(all_realms)},
                  {"realms", Val(std::move(realm_list))},
                  {"ubahns", Val(std::move(ub))},
                  {"lanes", Val(name(lanes))},
                  {"order", Val(name(order))},
                  {"all_versions", Val(all_versions)},
                  {"headings", Val(name(headings))},
                  {"anchor_names", Val(anchor_names)},
                  {"split", Val(name(split))},
                  {"split_lane", Val(split_lane)},
                  {"max_bytes", Val(max_bytes)},
                  {"pattern", Val(pattern)},
                  {"overwrite", Val(overwrite)},
                  {"content", Val(name(content))},
                  {"index_format", Val(index_format.name())},
                  {"index_title", Val(index_title)},
                  {"index_chars", Val(index_chars)},
                  {"index_hash", Val(index_hash)},
                  {"anchor_from", Val(anchor_from)},
                  {"anchor_to", Val(anchor_to)},
                  {"pandoc", std::move(p)}});
}

std::string canonical_pattern(std::string_view pattern) {
  std::string s(pattern);
  replace_all(s, "{uline}", "{ubahn}");
  replace_all(s, "{anchor}", "{anker}");
  replace_all(s, "{side}", "{seite}");
  replace_all(s, "{part}", "{teil}");
  return s;
}

namespace {
std::string_view display(std::string_view name) {
  if (name == "teil") return "part";
  if (name == "ubahn") return "uline";
  if (name == "anker") return "anchor";
  if (name == "seite") return "side";
  return name;
}
}  // namespace

std::string shown(std::string_view name) {
  std::string out = "{";
  out += display(name);
  out += '}';
  return out;
}

Result<void> check_pattern(std::string_view pattern, const Spec& spec, uint64_t realm_count) {
  const std::string p = canonical_pattern(pattern);
  bool blank = true;
  for (char c : p) blank = blank && is_ascii_space(c);
  if (blank) return fail(Error::msg("INVALID.export_pattern_missing"));
  if (p.find('/') != std::string::npos || p.find('\\') != std::string::npos || p.find("..") != std::string::npos) {
    return fail(Error::msg("INVALID.export_pattern_folder"));
  }
  std::vector<std::string> found;
  for (size_t pos = p.find('{'); pos != std::string::npos; pos = p.find('{', pos)) {
    size_t end = p.find('}', pos + 1);
    if (end == std::string::npos) return fail(Error::msg("INVALID.export_pattern_brace"));
    std::string n = p.substr(pos + 1, end - pos - 1);
    bool known = false;
    for (std::string_view k : kPlaceholders) known = known || k == n;
    if (!known) {
      std::vector<std::string> allowed;
      for (std::string_view k : kPlaceholders) {
        std::string a = shown(k);
        if (display(k) != k) a += "/{" + std::string(k) + "}";
        allowed.push_back(std::move(a));
      }
      return fail(Error::msg("INVALID.export_placeholder_unknown",
                             {{"placeholder", "{" + n + "}"}, {"allowed", joined(allowed, " ")}}));
    }
    found.push_back(std::move(n));
    pos = end + 1;
  }
  auto has = [&found](std::string_view n) {
    for (const auto& f : found) {
      if (f == n) return true;
    }
    return false;
  };
  struct Need {
    bool when;
    std::vector<std::string_view> names;
    std::string_view key;
  };
  const Split sp = spec.split;
  const Need needs[] = {
      {sp == Split::realm || (sp >= Split::ubahn && realm_count > 1), {"realm", "realmname"},
       "INVALID.export_needs_realm"},
      {sp >= Split::ubahn, {"u", "ubahn"}, "INVALID.export_needs_ubahn"},
      {sp >= Split::anchor, {"anker"}, "INVALID.export_needs_anchor"},
      {sp == Split::version, {"version"}, "INVALID.export_needs_version"},
      {spec.split_lane, {"seite"}, "INVALID.export_needs_side"},
  };
  for (const Need& n : needs) {
    if (!n.when) continue;
    bool any = false;
    std::vector<std::string> shown_names;
    for (std::string_view x : n.names) {
      any = any || has(x);
      shown_names.push_back(shown(x));
    }
    if (!any) return fail(Error::msg(n.key, {{"placeholders", joined(shown_names, " / ")}}));
  }
  for (const auto& f : found) {
    bool misfit = false;
    if (f == "u" || f == "ubahn") misfit = sp <= Split::realm;
    else if (f == "anker") misfit = sp <= Split::ubahn;
    else if (f == "version") misfit = sp != Split::version;
    else if (f == "seite") misfit = spec.lanes == Lanes::both && !spec.split_lane;
    else if (f == "realm" || f == "realmname") misfit = sp == Split::one && realm_count != 1;
    if (misfit) return fail(Error::msg("INVALID.export_placeholder_split", {{"placeholder", shown(f)}}));
  }
  return {};
}

Result<void> check_format(std::string_view format) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool ok = !format.empty() && format.size() <= 60 && alpha(format.front());
  for (char c : format) {
    ok = ok && (alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-');
  }
  if (!ok) return fail(Error::msg("INVALID.export_format", {{"format", std::string(format)}}));
  return {};
}

std::string extension(std::string_view format) {
  const std::string_view base = format.substr(0, format.find_first_of("-+"));
  struct Row {
    std::string_view ext;
    std::vector<std::string_view> bases;
  };
  static const Row rows[] = {
      {"html", {"html4", "html5", "s5", "slidy", "slideous", "dzslides", "revealjs", "chunkedhtml"}},
      {"md",
       {"gfm", "markua", "markdown", "commonmark", "commonmark_x", "markdown_mmd", "markdown_strict",
        "markdown_phpextra"}},
      {"xml",
       {"tei", "jats", "docbook", "docbook4", "docbook5", "opendocument", "jats_archiving", "jats_publishing",
        "jats_articleauthoring"}},
      {"tex", {"latex", "beamer", "context"}},
      {"txt", {"plain"}},
      {"wiki", {"xwiki", "zimwiki", "dokuwiki", "mediawiki"}},
      {"typ", {"typst"}},
      {"hs", {"native"}},
      {"texi", {"texinfo"}},
      {"adoc", {"asciidoc", "asciidoctor"}},
      {"1", {"man"}},
      // Readers know EPUB files by ".epub", whatever the EPUB version.
      {"epub", {"epub2", "epub3"}},
  };
  for (const Row& r : rows) {
    for (std::string_view b : r.bases) {
      if (b == base) return std::string(r.ext);
    }
  }
  return std::string(base);
}

}  // namespace orvalin::export_
