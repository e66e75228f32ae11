// Dense batches: records of one shape encoded into "D28D" blocks (see
// dense.h) of at most `write.max_block_bytes`, each registered as a dense
// segment; the batch's extension cells go into one sparse segment with the
// last block, and tombstones hide the sparse cells an overwritten record of
// another shape used to hide. A batch writes all of it or nothing.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/limiter/job.h"
#include "engine/schema/dense.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_lookup.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"
#include "engine/value/utf8.h"
#include "engine/value/varint.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

namespace {

using internal::schema_error;
using internal::kMeterStep;

using codec::FieldDef;
using codec::TypeCode;
using dense::ColData;
using dense::DenseRows;
using error::Error;
using error::Kind;
using nat::Nat;
using sparse::CellInput;
using val::Val;

// Offsets inside a block are stored as 32-bit numbers, so a record area has to stay below 2^32
// bytes for its end offset to fit.
constexpr uint64_t kMaxArea = uint64_t{1} << 32;
// The budget when neither the batch nor the configuration bounds the block size.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
// Largest up-front reservation of a block's record area; the buffer still
// grows past it when the records need more.
constexpr uint64_t kMaxAreaHint = uint64_t{64} << 20;

Error field_count_error(const schema::ShapeDef& shape) {
  return schema_error("Shape " + std::to_string(shape.shape_id) + " expects " + std::to_string(shape.fields.size()) +
                      " values");
}

Error raw_table_error() { return Error::value("raw DATA rows: offset table does not match the record area"); }

// "D28D", realm, shape id, u_start, n and the CRC-32C seal.
std::vector<uint8_t> data_prefix(const Nat& realm, uint64_t shape_id, const Nat& u_start, uint64_t n) {
  // The order is the on-disk order, and sealing comes last because the CRC covers the bytes
  // already in the buffer. Realm 1, shape 2, u_start 5 and n 2 give 4 tag bytes, 4 one-byte
  // varints and 4 CRC bytes, 12 in all.
  std::vector<uint8_t> p(dense::kTag, dense::kTag + 4);
  realm.put_vu(p);
  nat::put_vu64(p, shape_id);
  u_start.put_vu(p);
  nat::put_vu64(p, n);
  format::seal_prefix(p);
  return p;
}

// "v" and decimal digits without a leading zero: a v written as a key.
bool is_v_key(std::string_view key) {
  // Refuses "v" alone, "v0" and "v012", so each number has one accepted spelling.
  if (key.size() < 2 || key[0] != 'v' || key[1] == '0') return false;
  for (size_t i = 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
  }
  return true;
}

// One of the three keys is enough. Other keys with an underscore, such as "_comment", do not
// count, and a record holding just those gets no extra keys accepted.
bool has_meta_keys(const val::Dict& d) {
  for (const auto& [k, v] : d) {
    if (k == "_u" || k == "_shape" || k == "_realm") return true;
  }
  return false;
}

// A key of a Dict record that is neither ignored nor a field of the shape
// but may stand in a record with meta keys: a v or an extension's name.
bool is_extra_key(const Db& db, const Nat& realm, std::string_view key) {
  // The v form is accepted by its spelling alone; whether that v may be an extension is left to
  // normalize_extensions, which reports the error.
  return is_v_key(key) || db.extension_names.contains(RealmName{realm, std::string(key)});
}

// d in plain decimals: the shortest digits that identify it, then zeros or
// a point as its exponent asks, never an exponent.
std::string plain_decimal(double d) {
  // Splits the scientific form into digits and exponent and places the point itself. 3.5e38 prints
  // as "3.5e+38": digits "35", exponent 38, 39 digits before the point, so "35" and 37 zeros. 0.05
  // prints as "5e-02": point is -1, which gives "0." + "0" + "5". The caller passes finite values,
  // since infinity and NaN have no 'e' to find.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string sign, digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') sign = "-";
    else if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the point
  const long n = static_cast<long>(digits.size());
  if (point >= n) return sign + digits + std::string(static_cast<size_t>(point - n), '0');
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

// Writes the low `width` bytes, lowest first, whatever the byte order of the host. A negative
// number arrives in two's complement: -32768 with width 2 gives 00 80.
void put_le(std::vector<uint8_t>& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_f32(std::vector<uint8_t>& out, float g) {
  uint32_t bits;
  std::memcpy(&bits, &g, 4);
  put_le(out, bits, 4);
}

void put_f64(std::vector<uint8_t>& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_le(out, bits, 8);
}

bool fixed_int_type(TypeCode t) {
  switch (t) {
    case TypeCode::U8:
    case TypeCode::U16:
    case TypeCode::U32:
    case TypeCode::U64:
    case TypeCode::I8:
    case TypeCode::I16:
    case TypeCode::I32:
    case TypeCode::I64:
      return true;
    default:
      return false;
  }
}

// Compares in 128 bits, so the top of u64 and negative numbers go through one test without
// wrapping. The default branch uses the i64 range; encode_cell calls this after fixed_int_type, so
// among its calls that branch means I64.
bool fits_int(TypeCode t, __int128 n) {
  switch (t) {
    case TypeCode::U8: return n >= 0 && n <= 0xFF;
    case TypeCode::U16: return n >= 0 && n <= 0xFFFF;
    case TypeCode::U32: return n >= 0 && n <= 0xFFFFFFFF;
    case TypeCode::U64: return n >= 0 && n <= static_cast<__int128>(UINT64_MAX);
    case TypeCode::I8: return n >= INT8_MIN && n <= INT8_MAX;
    case TypeCode::I16: return n >= INT16_MIN && n <= INT16_MAX;
    case TypeCode::I32: return n >= INT32_MIN && n <= INT32_MAX;
    default: return n >= INT64_MIN && n <= INT64_MAX;
  }
}

// Cell k of a column encoded for field f: the bytes and errors of
// codec::encode_value on ColData::get_val(k); the common pairings skip the
// value. A finite f64 cell beyond f32 names its value in plain decimals.
Result<void> encode_cell(const FieldDef& f, const ColData& col, uint64_t k, std::vector<uint8_t>& out) {
  // A field with an enum table skips the direct paths for numbers and text, as its cell has to go
  // through the codec's enum handling.
  const bool plain = !f.enum_.has_value();
  const TypeCode t = f.type;
  bool done = false;
  // The visitor has three outcomes: an error, done == true with the bytes appended, or success
  // with done still false. The last means nothing was appended and the codec encodes the cell
  // below, so a branch must not write to out before giving up.
  Result<void> direct = std::visit(
      [&](const auto& d) -> Result<void> {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, std::vector<val::Val>>) {
          done = true;
          // These cells are Val already, so the codec reads them in place and its result, error
          // included, is final.
          return codec::encode_value(f, d[k], out);
        } else if constexpr (std::is_same_v<T, ColData::Bools>) {
          if (plain && t == TypeCode::Bool) {
            out.push_back(d.values[k] != 0 ? 1 : 0);
            done = true;
          }
          return {};
        } else if constexpr (std::is_same_v<T, ColData::Texts>) {
          // Lengths were validated; offsets inside the area.
          if (!plain || (t != TypeCode::Utf8 && t != TypeCode::Bytes)) return {};
          if (t == TypeCode::Bytes && d.text) return {};  // the codec's Type error
          const uint64_t a = d.offsets[k], b = d.offsets[k + 1];
          std::string_view s(reinterpret_cast<const char*>(d.area.data()) + a, static_cast<size_t>(b - a));
          if (t == TypeCode::Utf8 && !d.text) return {};  // the codec's Type error
          // Invalid UTF-8 takes the slow path through get_val, which puts U+FFFD for the bad
          // bytes; copying the area here would store them unchanged.
          if (t == TypeCode::Utf8 && !utf8::valid(s)) return {};
          nat::put_vu64(out, s.size());
          out.insert(out.end(), s.begin(), s.end());
          done = true;
          return {};
        } else if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<double>>) {
          if (!plain) return {};
          const double x = static_cast<double>(d[k]);
          if (t == TypeCode::F64) {
            put_f64(out, x);
            done = true;
          } else if (t == TypeCode::F32) {
            // This is the midpoint between the largest finite f32, 2^128 - 2^104, and 2^128. From
            // here on a finite value would round to infinity; below it, values still round to the
            // largest f32. Infinities and NaN skip the test and are stored as such.
            constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
            if (std::isfinite(x) && std::fabs(x) >= kOverflow) {
              return fail(Error::value(f.name + ": " + plain_decimal(x) + " does not fit into f32"));
            }
            put_f32(out, static_cast<float>(x));
            done = true;
          }
          return {};
        } else {
          // Integer columns: fixed-width fields in range take the direct path.
          const __int128 n = static_cast<__int128>(d[k]);
          // Out-of-range numbers, varints, bools and enum fields leave done false, so the codec
          // words the error or picks the encoding.
          if (plain && fixed_int_type(t) && fits_int(t, n)) {
            put_le(out, static_cast<uint64_t>(static_cast<unsigned __int128>(n)), t.fixed_width());
            done = true;
          }
          return {};
        }
      },
      col.data);
  if (!direct) return direct;
  if (done) return {};
  return codec::encode_value(f, col.get_val(k), out);
}

// The records of a batch, one at a time, in the field codec's bytes.
class RecordEncoder {
 public:
  // Keeps references to all four arguments, so they must outlive the encoder.
  RecordEncoder(const Db& db, const Nat& realm, const schema::ShapeDef& shape, const DenseRows& rows)
      : db_(db), realm_(realm), shape_(shape), rows_(rows) {}

  // The checks that run before the records of a block.
  Result<void> before_block() {
    const size_t fields = shape_.fields.size();
    if (const auto* s = std::get_if<DenseRows::Strided>(&rows_.form)) {
      // A stride equal to the field count lets encode() index the flat values without a check per
      // record.
      if (s->stride != fields) return fail(field_count_error(shape_));
    } else if (const auto* c = std::get_if<DenseRows::Columns>(&rows_.form)) {
      // Column checks walk whole columns, offsets included, so they run once per batch although
      // this is called before each block that is encoded.
      if (columns_checked_) return {};
      if (c->columns.size() != fields) return fail(field_count_error(shape_));
      for (size_t i = 0; i < fields; ++i) {
        const ColData& col = c->columns[i];
        const uint64_t len = col.len();
        if (len != c->count) {
          return fail(Error::value("Column '" + shape_.fields[i].name + "' has " + std::to_string(len) +
                                   " values, expected " + std::to_string(c->count)));
        }
        // The direct path reads text cells by their offsets.
        if (const auto* t = std::get_if<ColData::Texts>(&col.data)) {
          for (size_t j = 0; j < t->offsets.size(); ++j) {
            // Each offset has to lie inside the area and not before its predecessor. Otherwise b -
            // a in encode_cell could wrap or the view could reach past the area. With two area
            // bytes, {0, 2, 1} fails at the third offset.
            if (t->offsets[j] > t->area.size() || (j > 0 && t->offsets[j] < t->offsets[j - 1])) {
              return fail(Error::value("Column '" + shape_.fields[i].name +
                                       "': text offsets do not match the byte area"));
            }
          }
        }
      }
      columns_checked_ = true;
    }
    return {};
  }

  // Appends record k.
  Result<void> encode(uint64_t k, std::vector<uint8_t>& out) {
    const std::vector<FieldDef>& fields = shape_.fields;
    return std::visit(
        [&](const auto& form) -> Result<void> {
          using T = std::decay_t<decltype(form)>;
          if constexpr (std::is_same_v<T, DenseRows::Rows>) {
            const std::vector<Val>& row = form.rows[k];
            // Rows may differ in length, so each is checked here, not in before_block. A failure
            // may leave part of a record in out; the batch drops the buffer then.
            if (row.size() != fields.size()) return fail(field_count_error(shape_));
            for (size_t i = 0; i < fields.size(); ++i) ORV_TRY(codec::encode_value(fields[i], row[i], out));
            return {};
          } else if constexpr (std::is_same_v<T, DenseRows::Dicts>) {
            return encode_dict(form.dicts[k], out);
          } else if constexpr (std::is_same_v<T, DenseRows::Strided>) {
            // Record k starts at k * stride; values after the last whole row are not reached,
            // because the batch counts whole rows.
            const size_t base = static_cast<size_t>(k * form.stride);
            for (size_t i = 0; i < fields.size(); ++i) ORV_TRY(codec::encode_value(fields[i], form.values[base + i], out));
            return {};
          } else if constexpr (std::is_same_v<T, DenseRows::Columns>) {
            for (size_t i = 0; i < fields.size(); ++i) ORV_TRY(encode_cell(fields[i], form.columns[i], k, out));
            return {};
          } else {
            return fail(Error::value("raw DATA rows are copied, not encoded"));
          }
        },
        rows_.form);
  }

 private:
  Result<void> encode_dict(const Val& record, std::vector<uint8_t>& out) {
    static const val::Dict kEmpty;
    const val::Dict* d = record.if_dict();
    // A record that is no Dict is treated as an empty one, so a shape with fields refuses it for
    // its first field.
    if (!d) d = &kEmpty;
    const bool meta = has_meta_keys(*d);
    // Unknown keys are refused before fields are looked up, so a record with both an unknown key
    // and a missing field reports the key.
    for (const auto& [key, value] : *d) {
      if (!key.empty() && key[0] == '_') continue;
      if (shape_.by_name(key)) continue;
      // An accepted extra key is left out of the record bytes here; extension_cells turns it into
      // a sparse cell.
      if (meta && is_extra_key(db_, realm_, key)) continue;
      return fail(schema_error("unknown field '" + key + "' for shape " + std::to_string(shape_.shape_id) +
                               " (extensions are passed via extensions=)"));
    }
    // Walks the shape, not the Dict: fields are written in shape order however the keys are
    // ordered, and of repeated keys the first one is used.
    for (const FieldDef& f : shape_.fields) {
      const Val* value = nullptr;
      for (const auto& [key, v] : *d) {
        if (key == f.name) {
          value = &v;
          break;
        }
      }
      if (!value) return fail(schema_error("Required field '" + f.name + "' missing"));
      ORV_TRY(codec::encode_value(f, *value, out));
    }
    return {};
  }

  const Db& db_;
  const Nat& realm_;
  const schema::ShapeDef& shape_;
  const DenseRows& rows_;
  bool columns_checked_ = false;
};

// The extension cells of the batch by u: the explicit rows, then the extra
// keys of Dict records with meta keys where no explicit row gives the same
// (u, v).
Result<std::map<Nat, std::vector<CellInput>>> extension_cells(const Db& db, const Nat& realm, const Nat& u_start,
                                                               const schema::ShapeDef& shape, const DenseRows& rows,
                                                               const std::vector<dense::ExtRow>& extensions) {
  std::map<Nat, std::vector<CellInput>> by_u;
  for (const dense::ExtRow& row : extensions) {
    // Resolves each column, given as a name, a number or a v key, to its v and refuses unknown or
    // reserved ones. Rows with nothing left add no entry to by_u, so an empty map means that no
    // sparse segment is needed.
    ORV_ASSIGN(auto pairs, db.normalize_extensions(realm, row.pairs));
    if (pairs.empty()) continue;
    std::vector<CellInput>& cells = by_u[row.u];
    for (auto& [v, value] : pairs) cells.push_back(CellInput{row.u, std::move(v), std::move(value), false, 0});
  }
  const auto* dicts = std::get_if<DenseRows::Dicts>(&rows.form);
  if (!dicts) return by_u;
  // Collected before Dict keys are added, so that an explicit row beats a Dict key for the same
  // (u, v), while cells from Dicts do not shut each other out.
  std::set<std::pair<Nat, Nat>> explicit_cells;
  for (const auto& [u, cells] : by_u) {
    for (const CellInput& c : cells) explicit_cells.emplace(u, c.v);
  }
  for (size_t k = 0; k < dicts->dicts.size(); ++k) {
    const val::Dict* d = dicts->dicts[k].if_dict();
    if (!d || !has_meta_keys(*d)) continue;
    std::vector<std::pair<Val, Val>> extra;
    for (const auto& [key, value] : *d) {
      // Passes over keys that are neither fields nor extras without an error; encode_dict refuses
      // them when the record is encoded.
      if (key.empty() || key[0] == '_' || shape.by_name(key) || !is_extra_key(db, realm, key)) continue;
      extra.emplace_back(Val(key), value);
    }
    if (extra.empty()) continue;
    ORV_ASSIGN(auto pairs, db.normalize_extensions(realm, extra));
    // The u of a Dict record comes from its position in the batch, not from its "_u" value.
    const Nat u = Nat::add_u64(u_start, k);
    for (auto& [v, value] : pairs) {
      if (explicit_cells.contains({u, v})) continue;
      by_u[u].push_back(CellInput{u, std::move(v), std::move(value), false, 0});
    }
  }
  return by_u;
}

}  // namespace

// Takes records from `start` on, as many as fit into budget, and returns their area, an offset
// table starting at 0 and the next start. The returned area is a view into the caller's bytes and
// must not outlive them.
Result<dense::RawTake> Db::copy_raw_rows(std::span<const uint8_t> area, std::span<const uint32_t> offsets,
                                         uint64_t start, uint64_t budget) {
  // The whole table is checked on each call, whatever the start. A valid table begins at 0, ends
  // at the area's size and does not decrease; a table without entries is refused too.
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != area.size()) return fail(raw_table_error());
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return fail(raw_table_error());
  }
  const uint64_t n = offsets.size() - 1;
  dense::RawTake take;
  if (start >= n) {
    take.offsets.push_back(0);
    take.next = start;
    return take;
  }
  const uint64_t s = start;
  // The first record is taken without looking at the budget, so each call moves forward even when
  // one record exceeds it.
  uint64_t k = 1;
  while (s + k < n) {
    // Cost with one record more: k + 1 records need k + 2 offsets of 4 bytes, plus their bytes.
    // With offsets {0, 3, 8, 10, 17} and start 0, two records cost 12 + 8 = 20 and three cost 16 +
    // 10 = 26. The 128-bit type keeps the sum from wrapping.
    const unsigned __int128 cost = static_cast<unsigned __int128>(4) * (k + 2) + (offsets[s + k + 1] - offsets[s]);
    if (cost > budget) break;
    ++k;
  }
  if (s == 0 && k == n) {
    take.area = area;
    take.offsets.assign(offsets.begin(), offsets.end());
  } else {
    // A part of the table is moved to start at 0. From record 1 of {0, 3, 8, 10, 17} the base is
    // 3, which gives {0, 5, 7, 14}.
    const uint32_t base = offsets[s];
    take.offsets.reserve(k + 1);
    for (uint64_t i = s; i <= s + k; ++i) take.offsets.push_back(offsets[i] - base);
    take.area = area.subspan(base, offsets[s + k] - base);
  }
  take.next = s + k;
  return take;
}

// Finds the sparse cells that come into view once records of `shape` replace older ones: cells
// older than the present dense record, at a v its shape has and the new shape lacks. It resolves
// the records now in place, so it has to run before the new segments are registered.
Result<std::vector<CellInput>> Db::shape_change_tombstones(const Nat& realm, uint8_t lane,
                                                           const schema::ShapeDef& shape, const Nat& u_start,
                                                           uint64_t count) {
  std::vector<CellInput> out;
  const LaneKey key{realm, lane};
  if (!sparse.contains(key)) return out;
  auto lane_dense = dense.find(key);
  if (lane_dense == dense.end()) return out;

  // Narrows the lane's shapes to those with at least one v the new shape lacks. If none is left,
  // the loop over every u is skipped.
  std::set<uint64_t> old_shapes;
  for (uint64_t id : lane_dense->second.shapes) {
    if (id == shape.shape_id) continue;
    auto it = shapes.find(id);
    if (it == shapes.end()) continue;
    for (const FieldDef& f : it->second.fields) {
      if (!shape.by_v(f.v)) {
        old_shapes.insert(id);
        break;
      }
    }
  }
  if (old_shapes.empty()) return out;

  for (uint64_t i = 0; i < count; ++i) {
    const Nat u = Nat::add_u64(u_start, i);
    ORV_ASSIGN(std::optional<DenseSegment> seg, resolve_segment(realm, u, lane));
    if (!seg || !old_shapes.contains(seg->shape)) continue;
    ORV_ASSIGN(const schema::ShapeDef* old, shape_of(seg->shape));
    ORV_ASSIGN(vindex::MergedCellsPtr cells, sparse_updates_for_u(realm, u, lane));
    if (!cells) continue;
    for (const FieldDef& f : old->fields) {
      if (shape.by_v(f.v)) continue;
      auto c = cells->cells.find(f.v);
      // Skips a v without a cell, a cell that is a tombstone already, and a cell written in the
      // record's block or later: that one was not hidden by the record and stays visible.
      if (c == cells->cells.end() || c->second.first.is_tombstone() || c->second.second >= seg->block_id) continue;
      out.push_back(CellInput{u, f.v, Val(), true, 0});
    }
  }
  return out;
}

Result<val::Val> Db::put_dense_batch(const Nat& realm, const Nat& u_start, const DenseRows& rows,
                                     std::optional<uint64_t> shape_id, const std::vector<dense::ExtRow>& extensions,
                                     uint8_t lane, bool commit, std::optional<uint64_t> block_bytes) {
  const uint64_t n_total = rows.len();
  // Answered before realm, shape, lane and u_start are looked at, so an empty batch succeeds even
  // with an unknown realm.
  if (n_total == 0) {
    // Extension cells of records that are not written would be lost silently.
    if (!extensions.empty()) return fail(Error::value("an empty batch cannot carry extension rows"));
    Val out = Val::dict();
    out.set("records", Val(0));
    out.set("block_offset", Val());
    return out;
  }
  if (u_start == Nat(0)) return fail(Error::value("u_start must be >0"));
  auto realm_it = realms.find(realm);
  if (realm_it == realms.end()) return fail(schema_error("realm missing"));
  const std::optional<uint64_t> sid = shape_id ? shape_id : realm_it->second.default_shape_id;
  if (!sid) return fail(schema_error("no shape given/default"));
  auto shape_it = shapes.find(*sid);
  if (shape_it == shapes.end() || shape_it->second.realm_id != realm) {
    return fail(schema_error("Shape missing/does not match"));
  }
  // A copy, so the encoder's reference to it does not depend on the shapes map staying unchanged
  // during the writes.
  const schema::ShapeDef shape = shape_it->second;
  // Only NL and NR have a header flag: another lane would come back as NL.
  if (lane > 1) return fail(Error::value("lane must be 0 (NL) or 1 (NR), got " + std::to_string(lane)));

  uint64_t budget = kUnlimited;
  // A nonzero bound of the batch replaces the configured one; 0 or none falls back to it, and if
  // that is 0 too the budget stays unlimited.
  if (const uint64_t max = block_bytes && *block_bytes != 0 ? *block_bytes : config.write.max_block_bytes; max != 0) {
    // Sized with the largest u and n that a block could carry, so no block's own prefix is longer.
    // A bound of 96 with a 12-byte prefix leaves 84 bytes for table and records; a bound below the
    // prefix leaves 0, which means one record per block.
    const size_t prefix_len = data_prefix(realm, shape.shape_id, Nat::add_u64(u_start, n_total), n_total).size();
    budget = max > prefix_len ? max - prefix_len : 0;
  }

  // Extension cells are resolved and encoded before the first append, so a bad extension fails
  // while the storage is untouched.
  ORV_ASSIGN(auto ext_by_u, extension_cells(*this, realm, u_start, shape, rows, extensions));
  std::optional<sparse::EncodedSparse> ext_segment;
  if (!ext_by_u.empty()) {
    ORV_ASSIGN(ext_segment, encode_sparse_segment(realm, std::move(ext_by_u)));
  }

  // Has to come before write_blocks: once the new segments are registered, looking up these u
  // would no longer give the records being replaced.
  ORV_ASSIGN(std::vector<CellInput> tombstones, shape_change_tombstones(realm, lane, shape, u_start, n_total));

  Val sparse_stats;
  uint64_t first_off = 0, first_id = 0, total_bytes = 0;
  auto write_blocks = [&]() -> Result<void> {
    limiter::job::Meter meter(limiter::job::RIGID, limiter::job::JobPath::Write, nullptr, kMeterStep);
    RecordEncoder encoder(*this, realm, shape, rows);
    const auto* raw = std::get_if<DenseRows::Raw>(&rows.form);
    // A guess for the reservation: two bytes a field and the 4-byte table entry. It is at least 4,
    // so the divisions below are defined for a shape without fields and room cannot overflow with
    // an unlimited budget.
    const uint64_t per_record = 2 * shape.fields.size() + 4;
    Nat cursor = u_start;
    uint64_t index = 0;
    bool first = true;
    while (index < n_total) {
      std::vector<uint8_t> area_buf;
      std::span<const uint8_t> area;
      std::vector<uint32_t> offsets;
      uint64_t end = index;
      if (raw) {
        ORV_ASSIGN(dense::RawTake take, copy_raw_rows(raw->area, raw->offsets, index, budget));
        area = take.area;
        offsets = std::move(take.offsets);
        end = take.next;
      } else {
        ORV_TRY(encoder.before_block());
        const uint64_t room = std::min(budget / per_record + 1, n_total - index);
        const uint64_t hint_records = std::min(room, kMaxAreaHint / per_record);
        area_buf.reserve(static_cast<size_t>(hint_records * per_record));
        offsets.reserve(static_cast<size_t>(hint_records + 1));
        offsets.push_back(0);
        for (; end < n_total; ++end) {
          const size_t before = area_buf.size();
          ORV_TRY(encoder.encode(end, area_buf));
          const uint64_t records = end - index + 1;
          // Same cost rule as copy_raw_rows: record bytes plus records + 1 offsets. The record
          // that goes over is cut off the buffer and encoded again as the first of the next block;
          // a block's first record is kept whatever its size.
          if (records > 1 && area_buf.size() + 4 * records + 4 > budget) {
            area_buf.resize(before);
            break;
          }
          // The offset pushed next is a 32-bit number. An area this large fails the batch; it is
          // not split.
          if (area_buf.size() >= kMaxArea) {
            return fail(Error::value("a DATA batch may contain at most 4 GiB of record data"));
          }
          offsets.push_back(static_cast<uint32_t>(area_buf.size()));
        }
        area = area_buf;
      }
      const uint64_t n = end - index;

      const std::vector<uint8_t> prefix = data_prefix(realm, shape.shape_id, cursor, n);
      std::vector<uint8_t> table(4 * offsets.size());
      for (size_t i = 0; i < offsets.size(); ++i) format::put_u32(table.data() + 4 * i, offsets[i]);
      const bool last = end == n_total;

      const uint16_t flags = lane == 1 ? format::kFlagLaneNR : 0;
      // Prefix, table and area are appended as one payload in this order, which the table_off and
      // table_end computed below rely on.
      ORV_ASSIGN(auto placed, append_block_limit(dense::kBlockKind, {std::span<const uint8_t>(prefix),
                                                                     std::span<const uint8_t>(table), area},
                                                 flags, std::nullopt));
      const auto [block_off, block_id] = placed;
      const uint64_t payload_len = prefix.size() + table.size() + area.size();

      DenseSegment seg;
      seg.realm = realm;
      seg.u_start = cursor;
      seg.u_end = Nat::add_u64(cursor, n - 1);
      seg.shape = shape.shape_id;
      seg.count = n;
      seg.block_id = block_id;
      seg.block_off = block_off;
      seg.payload_off = block_off + format::kHeaderSize;
      seg.table_off = seg.payload_off + prefix.size();
      seg.table_end = seg.table_off + table.size();
      seg.payload_len = payload_len;
      seg.lane = lane;
      if (auto reg = register_segment(std::move(seg)); !reg) {
        // Takes back this one block. Caches, next id and data end are reset just when the storage
        // did shrink, so they keep matching what it holds.
        if (storage.rollback_to(block_off)) {
          invalidate_blocks_from(*caches, block_off);
          next_block_id = block_id;
          data_end = block_off;
        }
        return reg;
      }

      // The last block occurs once, so the prepared segment is moved from a single time. Without
      // extension cells sparse_stats stays None.
      if (last && ext_segment) {
        ORV_ASSIGN(sparse_stats, write_sparse_segment(realm, std::move(*ext_segment), lane));
      }
      ORV_TRY(maybe_flush_directory(0));

      total_bytes += payload_len;
      if (first) {
        first_off = block_off;
        first_id = block_id;
        first = false;
      }
      if (!last) {
        cursor = Nat::add_u64(cursor, n);
        // A cancellation can stop the batch here, between two blocks. The last block is not
        // counted.
        ORV_TRY(meter.grow(payload_len));
      }
      index = end;
    }
    // Written after every DATA block and extension cell, so the tombstones are newer than the
    // records and the old cells they hide. They do not show in the batch's statistics.
    if (!tombstones.empty()) {
      ORV_TRY(put_points_as(realm, std::move(tombstones), lane, false, std::numeric_limits<uint64_t>::max(),
                            std::nullopt));
    }
    return {};
  };
  // Errors from the encoder, the meter or an append leave the lambda early and come out of
  // write_scope, so the commit below is reached just after a full write.
  ORV_TRY(write_scope(write_blocks));
  if (commit) ORV_TRY(this->commit());

  Val out = Val::dict();
  out.set("records", Val(n_total));
  out.set("block_offset", Val(first_off));
  out.set("block_id", Val(first_id));
  // Sums the DATA payloads: no block headers, no sparse segment and no tombstones.
  out.set("bytes", Val(total_bytes));
  out.set("sparse", std::move(sparse_stats));
  out.set("lane", Val(static_cast<int>(lane)));
  out.set("lane_name", Val::str(lane == 1 ? "NR" : "NL"));
  return out;
}

}  // namespace orvdb::db
