// Costs of the text work on the call and message paths: number normalisation (every call), the
// caller id of an incoming call, the CALLSTATE payload (every state change), and a stack log line
// of a whole SIP message with its credentials hidden (every message sent or received).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "telephony/call_control.h"
#include "telephony/call_events.h"
#include "telephony/sip_stack_lifecycle.h"

namespace {

void BM_NormalizeNumberTypical(benchmark::State &state) {
  const std::string number = "+49 (0) 30 / 123 456-78";
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeNumber(number));
}
BENCHMARK(BM_NormalizeNumberTypical);

void BM_NormalizeNumberLongest(benchmark::State &state) {
  std::string number;
  while (number.size() + 4 <= kMaxDialledNumberLength) number += "+4.9";
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeNumber(number));
}
BENCHMARK(BM_NormalizeNumberLongest);

void BM_ParseCallerId(benchmark::State &state) {
  const std::string info = "\"J\xc3\xbcrgen \\\"JJ\\\" M\xc3\xbcller\" <sip:+4930123456@pbx.example.com;user=phone>";
  for (auto _ : state) benchmark::DoNotOptimize(ParseCallerId(info));
}
BENCHMARK(BM_ParseCallerId);

void BM_CallStateJson(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(CallStateJson({3, 5, 1}));
}
BENCHMARK(BM_CallStateJson);

void BM_StackLogLineOfARegister(benchmark::State &state) {
  char path[] = "/tmp/telephony-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  SetLogFile(path);
  std::string message = "TX 620 bytes to TCP 127.0.0.1:5060:\r\nREGISTER sip:pbx.example.com SIP/2.0\r\n"
                        "Via: SIP/2.0/TCP 10.0.0.2:40000;branch=z9hG4bK1234;rport\r\n"
                        "From: <sip:alice@pbx.example.com>;tag=abcdef\r\nTo: <sip:alice@pbx.example.com>\r\n"
                        "Call-ID: 0123456789abcdef\r\nCSeq: 2 REGISTER\r\nContact: <sip:alice@10.0.0.2:40000>\r\n"
                        "Authorization: Digest username=\"alice\", realm=\"pbx\", nonce=\"abc\", "
                        "uri=\"sip:pbx.example.com\", response=\"0123456789abcdef0123456789abcdef\"\r\n"
                        "Expires: 300\r\nUser-Agent: Norvel-NG/host/1.0.19\r\nContent-Length: 0\r\n\r\n--end msg--\n";
  for (auto _ : state) OnPjsuaLog(4, message.data(), static_cast<int>(message.size()));
  SetLogFile("");
  std::remove(path);
}
BENCHMARK(BM_StackLogLineOfARegister);

}  // namespace

BENCHMARK_MAIN();
