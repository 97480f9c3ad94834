// The Ogg Opus recording stream, read back byte by byte with a page parser
// and CRC of the test's own, and decoded independently with libopusfile.

#include "src/audio.hpp"
#include "src/ogg_opus.hpp"

#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

// RFC 3533's CRC-32: polynomial 0x04c11db7, no reflection, initial value 0,
// over the page with its checksum field set to zero.
uint32_t ogg_crc(const uint8_t* page, std::size_t size) {
  // The table is built once, on the first call. Each entry is the byte shifted into the top of the
  // register and run through eight MSB-first steps of the polynomial.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : (r << 1);
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const uint8_t byte = (i >= 22 && i < 26) ? 0 : page[i];  // the checksum field itself
    // The table-driven update processes one byte per step, most significant bit first, matching
    // the bitwise loop that built the table.
    crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xff];
  }
  return crc;
}

// Reads a little-endian unsigned value of the given byte count, starting from the last byte.
uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One page as read off its header. crc is the stored checksum, and computed_crc is this file's own
// CRC over the same bytes.
struct Page {
  uint8_t version = 0;
  uint8_t flags = 0;
  uint64_t granule = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  uint32_t crc = 0;
  uint32_t computed_crc = 0;
  std::vector<uint8_t> lacing;
  std::vector<uint8_t> body;
};

// Header offsets: 4 version, 5 flags, 6 granule (8 bytes), 14 serial, 18 sequence, 22 checksum, 26
// segment count. The body length is the sum of the lacing values. A short tail or a missing
// capture pattern fails the test and ends parsing.
std::vector<Page> parse_pages(const std::vector<uint8_t>& s) {
  std::vector<Page> pages;
  std::size_t at = 0;
  while (at < s.size()) {
    EXPECT_GE(s.size() - at, 27u);
    if (s.size() - at < 27 || std::memcmp(&s[at], "OggS", 4) != 0) {
      ADD_FAILURE() << "no page at " << at;
      break;
    }
    Page p;
    p.version = s[at + 4];
    p.flags = s[at + 5];
    p.granule = le(&s[at + 6], 8);
    p.serial = uint32_t(le(&s[at + 14], 4));
    p.sequence = uint32_t(le(&s[at + 18], 4));
    p.crc = uint32_t(le(&s[at + 22], 4));
    const std::size_t nseg = s[at + 26];
    p.lacing.assign(s.begin() + at + 27, s.begin() + at + 27 + nseg);
    std::size_t body = 0;
    for (auto l : p.lacing) body += l;
    const std::size_t header = 27 + nseg;
    p.body.assign(s.begin() + at + header, s.begin() + at + header + body);
    p.computed_crc = ogg_crc(&s[at], header + body);
    pages.push_back(std::move(p));
    at += header + body;
  }
  return pages;
}

// The packets of the stream, joined across pages by their lacing values.
std::vector<std::vector<uint8_t>> parse_packets(const std::vector<Page>& pages) {
  // Unlike audio_packets in the lifecycle tests, this keeps the two header packets. A packet whose
  // last lacing value on a page is 255 continues into the next page's first segment.
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> current;
  for (const auto& p : pages) {
    std::size_t at = 0;
    for (auto l : p.lacing) {
      current.insert(current.end(), p.body.begin() + at, p.body.begin() + at + l);
      at += l;
      if (l < 255) packets.push_back(std::exchange(current, {}));
    }
  }
  return packets;
}

// Byte 0 of each packet carries its index modulo 256, so reordered packets no longer compare
// equal.
audio::PacketList packets_of(std::size_t count, std::size_t size, uint8_t fill = 0xA5) {
  audio::PacketList list;
  std::vector<uint8_t> packet(size, fill);
  for (std::size_t i = 0; i < count; ++i) {
    packet[0] = uint8_t(i);
    list.push_back(packet);
  }
  return list;
}

// On failure, this records a test failure and returns an empty vector, so the parse that follows
// finds no pages.
std::vector<uint8_t> assemble(const audio::PacketList& packets, uint16_t pre_skip) {
  auto r = audio::assemble_ogg_opus(packets, pre_skip);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<uint8_t>{};
}

// The exact OpusHead and OpusTags bodies expected below for a lookahead of 104.
constexpr uint8_t kHead312[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01, 0x80, 0x3e, 0, 0, 0, 0, 0};
constexpr uint8_t kTags[25] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 9,   0,   0,   0,   'Q',
                               'u', 'o', 'r', 'v', 'e', 'l', 'i', 'n', 0, 0, 0, 0};

}  // namespace

// On the header pages, flag 0x02 marks the beginning of the stream. Their granule position is 0
// and they take sequence numbers 0 and 1.
TEST(OggOpusStream, HeaderPagesHoldOnePacketEach) {
  auto pages = parse_pages(assemble(packets_of(3, 60), 104));
  ASSERT_GE(pages.size(), 2u);
  const Page& head = pages[0];
  EXPECT_EQ(head.flags, 0x02);
  EXPECT_EQ(head.granule, 0u);
  EXPECT_EQ(head.sequence, 0u);
  EXPECT_EQ(head.lacing, std::vector<uint8_t>{19});
  EXPECT_EQ(head.body, std::vector<uint8_t>(std::begin(kHead312), std::end(kHead312)));
  const Page& tags = pages[1];
  EXPECT_EQ(tags.flags, 0x00);
  EXPECT_EQ(tags.granule, 0u);
  EXPECT_EQ(tags.sequence, 1u);
  EXPECT_EQ(tags.lacing, std::vector<uint8_t>{25});
  EXPECT_EQ(tags.body, std::vector<uint8_t>(std::begin(kTags), std::end(kTags)));
}

// 700 packets of 61 bytes need one lacing value each, and a page closes at 255 values: 255 + 255 +
// 190 over three audio pages.
TEST(OggOpusStream, EveryPageIsWellFormed) {
  auto bytes = assemble(packets_of(700, 61), 104);
  ASSERT_EQ(std::memcmp(bytes.data(), "OggS", 4), 0);
  auto pages = parse_pages(bytes);
  ASSERT_EQ(pages.size(), 2u + 3u);  // 255 + 255 + 190
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].version, 0);
    EXPECT_EQ(pages[i].sequence, i);
    EXPECT_EQ(pages[i].serial, pages[0].serial);
    EXPECT_EQ(pages[i].crc, pages[i].computed_crc);
    // Only the first page carries the begin flag, and only the last carries the end flag 0x04.
    EXPECT_EQ(pages[i].flags & 0x02, i == 0 ? 0x02 : 0);
    EXPECT_EQ(pages[i].flags & 0x04, i + 1 == pages.size() ? 0x04 : 0);
  }
}

TEST(OggOpusStream, AudioPagesCloseAt255LacingValuesOrAtTheEnd) {
  struct Case {
    std::size_t packets;
    std::size_t size;
    uint16_t pre_skip;
    // each audio page: lacing value count, flags, granule position
    std::vector<std::tuple<std::size_t, uint8_t, uint64_t>> pages;
  };
  // The granule position is counted at 48 kHz: the pre-skip 104 × 3 = 312, plus 960 for each
  // packet completed on or before that page.
  const uint64_t P = 312;
  // 255 packets fill one page exactly, and that page takes the end flag without an empty page
  // after it. A 255-byte packet needs lacing values 255 and 0, so two such packets use 4.
  std::vector<Case> cases = {
      {3, 60, 104, {{3, 0x04, P + 2880}}},
      {300, 60, 104, {{255, 0x00, P + 960 * 255}, {45, 0x04, P + 960 * 300}}},
      {1, 60, 0, {{1, 0x04, 960}}},
      {255, 60, 104, {{255, 0x04, P + 960 * 255}}},
      {2, 255, 104, {{4, 0x04, P + 1920}}},
      // pre-skip 30000 × 3 = 90000, kept to 16 bits: 24464
      {2, 10, 30000, {{2, 0x04, 24464 + 1920}}},
      // two packets of 201 lacing values each: the first page fills up inside
      // the second packet, which continues on the next page
      {2, 255 * 200, 104, {{255, 0x00, P + 960}, {147, 0x05, P + 1920}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.packets << " packets of " << cs.size);
    auto list = packets_of(cs.packets, cs.size);
    auto pages = parse_pages(assemble(list, cs.pre_skip));
    ASSERT_EQ(pages.size(), 2 + cs.pages.size());
    for (std::size_t i = 0; i < cs.pages.size(); ++i) {
      const auto& [lacing, flags, granule] = cs.pages[i];
      const Page& p = pages[2 + i];
      EXPECT_EQ(p.lacing.size(), lacing) << i;
      EXPECT_EQ(p.flags, flags) << i;
      EXPECT_EQ(p.granule, granule) << i;
      EXPECT_EQ(p.sequence, 2 + i);
    }
    // The packets come back whole and in order.
    auto back = parse_packets(pages);
    ASSERT_EQ(back.size(), cs.packets + 2);
    std::size_t k = 0;
    // Index 2 onward skips the OpusHead and OpusTags packets.
    for (auto p : list) EXPECT_TRUE(std::ranges::equal(back[2 + k++], p));
  }
}

// 60 needs {60}, 255 needs {255, 0}, 0 needs {0}, 510 needs {255, 255, 0} and 300 needs {255, 45}.
// That is nine values, all on one audio page.
TEST(OggOpusStream, LacingOfSmallAndBoundaryPackets) {
  audio::PacketList list;
  list.push_back(std::vector<uint8_t>(60, 1));
  list.push_back(std::vector<uint8_t>(255, 2));
  list.push_back(std::vector<uint8_t>(0));
  list.push_back(std::vector<uint8_t>(510, 3));
  list.push_back(std::vector<uint8_t>(300, 4));
  auto pages = parse_pages(assemble(list, 104));
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].lacing, (std::vector<uint8_t>{60, 255, 0, 0, 255, 255, 0, 255, 45}));
}

// With no audio, no page carries the end flag.
TEST(OggOpusStream, NoPacketsGiveOnlyTheHeaderPages) {
  auto pages = parse_pages(assemble(audio::PacketList{}, 104));
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& p : pages) EXPECT_EQ(p.flags & 0x04, 0);
}

// Without a given serial, each assembly picks its own. Every other header and body byte is the
// same, and the checksums differ only because they cover the serial.
TEST(OggOpusStream, TwoStreamsDifferOnlyInSerialAndChecksums) {
  auto list = packets_of(400, 57);
  auto a = assemble(list, 104);
  auto b = assemble(list, 104);
  ASSERT_EQ(a.size(), b.size());
  auto pa = parse_pages(a), pb = parse_pages(b);
  EXPECT_NE(pa[0].serial, pb[0].serial);
  // Blank each page's serial and checksum: the rest is identical.
  auto blank = [](std::vector<uint8_t> s) {
    std::size_t at = 0;
    while (at < s.size()) {
      std::memset(&s[at + 14], 0, 4);
      std::memset(&s[at + 22], 0, 4);
      std::size_t nseg = s[at + 26], body = 0;
      for (std::size_t i = 0; i < nseg; ++i) body += s[at + 27 + i];
      at += 27 + nseg + body;
    }
    return s;
  };
  EXPECT_EQ(blank(a), blank(b));
  // Consuming the packets writes the same stream.
  auto consumed = audio::assemble_ogg_opus(audio::PacketList(list), 104);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(blank(*consumed), blank(a));
}

TEST(OggOpusStream, WriterFailuresNameTheFailedPart) {
  struct FailingWriter : audio::OggPageWriter {
    int fail_at;
    int calls = 0;
    explicit FailingWriter(int n) : fail_at(n) {}
    // The post-increment compares each call's 0-based index. Call 0 is OpusHead, 1 is OpusTags,
    // and 2 to 6 are the five audio packets, so 6 fails on the last packet.
    bool write_packet(std::span<const uint8_t>, uint64_t, audio::EndMark) override { return calls++ != fail_at; }
  };
  struct Case { int fail_at; const char* message; };
  for (auto [fail_at, message] : std::vector<Case>{{0, "Failed to write OpusHead"},
                                                   {1, "Failed to write OpusTags"},
                                                   {2, "Failed to write audio packet"},
                                                   {6, "Failed to write audio packet"}}) {
    FailingWriter w(fail_at);
    auto r = audio::write_ogg_opus(w, packets_of(5, 40), 104);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
    // The write stops at the first refused call, so the call count is the failing index plus one.
    EXPECT_EQ(w.calls, fail_at + 1);  // nothing is written after the failure
  }
}

// The encoder's lookahead of 104 at 16 kHz is written as a pre-skip of 312 at 48 kHz. 400 frames
// of 320 samples make 8 s, or 960 × 400 − 312 = 383688 decoded samples.
TEST(OggOpusStream, DecodesWithLibopusfileTo960nMinusPreSkipSamples) {
  // Real packets: a 440 Hz tone through the recording's encoder settings.
  int err = 0;
  audio::Encoder enc(opus_encoder_create(16000, 1, audio::kOpusApplication, &err));
  ASSERT_EQ(opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(audio::kBitrate)), OPUS_OK);
  opus_int32 lookahead = 0;
  ASSERT_EQ(opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead)), OPUS_OK);
  EXPECT_EQ(lookahead, 104);
  audio::PacketList packets;
  std::vector<float> frame(320);
  for (int n = 0; n < 400; ++n) {
    for (int i = 0; i < 320; ++i) frame[i] = 0.5f * std::sin(2 * M_PI * 440 * (n * 320 + i) / 16000.0);
    audio::encode_frame(enc.get(), frame, packets);
  }
  ASSERT_EQ(packets.size(), 400u);
  auto bytes = assemble(packets, uint16_t(lookahead));

  OggOpusFile* of = op_open_memory(bytes.data(), bytes.size(), &err);
  ASSERT_NE(of, nullptr) << err;
  const OpusHead* head = op_head(of, -1);
  EXPECT_EQ(head->channel_count, 1);
  EXPECT_EQ(head->pre_skip, 312u);
  EXPECT_EQ(head->input_sample_rate, 16000u);
  EXPECT_STREQ(op_tags(of, -1)->vendor, "Quorvelin");
  EXPECT_EQ(op_tags(of, -1)->comments, 0);
  EXPECT_EQ(op_pcm_total(of, -1), 960 * 400 - 312);
  std::vector<float> pcm(5760);
  long decoded = 0;
  double energy = 0;
  for (int r; (r = op_read_float(of, pcm.data(), int(pcm.size()), nullptr)) > 0; decoded += r)
    for (int i = 0; i < r; ++i) energy += double(pcm[i]) * pcm[i];
  EXPECT_EQ(decoded, 960 * 400 - 312);
  // A sine of peak 0.5 has an RMS of 0.5 / √2 ≈ 0.354.
  EXPECT_NEAR(std::sqrt(energy / double(decoded)), 0.5 / std::sqrt(2.0), 0.05);  // the tone's RMS
  op_free(of);
}

// ---- the packet store -------------------------------------------------------------

TEST(PacketList, KeepsPacketsOfAnySizeInOrderAcrossBlocks) {
  std::mt19937 g(9);
  std::vector<std::vector<uint8_t>> expected;
  audio::PacketList list;
  for (int i = 0; i < 3000; ++i) {
    // Index 0 and every 97th index are 4000 bytes, other multiples of 89 are empty, and index 1500
    // is 70000 bytes. The rest are 0 to 199 bytes, so packets both fill blocks and exceed them.
    std::size_t size = (i % 97 == 0) ? 4000 : (i % 89 == 0) ? 0 : (i == 1500) ? 70000 : g() % 200;
    std::vector<uint8_t> p(size);
    for (auto& b : p) b = uint8_t(g());
    list.push_back(p);
    expected.push_back(std::move(p));
  }
  auto collect = [](const audio::PacketList& l) {
    std::vector<std::vector<uint8_t>> out;
    for (auto p : l) out.emplace_back(p.begin(), p.end());
    return out;
  };
  EXPECT_EQ(list.size(), 3000u);
  EXPECT_EQ(collect(list), expected);
  std::size_t bytes = 0;
  for (const auto& p : expected) bytes += p.size();
  EXPECT_EQ(list.byte_size(), bytes);
  // Copies share what was written before them; each side then grows alone.
  audio::PacketList copy = list;
  EXPECT_EQ(collect(copy), expected);
  copy.push_back(std::vector<uint8_t>{1, 2, 3});
  list.push_back(std::vector<uint8_t>{4, 5});
  auto with = [](auto v, std::vector<uint8_t> p) {
    v.push_back(std::move(p));
    return v;
  };
  EXPECT_EQ(collect(copy), with(expected, {1, 2, 3}));
  EXPECT_EQ(collect(list), with(expected, {4, 5}));
  expected.push_back({4, 5});
  copy = audio::PacketList();  // the original outlives its copies' blocks
  EXPECT_EQ(collect(list), expected);

  std::vector<std::vector<uint8_t>> drained;
  // drain hands over each packet in order and reports true when every callback accepted. It leaves
  // the list empty, with a byte size of 0.
  EXPECT_TRUE(list.drain([&](std::span<const uint8_t> p) {
    drained.emplace_back(p.begin(), p.end());
    return true;
  }));
  EXPECT_EQ(drained, expected);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.byte_size(), 0u);
}

TEST(PacketList, AMovedFromListIsEmptyAndUsable) {
  auto list = packets_of(1000, 60);
  // A move must also reset the source's counts and iterators, not just hand over its blocks.
  audio::PacketList taken = std::move(list);
  EXPECT_EQ(taken.size(), 1000u);
  // Once its blocks have gone, the old list must not claim their packets.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.byte_size(), 0u);
  EXPECT_EQ(std::distance(list.begin(), list.end()), 0);
  list.push_back(std::vector<uint8_t>{7, 8});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(*list.begin(), std::vector<uint8_t>{7, 8}));

  audio::PacketList assigned;
  assigned = std::move(taken);
  EXPECT_EQ(assigned.size(), 1000u);
  EXPECT_TRUE(taken.empty());

  // A consuming assembly leaves the caller's list empty, not dangling.
  auto stream = audio::assemble_ogg_opus(std::move(assigned), 104);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(std::distance(assigned.begin(), assigned.end()), 0);
  EXPECT_EQ(parse_packets(parse_pages(*stream)).size(), 1002u);
}

// The stream paged as packets arrive is byte for byte the stream assembled
// at once from the same packets and serial, for page boundaries on both
// sides of 255 lacing values and for packets that span pages; a copy taken
// on the way (a snapshot) is the stream of the packets so far under its own
// serial, and taking it changes nothing in the final stream.
TEST(OggOpusBuilder, PagesAsPacketsArriveExactlyAsTheWholeAssembly) {
  struct Sizes {
    const char* what;
    std::size_t min, max;
  };
  const Sizes sizes[] = {{"speech", 3, 200}, {"spanning pages", 250, 1500}};
  for (const auto& sz : sizes) {
    for (std::size_t count : {0u, 1u, 254u, 255u, 256u, 510u, 511u, 30000u}) {
      if (count == 30000 && sz.min > 200) continue;  // the speech sizes carry the long case
      SCOPED_TRACE(testing::Message() << count << " packets, " << sz.what);
      std::mt19937 g(uint32_t(count) + uint32_t(sz.min));
      std::uniform_int_distribution<std::size_t> len(sz.min, sz.max);
      audio::PacketList list;
      // With the serial fixed, the builder's output can be compared byte for byte with an assembly
      // given the same serial.
      audio::OggOpusBuilder built(104, 0x1234ABCDu);
      std::optional<audio::OggOpusBuilder::Copy> snapshot;
      audio::PacketList snapshot_list;
      std::vector<uint8_t> p(sz.max);
      for (std::size_t i = 0; i < count; ++i) {
        for (auto& b : p) b = uint8_t(g());
        const std::span<const uint8_t> packet(p.data(), len(g));
        list.push_back(packet);
        built.push_back(packet);
        // The copy is taken after count / 2 packets. For 0 or 1 packets the condition never holds,
        // and there is no snapshot.
        if (i + 1 == count / 2) {
          snapshot.emplace(built.copy());
          snapshot_list = list;
        }
      }
      EXPECT_EQ(built.size(), count);
      auto want = audio::assemble_ogg_opus(list, 104, 0x1234ABCDu);
      // finish consumes the builder, so the copy taken earlier must not depend on the builder
      // still existing.
      auto got = std::move(built).finish();
      ASSERT_TRUE(want);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == *want) << got->size() << " bytes against " << want->size();
      if (snapshot) {
        // The copy is finished under a serial of its own, and must equal a separate assembly of
        // the first half of the packets.
        auto snap = std::move(*snapshot).finish(0x0BADF00Du);
        auto snap_want = audio::assemble_ogg_opus(snapshot_list, 104, 0x0BADF00Du);
        ASSERT_TRUE(snap);
        EXPECT_TRUE(*snap == *snap_want);
      }
    }
  }
}
