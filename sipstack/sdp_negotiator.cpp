// SDP offer/answer on libre's SDP session.
#include "sipstack/sdp_negotiator.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace sipstack {
namespace {

constexpr const char *kTelephoneEvent = "telephone-event";

ReHandle<struct mbuf> toMbuf(const std::string &text) {
  ReHandle<struct mbuf> mb(mbuf_alloc(text.size() + 1));
  if (!mb) return mb;
  if (mbuf_write_mem(mb.get(), reinterpret_cast<const uint8_t *>(text.data()), text.size())) {
    mb.reset();
    return mb;
  }
  mb.get()->pos = 0;
  return mb;
}

std::string fromMbuf(const struct mbuf *mb) {
  return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

bool isTelephoneEvent(const struct sdp_format *fmt) {
  return fmt->name && strcasecmp(fmt->name, kTelephoneEvent) == 0;
}

// The first remote format, in remote order, that we support and that is not telephone-event.
const struct sdp_format *firstCommonRemote(const struct sdp_media *m) {
  const struct list *lst = sdp_media_format_lst(m, false);
  for (const struct le *le = list_head(lst); le; le = le->next) {
    auto *fmt = static_cast<const struct sdp_format *>(le->data);
    if (fmt->sup && !isTelephoneEvent(fmt)) return fmt;
  }
  return nullptr;
}

// The first local format, in our order, that the peer supports (not telephone-event).
const struct sdp_format *firstCommonLocal(const struct sdp_media *m) {
  const struct list *lst = sdp_media_format_lst(m, true);
  for (const struct le *le = list_head(lst); le; le = le->next) {
    auto *fmt = static_cast<const struct sdp_format *>(le->data);
    if (fmt->sup && !isTelephoneEvent(fmt)) return fmt;
  }
  return nullptr;
}

// Whether our `local` format and the peer's `remote` one are the same codec. libre pairs a static
// payload type by its number alone; when the peer's rtpmap names the format, the name and clock
// must agree too, so that what we answer and what the media engine plays are one codec.
bool sameCodec(const struct sdp_format *local, const struct sdp_format *remote) {
  if (!sdp_format_cmp(local, remote)) return false;
  return !remote->name ||
         (local->name && strcasecmp(local->name, remote->name) == 0 && local->srate == remote->srate);
}

// The peer's format that stands for our `local` one, among those both sides support.
const struct sdp_format *remoteMatching(const struct sdp_media *m, const struct sdp_format *local) {
  for (const struct le *le = list_head(sdp_media_format_lst(m, false)); le; le = le->next) {
    auto *remote = static_cast<const struct sdp_format *>(le->data);
    if (remote->sup && sameCodec(local, remote)) return remote;
  }
  return nullptr;
}

// Our format that a supported remote one stands for.
const struct sdp_format *localMatching(const struct sdp_media *m, const struct sdp_format *remote) {
  for (const struct le *le = list_head(sdp_media_format_lst(m, true)); le; le = le->next) {
    auto *local = static_cast<const struct sdp_format *>(le->data);
    if (sameCodec(local, remote)) return local;
  }
  return nullptr;
}

// The peer's telephone-event that we also know, at `clockRate` when it has one at that rate
// (RFC 4733 events share the audio's clock), else at any rate.
const struct sdp_format *telephoneEventFor(const struct sdp_media *m, uint32_t clockRate) {
  const struct sdp_format *any = nullptr;
  const struct list *lst = sdp_media_format_lst(m, false);
  for (const struct le *le = list_head(lst); le; le = le->next) {
    auto *fmt = static_cast<const struct sdp_format *>(le->data);
    if (!isTelephoneEvent(fmt) || !fmt->sup) continue;
    if (fmt->srate == clockRate) return fmt;
    if (!any) any = fmt;
  }
  return any;
}

// A light check of the media lines before libre reads them: libre accepts a missing transport
// and payload numbers RTP cannot carry, and adopts such numbers into our own formats.
// Every m= line needs a port, a transport and at least one format; an RTP line's formats are
// numbers 0..127 written without leading zeros (libre compares static numbers as text). SDP is
// text, so a NUL byte is refused too.
bool mediaLinesWellFormed(const std::string &sdp) {
  if (sdp.find('\0') != std::string::npos) return false;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    const std::string_view line(sdp.data() + pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("m=")) continue;
    std::vector<std::string_view> tokens;
    for (size_t at = 2; at < line.size();) {
      const size_t next = std::min(line.find(' ', at), line.size());
      if (next > at) tokens.push_back(line.substr(at, next - at));
      at = next + 1;
    }
    if (tokens.size() < 4 || tokens[1].find_first_not_of("0123456789/") != std::string_view::npos)
      return false;
    if (tokens[2].find("RTP/") == std::string_view::npos) continue;
    for (size_t i = 3; i < tokens.size(); ++i) {
      const std::string_view fmt = tokens[i];
      if (fmt.size() > 3 || fmt.find_first_not_of("0123456789") != std::string_view::npos ||
          (fmt.size() > 1 && fmt[0] == '0') || std::stoi(std::string(fmt)) > 127)
        return false;
    }
  }
  return true;
}

// Whether an rtpmap value reads "<number> <name>/<clock>[/<parameters>]" (libre refuses the
// whole description otherwise).
bool rtpmapReadable(std::string_view value) {
  const size_t space = value.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  if (value.substr(0, space).find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string_view rest = value.substr(space + 1);
  const size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  const std::string_view clock = rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1);
  return !clock.empty() && clock.size() <= 9 &&
         clock.find_first_not_of("0123456789") == std::string_view::npos;
}

// Leaves out the formats whose rtpmap cannot be read (they are not formats we could use) with
// their rtpmap and fmtp lines. False when a media line has no format left.
bool withoutUnreadableFormats(const std::string &sdp, std::string *out) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < sdp.size();) {
    size_t end = sdp.find('\n', pos);
    end = end == std::string::npos ? sdp.size() : end + 1;
    lines.emplace_back(sdp.data() + pos, end - pos);
    pos = end;
  }
  auto content = [](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
  };
  std::vector<std::string> dropped;
  for (std::string_view line : lines) {
    const std::string_view text = content(line);
    if (!text.starts_with("a=rtpmap:") || rtpmapReadable(text.substr(9))) continue;
    dropped.emplace_back(text.substr(9, text.find(' ') == std::string_view::npos
                                             ? std::string_view::npos
                                             : text.find(' ') - 9));
  }
  if (dropped.empty()) {
    *out = sdp;
    return true;
  }
  auto isDropped = [&](std::string_view pt) {
    return std::find(dropped.begin(), dropped.end(), pt) != dropped.end();
  };
  out->clear();
  for (std::string_view line : lines) {
    const std::string_view text = content(line);
    if (text.starts_with("a=rtpmap:") || text.starts_with("a=fmtp:")) {
      const std::string_view attr = text.substr(text.find(':') + 1);
      if (isDropped(attr.substr(0, attr.find(' ')))) continue;
    }
    if (!text.starts_with("m=")) {
      out->append(line);
      continue;
    }
    // "m=<media> <port> <proto> <formats...>": keep the first three, filter the formats.
    std::string kept;
    int field = 0, formats = 0;
    for (size_t at = 2; at < text.size();) {
      const size_t next = std::min(text.find(' ', at), text.size());
      const std::string_view token = text.substr(at, next - at);
      at = next + 1;
      if (token.empty()) continue;
      if (field++ >= 3) {
        if (isDropped(token)) continue;
        ++formats;
      }
      kept += (kept.empty() ? "" : " ") + std::string(token);
    }
    if (field >= 3 && formats == 0) return false;
    out->append("m=" + kept + std::string(line.substr(text.size())));
  }
  return true;
}

// Re-pairs the formats after libre's decode with sameCodec, so a misnamed static payload type
// no longer counts as common.
void requireMatchingNames(struct sdp_media *m) {
  for (struct le *le = list_head(sdp_media_format_lst(m, true)); le; le = le->next)
    static_cast<struct sdp_format *>(le->data)->sup = false;
  for (struct le *rle = list_head(sdp_media_format_lst(m, false)); rle; rle = rle->next) {
    auto *remote = static_cast<struct sdp_format *>(rle->data);
    auto *local = const_cast<struct sdp_format *>(localMatching(m, remote));
    remote->sup = local != nullptr;
    if (local) local->sup = true;
  }
}

// RTP/AVPF (RFC 4585) is RTP/AVP with earlier feedback: we answer it in its own profile and send
// plain reports, which an AVPF peer takes (RFC 4585, section 5). The secure profiles (SAVP,
// SAVPF, DTLS) need SRTP, which we do not have.
constexpr const char *kProfileAvpf = "RTP/AVPF";
constexpr const char *kRtcpMux = "rtcp-mux";

// One m= line's profile (its third field) and where it stands in the text.
struct ProfileField {
  std::string_view media;
  std::string_view profile;
  size_t offset = 0;  // of the profile in the text
};

// The profiles of the m= lines, in order (lines are split as libre splits them: at CR or LF).
std::vector<ProfileField> profileFields(std::string_view sdp) {
  std::vector<ProfileField> fields;
  for (size_t pos = 0; pos < sdp.size();) {
    size_t end = sdp.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = sdp.size();
    const std::string_view line = sdp.substr(pos, end - pos);
    const size_t lineStart = pos;
    pos = end + 1;
    if (!line.starts_with("m=")) continue;
    ProfileField field;
    int index = 0;
    for (size_t at = 2; at < line.size() && index < 3;) {
      const size_t next = std::min(line.find(' ', at), line.size());
      if (next > at) {
        if (index == 0) field.media = line.substr(at, next - at);
        if (index == 2) {
          field.profile = line.substr(at, next - at);
          field.offset = lineStart + at;
        }
        ++index;
      }
      at = next + 1;
    }
    fields.push_back(field);
  }
  return fields;
}

// The text with the profile of the m= line at `index` replaced by `profile`.
std::string withProfileAt(const std::string &sdp, int index, std::string_view profile) {
  const std::vector<ProfileField> fields = profileFields(sdp);
  if (index < 0 || static_cast<size_t>(index) >= fields.size() || fields[index].profile.empty()) return sdp;
  std::string out = sdp;
  out.replace(fields[index].offset, fields[index].profile.size(), profile);
  return out;
}

// The peer's offer as libre is to read it: libre pairs an offered line with ours only in our own
// profile, so audio lines in RTP/AVPF read as RTP/AVP (their profile is kept aside for the answer).
std::string withAvpfReadAsAvp(const std::string &sdp) {
  std::string out = sdp;
  const std::vector<ProfileField> fields = profileFields(sdp);
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->media == sdp_media_audio && it->profile == kProfileAvpf)
      out.replace(it->offset, it->profile.size(), sdp_proto_rtpavp);
  }
  return out;
}

bool countAttribute(const char *, const char *, void *arg) {
  *static_cast<bool *>(arg) = true;
  return true;
}

// Whether the peer's description of `m` has the attribute `name` (a flag such as rtcp-mux has
// no value, so the value cannot tell).
bool hasRemoteAttribute(const struct sdp_media *m, const char *name) {
  bool found = false;
  (void)sdp_media_rattr_apply(m, name, countAttribute, &found);
  return found;
}

// What decoding the peer's SDP changes on our side of libre's session, kept so that a refused SDP
// can be undone: the media lines the peer's offer adds, and our formats, which libre renumbers
// and reorders after each offer (and whose `sup` marks the common ones).
class LocalSideSnapshot {
 public:
  LocalSideSnapshot(struct sdp_session *session, struct sdp_media *media)
      : m_session(session), m_media(media) {
    for (const struct le *le = list_head(sdp_session_medial(session, false)); le; le = le->next)
      m_lines.push_back(le->data);
    for (const struct le *le = list_head(sdp_media_format_lst(media, true)); le; le = le->next) {
      auto *fmt = static_cast<struct sdp_format *>(le->data);
      m_formats.push_back({fmt, static_cast<char *>(mem_ref(fmt->id)), fmt->pt, fmt->sup});
    }
  }
  ~LocalSideSnapshot() {
    for (const Format &f : m_formats) mem_deref(f.id);
  }
  LocalSideSnapshot(const LocalSideSnapshot &) = delete;
  LocalSideSnapshot &operator=(const LocalSideSnapshot &) = delete;

  // Drops the media lines the peer's SDP added (they hold nothing of ours).
  void dropAddedLines() {
    auto *lines = const_cast<struct list *>(sdp_session_medial(m_session, false));
    for (struct le *le = list_head(lines); le;) {
      struct le *next = le->next;
      void *line = le->data;
      if (line != m_media && std::find(m_lines.begin(), m_lines.end(), line) == m_lines.end()) {
        list_unlink(le);
        mem_deref(line);
      }
      le = next;
    }
  }

  // Our formats' numbers and order as they were; with `marks`, also which were common.
  void restoreFormats(bool marks) {
    auto *formats = const_cast<struct list *>(sdp_media_format_lst(m_media, true));
    for (const Format &f : m_formats) {
      list_unlink(&f.fmt->le);
      list_append(formats, &f.fmt->le, f.fmt);
      if (f.fmt->id != f.id) {
        mem_deref(f.fmt->id);
        f.fmt->id = static_cast<char *>(mem_ref(f.id));
      }
      f.fmt->pt = f.pt;
      if (marks) f.fmt->sup = f.sup;
    }
  }

 private:
  struct Format {
    struct sdp_format *fmt;
    char *id;  // a reference of ours
    int pt;
    bool sup;
  };
  struct sdp_session *m_session;
  struct sdp_media *m_media;
  std::vector<void *> m_lines;
  std::vector<Format> m_formats;
};

MediaDirection fromSdpDir(enum sdp_dir dir) { return static_cast<MediaDirection>(dir); }

// libre keeps the peer's direction as seen from our side (its sendonly is our recvonly).
MediaDirection reversed(MediaDirection dir) {
  int out = 0;
  if (static_cast<int>(dir) & SDP_SENDONLY) out |= SDP_RECVONLY;
  if (static_cast<int>(dir) & SDP_RECVONLY) out |= SDP_SENDONLY;
  return static_cast<MediaDirection>(out);
}

enum sdp_dir toSdpDir(MediaDirection dir) { return static_cast<enum sdp_dir>(dir); }

// The direction that answers `remote` (as the peer wrote it) when we want `wanted`.
MediaDirection answerDirection(MediaDirection wanted, MediaDirection remote) {
  return static_cast<MediaDirection>(static_cast<int>(wanted) & static_cast<int>(reversed(remote)));
}

}  // namespace

std::string mediaDirectionName(MediaDirection direction) {
  return sdp_dir_name(toSdpDir(direction));
}

Status SdpNegotiator::create(const std::string &localHost, uint16_t rtpPort,
                             const std::vector<AudioFormat> &formats,
                             std::unique_ptr<SdpNegotiator> *out) {
  if (!out || rtpPort == 0) return kErrInvalidArgument;
  struct sa laddr;
  if (sa_set_str(&laddr, localHost.c_str(), rtpPort)) return kErrInvalidArgument;
  std::unique_ptr<SdpNegotiator> neg(new SdpNegotiator());
  int err = sdp_session_alloc(neg->m_session.out(), &laddr);
  if (err) return statusFromErrno(err);
  err = sdp_media_add(&neg->m_media, neg->m_session.get(), sdp_media_audio, rtpPort,
                      sdp_proto_rtpavp);
  if (err) return statusFromErrno(err);
  for (const AudioFormat &format : formats) {
    const std::string pt = std::to_string(format.payloadType);
    err = sdp_format_add(nullptr, neg->m_media, false, pt.c_str(), format.name.c_str(),
                         format.clockRate, format.channels, nullptr, nullptr, nullptr, false,
                         format.fmtp.empty() ? nullptr : "%s", format.fmtp.c_str());
    if (err) return statusFromErrno(err);
  }
  *out = std::move(neg);
  return kSuccess;
}

Status SdpNegotiator::makeOffer(MediaDirection direction, std::string *sdp) {
  sdp_media_set_ldir(m_media, toSdpDir(direction));
  sdp_media_del_lattr(m_media, kRtcpMux);
  ReHandle<struct mbuf> mb;
  const int err = sdp_encode(mb.out(), m_session.get(), true);
  if (err) return statusFromErrno(err);
  m_weOffered = true;
  *sdp = fromMbuf(mb.get());
  return kSuccess;
}

Status SdpNegotiator::receiveOffer(const std::string &offer) { return receive(offer, true); }

Status SdpNegotiator::makeAnswer(MediaDirection wanted, std::string *sdp) {
  sdp_media_set_ldir(m_media, toSdpDir(answerDirection(wanted, remoteDirection())));
  // RFC 5761: the peer offered RTP and RTCP on one port; we take it (the answer says so).
  if (hasRemoteAttribute(m_media, kRtcpMux)) {
    const int err = sdp_media_set_lattr(m_media, true, kRtcpMux, nullptr);
    if (err) return statusFromErrno(err);
  } else {
    sdp_media_del_lattr(m_media, kRtcpMux);
  }
  ReHandle<struct mbuf> mb;
  const int err = sdp_encode(mb.out(), m_session.get(), false);
  if (err) return statusFromErrno(err);
  m_agreed = true;
  m_agreedDirection = sdp_media_ldir(m_media);
  m_agreedWeOffered = false;
  *sdp = fromMbuf(mb.get());
  if (!m_profile.empty() && m_profile != sdp_proto_rtpavp) *sdp = withProfileAt(*sdp, streamIndex(), m_profile);
  return kSuccess;
}

Status SdpNegotiator::receiveAnswer(const std::string &answer) { return receive(answer, false); }

Status SdpNegotiator::receive(const std::string &sdp, bool offer) {
  LocalSideSnapshot before(m_session.get(), m_media);
  const bool weOffered = m_weOffered;
  if (offer) m_weOffered = false;
  const Status status = decodeAndCheck(sdp, offer);
  if (status == kSuccess) return status;
  // Undo: the peer's SDP accepted before is read again (it read then, so it reads now), and our
  // side is put back as it was.
  before.dropAddedLines();
  ReHandle<struct mbuf> mb = toMbuf(m_remoteWasOffer ? withAvpfReadAsAvp(m_remoteSdp) : m_remoteSdp);
  if (mb) (void)sdp_decode(m_session.get(), mb.get(), m_remoteWasOffer);
  before.restoreFormats(false);
  requireMatchingNames(m_media);
  before.restoreFormats(true);
  m_weOffered = weOffered;
  if (!offer) withdrawOffer();
  return status;
}

Status SdpNegotiator::decodeAndCheck(const std::string &remote, bool offer) {
  std::string sdp;
  if (!mediaLinesWellFormed(remote)) return statusFromSipCode(400);
  if (!withoutUnreadableFormats(remote, &sdp)) return statusFromSipCode(488);
  ReHandle<struct mbuf> mb = toMbuf(offer ? withAvpfReadAsAvp(sdp) : sdp);
  if (!mb) return kErrNoMemory;
  if (sdp_decode(m_session.get(), mb.get(), offer)) return statusFromSipCode(400);
  // Our stream's line must be in a profile we run (libre disables a line of another profile in a
  // re-offer or an answer, which would read as the peer's hold).
  const std::vector<ProfileField> profiles = profileFields(sdp);
  const int index = streamIndex();
  if (index < 0 || static_cast<size_t>(index) >= profiles.size()) return statusFromSipCode(488);
  const std::string_view profile = profiles[index].profile;
  if (profile != sdp_proto_rtpavp && !(offer && profile == kProfileAvpf)) return statusFromSipCode(488);
  // Port 0 disables the stream. A peer may put an established stream on hold that way (the
  // answer disables it too); a new one has nothing to answer with, nor has an offer without an
  // audio line. An answer that disables our stream refuses it.
  const bool described = list_head(sdp_media_format_lst(m_media, false)) != nullptr;
  const bool disabled = sdp_media_rport(m_media) == 0;
  if (!described || (disabled && (!offer || !m_agreed))) return statusFromSipCode(488);
  requireMatchingNames(m_media);
  if (!disabled && !(offer ? firstCommonLocal(m_media) : firstCommonRemote(m_media)))
    return statusFromSipCode(488);
  m_remoteSdp = std::move(sdp);
  m_remoteWasOffer = offer;
  if (offer) {
    m_profile = profile;
  } else {
    m_agreed = true;
    m_agreedDirection = sdp_media_ldir(m_media);
    m_agreedWeOffered = true;
  }
  return kSuccess;
}

int SdpNegotiator::streamIndex() const {
  int index = 0;
  for (const struct le *le = list_head(sdp_session_medial(m_session.get(), false)); le; le = le->next, ++index) {
    if (le->data == m_media) return index;
  }
  return -1;
}

void SdpNegotiator::withdrawOffer() {
  // Before the first exchange these are the values of a new negotiator.
  sdp_media_set_ldir(m_media, m_agreedDirection);
  m_weOffered = m_agreedWeOffered;
}

bool SdpNegotiator::hasCommonCodec() const {
  return (m_weOffered ? firstCommonRemote(m_media) : firstCommonLocal(m_media)) != nullptr;
}

MediaDirection SdpNegotiator::remoteDirection() const {
  if (sdp_media_rport(m_media) == 0) return MediaDirection::Inactive;
  const MediaDirection written = reversed(fromSdpDir(sdp_media_rdir(m_media)));
  // The old way to hold (RFC 2543): connection address 0.0.0.0 (or ::). Nothing may be sent
  // there, so the peer receives nothing whatever its direction says.
  if (!sa_isset(sdp_media_raddr(m_media), SA_ADDR))
    return static_cast<MediaDirection>(static_cast<int>(written) & ~SDP_RECVONLY);
  return written;
}

NegotiatedMedia SdpNegotiator::result() const {
  NegotiatedMedia media;
  const struct sdp_format *remote = nullptr;
  if (m_weOffered) {
    remote = firstCommonRemote(m_media);
  } else if (const struct sdp_format *local = firstCommonLocal(m_media)) {
    remote = remoteMatching(m_media, local);
  }
  if (remote) {
    const struct sdp_format *local = localMatching(m_media, remote);
    const struct sdp_format *named = remote->name ? remote : local;
    media.codec.name = named && named->name ? named->name : "";
    media.codec.clockRate = named ? named->srate : 0;
    media.codec.channels = named && named->ch ? named->ch : 1;
    media.codec.payloadType = remote->pt;
    media.codec.fmtp = remote->params ? remote->params : "";
  }
  if (const struct sdp_format *te = telephoneEventFor(m_media, media.codec.clockRate)) {
    media.telephoneEventPt = te->pt;
    media.telephoneEventClock = te->srate;
  }
  const struct sa *raddr = sdp_media_raddr(m_media);
  char host[64] = {};
  if (sa_isset(raddr, SA_ADDR) && sa_ntop(raddr, host, sizeof host) == 0) media.remoteHost = host;
  media.remotePort = sdp_media_rport(m_media);
  // RTCP (RFC 3605): the peer's a=rtcp port, else the one above its RTP port.
  if (media.remotePort != 0) {
    struct sa rtcp;
    sdp_media_raddr_rtcp(m_media, &rtcp);
    media.remoteRtcpPort = sa_port(&rtcp);
  }
  media.rtcpMux = hasRemoteAttribute(m_media, kRtcpMux);
  // We send when our side sends and the peer receives, and the other way round.
  const int ldir = static_cast<int>(sdp_media_ldir(m_media));
  const int rdir = static_cast<int>(remoteDirection());
  media.send = (ldir & SDP_SENDONLY) && (rdir & SDP_RECVONLY) && media.remotePort != 0;
  media.receive = (ldir & SDP_RECVONLY) && (rdir & SDP_SENDONLY);
  return media;
}

}  // namespace sipstack
