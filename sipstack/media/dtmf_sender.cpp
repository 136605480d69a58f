// DTMF event packetiser: start packet with marker, growing duration, triple end packet.
#include "sipstack/media/dtmf_sender.h"

namespace sipstack::media {

bool DtmfSender::validDigits(const std::string &digits) {
  if (digits.empty()) return false;
  for (char c : digits) {
    bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd');
    if (!ok) return false;
  }
  return true;
}

uint8_t DtmfSender::eventCode(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c == '*') return 10;
  if (c == '#') return 11;
  if (c >= 'a' && c <= 'd') return uint8_t(12 + c - 'a');
  return uint8_t(12 + c - 'A');
}

void DtmfSender::queue(const std::string &digits) {
  for (char c : digits) m_queue.push_back(c);
}

DtmfSender::Step DtmfSender::step(uint32_t frameTimestamp) {
  Step s;
  if (!m_inEvent) {
    if (m_gapLeft > 0) {
      --m_gapLeft;
      return s;
    }
    if (m_queue.empty()) return s;
    m_code = eventCode(m_queue.front());
    m_queue.pop_front();
    m_inEvent = true;
    m_eventTs = frameTimestamp;
    m_elapsed = 0;
    s.marker = true;
  }
  const uint32_t frame = m_clockRate / 50;
  const uint32_t total = m_clockRate * kDigitMs / 1000;
  m_elapsed += frame;
  bool end = m_elapsed >= total;
  if (end) m_elapsed = total;
  Payload p{m_code, uint8_t((end ? 0x80 : 0) | kVolume), uint8_t(m_elapsed >> 8), uint8_t(m_elapsed)};
  s.active = true;
  s.timestamp = m_eventTs;
  s.payloads.assign(end ? kEndRepeats : 1, p);
  if (end) {
    m_inEvent = false;
    m_gapLeft = kGapMs / 20;
  }
  return s;
}

}  // namespace sipstack::media
