// RTP stream: the bridge's clock thread reads the RTP socket before each frame, decodes,
// encodes and sends, and keeps the RTCP going; the libre thread only configures the stream.
// They meet in StreamPort, under its lock.
#include "sipstack/media/rtp_stream.h"

#include "platform/audio/audio_thread_priority.h"
#include "sipstack/media/audio_codec.h"
#include "sipstack/media/dtmf_sender.h"
#include "sipstack/media/media_status.h"
#include "sipstack/media/resampler.h"
#include "sipstack/media/rtcp_session.h"
#include "sipstack/media/rtp_playout.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace sipstack::media {
namespace {

constexpr size_t kFrame = ConferenceBridge::kFrameSamples;
constexpr uint16_t kRtpPortMin = 16384;
constexpr uint16_t kRtpPortMax = 32766;
constexpr size_t kRtpHeader = 12;
constexpr size_t kMaxRtpPacket = 2048;
constexpr int kMaxTakenPerFrame = 32;
constexpr int kMaxDiscarded = 4096;  // more than a socket's receive buffer holds
// How long a cycle waits for a packet that is due when none is here (see awaitLatePacket).
constexpr int kLateGraceMs = 5;

constexpr int kMaxRtcpTakenPerFrame = 8;

// The clock of arrivals and frames the playout is told (a steady clock's microseconds).
int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One waiting datagram, without blocking, with the time it arrived (the kernel's stamp, else
// now; CLOCK_REALTIME in nanoseconds). Its length, or -1 when nothing waits.
ssize_t receiveStamped(int fd, std::vector<uint8_t> &buf, int64_t &arrivalNs) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return n;
  timespec at{};
  bool stamped = false;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof at)) {
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      stamped = true;
    }
  if (!stamped) clock_gettime(CLOCK_REALTIME, &at);
  arrivalNs = int64_t(at.tv_sec) * 1000000000 + at.tv_nsec;
  return n;
}

int64_t unixNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A CNAME of 96 random bits (RFC 7022), in hex: the stream's own, as nothing else shares it.
std::string randomCname(std::random_device &rd) {
  char text[25];
  std::snprintf(text, sizeof text, "%08x%08x%08x", unsigned(rd()), unsigned(rd()), unsigned(rd()));
  return text;
}

bool sameFormat(const AudioFormat &a, const AudioFormat &b) {
  return a.name == b.name && a.clockRate == b.clockRate && a.channels == b.channels && a.payloadType == b.payloadType &&
         a.fmtp == b.fmtp;
}

}  // namespace

// The bridge's view of a stream.
class StreamPort : public BridgePort {
 public:
  // `fd` is the RTP socket, `rtcpFd` the RTCP one on the port above (-1: none).
  StreamPort(int fd, int rtcpFd, std::chrono::milliseconds rtcpInterval)
      : StreamPort(fd, rtcpFd, rtcpInterval, std::random_device()) {}

  // Applies a negotiated stream; `media` holds a supported codec. libre thread.
  void configure(const NegotiatedMedia &media) {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    const bool newFormat = !m_codec || !sameFormat(m_format, media.codec);
    if (newFormat) {
      m_playout.stop();  // before the codec it decodes with goes
      m_codec = makeAudioCodec(media.codec);
      m_format = media.codec;
      m_txRs.reset();
      m_dtmf.reset();
      if (m_codec) {  // out of memory otherwise: the stream stays silent
        m_txRs = std::make_unique<Resampler>(ConferenceBridge::kSampleRate, m_codec->sampleRate());
        m_dtmf = std::make_unique<DtmfSender>(eventClock(media));
      }
      m_txFifo.clear();
      m_marker = true;
    }
    // Events start afresh when they are switched off or move to another clock.
    if (m_dtmf && (media.telephoneEventPt < 0 || eventClock(media) != m_dtmfClock))
      m_dtmf = std::make_unique<DtmfSender>(eventClock(media));
    if (m_dtmf) m_dtmfClock = eventClock(media);
    m_tePt = media.telephoneEventPt;
    m_remoteLen = address(media.remoteHost, media.remotePort, m_remote);
    // RTCP goes muxed on the RTP port, else to the peer's RTCP port (its RTP port + 1 unless
    // it said otherwise).
    m_rtcpMux = media.rtcpMux;
    uint16_t rtcpPort = media.remoteRtcpPort;
    if (!rtcpPort && media.remotePort < 65535) rtcpPort = uint16_t(media.remotePort + 1);
    m_rtcpRemoteLen = m_rtcpMux ? m_remoteLen : address(media.remoteHost, rtcpPort, m_rtcpRemote);
    if (m_rtcpMux) m_rtcpRemote = m_remote;
    if (m_codec) m_rtcp.setAudio(m_format.payloadType, m_codec->rtpClockRate());
    m_rtcp.start(RtcpSession::Clock::now());
    if (media.send && !m_send) m_marker = true;
    m_send = media.send;
    if (!media.receive || !m_codec)
      m_playout.stop();
    else if (newFormat || !m_playout.started())
      m_playout.start(m_codec.get(), m_format.payloadType);
    if (m_codec) m_playout.setTelephoneEvents(media.telephoneEventPt, eventClock(media));
    // Out of the bridge (before the first answer, or paused) nobody read the socket: what
    // waits there is old.
    if (media.receive && !m_receive) discardWaitingPackets();
    m_receive = media.receive;
  }

  // The clock of telephone events: the one agreed with the peer, else the codec's.
  uint32_t eventClock(const NegotiatedMedia &media) const {
    return media.telephoneEventClock ? media.telephoneEventClock : m_codec->rtpClockRate();
  }

  // Stops sending and receiving (the peer disabled the stream): RTCP says goodbye. libre thread.
  void pause() {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    m_send = m_receive = false;
    m_playout.stop();
    sendBye();
  }

  // The sockets are about to close: RTCP says goodbye. libre thread.
  void closeSocket() {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    sendBye();
    m_fd = m_rtcpFd = -1;
  }

  uint64_t packetsReceived() const { return m_packetsIn.load(std::memory_order_relaxed); }

  int queueDtmf(const std::string &digits) {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    if (!m_dtmf || m_tePt < 0) return kMediaNoTelephoneEvent;
    m_dtmf->queue(digits);
    return kMediaOk;
  }

  bool readFrame(int16_t *frame) override {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    if (!m_playout.started()) return false;
    const int64_t now = nowUs();
    takeWaitingPackets();
    awaitLatePacket();
    m_playout.readFrame(frame, now);
    return true;
  }

  void writeFrame(const int16_t *frame) override {
    std::lock_guard<platform::audio::AudioMutex> g(m_mutex);
    // Every port is written each cycle: a stream that nobody hears still takes its packets.
    takeWaitingPackets();
    serviceRtcp();
    if (!m_codec) return;
    m_txRs->process(frame, kFrame, m_txFifo);
    const size_t cf = m_codec->frameSamples();
    const uint32_t tsStep = m_codec->rtpClockRate() / 50;
    while (m_txFifo.size() >= cf) {
      uint32_t ts = m_ts;
      m_ts += tsStep;
      if (m_send && m_remoteLen && m_fd >= 0) {
        DtmfSender::Step step = m_dtmf->step(ts);
        if (step.active) {
          for (size_t i = 0; i < step.payloads.size(); ++i)
            sendPacket(uint8_t(m_tePt), step.marker && i == 0, step.timestamp, step.payloads[i].data(), 4, false);
        } else {
          m_codec->encode(m_txFifo.data(), m_payload);
          if (!m_payload.empty()) {
            sendPacket(uint8_t(m_format.payloadType), m_marker, ts, m_payload.data(), m_payload.size(), true);
            m_marker = false;
          }
        }
      }
      m_txFifo.erase(m_txFifo.begin(), m_txFifo.begin() + long(cf));
    }
  }

 private:
  StreamPort(int fd, int rtcpFd, std::chrono::milliseconds rtcpInterval, std::random_device &&rd)
      : m_fd(fd),
        m_rtcpFd(rtcpFd),
        m_ssrc(rd()),
        m_ts(rd()),
        m_seq(uint16_t(rd())),
        m_rtcp(m_ssrc, randomCname(rd), rtcpInterval, rd()) {}

  // The socket address of `host`:`port` into `out`; its length, 0 when `host` is no address.
  static socklen_t address(const std::string &host, uint16_t port, sockaddr_storage &out) {
    struct sa a;
    if (port == 0 || sa_set_str(&a, host.c_str(), port) != 0) return 0;
    std::memcpy(&out, &a.u, a.len);
    return a.len;
  }

  // Takes the packets that wait in the socket. Only the bridge's clock thread reads it (the
  // libre loop does not watch it): one wake-up per frame for the whole stream instead of one
  // more per packet, and the clock thread runs with audio priority, so a packet that has
  // arrived is always played in its turn. m_mutex held.
  void takeWaitingPackets() {
    if (m_fd < 0) return;
    // Each packet with the time it arrived (the kernel's stamp, on the wall clock, moved to the
    // steady one): the playout measures the network by it, not by when this cycle ran.
    const int64_t now = nowUs();
    const int64_t wallToSteady = now - unixNanoseconds() / 1000;
    for (int i = 0; i < kMaxTakenPerFrame; ++i) {
      int64_t arrivalNs = 0;
      ssize_t n = receiveStamped(m_fd, m_rxPacket, arrivalNs);
      if (n < 0) return;  // nothing waiting (or an error the libre thread will see)
      // RTCP muxed on this port (RFC 5761) is no audio, and no sign of the peer's RTP for the
      // media time-out.
      if (rtcp::isMultiplexedRtcp(m_rxPacket.data(), size_t(n))) {
        m_rtcp.receivedRtcp(m_rxPacket.data(), size_t(n), arrivedAt(arrivalNs));
        continue;
      }
      const int64_t arrival = std::min(now, arrivalNs / 1000 + wallToSteady);
      if (m_playout.receive(m_rxPacket.data(), size_t(n), arrival)) {
        m_packetsIn.fetch_add(1, std::memory_order_relaxed);
        m_rtcp.receivedRtp(m_rxPacket.data(), size_t(n), arrivalNs);
      }
    }
  }

  // Reads what came on the RTCP port and sends a report when one is due. m_mutex held.
  void serviceRtcp() {
    for (int i = 0; m_rtcpFd >= 0 && i < kMaxRtcpTakenPerFrame; ++i) {
      int64_t arrivalNs = 0;
      const ssize_t n = receiveStamped(m_rtcpFd, m_rxPacket, arrivalNs);
      if (n < 0) break;
      m_rtcp.receivedRtcp(m_rxPacket.data(), size_t(n), arrivedAt(arrivalNs));
    }
    const auto now = RtcpSession::Clock::now();
    if (std::optional<std::vector<uint8_t>> report = m_rtcp.due(now, unixNanoseconds())) sendRtcp(*report);
  }

  // When a datagram stamped `arrivalNs` (CLOCK_REALTIME) came, on the steady clock: the delay
  // since a peer's SR that our next report gives counts from its arrival, not from the cycle
  // that read it (up to a frame later, which the peer's round-trip time would show).
  static RtcpSession::Clock::time_point arrivedAt(int64_t arrivalNs) {
    const int64_t ago = std::max<int64_t>(0, unixNanoseconds() - arrivalNs);
    return RtcpSession::Clock::now() - std::chrono::nanoseconds(ago);
  }

  // The last report with a BYE, when reports were sent. m_mutex held.
  void sendBye() {
    if (std::optional<std::vector<uint8_t>> report = m_rtcp.bye(RtcpSession::Clock::now(), unixNanoseconds()))
      sendRtcp(*report);
  }

  void sendRtcp(const std::vector<uint8_t> &packet) {
    const int fd = m_rtcpMux ? m_fd : m_rtcpFd;
    if (fd < 0 || !m_rtcpRemoteLen) return;
    // As for RTP: a report lost is only that one.
    (void)sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&m_rtcpRemote), m_rtcpRemoteLen);
  }

  // Empties the socket without playing what was in it. m_mutex held.
  void discardWaitingPackets() {
    if (m_fd < 0) return;
    for (int i = 0; i < kMaxDiscarded; ++i)
      if (recv(m_fd, m_rxPacket.data(), m_rxPacket.size(), MSG_DONTWAIT) < 0) return;
  }

  // The next packet is due and nothing is here: give the sender a few milliseconds before the
  // frame is concealed. After a stall of the whole machine both ends catch up at once, and the
  // cycle that plays may run just before the one that sends; without this, one frame of
  // cushion ran dry then. m_mutex held.
  void awaitLatePacket() {
    if (m_fd < 0 || !m_playout.starving()) return;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, kLateGraceMs) > 0) takeWaitingPackets();
  }

  void sendPacket(uint8_t pt, bool marker, uint32_t ts, const uint8_t *payload, size_t len, bool audio) {
    m_packet.resize(kRtpHeader + len);
    uint8_t *p = m_packet.data();
    p[0] = 0x80;
    p[1] = uint8_t((marker ? 0x80 : 0) | (pt & 0x7f));
    p[2] = uint8_t(m_seq >> 8);
    p[3] = uint8_t(m_seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(m_ssrc >> (24 - 8 * i));
    std::memcpy(p + kRtpHeader, payload, len);
    ++m_seq;
    m_rtcp.sent(ts, len, audio, RtcpSession::Clock::now());
    // A full socket buffer or an unreachable peer loses this packet only; RTP carries on.
    (void)sendto(m_fd, p, m_packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&m_remote),
                 m_remoteLen);
  }

  // RTP packets taken from the socket; read without the lock by the stack's media time-out.
  std::atomic<uint64_t> m_packetsIn{0};
  // Guards every member below; the libre thread and the bridge's clock share it.
  platform::audio::AudioMutex m_mutex;
  int m_fd;
  int m_rtcpFd;
  sockaddr_storage m_remote{};
  socklen_t m_remoteLen = 0;
  bool m_rtcpMux = false;
  sockaddr_storage m_rtcpRemote{};
  socklen_t m_rtcpRemoteLen = 0;
  bool m_send = false, m_receive = false;
  AudioFormat m_format;
  int m_tePt = -1;
  std::unique_ptr<AudioCodec> m_codec;
  std::unique_ptr<Resampler> m_txRs;  // bridge rate to codec rate
  std::unique_ptr<DtmfSender> m_dtmf;
  uint32_t m_dtmfClock = 0;       // clock rate m_dtmf was made for
  RtpPlayout m_playout;           // the received half; decodes with m_codec
  std::vector<int16_t> m_txFifo;  // bridge audio at the codec rate, not yet encoded
  std::vector<uint8_t> m_payload, m_packet;
  std::vector<uint8_t> m_rxPacket = std::vector<uint8_t>(kMaxRtpPacket);
  uint32_t m_ssrc = 0, m_ts = 0;
  uint16_t m_seq = 0;
  bool m_marker = true;
  RtcpSession m_rtcp;  // after m_ssrc, which it reports
};

CallMediaStatus callMediaStatus(const NegotiatedMedia *media, bool holdRequested) {
  if (!media || media->remotePort == 0) return CallMediaStatus::None;
  if (!isSupportedCodec(media->codec)) return CallMediaStatus::Error;
  if (media->send && media->receive) return CallMediaStatus::Active;
  if (media->send) return CallMediaStatus::LocalHold;
  if (media->receive) return CallMediaStatus::RemoteHold;
  return holdRequested ? CallMediaStatus::LocalHold : CallMediaStatus::RemoteHold;
}

RtpStream::RtpStream(std::shared_ptr<ConferenceBridge> bridge) : m_bridge(std::move(bridge)) {}

std::unique_ptr<RtpStream> RtpStream::open(std::shared_ptr<ConferenceBridge> bridge, int, const std::string &localHost,
                                           std::chrono::milliseconds rtcpInterval) {
  struct sa local;
  if (sa_set_str(&local, localHost.c_str(), 0) != 0) return nullptr;
  std::unique_ptr<RtpStream> s(new RtpStream(bridge));
  if (rtp_listen(s->m_rtp.out(), IPPROTO_UDP, &local, kRtpPortMin, kRtpPortMax, true, &RtpStream::handleRtp, nullptr,
                 s.get()) != 0)
    return nullptr;
  auto *sock = static_cast<struct udp_sock *>(rtp_sock(s->m_rtp.get()));
  int fd = udp_sock_fd(sock, sa_af(&local));
  auto *rtcpSock = static_cast<struct udp_sock *>(rtcp_sock(s->m_rtp.get()));
  int rtcpFd = rtcpSock ? udp_sock_fd(rtcpSock, sa_af(&local)) : -1;
  if (fd < 0 || rtcpFd < 0) return nullptr;
  // The bridge's clock thread reads both sockets (StreamPort::takeWaitingPackets, serviceRtcp).
  udp_thread_detach(sock);
  udp_thread_detach(rtcpSock);
  // Arrival times for the jitter and the delay since the peer's SR that RTCP reports; without
  // them a datagram's time is when it is read.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  (void)setsockopt(rtcpFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  s->m_port = std::make_shared<StreamPort>(fd, rtcpFd, rtcpInterval);
  return s;
}

RtpStream::~RtpStream() {
  leaveBridge();
  if (m_port) m_port->closeSocket();
  m_rtp.reset();
}

uint16_t RtpStream::localRtpPort() const { return sa_port(rtp_local(m_rtp.get())); }

void RtpStream::leaveBridge() {
  if (m_slot < 0) return;
  m_bridge->removePort(m_slot);
  m_slot = -1;
}

void RtpStream::update(const NegotiatedMedia &media) {
  m_updateStatus = kMediaOk;
  if (media.remotePort == 0 || media.remoteHost.empty()) {
    m_port->pause();
    leaveBridge();
    return;
  }
  if (!isSupportedCodec(media.codec)) {
    m_port->pause();
    leaveBridge();
    m_updateStatus = kMediaCodecUnsupported;
    return;
  }
  m_port->configure(media);
  if (m_slot < 0) m_updateStatus = m_bridge->addPort(m_port, m_slot);
}

int RtpStream::sendDtmf(const std::string &digits) {
  if (!DtmfSender::validDigits(digits)) return kMediaInvalidDtmfDigit;
  if (m_slot < 0) return kMediaNoMedia;
  return m_port->queueDtmf(digits);
}

uint64_t RtpStream::receivedPackets() const { return m_port ? m_port->packetsReceived() : 0; }

void RtpStream::handleRtp(const struct sa *, const struct rtp_header *, struct mbuf *, void *) {
  // Not called: the libre loop does not watch the socket.
}

}  // namespace sipstack::media
