#pragma once
// The recording's packet store and its Ogg Opus stream (RFC 7845 in RFC 3533
// pages, written by libogg).

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace audio {

// Encoded packets in capture order, each stored as a length prefix (one byte
// for a packet under 128 bytes) and its bytes, back to back in large blocks
// of pages mapped from the system. A 20 ms packet costs its own size plus one
// byte; a vector per packet would cost more in allocator overhead than the
// packets themselves. Blocks go back to the system as soon as they are freed,
// so draining the list into a stream keeps the total near one copy.
//
// A copy shares the blocks and sees only the bytes written before it was
// made; neither side writes into a block the other still holds, so a copy
// costs O(blocks) and may be read on another thread while the original grows
// (given that the copy itself was made under the lock that guards appends).
class PacketList {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;

  PacketList() = default;
  PacketList(const PacketList& other) = default;
  PacketList& operator=(const PacketList& other) = default;
  // A moved-from list is empty: its count must not outlive its blocks.
  PacketList(PacketList&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        count_(std::exchange(other.count_, 0)),
        bytes_(std::exchange(other.bytes_, 0)) {
    other.blocks_.clear();
  }
  PacketList& operator=(PacketList&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      count_ = std::exchange(other.count_, 0);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }

  // Kept for symmetry with the growable array it replaces: blocks are taken
  // as they are needed, and untouched pages of a block cost nothing.
  void reserve(std::size_t) {}
  void push_back(std::span<const uint8_t> packet);  // throws std::bad_alloc when out of memory
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint64_t byte_size() const { return bytes_; }
  void clear();

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<const uint8_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    friend class PacketList;
    const_iterator(const PacketList* list, std::size_t index);
    void settle();  // finds packet index_ and reads its length
    const PacketList* list_ = nullptr;
    std::size_t index_ = 0;
    std::size_t block_ = 0;
    std::size_t offset_ = 0;  // of the length prefix
    std::size_t prefix_ = 0;
    std::size_t length_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Hands every packet to `sink` in order and leaves the list empty, freeing
  // each block as soon as its last packet has been handed over. Stops when
  // `sink` returns false; returns whether it went through.
  template <class Sink>
  bool drain(Sink&& sink) {
    bool ok = true;
    std::size_t released = 0;
    for (auto it = begin(); it != end(); ++it) {
      while (released < it.block_) blocks_[released++].block.reset();
      if (!sink(*it)) {
        ok = false;
        break;
      }
    }
    clear();
    return ok;
  }

 private:
  // Pages mapped for this block alone; only the pages written become resident.
  struct Block {
    uint8_t* data = nullptr;
    std::size_t capacity = 0;
    explicit Block(std::size_t at_least);
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();
  };
  struct Entry {
    std::shared_ptr<Block> block;
    std::size_t used = 0;  // what this list has written or sees of the block
  };
  std::vector<Entry> blocks_;
  std::size_t count_ = 0;
  uint64_t bytes_ = 0;
};

// How a packet ends its page.
enum class EndMark { None, EndOfPage, EndOfStream };

// The Ogg page writer: one logical stream, pages appended to a byte buffer.
class OggPageWriter {
 public:
  virtual ~OggPageWriter() = default;
  // False when the writer failed; the stream written so far is then unusable.
  virtual bool write_packet(std::span<const uint8_t> packet, uint64_t granule_position, EndMark mark) = 0;
};

// libogg's writer. A page closes only at an end mark or when its segment
// table is full (255 lacing values), not at libogg's usual 4 KiB.
class LiboggPageWriter final : public OggPageWriter {
 public:
  LiboggPageWriter(uint32_t serial, std::vector<uint8_t>& out);
  // A writer in the state of `other` (its unwritten packets included) that
  // writes its further pages to `out` under `serial`.
  LiboggPageWriter(const LiboggPageWriter& other, uint32_t serial, std::vector<uint8_t>& out);
  ~LiboggPageWriter() override;
  LiboggPageWriter(const LiboggPageWriter&) = delete;
  LiboggPageWriter& operator=(const LiboggPageWriter&) = delete;
  bool write_packet(std::span<const uint8_t> packet, uint64_t granule_position, EndMark mark) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<uint8_t>& out_;
};

// The serial of a new stream: the calling thread's generator (seeded from
// the operating system) exclusive-or the process id. any thread
uint32_t draw_serial();

// The 19-byte identification header and the 25-byte comment header.
std::vector<uint8_t> opus_head(uint16_t pre_skip_48k);
std::vector<uint8_t> opus_tags();

// Writes the whole stream through `writer`: "OpusHead" and "OpusTags" on a
// page each, then the packets with granule positions P + 960 × k, the last
// one ending the stream. `pre_skip` is in 16 kHz samples; P = 3 × pre_skip
// modulo 65536. Fails with "Failed to write OpusHead", "Failed to write
// OpusTags" or "Failed to write audio packet".
qv::Result<void> write_ogg_opus(OggPageWriter& writer, const PacketList& packets, uint16_t pre_skip);

// A recording's stream, built page by page as its packets arrive: each
// page's bytes are final once its segment table is full, so a stop only
// closes the last page, and the pages are the stream's own memory (a stop
// hands them over without a copy). The bytes are those assemble_ogg_opus
// gives for the same packets and serial. The newest packet is held back
// until the next one arrives, since only the last one ends the stream.
class OggOpusBuilder {
 public:
  // The two header pages with a fresh serial. Room for hours of pages is
  // reserved as address space only: pages become resident as they are written.
  explicit OggOpusBuilder(uint16_t pre_skip = 0);
  OggOpusBuilder(uint16_t pre_skip, uint32_t serial);
  OggOpusBuilder(OggOpusBuilder&&) noexcept;
  OggOpusBuilder& operator=(OggOpusBuilder&&) noexcept;
  ~OggOpusBuilder();

  void push_back(std::span<const uint8_t> packet);  // throws std::bad_alloc when out of memory
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint32_t serial() const { return serial_; }

  // The whole stream, its last packet ending it. Leaves the builder empty.
  qv::Result<std::vector<uint8_t>> finish() &&;

  // What a snapshot copies (under the lock that guards push_back): the pages
  // so far and the unwritten tail. Finished without the lock, under a new
  // serial, it is the stream of the packets so far.
  class Copy {
   public:
    qv::Result<std::vector<uint8_t>> finish(uint32_t serial) &&;

   private:
    friend class OggOpusBuilder;
    Copy() = default;
    std::unique_ptr<std::vector<uint8_t>> pages_;  // where writer_ writes, at a fixed address
    std::unique_ptr<LiboggPageWriter> writer_;
    std::vector<uint8_t> held_;
    bool has_held_ = false;
    uint64_t granule_ = 0;
    bool failed_ = false;
  };
  Copy copy() const;

 private:
  std::unique_ptr<std::vector<uint8_t>> pages_;  // at a fixed address, for writer_
  std::unique_ptr<LiboggPageWriter> writer_;      // writes into *pages_
  std::vector<uint8_t> held_;                 // the newest packet, not yet written
  bool has_held_ = false;
  std::size_t count_ = 0;
  uint16_t p_ = 0;  // the pre-skip at 48 kHz
  uint32_t serial_ = 0;
  bool failed_ = false;  // a write failed; finish() reports it
};

// The stream as bytes, with a fresh serial.
qv::Result<std::vector<uint8_t>> assemble_ogg_opus(const PacketList& packets, uint16_t pre_skip);
// The same with the given serial.
qv::Result<std::vector<uint8_t>> assemble_ogg_opus(const PacketList& packets, uint16_t pre_skip, uint32_t serial);
// The same, consuming the packets as they are written (for a stop, which
// needs them no more): the packets and the stream are never both held whole.
qv::Result<std::vector<uint8_t>> assemble_ogg_opus(PacketList&& packets, uint16_t pre_skip);

}  // namespace audio
