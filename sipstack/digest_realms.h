// Digest challenges of one request chain answered realm by realm (RFC 3261 section 22.3): a
// proxy's 407 and a registrar's 401 are both answered, and each realm keeps its own credential.
#pragma once

#include <set>
#include <string>

#include "sipstack/re_handle.h"

namespace sipstack {

// The realms of one request chain (a registration's attempt, an unregistration) whose
// credentials were built from a nonce the last challenge brought. Lives on the loop thread.
class DigestRealms {
 public:
  enum class Result {
    Answered,      // `auth` holds a credential for every realm challenged; send the request again
    Refused,       // a realm answered from a nonce just received was challenged again (not stale)
    Unanswerable,  // no readable challenge, no credential for a realm, or `auth` refused it
  };

  // Takes the challenges of a 401/407 `msg` into `auth`: each realm challenged gets the new
  // nonce (counted from 1 again), every other realm keeps its credential and nonce. Credentials
  // built from a nonce just received and challenged again are refused unless the challenge calls
  // that nonce stale; a challenge to a reused nonce (a refresh, another realm's answer) only
  // asks for a new one. After Answered the challenged realms count as just answered.
  Result take(struct sip_auth *auth, const struct sip_msg *msg);
  // The request got an answer other than a challenge: the next one reuses every nonce.
  void settled() { m_fresh.clear(); }

 private:
  std::set<std::string> m_fresh;  // realms in lower case (libre matches them ignoring case)
};

}  // namespace sipstack
