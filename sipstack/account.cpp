// Accounts and their registration.
#include "sipstack/stack_core.h"

#include <algorithm>
#include <cstring>

#include "sipstack/registration.h"
#include "sipstack/registration_retry.h"

namespace sipstack {
namespace {

constexpr int kCodeTimeout = 408;
constexpr int kCodeTransportFailure = 503;
// A reconnect at once waits this long for the registrar's first answer (see
// RegistrationParams::firstAnswerWaitMs); the attempts after it wait the whole transaction.
constexpr unsigned kReconnectAnswerWaitMs = 4000;

// Splits an account id ("sip:user@host" or "Name <sip:user@host>") into its parts.
bool parseAccountId(const std::string &id, std::string *displayName, std::string *uri,
                    std::string *user) {
  struct sip_addr addr;
  struct pl pl;
  pl_set_str(&pl, id.c_str());
  if (sip_addr_decode(&addr, &pl) != 0) {
    // A bare URI without angle brackets is what callers usually give.
    struct uri parsed;
    if (uri_decode(&parsed, &pl) != 0) return false;
    *displayName = {};
    *uri = id;
    *user = plToString(parsed.user);
    return true;
  }
  *displayName = plToString(addr.dname);
  *uri = plToString(addr.auri);
  *user = plToString(addr.uri.user);
  return true;
}

void retryRegistration(void *arg);
Status startRegistration(Account *account);

// The wait before the account tries again after a failed registration (its back-off decides:
// at once after a lost connection, a 503's Retry-After, else its schedules).
uint64_t retryDelayMs(Account *account, const struct sip_msg *msg, RegistrationFailure failure) {
  int64_t retryAfter = -1;
  if (msg && msg->scode == 503) {
    if (const struct sip_hdr *header = sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER)) {
      struct pl seconds;
      if (re_regex(header->val.p, header->val.l, "[0-9]+", &seconds) == 0)
        retryAfter = pl_u32(&seconds);
    }
  }
  return account->backoff.failed(std::chrono::steady_clock::now(), failure, retryAfter,
                                 rand_u16() % 26);
}

// How long the binding the account's last success granted still holds at the registrar; 0 when
// the last outcome was no success.
uint64_t bindingLeftMs(const Account &account) {
  if (account.status < 200 || account.status >= 300 || account.expires == 0) return 0;
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - account.registeredAt);
  const int64_t left = int64_t{account.expires} * 1000 - held.count();
  return left > 0 ? static_cast<uint64_t>(left) : 0;
}

void onRegistrationOutcome(Account *account, const RegistrationOutcome &outcome) {
  StackCore *core = account->core;
  const int err = outcome.err;
  const struct sip_msg *msg = outcome.msg;
  disableNagle(msg);
  RegistrationEvent event;
  if (err) {
    event.statusCode = err == ETIMEDOUT ? kCodeTimeout : kCodeTransportFailure;
    event.status = statusFromErrno(err);
    event.reason = errorText(event.status);
  } else if (msg) {
    event.statusCode = msg->scode;
    event.reason = plToString(msg->reason);
    if (msg->scode >= 200 && msg->scode < 300 && account->reg)
      event.expires = account->reg->grantedExpires();
  } else {
    return;
  }
  const std::string name = "Registration of account " + std::to_string(account->id);
  const bool success = event.statusCode < 300 && !err;
  if (success) {
    account->backoff.succeeded(std::chrono::steady_clock::now());
    account->staleContact.clear();  // the REGISTERs of this registration removed it
  } else {
    const RegistrationFailure failure = outcome.connectionLost ? RegistrationFailure::ConnectionLost
                                        : msg                  ? RegistrationFailure::Refused
                                                               : RegistrationFailure::NoAnswer;
    // The registration goes (after this handler) and a timer of the account tries again.
    const uint64_t delay = retryDelayMs(account, msg, failure);
    account->reconnectAtOnce = delay == 0;
    account->retry.start(delay, retryRegistration, account);
    // A registration that lost its connection sends no unregistration: the next one removes the
    // binding it leaves at the registrar when its Contact differs (behind NAT over TCP, an
    // address that died with the connection; a new connection gets a new one).
    if (failure == RegistrationFailure::ConnectionLost && account->reg &&
        !account->reg->boundContactUri().empty())
      account->staleContact = account->reg->boundContactUri();
    std::shared_ptr<Registration> gone(std::move(account->reg));
    core->loop().post([gone] {});
    if (outcome.connectionLost) core->log(3, name + ": the connection to the registrar closed");
    core->log(3, name + " tried again in " + std::to_string(delay / 1000) + " s");
    // A closed connection alone is no outcome while the binding it carried still holds at the
    // registrar until the next attempt: the status stays, and that attempt's outcome follows.
    const uint64_t left = bindingLeftMs(*account);
    if (outcome.bindingStands && delay < left) {
      core->log(3, name + ": still registered (" + std::to_string(left / 1000) +
                       " s left) while it registers again");
      return;
    }
  }
  account->status = event.statusCode;
  account->statusText = event.reason;
  account->lastError = event.status;
  account->expires = event.expires;
  if (event.expires) account->registeredAt = std::chrono::steady_clock::now();
  core->log(3, name + ": " + std::to_string(event.statusCode) + " " + event.reason);
  const int id = account->id;
  core->notify([id, event](const StackCallbacks &cb) {
    if (cb.onRegState) cb.onRegState(id, event);
  });
}

Status startRegistration(Account *account) {
  if (account->config.regUri.empty()) return kSuccess;
  account->retry.cancel();
  account->reg.reset();
  account->backoff.started();
  RegistrationParams params;
  params.registrarUri = account->config.regUri;
  params.aor = account->uri;
  params.displayName = account->displayName;
  params.contactUser = account->user.empty() ? "sipstack" : account->user;
  params.expires = account->config.regTimeout;
  params.authHandler = StackCore::authHandler;
  params.authArg = account->auth.get();
  params.udpKeepAliveMs = account->core->config().udpKeepAliveIntervalMs;
  params.dialog = account->regDialog.get();
  params.auth = account->regAuth.get();
  params.unregistrations = account->core->unregistrations();
  params.unregistrationWaitMs = account->core->config().unregistrationWaitMs;
  params.firstAnswerWaitMs = account->reconnectAtOnce ? kReconnectAnswerWaitMs : 0;
  params.staleContact = account->staleContact;
  account->reconnectAtOnce = false;
  account->reg = std::make_unique<Registration>(
      account->core->sip(), std::move(params),
      [account](const RegistrationOutcome &outcome) { onRegistrationOutcome(account, outcome); });
  const int err = account->reg->start();
  if (err) {
    account->reg.reset();
    return statusFromErrno(err);
  }
  if (!account->regDialog)
    account->regDialog.reset(static_cast<struct sip_dialog *>(mem_ref(account->reg->dialog())));
  if (!account->regAuth)
    account->regAuth.reset(static_cast<struct sip_auth *>(mem_ref(account->reg->auth())));
  if (account->reg->waitingForUnregistration())
    account->core->log(3, "Registration of account " + std::to_string(account->id) +
                              " waits for the unregistration of the same address at the registrar");
  return statusFromErrno(err);
}

void retryRegistration(void *arg) {
  auto *account = static_cast<Account *>(arg);
  if (startRegistration(account) != kSuccess) {
    const uint64_t delay = retryDelayMs(account, nullptr, RegistrationFailure::NoAnswer);
    account->retry.start(delay, retryRegistration, account);
  }
}

}  // namespace

std::string Account::callContact() const {
  if (reg) {
    std::string contact = reg->callContactUri();
    if (!contact.empty()) return contact;
  }
  return user.empty() ? "sipstack" : user;
}

AuthData *AuthData::create(const std::vector<Credential> &credentials) {
  void *memory = mem_zalloc(sizeof(AuthData), [](void *object) {
    static_cast<AuthData *>(object)->~AuthData();
  });
  if (!memory) return nullptr;
  return new (memory) AuthData{credentials};
}

int StackCore::authHandler(char **user, char **pass, const char *realm, void *arg) {
  auto *auth = static_cast<AuthData *>(arg);
  if (!auth) return EAUTH;
  for (const Credential &cred : auth->credentials) {
    if (cred.realm != "*" && (!realm || cred.realm != realm)) continue;
    if (cred.dataType != 0) continue;
    int err = str_dup(user, cred.username.c_str());
    if (!err) err = str_dup(pass, cred.data.c_str());
    return err;
  }
  return EAUTH;
}

Status StackCore::addAccount(const AccountConfig &config, bool isDefault, int *id) {
  if (m_phase != Phase::Initialised && m_phase != Phase::Started) return kErrStackNotRunning;
  if (!id) return kErrInvalidArgument;
  if (config.transportId != kInvalidId &&
      (config.transportId < 0 || config.transportId >= static_cast<int>(m_transports.size())))
    return kErrInvalidArgument;
  auto account = std::make_unique<Account>();
  if (!parseAccountId(config.id, &account->displayName, &account->uri, &account->user))
    return kErrSipInvalidUri;
  if (!config.regUri.empty()) {
    struct uri reg;
    struct pl pl;
    pl_set_str(&pl, config.regUri.c_str());
    if (uri_decode(&reg, &pl) != 0) return kErrSipInvalidUri;
  }
  int slot = kInvalidId;
  for (int i = 0; i < kMaxAccounts; ++i) {
    if (!m_accounts[i]) {
      slot = i;
      break;
    }
  }
  if (slot == kInvalidId) return kErrTooMany;
  account->core = this;
  account->id = slot;
  account->config = config;
  account->backoff =
      RegistrationBackoff({m_config.registrationRetryFirstMs, m_config.registrationRetryLongestMs},
                          m_config.registrationStableMs);
  account->auth.reset(AuthData::create(config.credentials));
  if (!account->auth) return kErrNoMemory;
  Account *raw = account.get();
  m_accounts[slot] = std::move(account);
  const Status status = startRegistration(raw);
  if (status != kSuccess) {
    m_accounts[slot].reset();
    return status;
  }
  if (isDefault || m_defaultAccount == kInvalidId) m_defaultAccount = slot;
  *id = slot;
  return kSuccess;
}

Status StackCore::deleteAccount(int id) {
  if (id < 0 || id >= kMaxAccounts) return kErrInvalidArgument;
  if (!m_accounts[id]) return kErrInvalidArgument;
  // Dropping the registration sends the unregistration when the account was registered.
  m_accounts[id].reset();
  if (m_defaultAccount == id) {
    m_defaultAccount = kInvalidId;
    for (int i = 0; i < kMaxAccounts; ++i) {
      if (m_accounts[i]) {
        m_defaultAccount = i;
        break;
      }
    }
  }
  return kSuccess;
}

Status StackCore::accountInfo(int id, AccountInfo *info) const {
  if (!info) return kErrInvalidArgument;
  if (id < 0 || id >= kMaxAccounts || !m_accounts[id]) return kErrInvalidArgument;
  const Account &account = *m_accounts[id];
  *info = {};
  info->id = id;
  info->isDefault = id == m_defaultAccount;
  info->accUri = account.config.id;
  info->hasRegistration = !account.config.regUri.empty();
  info->status = account.status;
  info->statusText = account.statusText;
  info->regLastError = account.lastError;
  // Online follows the outcome of the last registration or refresh, while its binding holds
  // (also between a closed connection and the outcome of registering again).
  const uint64_t left = bindingLeftMs(account);
  info->online = left > 0;
  if (account.expires > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - account.registeredAt)
                             .count();
    info->expires = std::max<int>(0, static_cast<int>(account.expires) - static_cast<int>(elapsed));
  }
  return kSuccess;
}

Status StackCore::setRegistration(int id, bool renew) {
  Account *acc = account(id);
  if (!acc) return kErrInvalidArgument;
  if (acc->config.regUri.empty()) return kErrInvalidOperation;
  if (renew) return startRegistration(acc);
  acc->retry.cancel();
  acc->reg.reset();
  acc->expires = 0;
  return kSuccess;
}

Account *StackCore::accountForIncoming(const struct sip_msg *msg) const {
  for (const auto &account : m_accounts) {
    if (!account || account->user.empty()) continue;
    if (!pl_strcmp(&msg->uri.user, account->user.c_str()) ||
        !pl_strcmp(&msg->to.uri.user, account->user.c_str()))
      return account.get();
  }
  return account(m_defaultAccount);
}

}  // namespace sipstack
