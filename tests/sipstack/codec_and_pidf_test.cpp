// The codec registry (listing, priorities, parameters) and the presence document reader.
#include "sipstack/codec_registry.h"

#include <gtest/gtest.h>

#include "sipstack/pidf.h"

using namespace sipstack;

namespace {

class CodecRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { CodecRegistry::instance().resetToDefaults(); }
  void TearDown() override { CodecRegistry::instance().resetToDefaults(); }
  CodecRegistry &registry() { return CodecRegistry::instance(); }
};

TEST_F(CodecRegistryTest, ListsTheFourCodecsInPriorityOrder) {
  const auto codecs = registry().enumerate();
  ASSERT_EQ(codecs.size(), 4u);
  EXPECT_EQ(codecs[0].id, "opus/48000/2");
  EXPECT_EQ(codecs[1].id, "PCMU/8000/1");
  EXPECT_EQ(codecs[2].id, "PCMA/8000/1");
  EXPECT_EQ(codecs[3].id, "G729/8000/1");
  const auto offer = registry().offerFormats();
  ASSERT_EQ(offer.size(), 6u);
  EXPECT_EQ(offer[3].fmtp, "annexb=no");
  EXPECT_EQ(offer[3].payloadType, 18);
  // Telephone events at both codec clocks, so that Opus calls can use events at 48 kHz.
  EXPECT_EQ(offer[4].name, "telephone-event");
  EXPECT_EQ(offer[4].clockRate, 8000u);
  EXPECT_EQ(offer[5].name, "telephone-event");
  EXPECT_EQ(offer[5].clockRate, 48000u);
  EXPECT_NE(offer[4].payloadType, offer[5].payloadType);
}

TEST_F(CodecRegistryTest, PriorityByPrefixReordersAndZeroLeavesTheOffer) {
  EXPECT_EQ(registry().setPriority("pcma", 200), kSuccess);  // case does not matter
  EXPECT_EQ(registry().setPriority("opus", 0), kSuccess);
  EXPECT_EQ(registry().setPriority("iLBC", 10), kErrNotFound);
  EXPECT_EQ(registry().setPriority("", 10), kErrInvalidArgument);
  const auto codecs = registry().enumerate();
  EXPECT_EQ(codecs.front().id, "PCMA/8000/1");
  EXPECT_EQ(codecs.front().priority, 200);
  EXPECT_EQ(codecs.back().id, "opus/48000/2");
  EXPECT_EQ(codecs.back().priority, 0);
  for (const auto &format : registry().offerFormats()) {
    EXPECT_NE(format.name, "opus");
    EXPECT_EQ(format.clockRate, 8000u) << "no 48 kHz event clock without a 48 kHz codec";
  }
}

TEST_F(CodecRegistryTest, ParametersAreReadStoredAndChecked) {
  CodecParam param;
  ASSERT_EQ(registry().getParam("PCMU", &param), kSuccess);
  EXPECT_TRUE(param.vad);
  param.vad = false;
  EXPECT_EQ(registry().setParam("PCMU", param), kSuccess);
  CodecParam again;
  ASSERT_EQ(registry().getParam("PCMU/8000/1", &again), kSuccess);
  EXPECT_FALSE(again.vad);
  CodecParam bad = again;
  bad.clockRate = 16000;
  EXPECT_EQ(registry().setParam("PCMU", bad), kErrInvalidArgument);
  bad = again;
  bad.frameMs = 25;
  EXPECT_EQ(registry().setParam("PCMU", bad), kErrInvalidArgument);
  bad = again;
  bad.fmtp = "a\r\nb";
  EXPECT_EQ(registry().setParam("PCMU", bad), kErrInvalidArgument);
  EXPECT_EQ(registry().getParam("speex", &param), kErrNotFound);
}

TEST(Pidf, ReadsBasicStatusAndNote) {
  const struct {
    const char *name;
    const char *xml;
    bool ok, hasBasic, open;
    const char *note;
  } cases[] = {
      {"open", "<presence><tuple><status><basic>open</basic></status></tuple></presence>", true,
       true, true, ""},
      {"closed with prefixes",
       "<p:presence xmlns:p='urn:ietf:params:xml:ns:pidf'><p:tuple><p:status><p:basic> closed "
       "</p:basic></p:status></p:tuple></p:presence>",
       true, true, false, ""},
      {"note with entities",
       "<presence><tuple><status><basic>open</basic></status><note>Lunch &amp; back at 2"
       "</note></tuple></presence>",
       true, true, true, "Lunch & back at 2"},
      {"person note", "<presence><dm:person><dm:note>Away</dm:note></dm:person></presence>", true,
       false, false, "Away"},
      {"not presence", "<html><basic>open</basic></html>", false, true, true, ""},
      {"truncated", "<presence><tuple><status><basic>op", true, false, false, ""},
      {"empty", "", false, false, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PresenceDocument doc;
    EXPECT_EQ(parsePidf(c.xml, &doc), c.ok);
    EXPECT_EQ(doc.hasBasic, c.hasBasic);
    EXPECT_EQ(doc.open, c.open);
    EXPECT_EQ(doc.note, c.note);
  }
  PresenceDocument doc;
  EXPECT_FALSE(parsePidf(std::string(70000, 'x'), &doc));
  EXPECT_FALSE(parsePidf("<presence/>", nullptr));
}

TEST(Pidf, LongNoteIsCutOnACharacterBoundary) {
  // 1023 ASCII bytes and a two-byte character: the cut must not keep half of it.
  const std::string note = std::string(1023, 'a') + "\xC3\xA9" + "tail";
  PresenceDocument doc;
  ASSERT_TRUE(parsePidf("<presence><note>" + note + "</note></presence>", &doc));
  EXPECT_EQ(doc.note, std::string(1023, 'a'));
  ASSERT_TRUE(parsePidf("<presence><note>" + std::string(2000, 'b') + "</note></presence>", &doc));
  EXPECT_EQ(doc.note.size(), 1024u);
}

}  // namespace
