// Pure parts of the WebSocket server: accept key, handshake checks and pages, frame encoding and
// the incremental frame reader.
#include "uichannel/ws_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uichannel/ws_frame_reader.h"
#include "uichannel/ws_frame_writer.h"
#include "uichannel/ws_test_client.h"

namespace {

// The first pair is a fixed sample key and its expected answer. For the empty key the test checks
// only the shape: 28 characters ending in '=', which is the base64 length of a 20-byte value with
// one padding character.
TEST(AcceptKey, SampleKeyAndEmptyKey) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::string empty = AcceptKey("");
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(empty.back(), '=');
}

// Content-Length counts only the body. The fixed HTML around the heading takes 48 bytes and "405
// Method Not Allowed" takes 22, so the total is 70. The same sum gives 61 for "404 Not Found", 77
// for the 29-character upgrade failure text and 63 for "400 Bad Request".
TEST(RefusalPage, PagesAreByteExact) {
  EXPECT_EQ(RefusalPage(405, "Method Not Allowed"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/html\r\nContent-Length: 70\r\n\r\n"
            "<html><head></head><body><h1>405 Method Not Allowed</h1></body></html>");
  EXPECT_EQ(RefusalPage(404, "Not Found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 61\r\n\r\n"
            "<html><head></head><body><h1>404 Not Found</h1></body></html>");
  EXPECT_EQ(RefusalPage(400, "WebSocket Upgrade Failure"),
            "HTTP/1.1 400 WebSocket Upgrade Failure\r\nContent-Type: text/html\r\nContent-Length: 77\r\n\r\n"
            "<html><head></head><body><h1>400 WebSocket Upgrade Failure</h1></body></html>");
  EXPECT_EQ(RefusalPage(400, "Bad Request"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 63\r\n\r\n"
            "<html><head></head><body><h1>400 Bad Request</h1></body></html>");
}

const UpgradePeer SameUser{UpgradePeer::SameUser, 1000};

// Runs the request through the same three steps the server takes, in the order the code needs
// them: collect the head, parse it, then check it against the marker and the peer. By default the
// peer is the same user and the marker is MARK-42.
UpgradeVerdict verdictFor(const std::string &text, const std::string &marker = "MARK-42",
                          const UpgradePeer &peer = SameUser) {
  WsRequest request;
  std::size_t at = 0;
  // Hands out up to n bytes of the text per call. Once the text is used up it returns
  // wsnet::ReceiveNothing, so collection only completes if the head's end is inside the text.
  auto receive = [&](void *buffer, std::size_t n) -> long {
    if (at == text.size()) return wsnet::ReceiveNothing;
    std::size_t take = std::min(n, text.size() - at);
    std::memcpy(buffer, text.data() + at, take);
    at += take;
    return static_cast<long>(take);
  };
  // A request that never completes still gets parsed and checked, but the failed expectation
  // prints the text that caused it.
  EXPECT_EQ(CollectUpgradeRequest(request, receive), UpgradeCollect::Complete) << text;
  ParseUpgradeRequest(request);
  return CheckUpgradeRequest(request, marker, peer);
}

// One row of the table below. The peer defaults to a client of the same user, so only the rows
// about other users set it.
struct HandshakeCase {
  const char *name;
  std::string request;
  int status;  // 101 or the refusal's status
  std::string reason;
  UpgradePeer peer = SameUser;
};

// The rows show the order of the checks. The method comes first, since "another user, post" gets
// 405 rather than 403. The method is compared case-sensitively. An Upgrade value after a tab is
// not recognized. A present but empty key is accepted. Null and file origins need the marker in
// the User-Agent header specifically. A web origin is refused even with the marker.
TEST(UpgradeRequest, ChecksInOrderWithTheirPages) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string ver = "Sec-WebSocket-Version: 13\r\n";
  const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::vector<HandshakeCase> cases = {
      {"plain", "GET / HTTP/1.1\r\n" + up + key + ver + "\r\n", 101, ""},
      {"post", "POST / HTTP/1.1\r\n" + up + key + ver + "\r\n", 405, "Method Not Allowed"},
      {"lower-case get", "get / HTTP/1.1\r\n" + up + key + ver + "\r\n", 405, "Method Not Allowed"},
      {"no upgrade header", "GET / HTTP/1.1\r\nConnection: Upgrade\r\n" + key + ver + "\r\n", 404, "Not Found"},
      {"mixed case values", "GET / HTTP/1.1\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, Upgrade\r\n" + key + ver + "\r\n",
       101, ""},
      {"tab before value", "GET / HTTP/1.1\r\nUpgrade:\twebsocket\r\nConnection: Upgrade\r\n" + key + ver + "\r\n", 404,
       "Not Found"},
      {"connection close", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n" + key + ver + "\r\n", 400,
       "WebSocket Upgrade Failure"},
      {"version 8", "GET / HTTP/1.1\r\n" + up + key + "Sec-WebSocket-Version: 8\r\n\r\n", 400, "Bad Request"},
      {"no key", "GET / HTTP/1.1\r\n" + up + ver + "\r\n", 400, "Bad Request"},
      {"empty key", "GET / HTTP/1.1\r\n" + up + "Sec-WebSocket-Key:\r\n" + ver + "\r\n", 101, ""},
      {"web origin", "GET / HTTP/1.1\r\n" + up + key + ver + "Origin: http://127.0.0.1:8080\r\n\r\n", 403, "Forbidden"},
      {"null origin without marker", "GET / HTTP/1.1\r\n" + up + key + ver + "Origin: null\r\nUser-Agent: Chrome\r\n\r\n",
       403, "Forbidden"},
      {"null origin with marker",
       "GET / HTTP/1.1\r\n" + up + key + ver + "Origin: null\r\nUser-Agent: Qt x MARK-42 y\r\n\r\n", 101, ""},
      {"file origin with marker",
       "GET / HTTP/1.1\r\n" + up + key + ver + "Origin: file://\r\nUser-Agent: MARK-42\r\n\r\n", 101, ""},
      {"file origin, marker elsewhere",
       "GET / HTTP/1.1\r\n" + up + key + ver + "Origin: file://\r\nX-Agent: MARK-42\r\n\r\n", 403, "Forbidden"},
      {"web origin with marker",
       "GET / HTTP/1.1\r\n" + up + key + ver + "Origin: https://evil.example\r\nUser-Agent: MARK-42\r\n\r\n", 403,
       "Forbidden"},
      {"another user", "GET / HTTP/1.1\r\n" + up + key + ver + "\r\n", 403, "Forbidden", {UpgradePeer::OtherUser, 65534}},
      {"another user with the marker",
       "GET / HTTP/1.1\r\n" + up + key + ver + "Origin: null\r\nUser-Agent: MARK-42\r\n\r\n", 403, "Forbidden",
       {UpgradePeer::OtherUser, 65534}},
      {"user unknown", "GET / HTTP/1.1\r\n" + up + key + ver + "\r\n", 403, "Forbidden", {UpgradePeer::Unknown, 0}},
      {"another user, post", "POST / HTTP/1.1\r\n" + up + key + ver + "\r\n", 405, "Method Not Allowed",
       {UpgradePeer::OtherUser, 65534}},
  };
  for (const auto &c : cases) {
    UpgradeVerdict v = verdictFor(c.request, "MARK-42", c.peer);
    if (c.status == 101) {
      EXPECT_TRUE(v.accepted) << c.name;
      // rfind with position 0 tests that the answer starts with the status line and upgrade
      // headers. The accept value after them is checked separately.
      EXPECT_EQ(v.answer.rfind("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: ", 0), 0u) << c.name;
    } else {
      EXPECT_FALSE(v.accepted) << c.name;
      EXPECT_EQ(v.answer, RefusalPage(c.status, c.reason)) << c.name;
      // A log line is produced exactly for the 403 refusals: origin and user. The other refusals
      // leave it empty.
      EXPECT_EQ(!v.logLine.empty(), c.status == 403) << c.name;
    }
  }
}

// An empty marker must not let a null origin through, even though an empty string is found inside
// any User-Agent value. A request with no Origin header is still accepted without a marker.
TEST(UpgradeRequest, NullOriginRefusedWhenNoMarkerWasGiven) {
  std::string request = wstest::upgradeRequest("Origin: null\r\nUser-Agent: anything\r\n");
  EXPECT_FALSE(verdictFor(request, "").accepted);
  EXPECT_TRUE(verdictFor(wstest::upgradeRequest(), "").accepted);
}

// The bare LF inside the Origin value becomes '?' in the log line, so the value cannot start a
// second log line. A refusal for another user names only the uid.
TEST(UpgradeRequest, RefusalLogLineCannotBeSplitByTheOrigin) {
  UpgradeVerdict v = verdictFor(wstest::upgradeRequest("Origin: http://a\nFAKE LINE\r\n"));
  EXPECT_FALSE(v.accepted);
  EXPECT_EQ(v.logLine, "WS handshake refused for origin: http://a?FAKE LINE");
  EXPECT_EQ(verdictFor(wstest::upgradeRequest(), "MARK-42", {UpgradePeer::OtherUser, 65534}).logLine,
            "WS handshake refused for another user: uid 65534");
}

// The helper's request carries the sample key, so the answer must contain the sample accept value,
// followed directly by the blank line that ends the head.
TEST(UpgradeRequest, SampleKeyGivesSampleAnswer) {
  UpgradeVerdict v = verdictFor(wstest::upgradeRequest());
  EXPECT_NE(v.answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"), std::string::npos);
}

// A head cut after 20 bytes and delivered in two reads must still be recognized as complete.
TEST(UpgradeRequest, CollectionLimitsAndSplits) {
  // Split across two reads: still complete.
  std::string whole = wstest::upgradeRequest();
  WsRequest request;
  std::vector<std::string> pieces = {whole.substr(0, 20), whole.substr(20)};
  std::size_t next = 0;
  auto receive = [&](void *buffer, std::size_t n) -> long {
    if (next == pieces.size()) return wsnet::ReceiveNothing;
    std::string &p = pieces[next];
    EXPECT_LE(p.size(), n);
    std::memcpy(buffer, p.data(), p.size());
    ++next;
    return static_cast<long>(p.size());
  };
  EXPECT_EQ(CollectUpgradeRequest(request, receive), UpgradeCollect::Complete);

  // More than 8192 bytes without the end: too long, after at most one read past 8192.
  WsRequest endless;
  int reads = 0;
  // Never returns the end of a head. The check on n shows that reads ask for at most 1024 bytes at
  // a time.
  auto flood = [&](void *buffer, std::size_t n) -> long {
    EXPECT_LE(n, 1024u);
    std::memset(buffer, 'a', n);
    ++reads;
    return static_cast<long>(n);
  };
  EXPECT_EQ(CollectUpgradeRequest(endless, flood), UpgradeCollect::TooLong);
  // Eight full reads make exactly 8192 bytes, which is not yet over the limit. The ninth brings
  // the total to 9216, and only then is TooLong returned.
  EXPECT_EQ(reads, 9);
}

// Each row gives a payload size and the header expected before the payload. 0x81 is FIN with
// opcode 1. Sizes up to 125 go in the second byte. 126 to 65535 use 0x7E plus a 16-bit big-endian
// length, so 126 becomes 00 7E. Larger sizes use 0x7F plus a 64-bit big-endian length, so 65536
// becomes 00 00 00 00 00 01 00 00.
TEST(EncodeFrame, LengthCodes) {
  struct Case {
    std::size_t size;
    std::vector<std::uint8_t> head;
  };
  const std::vector<Case> cases = {
      {0, {0x81, 0x00}},
      {125, {0x81, 125}},
      {126, {0x81, 0x7E, 0x00, 0x7E}},
      {65535, {0x81, 0x7E, 0xFF, 0xFF}},
      {65536, {0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto &c : cases) {
    std::vector<std::uint8_t> payload(c.size, 'x');
    auto out = EncodeFrame(1, 0, 1, payload.data(), payload.size());
    // The size check comes first, as an ASSERT, so std::equal never reads past the end of a frame
    // that is too short.
    ASSERT_EQ(out.size(), c.head.size() + c.size) << c.size;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin())) << c.size;
  }
  const std::uint8_t close1002[] = {0x03, 0xEA};
  // A close frame carrying status 1002 big-endian (0x03EA), and an empty close frame that has no
  // payload pointer at all.
  EXPECT_EQ(EncodeFrame(1, 0, 8, close1002, 2), (std::vector<std::uint8_t>{0x88, 0x02, 0x03, 0xEA}));
  EXPECT_EQ(EncodeFrame(1, 0, 8, nullptr, 0), (std::vector<std::uint8_t>{0x88, 0x00}));
  // FIN 0, reserved bits 5 shifted into bits 4 to 6 (0x50) and opcode 2 give a first byte of 0x52.
  EXPECT_EQ(EncodeFrame(0, 5, 2, nullptr, 0)[0], 0x52);
}

// Feeds `bytes` to the frame reader in slices of `slice` bytes, one data event per slice.
struct ReadResult {
  // Each delivered frame's payload and first byte, in delivery order.
  std::vector<std::string> payloads;
  std::vector<std::uint8_t> firstBytes;
  // How the last ReadFrameStream call ended.
  FrameReadEnd end = FrameReadEnd::NeedMore;
  // How many bytes were handed to the reader, which shows whether it stopped early.
  std::size_t consumed = 0;
};

// Each pass builds a receive function limited to the next slice and calls ReadFrameStream once.
// partial carries an unfinished frame from one pass to the next. The default maximum is 10,000,000
// bytes.
ReadResult readStream(const std::string &bytes, std::size_t slice, std::uint64_t maximum = 10000000) {
  ReadResult result;
  std::unique_ptr<WsRxFrame> partial;
  std::size_t at = 0;
  // The condition itself never ends the loop. It ends only through the break below, on a result
  // other than NeedMore or once every byte has been handed out. An empty input therefore still
  // gets one call.
  while (at <= bytes.size()) {
    std::size_t limit = std::min(bytes.size(), at + slice);
    auto receive = [&](void *buffer, std::uint64_t n) -> long {
      if (at >= limit) return wsnet::ReceiveNothing;
      std::size_t take = std::min<std::size_t>(n, limit - at);
      std::memcpy(buffer, bytes.data() + at, take);
      at += take;
      return static_cast<long>(take);
    };
    result.end = ReadFrameStream(partial, maximum, receive, [&](WsRxFrame &&f) {
      // The payload is taken from the frame's buffer at payloadOffset, so the header bytes before
      // it are skipped.
      result.payloads.emplace_back(reinterpret_cast<const char *>(f.data.data() + f.payloadOffset), f.payloadSize);
      result.firstBytes.push_back(f.data[0]);
    });
    if (result.end != FrameReadEnd::NeedMore || at == bytes.size()) break;
  }
  result.consumed = at;
  return result;
}

TEST(ReadFrameStream, FramesInAnySlicing) {
  // The repeating a-to-z pattern makes a misplaced or repeated slice visible in the comparison. At
  // 70000 bytes the frame needs the 64-bit length form, while the 300-byte frame uses the 16-bit
  // form.
  std::string big(70000, 'q');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string stream = wstest::clientFrame(0x81, "hello") + wstest::clientFrame(0x81, "") +
                       wstest::clientFrame(0x82, std::string(300, 'z')) + wstest::clientFrame(0x81, big) +
                       wstest::clientFrame(0x81, "plain", false);
  // Slices of 1, 3 and 7 bytes split headers, lengths, mask keys and payloads at every kind of
  // boundary. The 1 MiB slice hands out the whole stream in one read.
  for (std::size_t slice : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1 << 20}}) {
    ReadResult r = readStream(stream, slice);
    ASSERT_EQ(r.payloads.size(), 5u) << slice;
    EXPECT_EQ(r.payloads[0], "hello");
    EXPECT_EQ(r.payloads[1], "");
    EXPECT_EQ(r.payloads[2], std::string(300, 'z'));
    EXPECT_EQ(r.payloads[3], big);
    EXPECT_EQ(r.payloads[4], "plain");  // unmasked frames are taken unchanged
    EXPECT_EQ(r.consumed, stream.size());
  }
}

TEST(ReadFrameStream, LimitsApplyBeforeAnyPayloadByte) {
  // Builds a masked header (0x80 | 127) with a 64-bit length, followed by a 4-byte mask key and 64
  // payload bytes. The 10 header bytes are what consumedAtMost allows, so a limit must be applied
  // before the mask key is read.
  auto header64 = [](std::uint8_t byte0, std::uint64_t length) {
    std::string h;
    h += static_cast<char>(byte0);
    h += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
    return h + "KEY!" + std::string(64, 'p');
  };
  struct Case {
    const char *name;
    std::string bytes;
    FrameReadEnd end;
    std::size_t consumedAtMost;
  };
  // 0xFFFFFFFFFFFFFFF2 plus the 14 bytes of header and key is 2^64, which wraps to zero in 64-bit
  // arithmetic. The reader must still reject it. The control frames use the 16-bit length form, so
  // their limit of 4 bytes read means they are refused right after the length field.
  const std::vector<Case> cases = {
      {"top bit set", header64(0x81, 0x8000000000000000ull), FrameReadEnd::TooLarge, 10},
      {"all ones", header64(0x82, ~0ull), FrameReadEnd::TooLarge, 10},
      {"wraps to small", header64(0x81, 0xFFFFFFFFFFFFFFF2ull), FrameReadEnd::TooLarge, 10},
      {"one over maximum", header64(0x81, 10000001), FrameReadEnd::TooLarge, 10},
      {"ping of 126", wstest::clientFrame(0x89, std::string(126, 'p')), FrameReadEnd::BadControl, 4},
      {"close of 200", wstest::clientFrame(0x88, std::string(200, 'p')), FrameReadEnd::BadControl, 4},
  };
  for (const auto &c : cases) {
    ReadResult r = readStream(c.bytes, 1 << 20);
    EXPECT_EQ(r.end, c.end) << c.name;
    EXPECT_TRUE(r.payloads.empty()) << c.name;
    EXPECT_LE(r.consumed, c.consumedAtMost) << c.name;
  }
  // The limits themselves are accepted.
  EXPECT_EQ(readStream(wstest::clientFrame(0x89, std::string(125, 'p')), 1 << 20).payloads.size(), 1u);
  // The second byte sets the mask bit and the 16-bit length form, but the length it holds is 5. A
  // control frame is judged by its length value, not by how that length is written.
  std::string ping16 = std::string("\x89\xFE\x00\x05", 4) + "KEYSabcde";
  EXPECT_EQ(readStream(ping16, 1 << 20).payloads.size(), 1u);  // a short control length written long
  EXPECT_EQ(readStream(wstest::clientFrame(0x88, std::string(100, 'c')), 1 << 20).payloads.size(), 1u);
  // With a maximum of 1000, a 1000-byte payload passes even when fed one byte at a time, and 1001
  // bytes does not.
  EXPECT_EQ(readStream(wstest::clientFrame(0x81, std::string(1000, 'm')), 1, 1000).payloads.size(), 1u);
  EXPECT_EQ(readStream(wstest::clientFrame(0x81, std::string(1001, 'm')), 1, 1000).end, FrameReadEnd::TooLarge);
}

TEST(UnmaskPayload, EveryLengthMatchesBytewiseXor) {
  const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  for (std::size_t n = 0; n < 40; ++n) {
    // Three spare bytes beyond n must stay 0xAA. Lengths 0 to 39 cover every position relative to
    // any word-sized stepping the unmasking may use.
    std::vector<std::uint8_t> data(n + 3, 0xAA);
    UnmaskPayload(data.data(), n, key);
    // Byte i is XORed with key byte i % 4. For example, the byte at i = 5 becomes 0xAA ^ 0x22.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], 0xAA ^ key[i % 4]) << n << " " << i;
    for (std::size_t i = n; i < n + 3; ++i) ASSERT_EQ(data[i], 0xAA) << "spare byte touched";
  }
}

}  // namespace
