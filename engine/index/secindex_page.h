// Persisted secondary index trees: the byte formats of their blocks, the
// writer that builds a tree bottom-up in one pass over ascending keys, and
// the decoding of pages.
//
// A tree lives in the append-only block file: leaf pages "SL28", inner pages
// "SN28" and posting chunks "SC28" are blocks of kind 15; the root "SI28"
// (kind 7) carries the top page inside itself. Integers are unsigned LEB128
// varints; page bodies and large payloads are zlib streams at level 1.
//
//   root:  "SI28" index-id source entries height body-len zlib(body)
//   page:  "SL28"|"SN28" index-id level body-len zlib(body)
//   chunk: "SC28" index-id, then zlib streams of large payloads
//   leaf body:  n-chunks (offset id)*, n, entries in key order:
//               key-len key count codec loc (0: len bytes | 1: chunk rel clen)
//   inner body: n, entries: key-len key child-offset child-id (the key is the
//               first key of the child's subtree)
//
// The writer takes the storage handle since it only appends blocks. Its
// `finish` returns the root payload; the caller writes it as one kind-7
// block with the same lane flag. After a failed write the kind-15 blocks
// already written stay in the file, but no root refers to them.
//
// The readers take bytes from the file, so every fault is a Corruption error
// (texts beside each call); nothing is repaired, and nothing reserves more
// than the bytes it was given can hold.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/index/page_deflate.h"
#include "engine/index/payload_codec.h"
#include "engine/storage/db.h"
#include "engine/value/error.h"

namespace orvdb::db::secindex {

inline constexpr uint8_t kRootMagic[4] = {'S', 'I', '2', '8'};
inline constexpr uint8_t kLeafMagic[4] = {'S', 'L', '2', '8'};
inline constexpr uint8_t kInnerMagic[4] = {'S', 'N', '2', '8'};
inline constexpr uint8_t kChunkMagic[4] = {'S', 'C', '2', '8'};

// Payloads above this are compressed into chunks; up to it they stay inline.
inline constexpr size_t kInlineMax = 256;
// A chunk closes before a payload would take it past this (a single larger
// payload makes a larger chunk).
inline constexpr size_t kChunkTarget = 1u << 20;
// Leaf estimate and inner entry bytes at which a page closes.
inline constexpr size_t kPageTarget = 4096;
// Pages are written at levels 0 to 62; readers accept heights up to 64.
inline constexpr uint64_t kMaxWriteLevel = 62;
inline constexpr uint64_t kMaxHeight = 64;
inline constexpr int kZlibLevel = 1;


// Where a leaf entry's payload is.
struct SecLocation {
  enum class Kind : uint8_t { Inline = 0, Chunk = 1 };
  Kind kind = Kind::Inline;
  std::vector<uint8_t> payload;  // Inline: the payload bytes
  uint64_t block_offset = 0;     // Chunk: the chunk block,
  uint64_t block_id = 0;
  uint64_t rel = 0;   // the stream's position in the chunk payload (from its magic)
  uint64_t clen = 0;  // and its compressed length
  bool operator==(const SecLocation&) const = default;
};

// A decoded leaf entry.
struct SecEntry {
  std::vector<uint8_t> key;
  uint64_t count = 0;
  uint8_t codec = 0;
  SecLocation location;
  bool operator==(const SecEntry&) const = default;
};

// A decoded page: its body and where each entry starts. Shared read-only
// once built. Entry indexes passed to the accessors are below size().
struct SecPage {
  std::vector<uint8_t> body;
  std::vector<uint32_t> offsets;
  std::vector<std::pair<uint64_t, uint64_t>> chunks;  // (block offset, block id); leaves only
  uint64_t level = 0;  // 0 = leaf

  size_t size() const noexcept { return offsets.size(); }
  // The encoded key of entry i, a slice of the body.
  // "SECONDARY page key outside the page", varint faults ("SECONDARY key").
  Result<std::span<const uint8_t>> key_at(size_t i) const;
  // Leaf entry i. "SECONDARY width missing", "SECONDARY location missing",
  // "SECONDARY payload codec invalid", "SECONDARY inline posting outside the
  // page", "SECONDARY chunk index invalid", "SECONDARY location kind invalid",
  // varint faults.
  Result<SecEntry> entry(size_t i) const;
  // The same into `out`, reusing its storage (for walks over many entries).
  Result<void> entry_into(size_t i, SecEntry& out) const;
  // Inner entry i: the child's (block offset, block id); varint faults
  // ("SECONDARY child").
  Result<std::pair<uint64_t, uint64_t>> child(size_t i) const;
};

// The head of a root payload, read after its magic (which the caller
// checks); `pos` is where the top page's body length follows.
struct RootHead {
  uint64_t index_id = 0;
  uint64_t source = 0;
  uint64_t entries = 0;
  uint64_t height = 0;
  size_t pos = 0;
};
// Varint faults; "SECONDARY tree height invalid" above 64.
Result<RootHead> parse_root_head(std::span<const uint8_t> payload);

// A page body inflated to exactly `expected` bytes.
// "SECONDARY page zlib-corrupt: {decompressor text}",
// "SECONDARY page length mismatch".
Result<std::vector<uint8_t>> inflate(std::span<const uint8_t> data, uint64_t expected);

// The page of a body: a leaf at level 0, else inner. "SECONDARY page too
// large", "SECONDARY key outside the page", "SECONDARY entry incomplete",
// "SECONDARY inline posting outside the page", "SECONDARY page trailing
// bytes", varint faults.
Result<SecPage> parse_body(uint64_t level, std::vector<uint8_t> body);

// A finished page held back until another page of its level follows.
struct PendingPage {
  std::vector<uint8_t> first_key;
  // A leaf whose parts a helper joins: its chunk table and entry count
  // (else empty), with its entries in `body`.
  std::vector<uint8_t> head;
  std::vector<uint8_t> body;
};

// One level of the writer.
struct LevelW {
  std::vector<uint8_t> entries;                  // the inner page being filled (unused at level 0)
  std::optional<std::vector<uint8_t>> first_key;  // of that page
  std::optional<PendingPage> pending;
  uint64_t count = 0;    // entries of the page being filled
  uint64_t written = 0;  // pages written at this level
};

// What `finish` hands back.
struct SecFinish {
  std::vector<uint8_t> root;  // the kind-7 payload
  uint64_t bytes = 0;         // payload bytes of the kind-15 blocks written
  uint64_t blocks = 0;        // kind-15 blocks written
};

// Builds one tree of one (index, lane). Keys arrive in ascending order.
class SecWriter {
 public:
  SecWriter(uint64_t index_id, uint8_t lane);

  // One leaf entry; may write chunk, leaf and inner blocks.
  // Value "SECONDARY keys must arrive in ascending order" for a key below
  // the previous one, or equal to it with a tag below 8 (equal JSON keys
  // are accepted); block write errors pass on.
  // `stored`, when not empty, is a zlib stream of `payload` kept from an
  // older tree: a chunked payload takes it as it is instead of being
  // compressed again. With helpers, a payload to compress is handed to them
  // and its entry (with those after it) is entered once its stream is back,
  // so a block write error may come from a later call or `finish`.
  Result<void> add(StorageDb& db, std::span<const uint8_t> key, uint64_t count, uint8_t codec,
                   std::span<const uint8_t> payload, std::span<const uint8_t> stored = {});
  // Closes the tree. Value "SECONDARY tree would exceed the maximum height";
  // block write errors pass on.
  Result<SecFinish> finish(StorageDb& db, uint64_t source) &&;

  // Handed every leaf and inner page, decoded, once its block is written
  // (block offset, page), so that readers can keep it.
  using PageSink = std::function<void(uint64_t offset, SecPage page)>;
  void keep_pages(PageSink sink) { sink_ = std::move(sink); }

  // Threads that compress leaf pages beside the caller (default:
  // `PageDeflater::default_helpers()`; 0: all on the calling thread). The
  // blocks and their bytes are the same either way. Before the first add.
  void set_helpers(unsigned n) { helpers_ = n; }

 private:
  // The entry as `add` takes it, its payload either inline or, `chunked`,
  // the zlib stream `bytes`.
  Result<void> enter(StorageDb& db, std::span<const uint8_t> key, uint64_t count, uint8_t codec, bool chunked,
                     std::span<const uint8_t> bytes);
  // Enters the held entries in order: all of them (`all`), or those whose
  // streams are back and as many more as bring the hold under its bound.
  Result<void> release(StorageDb& db, bool all);
  PageDeflater& deflater();
  Result<void> flush_chunk(StorageDb& db);
  Result<void> finish_leaf(StorageDb& db);
  Result<void> push_page(StorageDb& db, size_t level, PendingPage page);
  Result<void> write_page(StorageDb& db, size_t level, PendingPage page);
  // Appends a compressed page, hands it to the sink (`decoded`: already
  // parsed) and enters it in its parent.
  Result<void> place(StorageDb& db, size_t level, PendingPage page, std::span<const uint8_t> z,
                     std::optional<SecPage> decoded = std::nullopt);
  // Places the queued leaves: all of them, or (`all` false) those already
  // compressed and as many more as bring the queue under its bound.
  Result<void> drain(StorageDb& db, bool all);
  Result<void> finish_inner(StorageDb& db, size_t level);
  Result<std::pair<uint64_t, uint64_t>> append(StorageDb& db, std::span<const uint8_t> head,
                                               std::span<const uint8_t> rest);
  std::span<const uint8_t> last_key() const;

  uint64_t index_id_;
  uint16_t flags_;
  std::vector<LevelW> levels_;
  // The open leaf's entries, encoded as its body holds them.
  std::vector<uint8_t> leaf_;
  size_t npending_ = 0;
  size_t first_at_ = 0;  // where the open leaf's first and last keys start
  size_t first_len_ = 0;
  size_t last_at_ = 0;
  size_t last_len_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> chunk_table_;
  std::vector<uint8_t> chunk_;
  size_t chunk_header_len_ = 0;
  std::vector<uint8_t> last_key_;  // the last key of the leaves closed
  bool has_last_ = false;
  uint64_t estimate_ = 0;
  uint64_t total_ = 0;
  uint64_t bytes_ = 0;
  uint64_t blocks_ = 0;
  PageSink sink_;
  unsigned helpers_ = PageDeflater::default_helpers();
  std::unique_ptr<PageDeflater> deflater_;
  // Entries waiting behind a payload the helpers compress, in add order.
  struct Held {
    std::vector<uint8_t> key;
    uint64_t count = 0;
    uint8_t codec = 0;
    bool chunked = false;
    bool deflating = false;      // its stream comes from the helpers
    std::vector<uint8_t> bytes;  // else the inline payload or kept stream
  };
  std::deque<Held> held_;
  size_t held_bytes_ = 0;
  // Emptied leaf parts back from the helpers, (head, entries), for reuse.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> spare_;
};

}  // namespace orvdb::db::secindex
