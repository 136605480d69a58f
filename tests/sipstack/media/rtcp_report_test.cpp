// RTCP on the wire: our compound reports byte for byte, what peers send read back, malformed
// datagrams refused, RTCP told from RTP on a shared port, NTP time.
#include "sipstack/media/rtcp_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sipstack::media::rtcp;

namespace {
using Bytes = std::vector<uint8_t>;

// An empty optional means parseCompound refused the datagram; the tests read a false result that
// way.
std::optional<ReceivedCompound> parse(const Bytes &b) { return parseCompound(b.data(), b.size()); }

// Each field has distinct bytes so its place in the encoded block can be checked. highestSequence
// holds one wrap in its upper 16 bits and sequence 13 in its lower 16. delaySinceLastSr is half a
// second in units of 1/65536 s.
ReportBlock sampleBlock() {
  ReportBlock b;
  b.ssrc = 0x11223344;
  b.fractionLost = 25;
  b.cumulativeLost = 10;
  b.highestSequence = 0x0001000d;
  b.jitter = 80;
  b.lastSr = 0xa1b2c3d4;
  b.delaySinceLastSr = 0x8000;
  return b;
}
}  // namespace

// 0x81 is version 2, no padding and a count of one block. The SR holds 8 octets of header and
// SSRC, 20 of sender information and 24 of the block, which is 52 octets or 13 words. The length
// field counts words minus one, so it reads 12.
TEST(RtcpReport, SenderReportLaysOutAsRfc3550) {
  OutgoingReport r;
  r.ssrc = 0xdeadbeef;
  // The fields in wire order are the NTP time, the RTP timestamp, packets and octets. The 1120
  // octets show up as 0x04, 0x60.
  r.sender = SenderInfo{0x0102030405060708ull, 0x11111111, 7, 1120};
  r.blocks = {sampleBlock()};
  // The chunk is the SSRC (4), type and length (2), "abc" (3) and the null item (1). That makes 10
  // octets, padded to 12, so the SDES part is 16 octets and its length field reads 3.
  r.cname = "abc";
  const Bytes expected = {// SR, RC 1, length 12 words (52 octets)
                          0x81, 200, 0, 12, 0xde, 0xad, 0xbe, 0xef,
                          // NTP, RTP timestamp, packets, octets
                          1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 7, 0, 0, 0x04, 0x60,
                          // the block: SSRC, fraction | cumulative, highest, jitter, LSR, DLSR
                          0x11, 0x22, 0x33, 0x44, 25, 0, 0, 10, 0, 1, 0, 0x0d, 0, 0, 0, 80, 0xa1, 0xb2, 0xc3, 0xd4, 0,
                          0, 0x80, 0,
                          // SDES, 1 chunk, length 3 words: SSRC, CNAME "abc", the null item, padding to 32 bits
                          0x81, 202, 0, 3, 0xde, 0xad, 0xbe, 0xef, 1, 3, 'a', 'b', 'c', 0, 0, 0};
  EXPECT_EQ(encodeCompound(r), expected);
}

// With no sender information and no blocks, the RR is just header and SSRC, length 1. The SSRC,
// the item header and "ab" make exactly 8 octets, so the terminating null starts a third word. The
// BYE carries one source.
TEST(RtcpReport, ReceiverReportWithoutBlocksAndByeLaysOutAsRfc3550) {
  OutgoingReport r;
  r.ssrc = 0x01020304;
  r.cname = "ab";
  r.bye = true;
  const Bytes expected = {0x80, 201, 0, 1, 1, 2, 3, 4,                              // RR, RC 0
                          0x81, 202, 0, 3, 1, 2, 3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0,  // SDES: the null item needs a word
                          0x81, 203, 0, 1, 1, 2, 3, 4};                             // BYE
  EXPECT_EQ(encodeCompound(r), expected);
}

// The cases cover the widths of the wire fields. A CNAME of 2 octets ends on a word boundary, so
// its null item needs a whole extra word. 255 is the largest value the one-octet item length can
// hold, and 31 the largest the 5-bit report count can hold.
TEST(RtcpReport, WhatWeSendReadsBackTheSame) {
  const struct {
    const char *name;
    bool sender;
    int blocks;
    size_t cnameLength;
    bool bye;
  } cases[] = {
      {"receiver report, no block", false, 0, 16, false},
      {"receiver report, one block, BYE", false, 1, 24, true},
      {"sender report, one block", true, 1, 1, false},
      {"sender report, no block, BYE", true, 0, 2, true},
      {"CNAME filling its word exactly", true, 1, 2, false},
      {"CNAME of 255 octets", false, 1, 255, false},
      {"thirty-one blocks", true, 31, 3, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingReport r;
    r.ssrc = 0xcafe0001;
    if (c.sender) r.sender = SenderInfo{0xe1234567'89abcdefull, 123456, 1000, 160000};
    for (int i = 0; i < c.blocks; ++i) {
      ReportBlock b = sampleBlock();
      // Each block gets its own SSRC. cumulativeLost runs 0, -1, -2, … so negative values cross
      // the 24-bit signed field.
      b.ssrc += uint32_t(i);
      b.cumulativeLost = -i;
      r.blocks.push_back(b);
    }
    r.cname = std::string(c.cnameLength, 'x');
    r.bye = c.bye;
    const Bytes wire = encodeCompound(r);
    // Every RTCP part is a whole number of 32-bit words, so the compound is too.
    EXPECT_EQ(wire.size() % 4, 0u);
    const auto got = parse(wire);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->reports.size(), 1u);
    EXPECT_EQ(got->reports[0].ssrc, r.ssrc);
    EXPECT_EQ(got->reports[0].sender, r.sender);
    EXPECT_EQ(got->reports[0].blocks, r.blocks);
    ASSERT_EQ(got->cnames.size(), 1u);
    EXPECT_EQ(got->cnames[0].ssrc, r.ssrc);
    EXPECT_EQ(got->cnames[0].text, r.cname);
    EXPECT_EQ(got->byes, c.bye ? std::vector<uint32_t>{r.ssrc} : std::vector<uint32_t>{});
  }
}

// Values wider than their fields are cut back, not refused. The 40 blocks become kMaxReportBlocks
// and the 300-octet CNAME becomes kMaxSdesText. cumulativeLost saturates at the ends of the signed
// 24-bit range: 0x1000000 wrapped to 24 bits would read 0, but it comes back as 0x7fffff. There is
// no sender information, so this goes out as an RR.
TEST(RtcpReport, OutOfRangeFieldsAreKeptWithinTheirWidth) {
  OutgoingReport r;
  r.cname = std::string(300, 'y');
  ReportBlock many = sampleBlock(), few = sampleBlock();
  many.cumulativeLost = 0x1000000;
  few.cumulativeLost = -0x1000000;
  r.blocks = std::vector<ReportBlock>(40, many);
  // Blocks 0 and 1 carry the two extremes, the only ones checked.
  r.blocks[1] = few;
  const auto got = parse(encodeCompound(r));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->reports[0].blocks.size(), kMaxReportBlocks);
  EXPECT_EQ(got->reports[0].blocks[0].cumulativeLost, 0x7fffff);
  EXPECT_EQ(got->reports[0].blocks[1].cumulativeLost, -0x800000);
  EXPECT_EQ(got->cnames.at(0).text, std::string(kMaxSdesText, 'y'));
}

// SR length 13 means 14 words, or 56 octets. That is 52 octets of header, sender information and
// block, plus the 4-octet profile extension, which the parser steps over. In the sender
// information, the RTP timestamp 0x100 is 256 and the octets 0x1f40 are 8000. The block's
// cumulative 0xfffffe reads back as -2.
TEST(RtcpReport, ReadsWhatPeersSend) {
  // An SR from a peer with an item besides its CNAME, a profile extension after its block, an
  // APP part, and a BYE with a reason, the last part padded.
  const Bytes sr = {
      0x81, 200, 0, 13, 0,    0,    0,    9,                                                 // SR, RC 1, 13 words
      0xe1, 0,   0, 0,  0x80, 0,    0,    0,    0, 0, 1, 0,  0, 0, 0, 50, 0, 0, 0x1f, 0x40,  // sender info
      0,    0,   0, 7,  0x02, 0xff, 0xff, 0xfe, 0, 0, 0, 99, 0, 0, 0, 3,  0, 0, 0,    0,
      0,    0,   0, 0,  0xaa, 0xbb, 0xcc, 0xdd};  // profile extension
  // Type 1 is CNAME ("per") and type 2 is a second item ("nm") that does not appear in cnames. The
  // parts are 4 + 5 + 4 + 1 = 14 octets, padded to 16, so the length field reads 4.
  const Bytes sdes = {0x81, 202, 0, 4, 0, 0, 0, 9, 1, 3, 'p', 'e', 'r', 2, 2, 'n', 'm', 0, 0, 0};
  // The APP part, with subtype 0 and its four-letter name, is passed over without refusing the
  // compound.
  const Bytes app = {0x80, 204, 0, 2, 0, 0, 0, 9, 'n', 'a', 'm', 'e'};
  // 0xa1 sets the padding bit with one source. The reason is a length octet plus "end", filling
  // one word. The last of the three padding octets, 4, counts the padding word itself.
  const Bytes bye = {0xa1, 203, 0, 3, 0, 0, 0, 9, 3, 'e', 'n', 'd', 0, 0, 0, 4};  // padded by 4
  Bytes all = sr;
  for (const Bytes *p : {&sdes, &app, &bye}) all.insert(all.end(), p->begin(), p->end());
  const auto got = parse(all);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->reports.size(), 1u);
  const ReceivedReport &r = got->reports[0];
  EXPECT_EQ(r.ssrc, 9u);
  ASSERT_TRUE(r.sender);
  EXPECT_EQ(r.sender->ntpTime, 0xe1000000'80000000ull);
  EXPECT_EQ(r.sender->rtpTimestamp, 256u);
  EXPECT_EQ(r.sender->packets, 50u);
  EXPECT_EQ(r.sender->octets, 8000u);
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.blocks[0].ssrc, 7u);
  EXPECT_EQ(r.blocks[0].fractionLost, 2);
  EXPECT_EQ(r.blocks[0].cumulativeLost, -2);  // 24-bit two's complement
  EXPECT_EQ(r.blocks[0].highestSequence, 99u);
  EXPECT_EQ(r.blocks[0].jitter, 3u);
  ASSERT_EQ(got->cnames.size(), 1u);
  EXPECT_EQ(got->cnames[0].text, "per");
  EXPECT_EQ(got->byes, std::vector<uint32_t>{9});

  // A lone feedback message (reduced-size RTCP, RFC 5506) is read as nothing to learn, not refused.
  const auto fb = parse({0x81, 205, 0, 3, 0, 0, 0, 9, 0, 0, 0, 7, 0, 1, 0, 0});
  // A compound that starts with a feedback part rather than an SR or RR is accepted, giving no
  // reports.
  ASSERT_TRUE(fb);
  EXPECT_TRUE(fb->reports.empty());
}

// rr is a valid empty RR. withTail puts each fault after a good first part, so the check must
// reach beyond the first part.
TEST(RtcpReport, MalformedDatagramsAreRefused) {
  const Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 9};
  auto withTail = [&](Bytes tail) {
    Bytes b = rr;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const struct {
    const char *name;
    Bytes datagram;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", {0x80, 201, 0}},
      {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 9}},
      {"version 2 first, version 0 after", withTail({0x00, 202, 0, 0})},
      {"length beyond the datagram", {0x80, 201, 0, 2, 0, 0, 0, 9}},
      {"bytes after the last part", withTail({0, 0})},
      {"RR whose count needs more than its length", {0x81, 201, 0, 1, 0, 0, 0, 9}},
      {"SR too short for its sender information", {0x80, 200, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}},
      {"padding on a part that is not the last", {0xa0, 201, 0, 1, 0, 0, 0, 4, 0x80, 202, 0, 0}},
      {"padding count 0", {0xa0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding larger than the part", {0xa0, 201, 0, 1, 0, 0, 0, 9}},
      {"SDES item running past its part", withTail({0x81, 202, 0, 2, 0, 0, 0, 9, 1, 9, 'a', 'b'})},
      {"SDES chunk without its null item", withTail({0x81, 202, 0, 2, 0, 0, 0, 9, 1, 2, 'a', 'b'})},
      {"SDES with more chunks than it holds", withTail({0x82, 202, 0, 2, 0, 0, 0, 9, 1, 1, 'a', 0})},
      {"BYE with more sources than it holds", withTail({0x82, 203, 0, 1, 0, 0, 0, 9})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.datagram));
  }
  // A null buffer is refused even with a nonzero length.
  EXPECT_FALSE(parseCompound(nullptr, 8));
}

// The second octet decides. RTP with the marker bit set and payload types 101, 127 or 63 gives
// 229, 255 and 191, and each of these must still count as RTP. Version 1 is never RTCP, whatever
// its type.
TEST(RtcpReport, MultiplexedRtcpIsToldFromRtp) {
  const struct {
    const char *name;
    Bytes start;
    bool rtcp;
  } cases[] = {
      {"SR", {0x80, 200}, true},
      {"RR", {0x81, 201}, true},
      {"SDES", {0x81, 202}, true},
      {"BYE", {0x81, 203}, true},
      {"APP", {0x80, 204}, true},
      {"transport feedback", {0x81, 205}, true},
      {"PCMU", {0x80, 0}, false},
      {"PCMU with the marker", {0x80, 0x80}, false},
      {"telephone event with the marker", {0x80, 0x80 | 101}, false},
      {"dynamic type 127 with the marker", {0x80, 0xff}, false},
      {"type 63 with the marker", {0x80, 0x80 | 63}, false},
      {"version 1 with an RTCP type", {0x40, 200}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes datagram = c.start;
    // Padding to 12 octets, a full RTP header, leaves only the first two octets to tell the cases
    // apart.
    datagram.resize(12);
    EXPECT_EQ(isMultiplexedRtcp(datagram.data(), datagram.size()), c.rtcp);
  }
  // Two octets are too short to count as RTCP.
  const uint8_t shortOne[] = {0x80, 200};
  EXPECT_FALSE(isMultiplexedRtcp(shortOne, sizeof shortOne));
}

TEST(RtcpReport, NtpTimeCountsFrom1900) {
  // 2208988800 s lie between 1900 and 1970. Half a second is a fraction of 0x80000000, so -0.5 s
  // lands at 2208988799 plus a half.
  EXPECT_EQ(ntpFromUnixNanoseconds(0), 2208988800ull << 32);
  EXPECT_EQ(ntpFromUnixNanoseconds(1'500'000'000), (2208988801ull << 32) | 0x80000000u);
  EXPECT_EQ(ntpFromUnixNanoseconds(-500'000'000), (2208988799ull << 32) | 0x80000000u);
  // The middle 32 bits are the low 16 bits of the seconds and the high 16 of the fraction, the
  // form used in LSR.
  EXPECT_EQ(ntpMiddle(0x00001234'56780000ull), 0x12345678u);
}
