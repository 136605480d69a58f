// The telephony engine's pure parts: number normalisation, URI checks, caller ids, the UI's JSON
// payloads, stored device texts, log lines; and every operation answering an error while no
// stack runs.
#include "telephony/call_control.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/custom_events.h"
#include "core/log.h"
#include "sipstack/sip_stack.h"
#include "telephony/account_registration.h"
#include "telephony/audio_devices.h"
#include "telephony/buddies.h"
#include "telephony/call_audio.h"
#include "telephony/call_events.h"
#include "telephony/sip_stack_lifecycle.h"
#include "telephony/tones.h"
#include "telephony_harness.h"

namespace {

// Each row is checked as its own scoped case. The rows expect separators, '#' and letters to be
// removed and '*' kept. A leading 0049 or +49 becomes a single 0, and any other leading plus
// becomes 00. So "+49 (0)30 1234" gives "0" plus "0301234", which is "00301234". In "+.49 30" the
// dot breaks the +49 prefix, so the plus becomes "00" and the result is "004930". Input longer
// than kMaxDialledNumberLength yields an empty string rather than a truncated one.
TEST(NormalizeNumber, Cases) {
  const struct {
    const char *name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "030123456", "030123456"},
      {"separators", "030 / 123-45 (6)", "030123456"},
      {"leading 0049", "0049 30 1234", "0301234"},
      {"leading +49", "+49 30 1234", "0301234"},
      {"+49 with bracketed trunk zero", "+49 (0)30 1234", "00301234"},
      {"0049 inside stays", "030 0049 11", "030004911"},
      {"+49 inside loses only the plus", "0301+4911", "03014911"},
      {"other country", "+43 1 234", "00431234"},
      {"plus inside is dropped", "12+34", "1234"},
      {"hash and letters go", "#31#abc55", "3155"},
      {"stars stay", "**21*5", "**21*5"},
      {"dot between plus and 49", "+.49 30", "004930"},
      {"empty", "", ""},
      {"only removed characters", "-() /#x", ""},
      {"unicode digits are not digits", "\xd9\xa1" "12", "12"},
      {"longest accepted", std::string(kMaxDialledNumberLength, '1'), std::string(kMaxDialledNumberLength, '1')},
      {"too long", std::string(kMaxDialledNumberLength + 1, '1'), ""},
  };
  // SCOPED_TRACE adds the row's name to any failure, so a bad row is identified without stopping
  // the loop.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeNumber(c.in), c.out);
  }
}

// Every text is run through both the user check and the domain check, and each check has its own
// expected answer. The rows show that a port is accepted only in a domain and only within
// 1..65535, since host:0 and host:70000 fail. A leading '.' or '-' fails a domain but passes a
// user, and '+' passes a user but fails a domain.
TEST(SipUriChecks, UsersDomainsTransports) {
  const struct {
    const char *text;
    bool user, domain;
  } cases[] = {
      {"alice", true, true},
      {"+4930123", true, false},
      {"a.b-c_d", true, true},
      {"", false, false},
      {"al ice", false, false},
      {"alice;transport=udp", false, false},
      {"alice?x=y", false, false},
      {"alice>", false, false},
      {"alice@evil", false, false},
      {"line\r\nbreak", false, false},
      {"pbx.example.com:5060", false, true},
      {"127.0.0.1", true, true},
      {"[::1]:5070", false, true},
      {"host:0", false, false},
      {"host:70000", false, false},
      {"host:", false, false},
      {".host", true, false},
      {"-host", true, false},
      {"[::1", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidSipUser(c.text), c.user);
    EXPECT_EQ(IsValidSipDomain(c.text), c.domain);
  }
  // Only udp and tcp are accepted as transports, in any letter case; prefixes, suffixes and
  // parameters are refused.
  for (const char *t : {"udp", "tcp", "UDP", "Tcp"}) EXPECT_TRUE(IsValidSipTransport(t)) << t;
  for (const char *t : {"", "tls", "udp;x", "tcpx", "ud"}) EXPECT_FALSE(IsValidSipTransport(t)) << t;
}

// The rows expect the number to be the user part between "sip:" or "sips:" and '@', kept whole
// with any ';' parameters. With no '@', the number is empty. In the display name, spaces become
// '_', escaped quotes are unescaped, control characters are dropped and Latin-1 bytes become
// UTF-8. Without a closing quote, the whole rest of the text becomes the display name.
TEST(ParseCallerId, Cases) {
  const struct {
    const char *name;
    std::string remoteInfo;
    std::string number, display;
  } cases[] = {
      {"two words", "\"Jane Doe\" <sip:+4930123@pbx.example.com>", "+4930123", "Jane_Doe"},
      {"no display name", "<sip:4711@pbx>", "4711", ""},
      {"sips", "\"S\" <sips:bob@host>", "bob", "S"},
      {"escaped quote", "\"Jo \\\"JJ\\\" Smith\" <sip:77@h>", "77", "Jo_\"JJ\"_Smith"},
      {"utf-8 name", "\"J\xc3\xbcrgen M\xc3\xbcller\" <sip:1@h>", "1", "J\xc3\xbcrgen_M\xc3\xbcller"},
      {"latin-1 name", "\"J\xfcrgen\" <sip:1@h>", "1", "J\xc3\xbcrgen"},
      {"control characters removed", "\"A\x01" "B\x7f\tC\" <sip:2@h>", "2", "ABC"},
      {"@ in display name", "\"me@home\" <sip:3@h>", "3", "me@home"},
      {"sip: in display name", "\"sip:x@y\" <sip:4@h>", "4", "sip:x@y"},
      {"unquoted display name", "Bob <sip:5@h>", "5", "Bob"},
      {"bare uri", "sip:6@h", "6", ""},
      {"no @", "\"X\" <sip:h>", "", "X"},
      {"missing closing quote", "\"open <sip:7@h>", "", "open_<sip:7@h>"},
      {"user with parameters kept whole", "<sip:8;p=1@h>", "8;p=1", ""},
      {"empty", "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are compared for every row, so a row whose number is expected to be empty still
    // checks its display name.
    CallerId id = ParseCallerId(c.remoteInfo);
    EXPECT_EQ(id.number, c.number);
    EXPECT_EQ(id.displayName, c.display);
  }
}

TEST(UiPayloads, MemberOrderAndValues) {
  // The three members of the call-state initialiser are written out as callId, callState and
  // playDialTone; this shows the JSON member order differs from the initialiser order. A volume of
  // 1.0 is printed as "1".
  EXPECT_EQ(CallStateJson({2, 3, 1}), "{\"playDialTone\":1,\"callId\":2,\"callState\":3}");
  EXPECT_EQ(AudioDeviceJson({-1, "Default", "Default", 1.0}),
            "{\"fullName\":\"Default\",\"name\":\"Default\",\"volume\":1,\"id\":-1}");
  // One input and one output device are set. AudioInfoJson is expected to start with the output
  // array, then to place inputId and outputId before the input array, and to escape the quotes
  // inside names.
  AudioInfo_Structure info;
  info.input.push_back({-1, "Default", "Default", 1.0});
  info.output.push_back({0, "Say \"hi\"", "Say \"hi\"", 0.5});
  const std::string json = AudioInfoJson(info);
  EXPECT_EQ(json.find("{\"output\":[{\"fullName\":\"Say"), 0u) << json;
  EXPECT_NE(json.find("\"inputId\":0,\"outputId\":0,\"input\":[{\"fullName\":\"Default\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\":\"Say \\\"hi\\\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"inputId\":0"), std::string::npos) << json;
  // Only the opening bracket and one id member are checked, so the order of codecs inside the list
  // is not fixed here.
  EXPECT_EQ(CodecInfoListJson({{"PCMU/8000/1", 255}, {"opus/48000/2", 0}}).front(), '[');
  EXPECT_NE(CodecInfoListJson({{"PCMU/8000/1", 255}}).find("\"id\":\"PCMU/8000/1\""), std::string::npos);
}

// Stored texts put id first and print the volume with two decimals, unlike the UI payload. The
// second case shows that the initialiser's second field lands in name and its third in fullName,
// with quotes and backslashes escaped. The default text keeps whatever id it is given and writes
// its volume as "1.0".
TEST(StoredAudioDeviceText, FoundAndDefault) {
  EXPECT_EQ(StoredAudioDeviceText({3, "USB Headset", "USB Headset", 0.5}),
            "{\"id\":3,\"fullName\":\"USB Headset\",\"name\":\"USB Headset\",\"volume\":0.50}");
  EXPECT_EQ(StoredAudioDeviceText({1, "n", "A \"quoted\" \\ name", 1.0}),
            "{\"id\":1,\"fullName\":\"A \\\"quoted\\\" \\\\ name\",\"name\":\"n\",\"volume\":1.00}");
  EXPECT_EQ(StoredDefaultAudioDeviceText(-1), "{\"id\":-1,\"fullName\":\"Default\",\"name\":\"Default\",\"volume\":1.0}");
  EXPECT_EQ(StoredDefaultAudioDeviceText(-2), "{\"id\":-2,\"fullName\":\"Default\",\"name\":\"Default\",\"volume\":1.0}");
}

TEST(StackStrings, BytesAndText) {
  // The explicit length of 5 carries the embedded NUL into the call, and the conversion stops at
  // it. Bytes that are not valid UTF-8 are read as Latin-1 and converted, while valid UTF-8 passes
  // through unchanged.
  EXPECT_EQ(PjStrToString(std::string_view("ab\0cd", 5)), "ab");
  EXPECT_EQ(PjStrToString(""), "");
  EXPECT_EQ(PjStrToString("\xe9t\xe9"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(PjStrToString("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
  std::string target = "old";
  // A return of 0 means success, and the previous target text is replaced entirely.
  EXPECT_EQ(SetPjString(&target, "new \xc3\xa9"), 0);
  EXPECT_EQ(target, "new \xc3\xa9");
  EXPECT_EQ(PjErrorText(0), "Success");
  EXPECT_FALSE(PjErrorText(sipstack::kErrTooMany).empty());
}

// The captured log must hold exactly two "PJSUA Level" lines, which shows the call with null data
// logs nothing.
TEST(OnPjsuaLog, LinesAndHiddenCredentials) {
  telephonytest::RunLog log;
  OnPjsuaLog(4, nullptr, 10);
  // The values of Authorization and Proxy-Authorization headers must be hidden, regardless of
  // letter case and of a space before the colon. A header whose name only contains
  // "Authorization", such as X-Authorization-Note, must stay visible.
  const std::string message =
      "TX 300 bytes to TCP 127.0.0.1:5060:\r\nREGISTER sip:pbx SIP/2.0\r\n"
      "Authorization: Digest username=\"alice\", response=\"0123abcd\"\r\n"
      "proxy-authorization : Digest response=\"feedbeef\"\r\n"
      "X-Authorization-Note: visible\r\n\r\n--end msg--\n";
  OnPjsuaLog(4, message.data(), static_cast<int>(message.size()));
  const std::string one = "\n";
  // A one-byte message at level 5 must still produce its own line.
  OnPjsuaLog(5, one.data(), 1);
  const std::string text = log.text();
  EXPECT_EQ(text.find("0123abcd"), std::string::npos) << text;
  EXPECT_EQ(text.find("feedbeef"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: <hidden>"), std::string::npos) << text;
  EXPECT_NE(text.find("proxy-authorization : <hidden>"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Authorization-Note: visible"), std::string::npos) << text;
  EXPECT_NE(text.find("PJSUA Level: 4 Data: TX 300 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("--end msg--\n"), std::string::npos) << "the last byte only is dropped";
  EXPECT_NE(text.find("PJSUA Level: 5 Data: \n"), std::string::npos) << text;
  EXPECT_EQ(log.count("PJSUA Level"), 2u);
}

// Every operation answers an error, and never reaches a stack, while none runs.
TEST(StackDown, EveryOperationAnswersAnError) {
  // Every expectation below needs no running stack, so a running one stops the test here.
  ASSERT_FALSE(IsSipStackRunning());
  // The id starts at 7 so that any operation writing an id would be noticed at the end.
  int id = 7;
  const struct {
    const char *name;
    std::function<sipstack::Status()> op;
  } ops[] = {
      {"RegisterAccount", [&] { return RegisterAccount(id, "alice", "pw", "pbx", "tcp"); }},
      {"UnregisterAccount", [] { return UnregisterAccount(0); }},
      {"MakeCall", [&] { return MakeCall(id, 0, "123", "tcp"); }},
      {"AnswerCall", [] { return AnswerCall(0); }},
      {"RejectCall", [] { return RejectCall(0); }},
      {"HangupCall", [] { return HangupCall(0); }},
      {"HoldCall", [] { return HoldCall(0); }},
      {"UnholdCall", [] { return UnholdCall(0); }},
      {"BlindTransfer", [] { return BlindTransfer(0, "bob", "pbx", "tcp"); }},
      {"AttendedTransfer", [] { return AttendedTransfer(0, 1); }},
      {"SendDtmf", [] { return SendDtmf(0, "1"); }},
      {"MuteMeInCall", [] { return MuteMeInCall(0); }},
      {"UnmuteMeInCall", [] { return UnmuteMeInCall(0); }},
      {"MuteMeInAllCalls", [] { return MuteMeInAllCalls({0, 1}); }},
      {"AdjustCallLevel", [] { return AdjustCallLevel(0, "RX", 1.0f); }},
      {"StartTone", [] { return StartTone(RingTone); }},
      {"EnumAudio", [] { AudioInfo_Structure info; return EnumAudio(info); }},
      {"EnumCodecs", [] { std::vector<CodecInfo> l; return EnumCodecs(l); }},
      {"SetCodecPriority", [] { return SetCodecPriority("PCMU", 10); }},
      {"AddBuddy", [&] { return AddBuddy(id, "bob", "pbx", "tcp"); }},
      {"DeleteBuddy", [] { return DeleteBuddy(0); }},
  };
  // Each operation is called once and must answer kErrStackNotRunning.
  for (const auto &op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.op(), sipstack::kErrStackNotRunning);
  }
  EXPECT_EQ(id, 7) << "no id is handed out";
  EXPECT_EQ(StopTone(DialTone), sipstack::kSuccess) << "a tone that is not playing stops without the stack";
}

// Values from the UI that the stack must never see answer kErrInvalidArgument first.
TEST(BadArguments, AreRefusedBeforeTheStack) {
  // The argument checks are expected to come before any check for a running stack; otherwise these
  // rows would answer kErrStackNotRunning, as in the test above. The rows fix these bounds: levels
  // within 0..2 with NaN refused, directions only "RX" or "TX" in that case, codec priorities
  // within 0..255, buddy id 256 refused, and call id 4 already out of range.
  int id = 7;
  const struct {
    const char *name;
    std::function<sipstack::Status()> op;
  } ops[] = {
      {"user with @", [&] { return RegisterAccount(id, "a@b", "pw", "pbx", "tcp"); }},
      {"user with ;", [&] { return RegisterAccount(id, "a;x", "pw", "pbx", "tcp"); }},
      {"domain with path", [&] { return RegisterAccount(id, "a", "pw", "pbx/x", "tcp"); }},
      {"transport tls", [&] { return RegisterAccount(id, "a", "pw", "pbx", "tls"); }},
      {"call transport", [&] { return MakeCall(id, 0, "123", "udp;lr"); }},
      {"call id 4", [] { return AnswerCall(4); }},
      {"call id -1", [] { return HangupCall(-1); }},
      {"transfer target", [] { return AttendedTransfer(0, 99); }},
      {"transfer user", [] { return BlindTransfer(0, "bob>", "pbx", "tcp"); }},
      {"mute call id 1000", [] { return MuteMeInCall(1000); }},
      {"mute list id beyond 32 bits", [] { return MuteMeInAllCalls({int64_t(1) << 40}); }},
      {"level above 2", [] { return AdjustCallLevel(0, "RX", 2.5f); }},
      {"level negative", [] { return AdjustCallLevel(0, "TX", -0.1f); }},
      {"level NaN", [] { return AdjustCallLevel(0, "TX", std::nanf("")); }},
      {"direction", [] { return AdjustCallLevel(0, "rx", 1.0f); }},
      {"codec priority 256", [] { return SetCodecPriority("PCMU", 256); }},
      {"codec priority -1", [] { return SetCodecPriority("PCMU", -1); }},
      {"buddy id 256", [] { return DeleteBuddy(256); }},
      {"buddy id -1", [] { return DeleteBuddy(-1); }},
      {"buddy user", [&] { return AddBuddy(id, "bob\r\nX: y", "pbx", "tcp"); }},
  };
  // Each row must answer kErrInvalidArgument.
  for (const auto &op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.op(), sipstack::kErrInvalidArgument);
  }
  EXPECT_EQ(id, 7);
}

// The callbacks only log and post; nothing is posted for a call while the route is missing.
TEST(Callbacks, PostTheirEvents) {
  telephonytest::RunLog log;
  // Posted defaults operator== so that the whole recorded sequence can be compared with one
  // expectation, member by member and in order.
  struct Posted {
    int code;
    int64_t object, type, data;
    bool operator==(const Posted &) const = default;
  };
  std::vector<Posted> posted;
  // The sink stores every post in the order it is made, with code, object, type and data exactly
  // as passed.
  SetCustomEventSink([&](int code, int64_t object, int64_t type, int64_t data) {
    posted.push_back({code, object, type, data});
  });
  // The event models a received 180 response in the early invite state; this is what a ringing
  // call's callback gets.
  sipstack::CallEvent ringing;
  ringing.type = sipstack::EventType::TransactionState;
  ringing.source = sipstack::EventSource::ReceivedMessage;
  ringing.hasMessage = true;
  ringing.statusCode = 180;
  ringing.state = sipstack::InviteState::Early;

  // While NetworkUp is 0, the call-state callback only logs, as the empty posted vector and the
  // single log line show.
  NetworkUp = 0;
  OnCallState(2, ringing);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(log.count("OnCallState CallID: 2"), 1u);
  NetworkUp = 1;
  OnCallState(2, ringing);  // no stack: the call cannot be read, so no ring-back flag
  OnIncomingCall(1, 3);
  OnCallMediaState(3);
  OnRegState(1, {});
  OnBuddyState(7);
  AudioCallBack();
  DefaultCallBack();
  // The sink is cleared because its lambda holds a reference to the local vector; a post made
  // after the vector is gone would otherwise write to freed memory.
  SetCustomEventSink({});
  // The call-state post carries kCallStateSeen OR'd with the state in object and the call id in
  // data. The incoming call posts account 1 as object and call 3 as data. Both AudioCallBack and
  // DefaultCallBack post the same all-zero sound-device event.
  const std::vector<Posted> expected = {
      {Event_CallState, kCallStateSeen | 3, 0, 2},
      {Event_IncomingCall, 1, 0, 3},
      {Event_MediaState, 0, 0, 3},
      {Event_RegState, 0, 0, 1},
      {Event_BuddyState, 0, 0, 7},
      {Event_SoundDeviceChanged_ByOS, 0, 0, 0},
      {Event_SoundDeviceChanged_ByOS, 0, 0, 0},
  };
  EXPECT_EQ(posted, expected);
  // Each of these two callbacks must write its log line exactly once.
  EXPECT_EQ(log.count("AudioCallBack"), 1u);
  EXPECT_EQ(log.count("DefaultCallBack"), 1u);
}

}  // namespace
