/*
 * Cleans a parsed pandoc document in place. The entry point cuts the meta entries to a fixed list,
 * then lets a Cleaner walk what is left of them and the blocks, deciding by each node's "t" tag
 * and overwriting the node through its reference. A node is judged before its children and its
 * replacement is walked in turn, so attributes and inlines that are carried over get judged too;
 * figures wait until their children are done. The rules for raw text, attributes and links are
 * free functions, and one tally in the Cleaner collects the changes.
 */
#include "core/export/pandoc_ast.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <utility>

#include "core/store/export_report.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/value/utf8.h"
#include "core/export/internal.h"

namespace orvalin::pandoc_ast {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

using orvalin::export_::internal::lower;
using orvalin::export_::internal::space;
using orvalin::export_::internal::trim;

// Larger image files are not embedded (they are dropped to their text).
constexpr uint64_t kMaxImage = 64ull << 20;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

const std::string* text_at(const List& l, size_t i) { return i < l.size() ? l[i].if_str() : nullptr; }

// The view points into v's own string and dies when v is replaced, so walk copies it. Values
// without a string tag give an empty view, which matches no element.
std::string_view tag_of(const Val& v) {
  const Val* t = v.get("t");
  const std::string* s = t ? t->if_str() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// Compares all that stands between the angle brackets with the list, so an attribute makes the tag
// fail: "span class=x" equals no entry. A slash at either end goes first: " /b " becomes "b",
// "br/" becomes "br".
bool html_tag_allowed(std::string_view inner) {
  static constexpr std::array<std::string_view, 25> kTags = {
      "br",  "wbr", "hr",   "sub",   "sup",  "u",   "b",    "i",   "em",   "strong", "s",    "del", "ins",
      "mark", "small", "kbd", "abbr", "cite", "q", "code", "var", "samp", "span",   "div", "p"};
  inner = trim(inner);
  if (inner.starts_with('/')) inner = trim(inner.substr(1));
  if (inner.ends_with('/')) inner = trim(inner.substr(0, inner.size() - 1));
  const std::string name = lowered(inner);
  for (std::string_view t : kTags) {
    if (name == t) return true;
  }
  return false;
}

bool html_allowed(std::string_view text) {
  size_t pos = 0;
  for (;;) {
    const size_t lt = text.find('<', pos);
    // No tag is left, but a ">" in the rest still refuses the text, as in "1 > 0".
    if (lt == std::string_view::npos) return text.find('>', pos) == std::string_view::npos;
    if (text.substr(lt + 1).starts_with("!--")) {
      const size_t end = text.find("-->", lt + 4);
      if (end == std::string_view::npos) return false;
      const std::string inside = lowered(text.substr(lt + 4, end - lt - 4));
      // Conditional comments, and comments a browser ends early ("<!-->",
      // "<!--->", "--!>") so that what follows would be markup.
      if (contains(inside, "[if") || contains(inside, "--") || inside.starts_with('>') || inside.starts_with("->")) {
        return false;
      }
      pos = end + 3;
      continue;
    }
    const size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return false;
    if (!html_tag_allowed(text.substr(lt + 1, gt - lt - 1))) return false;
    pos = gt + 1;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A broken escape fails the whole name: "a%zz.png" gives nothing, "a%20b.png" gives "a b.png". The
// result may hold a NUL or invalid UTF-8, which local_name checks for.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const char a = s[i + 1], b = s[i + 2];
    int v;
    if (a == '+') {
      v = hex_digit(b);
    } else {
      const int h = hex_digit(a), l = hex_digit(b);
      v = h < 0 || l < 0 ? -1 : h * 16 + l;
    }
    if (v < 0) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// The bare file name an image URL points at beside the Markdown, if any.
std::optional<std::string> local_name(std::string_view url) {
  while (url.starts_with("./")) url.remove_prefix(2);
  // Decoding comes before the checks so that an escaped separator is seen: "a%2fb.png" becomes
  // "a/b.png" and is refused.
  auto name = percent_decode(url);
  if (!name || name->empty() || !orvdb::utf8::valid(*name)) return std::nullopt;
  // The length 4 keeps the NUL in the set, where a plain literal would end before it. The colon
  // turns away schemes such as "javascript:x".
  if (name->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) return std::nullopt;
  if (*name == "." || *name == "..") return std::nullopt;
  return name;
}

// A regular file beside the Markdown, never through a link nor from a pipe.
std::optional<std::string> read_regular(const std::filesystem::path& p) {
  // The open fails on a symbolic link because of O_NOFOLLOW, and O_NONBLOCK keeps it from waiting
  // for a writer when the name is a pipe.
  auto fd = orvdb::fileutil::open_file(p.string(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor, not the name, so the answer holds for the very file that is read
  // next.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = orvdb::fileutil::read_all(fd->get(), p.string(), kMaxImage);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// lstat does not follow links, so a link to a regular file gives false.
bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return orvdb::platform::fs().lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Attributes carry no tag, so they are known by shape alone: [id, [classes], [[key, value], ...]].
// Cleaner::attr dereferences without tests of its own and relies on what is checked here.
bool attr_shaped(const List& l) {
  if (l.size() != 3 || !l[0].is_str()) return false;
  const List* classes = l[1].if_list();
  const List* pairs = l[2].if_list();
  if (!classes || !pairs) return false;
  for (const Val& c : *classes) {
    if (!c.is_str()) return false;
  }
  for (const Val& p : *pairs) {
    const List* kv = p.if_list();
    if (!kv || kv->size() != 2 || !(*kv)[0].is_str() || !(*kv)[1].is_str()) return false;
  }
  return true;
}

bool has_image(const Val& v) {
  if (const List* l = v.if_list()) {
    for (const Val& x : *l) {
      if (has_image(x)) return true;
    }
    return false;
  }
  if (const Dict* d = v.if_dict()) {
    if (tag_of(v) == "Image") return true;
    for (const auto& kv : *d) {
      if (has_image(kv.second)) return true;
    }
  }
  return false;
}

// Keeps a reference to the folder path, which must therefore outlive it; clean uses one as a local
// for a single tree.
class Cleaner {
 public:
  Cleaner(const std::filesystem::path& folder, bool embed) : folder_(folder), embed_(embed) {}

  void walk(Val& v) {
    const std::string tag(tag_of(v));  // v may be replaced below
    if (tag == "RawBlock" || tag == "RawInline") {
      raw(v, tag == "RawBlock");
    } else if (tag == "Image") {
      image(v);
    } else if (tag == "Link") {
      link(v);
    }
    // Looks at v as it is now, so a replacement's contents are walked too: the attributes an image
    // passes to its Link are filtered here.
    if (List* l = v.if_list()) {
      if (attr_shaped(*l)) attr(*l);
      for (Val& x : *l) walk(x);
    } else if (Dict* d = v.if_dict()) {
      for (auto& kv : *d) walk(kv.second);
    }
    // Must follow the children, since only then is it known whether an image stayed. Of [attr,
    // caption, blocks] the Div takes just the blocks.
    if (tag_of(v) == "Figure") {
      List* c = v.get_mut("c") ? v.get_mut("c")->if_list() : nullptr;
      if (c && c->size() == 3 && !has_image((*c)[2])) {
        Val blocks = std::move((*c)[2]);
        v = node("Div", Val(List{empty_attr(), std::move(blocks)}));
      }
    }
  }

  Counts counts;

 private:
  // A missing format or text counts as empty, and an empty format is refused, so a raw element
  // without contents turns into empty code.
  void raw(Val& v, bool block) {
    const Val* c = v.get("c");
    const List* l = c ? c->if_list() : nullptr;
    const std::string* fmt = l ? text_at(*l, 0) : nullptr;
    const std::string* content = l ? text_at(*l, 1) : nullptr;
    std::string text = content ? *content : std::string();
    if (raw_allowed(fmt ? *fmt : std::string_view(), text)) return;
    v = node(block ? "CodeBlock" : "Code", Val(List{empty_attr(), Val(std::move(text))}));
    ++counts.raw;
  }

  void attr(List& a) {
    List* pairs = a[2].if_list();
    List kept;
    for (Val& p : *pairs) {
      const List& kv = *p.if_list();
      if (risky_attr(*kv[0].if_str(), *kv[1].if_str())) {
        ++counts.removed;
      } else {
        kept.push_back(std::move(p));
      }
    }
    *pairs = std::move(kept);
  }

  void link(Val& v) {
    Val* c = v.get_mut("c");
    List* l = c ? c->if_list() : nullptr;
    if (!l || l->size() != 3) return;
    const List* target = (*l)[2].if_list();
    const std::string* url = target ? text_at(*target, 0) : nullptr;
    if (!url || !risky_link(*url)) return;
    // Only the inlines survive; the link's attributes and title go with the target.
    Val inlines = std::move((*l)[1]);
    v = node("Span", Val(List{empty_attr(), std::move(inlines)}));
    ++counts.removed;
  }

  // Tries a data URI, a file beside the Markdown, a web address and at last the description. A
  // local file that cannot be used falls through to the end, as its name holds no colon and so
  // fails the web test.
  void image(Val& v) {
    Val* c = v.get_mut("c");
    List* l = c ? c->if_list() : nullptr;
    if (!l || l->size() != 3) return;
    const List* target = (*l)[2].if_list();
    const std::string* url_p = target && !target->empty() ? text_at(*target, 0) : nullptr;
    const std::string url = url_p ? *url_p : std::string();
    const std::string low = lowered(url);
    if (url.size() > 4 && low.starts_with("data:")) return;

    if (auto name = local_name(url)) {
      const std::filesystem::path file = folder_ / *name;
      if (embed_) {
        if (auto bytes = read_regular(file)) {
          bool usable = true;
          if (is_svg(*name)) {
            usable = orvdb::utf8::valid(*bytes);
            if (usable) {
              auto [cleaned, changes] = clean_svg(*bytes);
              counts.removed += changes;
              *bytes = std::move(cleaned);
            }
          }
          if (usable) {
            // A local name implies that target is a list with a URL, though the title may be
            // missing. It is copied before the assignment below destroys the list target points
            // to.
            Val title = target->size() > 1 ? (*target)[1] : Val(std::string());
            const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
            (*l)[2] = Val(List{Val(data_uri(*name, std::span<const uint8_t>(data, bytes->size()))), std::move(title)});
            ++counts.embedded;
            return;
          }
        }
      } else if (is_regular(file)) {
        // The URL stays as it is here, so the file's text cannot be altered on the way, and an SVG
        // is kept only if cleaning would change nothing. Other types are not read.
        if (!is_svg(*name)) return;
        auto text = read_regular(file);
        if (text && orvdb::utf8::valid(*text) && clean_svg(*text).second == 0) return;
      }
    }

    if (low.starts_with("http://") || low.starts_with("https://") || low.starts_with("ftp://")) {
      Val inlines = std::move((*l)[1]);
      const List* il = inlines.if_list();
      if (!il || il->empty()) inlines = Val(List{node("Str", Val(url))});
      Val attr = std::move((*l)[0]);
      Val tgt = std::move((*l)[2]);
      v = node("Link", Val(List{std::move(attr), std::move(inlines), std::move(tgt)}));
      ++counts.linked;
      return;
    }
    Val description = std::move((*l)[1]);
    v = node("Span", Val(List{empty_attr(), std::move(description)}));
    ++counts.dropped;
  }

  const std::filesystem::path& folder_;
  bool embed_;
};

}  // namespace

Val node(std::string_view tag, Val contents) {
  Val v = Val::dict();
  v.set("t", Val(tag));
  v.set("c", std::move(contents));
  return v;
}

Val empty_attr() { return Val(List{Val(std::string()), Val::list(), Val::list()}); }

bool raw_allowed(std::string_view format, std::string_view text) {
  const std::string fmt = lowered(format);
  if (fmt == "html" || fmt == "html4" || fmt == "html5") return html_allowed(text);
  if (fmt == "latex" || fmt == "tex") {
    // White space around the command is ignored for the comparison, but nothing else may stand
    // beside it, and case counts.
    const std::string_view t = trim(text);
    return t == "\\pagebreak" || t == "\\clearpage" || t == "\\newpage";
  }
  return false;
}

bool risky_attr(std::string_view key, std::string_view value) {
  static constexpr std::array<std::string_view, 9> kKeys = {"src",    "href",      "data",       "srcset",    "poster",
                                                            "action", "xlink:href", "background", "formaction"};
  const std::string k = lowered(key);
  const std::string val = lowered(value);
  // A prefix test, while the keys in the list must match whole: "data" is risky, "data-x" is not.
  if (k.starts_with("on")) return true;
  for (std::string_view r : kKeys) {
    if (k == r) return true;
  }
  return contains(val, "url(") || contains(val, "@import") || contains(val, "javascript:") ||
         contains(val, "expression(");
}

bool risky_link(std::string_view target) {
  std::string squeezed;
  for (char c : target) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and get lost.
    // "java\tscript:x" is squeezed to "javascript:x".
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) squeezed += lower(c);
  }
  if (squeezed.starts_with("javascript:") || squeezed.starts_with("vbscript:")) return true;
  return squeezed.starts_with("data:") && !safe_ref(squeezed);
}

bool embeds_media(std::string_view format) {
  // With no extension the search gives npos and the whole string is used. "docx+styles" is cut to
  // "docx"; case counts, so "DOCX" matches nothing.
  const std::string_view base = format.substr(0, format.find_first_of("-+"));
  static constexpr std::array<std::string_view, 9> kEmbed = {"docx", "epub", "epub2", "epub3", "pptx",
                                                             "icml", "ipynb", "odt", "fb2"};
  for (std::string_view f : kEmbed) {
    if (base == f) return true;
  }
  return false;
}

std::string data_uri(std::string_view name, std::span<const uint8_t> bytes) {
  const size_t dot = name.rfind('.');
  // A name without a dot serves as its own extension, so "png" gives image/png.
  const std::string ext = lowered(dot == std::string_view::npos ? name : name.substr(dot + 1));
  std::string_view mime = "application/octet-stream";
  if (ext == "png") mime = "image/png";
  else if (ext == "jpg" || ext == "jpeg") mime = "image/jpeg";
  else if (ext == "gif") mime = "image/gif";
  else if (ext == "svg") mime = "image/svg+xml";
  else if (ext == "webp") mime = "image/webp";
  else if (ext == "bmp") mime = "image/bmp";
  else if (ext == "tif" || ext == "tiff") mime = "image/tiff";
  else if (ext == "pdf") mime = "application/pdf";
  return "data:" + std::string(mime) + ";base64," + export_::b64_encode(bytes);
}

Counts clean(Val& tree, const std::filesystem::path& folder, bool embed) {
  static constexpr std::array<std::string_view, 10> kMeta = {"title", "subtitle",    "author",   "date",
                                                             "lang",  "dir",         "subject",  "description",
                                                             "keywords", "abstract"};
  Cleaner c(folder, embed);
  if (Val* meta = tree.get_mut("meta")) {
    if (Dict* d = meta->if_dict()) {
      Dict kept;
      for (auto& kv : *d) {
        bool known = false;
        for (std::string_view k : kMeta) known = known || kv.first == k;
        if (known) {
          kept.push_back(std::move(kv));
        } else {
          ++c.counts.removed;
        }
      }
      *d = std::move(kept);
      // Walked after the cut, so a removed entry adds one to the counts whatever it held.
      for (auto& kv : *d) c.walk(kv.second);
    }
  }
  if (Val* blocks = tree.get_mut("blocks")) c.walk(*blocks);
  return c.counts;
}

}  // namespace orvalin::pandoc_ast
