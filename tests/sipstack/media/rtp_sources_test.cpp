// The source a stream plays: the first, a new one that proves itself, the old one's late packets,
// and an old one that comes back.
#include "sipstack/media/rtp_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using sipstack::media::RtpSources;

namespace {
// Takes (source, sequence number) packets in turn; writes P(lay), H(old), S(witch) or D(rop).
std::string run(RtpSources &sources, const std::vector<std::pair<uint32_t, int>> &packets) {
  std::string out;
  for (auto [ssrc, seq] : packets) {
    switch (sources.take(ssrc, uint16_t(seq))) {
      case RtpSources::Verdict::Play:
        out += 'P';
        break;
      case RtpSources::Verdict::Hold:
        out += 'H';
        break;
      case RtpSources::Verdict::Switch:
        out += 'S';
        break;
      case RtpSources::Verdict::Drop:
        out += 'D';
        break;
    }
  }
  return out;
}
constexpr uint32_t A = 0xa, B = 0xb, C = 0xc;
}  // namespace

TEST(RtpSources, DecidesWhichSourcePlays) {
  const struct {
    const char *name;
    std::vector<std::pair<uint32_t, int>> packets;
    const char *verdicts;
  } cases[] = {
      {"a stray packet of another source does not end the one playing",
       {{A, 1}, {A, 2}, {B, 900}, {A, 3}, {A, 4}},
       "PPHPP"},
      {"a new source takes over with its second packet, whatever its numbers, in either order",
       {{A, 10}, {A, 11}, {B, 65000}, {B, 64999}, {B, 65001}},
       "PPHSP"},
      {"the old source's packets sent before the switch are dropped",
       {{A, 10}, {A, 11}, {B, 5}, {B, 6}, {A, 11}, {A, 9}, {B, 7}},
       "PPHSDDP"},
      {"the old source going on beside the new one does not come back",
       {{A, 10}, {B, 5}, {B, 6}, {A, 11}, {B, 7}, {A, 12}, {B, 8}, {A, 13}, {A, 14}, {B, 9}, {A, 15}},
       "PHSHPHPHHPH"},
      {"the old source comes back with its third new packet while the new one is silent",
       {{A, 10}, {B, 5}, {B, 6}, {B, 7}, {A, 11}, {A, 12}, {A, 13}, {A, 14}, {B, 7}},
       "PHSPHHSPD"},
      {"a third source takes over as the second did",
       {{A, 10}, {B, 5}, {B, 6}, {C, 300}, {C, 301}, {B, 7}, {A, 11}},
       "PHSHSHH"},
      {"just after the switch, the old source's packets behind where it stood are late",
       {{A, 10}, {A, 11}, {B, 5}, {B, 6}, {A, 3}, {A, 4}, {A, 5}, {B, 7}},
       "PPHSDDDP"},
      {"just after the switch, the old source further behind where it stood has started afresh",
       {{A, 1000}, {B, 5}, {B, 6}, {A, 900}, {A, 901}, {A, 902}, {B, 7}},
       "PHSHHSH"},
      {"a late or repeated packet of the one playing does not keep the old source from coming back",
       {{A, 10}, {B, 5}, {B, 6}, {B, 7}, {A, 11}, {B, 6}, {A, 12}, {B, 7}, {A, 13}},
       "PHSPHPHPS"},
  };
  for (const auto &c : cases) {
    RtpSources sources;
    EXPECT_EQ(run(sources, c.packets), c.verdicts) << c.name;
  }
}

// Long after it was left, a source that comes back behind where its sequence stood (it started
// afresh: a restarted phone, a media relay that renumbers) takes over as one ahead would, at once;
// it is not held back until its numbers pass the old ones (20000 behind: 400 s of silence).
TEST(RtpSources, ASourceComesBackBehindWhereItStood) {
  for (const int behind : {3, 100, 20000}) {
    SCOPED_TRACE(std::to_string(behind) + " behind");
    std::vector<std::pair<uint32_t, int>> packets{{A, 30000}, {B, 5}, {B, 6}};
    std::string verdicts = "PHS";
    for (int i = 7; i < 7 + 40; ++i) {  // hold music
      packets.push_back({B, i});
      verdicts += 'P';
    }
    for (int i = 0; i < 4; ++i) packets.push_back({A, 30000 - behind + i});
    verdicts += "HHSP";
    RtpSources sources;
    EXPECT_EQ(run(sources, packets), verdicts);
  }
}
