// One binding at a registrar kept current: REGISTER with digest credentials, a refresh before the
// expiry the registrar granted runs out, the registrar's view of our address taken into the
// Contact, keep-alives toward the registrar and notice of a closed TCP connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sipstack/digest_realms.h"
#include "sipstack/re_handle.h"

namespace sipstack {

// Un-registrations still waiting for their final response, by binding (registrar and
// address-of-record). A registrar that hands requests to several workers may process a new
// REGISTER of the same binding before an un-REGISTER sent earlier, and so remove the new binding;
// a registration's first REGISTER therefore waits until those un-registrations have ended.
// Lives on the loop thread.
class PendingUnregistrations {
 public:
  // The same registrar (host and port, whatever the transport) and the same address-of-record.
  static std::string bindingKey(const std::string &registrarUri, const std::string &aor);
  void begin(const std::string &key);
  void end(const std::string &key);  // wakes the key's waiters once none of its own is left
  bool pending(const std::string &key) const { return m_pending.count(key) != 0; }
  // `wake` runs once, when the key's last un-registration ends; a ticket for forget().
  uint64_t wait(const std::string &key, std::function<void()> wake);
  void forget(uint64_t ticket);

 private:
  struct Waiter {
    std::string key;
    std::function<void()> wake;
  };
  std::map<std::string, int> m_pending;
  std::map<uint64_t, Waiter> m_waiters;
  uint64_t m_nextTicket = 1;
};

struct RegistrationParams {
  std::string registrarUri;  // Request-URI of the REGISTER
  std::string aor;           // To and From URI
  std::string displayName;   // From display name; may be empty
  std::string contactUser;   // user part of our Contact; not empty
  uint32_t expires = 300;    // seconds asked for
  sip_auth_h *authHandler = nullptr;
  void *authArg = nullptr;   // a mem object; each request keeps a reference to it
  unsigned udpKeepAliveMs = 15000;  // CRLF toward the registrar over UDP; 0: none
  // The Call-ID and CSeq of an earlier registration of the same account, continued (one
  // Call-ID for all of an account's registrations); nullptr makes a new one.
  struct sip_dialog *dialog = nullptr;
  // The digest state of an earlier registration of the same account, continued: the first
  // REGISTER answers each realm it knows from the last challenge's nonce, its use counted on in
  // nc (RFC 7616 lets a client reuse a nonce), instead of going out without credentials to be
  // challenged. nullptr makes a new one (`authHandler`, `authArg`).
  struct sip_auth *auth = nullptr;
  // Un-registrations of the stack; the first REGISTER waits (at most `unregistrationWaitMs`)
  // for those of the same binding. Optional.
  std::shared_ptr<PendingUnregistrations> unregistrations;
  unsigned unregistrationWaitMs = 32000;
  // The first REGISTER's first answer is waited for this long at most (a time-out failure
  // after it); 0: its transaction's own time-out. libre does not tell a request that its new TCP
  // connection closed before any answer came (a registrar that accepted it while shutting down):
  // a reconnect would otherwise wait out the whole transaction.
  unsigned firstAnswerWaitMs = 0;
  // A Contact of an earlier binding of the account that the registrar may still hold (its
  // connection closed: behind NAT that address is gone with it); the REGISTERs remove it
  // (expires=0) until one succeeds, unless it is the Contact they register. May be empty.
  std::string staleContact;
};

// A registration's final outcome.
struct RegistrationOutcome {
  int err = 0;                          // an errno when no final response came
  const struct sip_msg *msg = nullptr;  // the final response (2xx after the Contact was settled)
  bool connectionLost = false;          // the TCP connection to the registrar closed
  // The connection closed while our binding stood: granted, no REGISTER waiting for its answer,
  // and its Contact not the connection's own public address (behind NAT over TCP that address
  // ends with the connection). The registrar holds it until its expiry; only a new REGISTER
  // tells whether it is still there.
  bool bindingStands = false;
};

// Lives on the loop thread. After a failure (any outcome but success) it does nothing more: the
// owner drops it and makes a new one when it wants to try again.
class Registration {
 public:
  // Every final outcome (a success, a refusal, no answer, a closed connection with or without a
  // REGISTER in flight). Runs inside libre's handlers: the owner must not destroy the
  // registration from it (hand it to the loop instead).
  using Handler = std::function<void(const RegistrationOutcome &outcome)>;

  Registration(struct sip *sip, RegistrationParams params, Handler handler);
  // Sends the unregistration when registered; it finishes on its own (challenge included).
  ~Registration();
  Registration(const Registration &) = delete;
  Registration &operator=(const Registration &) = delete;

  // Sends the first REGISTER, or holds it while an un-registration of the same binding is
  // waiting for its answer (a REGISTER that cannot be sent then is reported as a failure); an
  // errno when it could not be sent.
  int start();
  bool waitingForUnregistration() const { return m_waitTicket != 0; }
  uint32_t grantedExpires() const { return m_granted; }  // seconds, 0 before the first success
  struct sip_dialog *dialog() const { return m_dialog.get(); }  // after start()
  struct sip_auth *auth() const { return m_auth.get(); }        // after start()
  // "sip:user@address:port;transport=..." when the registrar saw us at another address than our
  // own (behind NAT; over TCP another IP address, for as long as that connection lives). Empty
  // otherwise.
  std::string publicContactUri() const;
  // What calls of the account put in their Contact: the public one behind NAT; over TCP else our
  // listening address and port (whichever connection a request came in on, in-dialog requests
  // must reach us after the registrar's connection is gone). Empty when the message's own local
  // address will do (UDP, or before the first REGISTER went out).
  std::string callContactUri() const;
  // The Contact of the binding the last success granted (empty before one). A registration
  // that lost its connection sends no unregistration: the registrar may still hold it.
  const std::string &boundContactUri() const { return m_boundContact; }

 private:
  static int onSend(enum sip_transp tp, const struct sa *src, const struct sa *dst,
                    struct mbuf *mb, void *arg);
  static void onResponse(int err, const struct sip_msg *msg, void *arg);
  static void onRefresh(void *arg);
  static void onKeepAlive(void *arg);
  static void onWaitOver(void *arg);
  static void onNoAnswer(void *arg);
  static void onConnectionClosed(int err, void *arg);
  int send();
  int sendFirst();  // the first REGISTER, once nothing holds it any more
  void beginAttempt();
  bool answerChallenge(const struct sip_msg *msg);
  bool behindNat(const struct sa &seen) const;
  void succeeded(const struct sip_msg *msg);
  void failed(int err, const struct sip_msg *msg, bool connectionLost = false);
  uint32_t bindingExpires(const struct sip_msg *msg) const;
  void watchTransport(const struct sip_msg *msg);
  void watchConnection(const struct sip_msg *msg);
  void stop();
  std::string contactUri(const struct sa &address) const;

  ReHandle<struct sip> m_sip;
  RegistrationParams m_params;
  Handler m_handler;
  ReHandle<struct sip_dialog> m_dialog;
  ReHandle<struct sip_auth> m_auth;
  ReHandle<struct sip_request> m_request;       // the REGISTER in flight; libre clears it
  ReHandle<struct sip_keepalive> m_connWatch;   // close notice of the TCP connection
  const void *m_watchedConnection = nullptr;     // libre's connection m_connWatch watches
  // The TCP connection a challenge came on while the REGISTER that answers it waits for its
  // first answer. libre sends that REGISTER on the connection the challenge came on: when the
  // registrar closes it right behind its challenge, the REGISTER is lost with it and goes again,
  // once, on a new connection.
  const void *m_challengeConnection = nullptr;
  ReTimer m_refresh;
  ReTimer m_keepAlive;
  ReTimer m_firstSend;          // the first REGISTER held for an un-registration
  ReTimer m_answerWait;         // the first REGISTER's answer, when waited for less than usual
  std::string m_bindingKey;
  uint64_t m_waitTicket = 0;    // while the first REGISTER is held
  enum sip_transp m_tp = SIP_TRANSP_NONE;
  struct sa m_public {};          // the registrar's view of us, unset while it matches ours
  struct sa m_contactAddress {};  // the address in the Contact of the last REGISTER
  struct sa m_localAddress {};    // our own address toward the registrar (listening, over TCP)
  struct sa m_keepAliveTarget {};
  std::string m_staleContact;     // a Contact to remove with the REGISTERs until one succeeds
  std::string m_boundContact;     // the Contact of the binding we hold
  uint32_t m_granted = 0;
  bool m_registered = false;
  bool m_rewrote = false;  // the REGISTER in flight moves our Contact to the public address
  // Per attempt (a first REGISTER or a refresh, with a NAT rewrite that follows): a challenge to
  // a realm's credentials made from a nonce that had not been used yet means they were refused,
  // unless the challenge calls that nonce stale; challenges to a REGISTER without credentials
  // for the realm or with a nonce used before (refresh, rewrite) only ask for a new one. Bounded
  // all the same.
  int m_challengesAnswered = 0;
  DigestRealms m_realms;           // the realms the REGISTER in flight answers from a new nonce
  bool m_minExpiresTaken = false;  // a 423 was answered in this attempt
};

}  // namespace sipstack
