/*
 * Stores encoded packets compactly and turns them into an Ogg Opus byte stream. PacketList writes
 * each packet as a 7-bit-group length prefix plus its bytes into page-mapped blocks that copies
 * share, and its iterator decodes the prefixes back into spans. LiboggPageWriter feeds packets to
 * a libogg stream and appends each emitted page to a caller's vector; it can also clone another
 * writer's pending state under a new serial. write_stream and the assemble functions write both
 * header pages and then every packet. OggOpusBuilder does the same one packet behind, and its Copy
 * snapshots the pages, rewrites their serial and closes the last page.
 */
#include "src/ogg_opus.hpp"

#include <ogg/ogg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <utility>

namespace audio {

// ---- PacketList -------------------------------------------------------------

namespace {

// Bytes of the length prefix, one per 7 bits of the length: 0 and 127 give 1, 128 gives 2, 300
// gives 2 (300 >> 7 = 2).
std::size_t prefix_size(std::size_t length) {
  std::size_t n = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++n;
  }
  return n;
}

// Rounds up to whole system pages, taking 0 as 1 so a mapping is never empty; with 4096-byte
// pages, 5000 becomes 8192.
std::size_t page_rounded(std::size_t size) {
  const auto page = std::size_t(sysconf(_SC_PAGESIZE));
  return (std::max<std::size_t>(size, 1) + page - 1) / page * page;
}

}  // namespace

// The capacity is the rounded size, so a block may hold more than asked; a failed mapping throws
// std::bad_alloc instead of leaving a null block.
PacketList::Block::Block(std::size_t at_least) : capacity(page_rounded(at_least)) {
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<uint8_t*>(p);
}

PacketList::Block::~Block() {
  if (data) munmap(data, capacity);
}

// A 60-byte packet needs 61 bytes. A packet larger than kBlockSize gets a block of its own rounded
// size, so no packet is ever split.
void PacketList::push_back(std::span<const uint8_t> packet) {
  const std::size_t prefix = prefix_size(packet.size());
  const std::size_t need = prefix + packet.size();
  // Append only to a block no copy holds. A copy made under the lock that
  // guards this call is always counted here; one released meanwhile may
  // still be, which only costs a fresh block.
  if (blocks_.empty() || blocks_.back().block.use_count() != 1 ||
      blocks_.back().block->capacity - blocks_.back().used < need)
    blocks_.push_back(Entry{std::make_shared<Block>(std::max(kBlockSize, need)), 0});
  Entry& e = blocks_.back();
  uint8_t* at = e.block->data + e.used;
  std::size_t length = packet.size();
  // Little-endian 7-bit groups, the high bit set on every byte but the last: 300 is written 0xAC
  // 0x02 (44 with the flag, then 2).
  while (length >= 0x80) {
    *at++ = uint8_t(length & 0x7f) | 0x80;
    length >>= 7;
  }
  *at++ = uint8_t(length);
  // Skipped for an empty packet, whose data pointer may be null; its one zero prefix byte alone
  // records it.
  if (!packet.empty()) std::memcpy(at, packet.data(), packet.size());
  e.used += need;
  // count_ and bytes_ count packets and their bytes; prefixes are not in byte_size.
  ++count_;
  bytes_ += packet.size();
}

// Drops this list's hold on its blocks; a block is unmapped only once no copy holds it either.
void PacketList::clear() {
  blocks_.clear();
  count_ = 0;
  bytes_ = 0;
}

// Only begin settles: the end iterator is never dereferenced, and equality compares indexes alone.
PacketList::const_iterator::const_iterator(const PacketList* list, std::size_t index) : list_(list), index_(index) {
  if (index_ == 0) settle();
}

// A packet never straddles blocks: one that did not fit starts the next.
void PacketList::const_iterator::settle() {
  if (index_ >= list_->count_) return;
  while (offset_ >= list_->blocks_[block_].used) {
    ++block_;
    offset_ = 0;
  }
  const uint8_t* p = list_->blocks_[block_].block->data + offset_;
  std::size_t length = 0;
  int shift = 0;
  prefix_ = 0;
  // Reverses push_back's prefix: 0xAC 0x02 gives 44 | 2 << 7 = 300 and leaves prefix_ at 2.
  do {
    length |= std::size_t(p[prefix_] & 0x7f) << shift;
    shift += 7;
  } while (p[prefix_++] & 0x80);
  length_ = length;
}

// The span points into the block and is valid only while the block lives; drain frees blocks
// behind the iterator, never the current one.
std::span<const uint8_t> PacketList::const_iterator::operator*() const {
  return {list_->blocks_[block_].block->data + offset_ + prefix_, length_};
}

PacketList::const_iterator& PacketList::const_iterator::operator++() {
  offset_ += prefix_ + length_;
  ++index_;
  settle();
  return *this;
}

// ---- libogg writer ------------------------------------------------------------

struct LiboggPageWriter::State {
  ogg_stream_state os{};
  bool ok = false;
  // Next packet number; 0 means nothing written yet, which marks the first packet as beginning the
  // stream.
  ogg_int64_t packetno = 0;
  std::size_t pending_lacing = 0;  // lacing values not yet on a written page
};

LiboggPageWriter::LiboggPageWriter(uint32_t serial, std::vector<uint8_t>& out)
    : state_(std::make_unique<State>()), out_(out) {
  // A failed init leaves ok false, and every write_packet then returns false without touching the
  // stream.
  state_->ok = ogg_stream_init(&state_->os, int(serial)) == 0;
}

LiboggPageWriter::LiboggPageWriter(const LiboggPageWriter& other, uint32_t serial, std::vector<uint8_t>& out)
    : state_(std::make_unique<State>()), out_(out) {
  const State& from = *other.state_;
  state_->packetno = from.packetno;
  state_->pending_lacing = from.pending_lacing;
  if (!from.ok) return;
  // libogg has no copy: the state is plain fields and three arrays of its own.
  ogg_stream_state& os = state_->os;
  // The plain copy shares other's buffers; the three pointers are replaced below with buffers of
  // the same capacity, so libogg can keep appending as it would in other.
  os = from.os;
  os.body_data = static_cast<unsigned char*>(std::malloc(std::size_t(from.os.body_storage)));
  os.lacing_vals = static_cast<int*>(std::malloc(std::size_t(from.os.lacing_storage) * sizeof(int)));
  os.granule_vals =
      static_cast<ogg_int64_t*>(std::malloc(std::size_t(from.os.lacing_storage) * sizeof(ogg_int64_t)));
  // All three are freed here because a constructor that throws never reaches the destructor.
  if (!os.body_data || !os.lacing_vals || !os.granule_vals) {
    std::free(os.body_data);
    std::free(os.lacing_vals);
    std::free(os.granule_vals);
    throw std::bad_alloc();
  }
  std::memcpy(os.body_data, from.os.body_data, std::size_t(from.os.body_fill));
  std::memcpy(os.lacing_vals, from.os.lacing_vals, std::size_t(from.os.lacing_fill) * sizeof(int));
  std::memcpy(os.granule_vals, from.os.granule_vals, std::size_t(from.os.lacing_fill) * sizeof(ogg_int64_t));
  // Only pages emitted from now on, pending packets included, carry the new serial; pages already
  // in other's output keep the old one.
  os.serialno = long(int(serial));
  state_->ok = true;
}

LiboggPageWriter::~LiboggPageWriter() {
  if (state_->ok) ogg_stream_clear(&state_->os);
}

bool LiboggPageWriter::write_packet(std::span<const uint8_t> packet, uint64_t granule_position, EndMark mark) {
  if (!state_->ok) return false;
  ogg_packet op{};
  op.packet = const_cast<unsigned char*>(packet.data());  // libogg copies it; never writes
  op.bytes = long(packet.size());
  op.b_o_s = state_->packetno == 0 ? 1 : 0;
  op.e_o_s = mark == EndMark::EndOfStream ? 1 : 0;
  op.granulepos = ogg_int64_t(granule_position);
  op.packetno = state_->packetno++;
  if (ogg_stream_packetin(&state_->os, &op) != 0) return false;

  // Lacing values this packet adds: 300 bytes take 2 (255 and 45), 510 take 3 (255, 255 and a
  // closing 0). It tells when a segment table can be full.
  state_->pending_lacing += packet.size() / 255 + 1;

  ogg_page og;
  auto append = [&] {
    out_.insert(out_.end(), og.header, og.header + og.header_len);
    out_.insert(out_.end(), og.body, og.body + og.body_len);
    // Byte 26 of a page header is its segment count; the pending count drops by it, never below
    // zero.
    const std::size_t segments = og.header[26];
    state_->pending_lacing -= std::min(segments, state_->pending_lacing);
  };
  if (mark == EndMark::EndOfPage) {
    while (ogg_stream_flush(&state_->os, &og) != 0) append();
  } else if (mark == EndMark::EndOfStream || state_->pending_lacing >= 255) {
    // With an unreachable fill target a page closes only when its segment
    // table is full or the stream ends. Asking before that would only make
    // libogg scan the pending lacing values again for every packet.
    while (ogg_stream_pageout_fill(&state_->os, &og, INT_MAX) != 0) append();
  }
  return ogg_stream_check(&state_->os) == 0;
}

// ---- the stream -------------------------------------------------------------

uint32_t draw_serial() {
  // Seeded once per thread; the process id is mixed in with exclusive-or.
  thread_local std::mt19937 generator{std::random_device{}()};
  return uint32_t(generator()) ^ uint32_t(getpid());
}

namespace {

// Little-endian, low byte first: 16000 in 4 bytes is 0x80 0x3E 0x00 0x00.
void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

void put_text(std::vector<uint8_t>& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text)); }

// Packet k, counted from 1, gets granule P + 960·k: with pre_skip 312, P is 936 and the first two
// packets get 1896 and 2856. Only packet n ends the stream, so n must equal the number for_each
// hands over.
template <class ForEachPacket>
qv::Result<void> write_stream(OggPageWriter& writer, std::size_t n, uint16_t pre_skip, ForEachPacket&& for_each) {
  const uint16_t p = uint16_t(3u * pre_skip);  // modulo 65536
  if (!writer.write_packet(opus_head(p), 0, EndMark::EndOfPage)) return qv::fail("Failed to write OpusHead");
  if (!writer.write_packet(opus_tags(), 0, EndMark::EndOfPage)) return qv::fail("Failed to write OpusTags");
  uint64_t k = 0;
  bool ok = for_each([&](std::span<const uint8_t> packet) {
    ++k;
    return writer.write_packet(packet, uint64_t(p) + 960u * k, k == n ? EndMark::EndOfStream : EndMark::None);
  });
  if (!ok) return qv::fail("Failed to write audio packet");
  return {};
}

// The reserve is about 80 bytes per packet plus header room. The writer holds out by reference, so
// its scope closes before out is returned.
template <class ForEachPacket>
qv::Result<std::vector<uint8_t>> assemble(std::size_t n, uint16_t pre_skip, ForEachPacket&& for_each) {
  const uint32_t serial = draw_serial();
  std::vector<uint8_t> out;
  out.reserve(80 * n + 200);
  {
    LiboggPageWriter writer(serial, out);
    auto written = write_stream(writer, n, pre_skip, for_each);
    if (!written) return std::unexpected(written.error());
  }
  return out;
}

}  // namespace

// Magic (8), version, channel count, pre-skip (2), rate (4), gain (2) and mapping family: 19
// bytes.
std::vector<uint8_t> opus_head(uint16_t pre_skip_48k) {
  std::vector<uint8_t> h;
  h.reserve(19);
  put_text(h, "OpusHead");
  h.push_back(1);  // version
  h.push_back(1);  // channel count
  put_le(h, pre_skip_48k, 2);
  put_le(h, 16000, 4);  // input sample rate
  put_le(h, 0, 2);      // output gain
  h.push_back(0);       // channel mapping family: mono, no table
  return h;
}

// Magic (8), vendor length (4), the 9-byte vendor string and comment count (4): 25 bytes. The
// length must stay equal to the string's size.
std::vector<uint8_t> opus_tags() {
  std::vector<uint8_t> t;
  t.reserve(25);
  put_text(t, "OpusTags");
  put_le(t, 9, 4);
  put_text(t, "Quorvelin");
  put_le(t, 0, 4);  // no user comments
  return t;
}

qv::Result<void> write_ogg_opus(OggPageWriter& writer, const PacketList& packets, uint16_t pre_skip) {
  return write_stream(writer, packets.size(), pre_skip, [&](auto&& write) {
    for (auto packet : packets)
      if (!write(packet)) return false;
    return true;
  });
}

qv::Result<std::vector<uint8_t>> assemble_ogg_opus(const PacketList& packets, uint16_t pre_skip) {
  return assemble(packets.size(), pre_skip, [&](auto&& write) {
    for (auto packet : packets)
      if (!write(packet)) return false;
    return true;
  });
}

qv::Result<std::vector<uint8_t>> assemble_ogg_opus(const PacketList& packets, uint16_t pre_skip, uint32_t serial) {
  std::vector<uint8_t> out;
  {
    LiboggPageWriter writer(serial, out);
    auto written = write_ogg_opus(writer, packets, pre_skip);
    if (!written) return std::unexpected(written.error());
  }
  return out;
}

// Moving into a local empties the caller's list at once; drain frees each block after its packets
// are written, and clear frees the last.
qv::Result<std::vector<uint8_t>> assemble_ogg_opus(PacketList&& packets, uint16_t pre_skip) {
  PacketList owned = std::move(packets);
  return assemble(owned.size(), pre_skip, [&](auto&& write) { return owned.drain(write); });
}


// ---- the stream built as packets arrive ------------------------------------------

namespace {

// About six hours of speech at 24 kbit/s; only what is written becomes resident.
constexpr std::size_t kReservedStreamBytes = 64u << 20;
constexpr std::size_t kHeldPacketBytes = 4000;  // the largest packet a frame gives

// The serial of every page from `from` on, with each page's checksum anew.
void reserial(std::vector<uint8_t>& bytes, std::size_t from, uint32_t serial) {
  std::size_t at = from;  // every page here was written by libogg: whole and well-formed
  while (at + 27 <= bytes.size()) {
    uint8_t* h = bytes.data() + at;
    const std::size_t segments = h[26];
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += h[27 + i];
    for (int i = 0; i < 4; ++i) h[14 + i] = uint8_t(serial >> (8 * i));
    // The ogg_page views the bytes in place, so the checksum is rewritten in the header and covers
    // the new serial.
    ogg_page page{h, long(27 + segments), h + 27 + segments, long(body)};
    ogg_page_checksum_set(&page);
    at += 27 + segments + body;
  }
}

}  // namespace

OggOpusBuilder::OggOpusBuilder(uint16_t pre_skip) : OggOpusBuilder(pre_skip, draw_serial()) {}

OggOpusBuilder::OggOpusBuilder(uint16_t pre_skip, uint32_t serial)
    : pages_(std::make_unique<std::vector<uint8_t>>()), p_(uint16_t(3u * pre_skip)), serial_(serial) {
  pages_->reserve(kReservedStreamBytes);
  held_.reserve(kHeldPacketBytes);
  writer_ = std::make_unique<LiboggPageWriter>(serial, *pages_);
  failed_ = !writer_->write_packet(opus_head(p_), 0, EndMark::EndOfPage) ||
            !writer_->write_packet(opus_tags(), 0, EndMark::EndOfPage);
}

OggOpusBuilder::OggOpusBuilder(OggOpusBuilder&&) noexcept = default;
OggOpusBuilder& OggOpusBuilder::operator=(OggOpusBuilder&&) noexcept = default;
OggOpusBuilder::~OggOpusBuilder() = default;

// Writes the packet held before at its own granule, since count_ is still its index. The first
// push only holds; the second writes packet 1 at P + 960 and holds packet 2. A moved-from builder
// has no writer and is marked failed.
void OggOpusBuilder::push_back(std::span<const uint8_t> packet) {
  if (!writer_) failed_ = true;
  if (has_held_ && !failed_)
    failed_ = !writer_->write_packet(held_, uint64_t(p_) + 960u * count_, EndMark::None);
  held_.assign(packet.begin(), packet.end());
  has_held_ = true;
  ++count_;
}

// The held packet gets EndOfStream at P + 960·count_, the granule write_stream gives the last
// packet. The pages are taken before every member is reset, so the builder ends empty either way.
qv::Result<std::vector<uint8_t>> OggOpusBuilder::finish() && {
  bool failed = failed_ || !writer_;
  if (has_held_ && !failed) failed = !writer_->write_packet(held_, uint64_t(p_) + 960u * count_, EndMark::EndOfStream);
  std::vector<uint8_t> out = pages_ ? std::move(*pages_) : std::vector<uint8_t>();
  writer_.reset();
  pages_.reset();
  held_ = {};
  has_held_ = false;
  count_ = 0;
  failed_ = true;  // finished: nothing more can be added
  if (failed) return qv::fail("Failed to write audio packet");
  return out;
}

// Copies the bytes rather than sharing them, so the copy can be finished without the builder's
// lock. The held packet's granule is fixed now because the builder's count_ keeps moving.
OggOpusBuilder::Copy OggOpusBuilder::copy() const {
  Copy c;
  c.failed_ = failed_ || !writer_;
  if (c.failed_) return c;
  c.pages_ = std::make_unique<std::vector<uint8_t>>();
  c.pages_->reserve(pages_->size() + 2 * kHeldPacketBytes);  // room for the last page
  c.pages_->assign(pages_->begin(), pages_->end());
  c.writer_ = std::make_unique<LiboggPageWriter>(*writer_, serial_, *c.pages_);
  c.held_ = held_;
  c.has_held_ = has_held_;
  c.granule_ = uint64_t(p_) + 960u * count_;
  return c;
}

// Every page written so far, headers included, gets the new serial and checksum. A second clone
// under that serial then closes the last page. The first clone is reset before that write, which
// frees its libogg buffers. With no held packet, only the pages so far come back.
qv::Result<std::vector<uint8_t>> OggOpusBuilder::Copy::finish(uint32_t serial) && {
  if (failed_) return qv::fail("Failed to write audio packet");
  reserial(*pages_, 0, serial);
  {
    // Its further pages, the last one, carry the new serial from the start.
    LiboggPageWriter writer(*writer_, serial, *pages_);
    writer_.reset();
    if (has_held_ && !writer.write_packet(held_, granule_, EndMark::EndOfStream))
      return qv::fail("Failed to write audio packet");
  }
  return std::move(*pages_);
}

}  // namespace audio
