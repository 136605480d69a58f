// Digest challenges answered realm by realm through libre's sip_auth.
#include "sipstack/digest_realms.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "sipstack/header_text.h"

namespace sipstack {
namespace {

struct Challenge {
  const char *header;  // "WWW-Authenticate" or "Proxy-Authenticate"
  std::string value;   // as one line
  std::string realm;   // lower case
  bool stale = false;
};

struct ChallengeReader {
  const char *header;
  std::vector<Challenge> *challenges;
  bool readable = true;
};

bool readChallenge(const struct sip_hdr *hdr, const struct sip_msg *, void *arg) {
  auto *reader = static_cast<ChallengeReader *>(arg);
  struct httpauth_digest_chall digest;
  if (httpauth_digest_challenge_decode(&digest, &hdr->val) != 0) {
    reader->readable = false;
    return true;
  }
  Challenge challenge;
  challenge.header = reader->header;
  challenge.value = unfolded(view(hdr->val));
  challenge.realm = std::string(view(digest.realm));
  std::transform(challenge.realm.begin(), challenge.realm.end(), challenge.realm.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  challenge.stale = pl_isset(&digest.stale) && !pl_strcasecmp(&digest.stale, "true");
  reader->challenges->push_back(std::move(challenge));
  return false;
}

// Every digest challenge of `msg`, the registrar's before the proxies'; false when one of them
// cannot be read.
bool readChallenges(const struct sip_msg *msg, std::vector<Challenge> *challenges) {
  ChallengeReader www{"WWW-Authenticate", challenges};
  sip_msg_hdr_apply(msg, true, SIP_HDR_WWW_AUTHENTICATE, readChallenge, &www);
  ChallengeReader proxy{"Proxy-Authenticate", challenges};
  sip_msg_hdr_apply(msg, true, SIP_HDR_PROXY_AUTHENTICATE, readChallenge, &proxy);
  return www.readable && proxy.readable;
}

}  // namespace

DigestRealms::Result DigestRealms::take(struct sip_auth *auth, const struct sip_msg *msg) {
  std::vector<Challenge> challenges;
  if (!auth || !msg || !readChallenges(msg, &challenges) || challenges.empty())
    return Result::Unanswerable;
  for (const Challenge &challenge : challenges) {
    if (m_fresh.count(challenge.realm) && !challenge.stale) return Result::Refused;
  }
  // libre's state gives a realm it knows a new nonce only from a challenge that calls the old
  // one stale, and keeps every realm the challenge does not name: it gets the challenges so
  // marked.
  std::string text = "SIP/2.0 401 Challenge\r\n";
  for (const Challenge &challenge : challenges) {
    text += std::string(challenge.header) + ": " + challenge.value +
            (challenge.stale ? "" : ", stale=true") + "\r\n";
  }
  text += "\r\n";
  ReHandle<struct mbuf> buffer(mbuf_alloc(text.size()));
  if (!buffer || mbuf_write_str(buffer.get(), text.c_str()) != 0) return Result::Unanswerable;
  mbuf_set_pos(buffer.get(), 0);
  ReHandle<struct sip_msg> marked;
  if (sip_msg_decode(marked.out(), buffer.get()) != 0 ||
      sip_auth_authenticate(auth, marked.get()) != 0)
    return Result::Unanswerable;
  m_fresh.clear();
  for (const Challenge &challenge : challenges) m_fresh.insert(challenge.realm);
  return Result::Answered;
}

}  // namespace sipstack
