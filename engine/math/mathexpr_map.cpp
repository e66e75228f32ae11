/*
 * Reads, checks and writes the value form of a u/V mapping and of the layout record wrapped around
 * it. Reading goes from the spec's from_val to the mapping's from_val and on to compile; writing
 * goes through canonical_dict, whose JSON text is hashed into the fingerprint. A stored
 * fingerprint closes the loop: the freshly compiled mapping is hashed again and must give the same
 * digest. Changing a key or a value type in canonical_dict therefore makes stored fingerprints
 * stop matching. The realm arithmetic at the end stands apart from this.
 */
#include "engine/math/mathexpr_map.h"

#include <utility>

#include "engine/value/address.h"
#include "engine/value/crypto.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvdb::mathexpr {

namespace {

// The message is the quoted key alone, so a missing side reads 'side' with its quotes.
error::Error missing_key(std::string_view key) {
  return error::Error(error::Kind::Key, val::Val::str(key).py_repr());
}

// A Str's own text, any other value's Python representation.
std::string text_or_repr(const val::Val& v) {
  if (const std::string* s = v.if_str()) return *s;
  return v.py_repr();
}

// A lane name in any case and with blanks around it: the exact spelling is
// left to normalize_side, which refuses anything but NL/nl/NR/nr.
bool looks_like_lane(std::string_view s) {
  // Looser than normalize_side on purpose of order: " NR " or "Nl" must end as a lane error there,
  // not be compiled as an expression.
  const std::string low = unicode::lower(unicode::trim_space(s));
  return low == "nl" || low == "nr";
}

}  // namespace

const big::BigInt& default_realm_span() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const big::BigInt span = address::realm_span().to_bigint();
  return span;
}

Result<MathMap> MathMap::compile(std::string_view name, const std::vector<std::string>& parameters,
                                 const val::Val& side, std::string_view u, std::string_view V,
                                 big::BigInt realm_span) {
  MathMap m;
  // Trimmed before the check, so the error for " 1x " quotes '1x' and the stored name has no outer
  // blanks.
  m.name.assign(unicode::trim_space(name));
  if (m.name.empty() || !unicode::is_identifier(m.name) || m.name[0] == '_')
    return fail(error::Error(error::Kind::MathSyntax, "invalid mapping name " + val::Val::str(m.name).py_repr()));
  ORV_ASSIGN(m.u, MathExpression::compile(u, parameters));
  ORV_ASSIGN(m.V, MathExpression::compile(V, parameters));
  const std::string* side_text = side.if_str();
  // Text that is no lane name is an expression, digits included: the text "0" is compiled, while
  // the number 0 goes to normalize_side.
  if (side_text && !looks_like_lane(*side_text)) {
    ORV_ASSIGN(m.side, MathExpression::compile(*side_text, parameters));
  } else {
    ORV_ASSIGN(uint8_t lane, normalize_side(side));
    m.side = lane;
  }
  m.parameters.reserve(parameters.size());
  // The compiler got the names as they came. The stored copies are trimmed so that " x" and "x"
  // give the same fingerprint.
  for (const std::string& p : parameters) m.parameters.emplace_back(unicode::trim_space(p));
  // Taken without a range check: a span of 0 or -7 is kept here, and join_global_v is what refuses
  // a span below 1.
  m.realm_span = std::move(realm_span);
  return m;
}

Result<MathMap> MathMap::from_val(const val::Val& value) {
  const val::Val* contract = value.get("contract");
  if (!contract || text_or_repr(*contract) != kMathMapContract) return fail(dom("unknown MATH_MAP contract"));

  const val::Val* flag = value.get("side_is_expression");
  // Any truthy value switches expression reading on; a missing or falsy flag leaves the side a
  // fixed lane.
  const bool side_is_expr = flag && flag->is_truthy();
  const val::Val* side_entry = value.get("side");
  if (!side_entry) return fail(missing_key("side"));
  val::Val side;
  if (side_is_expr) {
    // A number becomes text here, so side 0 with the flag set ends as the expression "0". The text
    // "NL" is still recognized as a lane by compile.
    side = val::Val(text_or_repr(*side_entry));
  } else if (const bool* b = side_entry->if_bool()) {
    side = val::Val(*b ? 1 : 0);
  } else if (side_entry->is_int()) {
    side = *side_entry;
  } else if (const big::BigInt* big = side_entry->if_bigint(); big && big->fits_i64()) {
    side = val::Val(big->to_i64());
  } else {
    return fail(error::Error::value("invalid literal for int(): " + side_entry->py_repr()));
  }

  const val::Val* params_entry = value.get("parameters");
  if (!params_entry) return fail(missing_key("parameters"));
  std::vector<std::string> params;
  if (const std::string* s = params_entry->if_str()) {
    // One name per character; a stray byte counts as a character of its own.
    for (size_t i = 0; i < s->size();) {
      uint32_t cp = 0;
      size_t n = utf8::decode(*s, i, &cp);
      // A length of 0 would leave i in place and the loop would not end. For "λy" the steps are 2
      // bytes, then 1.
      if (n == 0) n = 1;
      params.emplace_back(s->substr(i, n));
      i += n;
    }
  } else if (const val::List* items = params_entry->if_list()) {
    for (const val::Val& item : *items) params.push_back(text_or_repr(item));
  } else {
    return fail(error::Error::type("invalid parameters: " + params_entry->py_repr()));
  }

  // The default holds only when the key is absent; a realm_span that is present but None is an
  // error.
  big::BigInt span = default_realm_span();
  if (const val::Val* s = value.get("realm_span")) {
    auto b = s->as_bigint();
    if (!b) return fail(error::Error::value("invalid realm_span"));
    span = std::move(*b);
  }

  const val::Val* name = value.get("name");
  if (!name) return fail(missing_key("name"));
  const val::Val* u = value.get("u");
  if (!u) return fail(missing_key("u"));
  const val::Val* V = value.get("V");
  if (!V) return fail(missing_key("V"));

  ORV_ASSIGN(MathMap m, compile(name->py_str(), params, side, u->py_str(), V->py_str(), std::move(span)));
  // Checked last, since the digest needs the compiled mapping. The comparison is exact, so
  // upper-case hex digits do not match.
  if (const val::Val* fp = value.get("fingerprint"); fp && !fp->is_none()) {
    if (fp->py_str() != m.fingerprint()) return fail(dom("MATH_MAP fingerprint does not match"));
  }
  return m;
}

// Uses the stored texts: outer blanks are gone, but "x+1" and "x + 1" remain different mappings.
val::Val MathMap::canonical_dict() const {
  val::List params;
  params.reserve(parameters.size());
  for (const std::string& p : parameters) params.emplace_back(p);
  val::Dict d;
  d.reserve(8);
  d.emplace_back("contract", val::Val::str(kMathMapContract));
  d.emplace_back("name", val::Val(name));
  d.emplace_back("parameters", val::Val(std::move(params)));
  d.emplace_back("u", val::Val(u.source));
  d.emplace_back("V", val::Val(V.source));
  if (const uint8_t* lane = std::get_if<uint8_t>(&side)) d.emplace_back("side", val::Val(static_cast<int>(*lane)));
  else d.emplace_back("side", val::Val(std::get<MathExpression>(side).source));
  // from_val needs this flag to read an expression back; without it "x % 2" would be refused as
  // not an integer.
  d.emplace_back("side_is_expression", val::Val(side_is_expression()));
  d.emplace_back("realm_span", val::Val::from_bigint(realm_span));
  return val::Val(std::move(d));
}

std::string json_fingerprint(const val::Val& value) {
  std::string json;
  // Only Bytes make the writer fail, and the value forms hold none.
  (void)value.write_json(json, /*sort_keys=*/true, /*ascii_only=*/true);
  return crypto::sha256_hex(crypto::as_bytes(json));
}

// Computed anew on each call, with a full dictionary and JSON text built each time.
std::string MathMap::fingerprint() const { return json_fingerprint(canonical_dict()); }

bool operator==(const MathMap& a, const MathMap& b) { return a.canonical_dict() == b.canonical_dict(); }

Result<MathMapLayoutSpec> MathMapLayoutSpec::make(std::string layout_name, MathMap mapping,
                                                  big::BigInt realm_auto_limit, std::string description) {
  if (layout_name.empty()) return fail(dom("layout_name must not be empty"));
  if (realm_auto_limit.sign() <= 0) return fail(dom("realm_auto_limit must be > 0"));
  // The initializers follow the member order, with description before the limit, unlike the
  // parameter order.
  return MathMapLayoutSpec{std::move(layout_name), std::move(mapping), std::move(description),
                           std::move(realm_auto_limit)};
}

Result<MathMapLayoutSpec> MathMapLayoutSpec::from_val(const val::Val& value) {
  if (!value.is_dict()) return fail(dom("not a MATH LayoutSpec"));
  const val::Val* kind = value.get("kind");
  // Case is ignored but blanks are not: "math" is accepted and " MATH" is refused.
  if (unicode::upper(kind ? text_or_repr(*kind) : std::string()) != "MATH") return fail(dom("not a MATH LayoutSpec"));
  const val::Val* mapping_entry = value.get("mapping");
  if (!mapping_entry) return fail(missing_key("mapping"));
  ORV_ASSIGN(MathMap mapping, MathMap::from_val(*mapping_entry));
  big::BigInt limit(kDefaultRealmAutoLimit);
  if (const val::Val* l = value.get("realm_auto_limit")) {
    auto b = l->as_bigint();
    if (!b) return fail(error::Error::value("invalid realm_auto_limit"));
    limit = std::move(*b);
  }
  const val::Val* name = value.get("layout_name");
  if (!name) return fail(missing_key("layout_name"));
  const val::Val* description = value.get("description");
  // The limit's sign is left to make, so a missing layout_name is reported before a limit of 0.
  return make(text_or_repr(*name), std::move(mapping), std::move(limit),
              description ? description->py_str() : std::string());
}

val::Val MathMapLayoutSpec::to_val() const {
  val::Val mapping_val = mapping.canonical_dict();
  // Added after the dictionary is built. The digest covers a fresh canonical_dict without this
  // key, which is how from_val can verify it.
  mapping_val.set("fingerprint", val::Val(mapping.fingerprint()));
  val::Dict d;
  d.reserve(6);
  d.emplace_back("kind", val::Val("MATH"));
  d.emplace_back("math_contract", val::Val::str(kMathMapContract));
  d.emplace_back("layout_name", val::Val(layout_name));
  d.emplace_back("mapping", std::move(mapping_val));
  d.emplace_back("realm_auto_limit", val::Val::from_bigint(realm_auto_limit));
  d.emplace_back("description", val::Val(description));
  return val::Val(std::move(d));
}

Result<big::BigInt> join_global_v(const big::BigInt& logical_realm, const big::BigInt& v_local,
                                  const big::BigInt& realm_span) {
  if (logical_realm.sign() < 1) return fail(dom("logical_realm must be >= 1"));
  if (v_local.sign() < 1 || realm_span.sign() < 1 || v_local > realm_span)
    return fail(dom("v_local is outside the realm"));
  // Realms and local v both count from 1, so neighbouring realms do not overlap. With a span of
  // 10, realm 1 covers 1..10, realm 2 covers 11..20, and realm 3 with local v 4 gives 2 * 10 + 4 =
  // 24.
  return (logical_realm - big::BigInt(1)) * realm_span + v_local;
}

}  // namespace orvdb::mathexpr
