// SIP account registration and the REGSTATE event.
#include "telephony/account_registration.h"

#include <cctype>

#include "core/custom_events.h"
#include "core/log.h"
#include "telephony/call_control.h"
#include "telephony/sip_stack_lifecycle.h"
#include "uichannel/ui_protocol.h"

// The user, domain and transport are checked before the running check, so malformed input gets
// kErrInvalidArgument even while the stack is down.
sipstack::Status RegisterAccount(int &accountId, const std::string &user, const std::string &password,
                                 const std::string &domain, const std::string &transport) {
  if (!IsValidSipUser(user) || !IsValidSipDomain(domain) || !IsValidSipTransport(transport))
    return sipstack::kErrInvalidArgument;
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  sipstack::AccountConfig config;
  SetPjString(&config.id, "sip:" + user + "@" + domain);
  SetPjString(&config.regUri, "sip:" + domain + ";transport=" + transport);
  // Interval in seconds after which the stack registers again.
  config.regTimeout = 300;
  sipstack::Credential credential;
  credential.realm = "*";
  credential.scheme = "digest";
  SetPjString(&credential.username, user);
  credential.dataType = 0;
  SetPjString(&credential.data, password);
  config.credentials.push_back(std::move(credential));
  // "UDP" and "udp" both mean UDP: the transport follows the registrar URI's parameter.
  bool udp = std::tolower(static_cast<unsigned char>(transport[0])) == 'u';
  // Only the first character is compared, and only after IsValidSipTransport has accepted the
  // transport. Each transport id is read once here, so a later change does not move this account.
  config.transportId = udp ? UdpTransportId.load() : TcpTransportId.load();
  int id = -1;
  // The stack's id is copied out only on success, so a failed add leaves the caller's accountId
  // unchanged.
  sipstack::Status status = sipstack::addAccount(config, true, &id);
  if (status == sipstack::kSuccess) accountId = id;
  return status;
}

sipstack::Status UnregisterAccount(int accountId) {
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  return sipstack::deleteAccount(accountId);
}

// Runs on the stack thread. The event details are dropped and only the account id is posted, so
// HandleRegState fetches fresh info on the main thread.
void OnRegState(int accountId, const sipstack::RegistrationEvent &) {
  PostCustomEvent(Event_RegState, 0, 0, accountId);
}

int HandleRegState(WsServer *server, const std::vector<WsClientId> &clients, int accountId) {
  sipstack::AccountInfo info;
  // The stack may stop between the post and this handler, so it is checked again here.
  sipstack::Status status =
      IsSipStackRunning() ? sipstack::getAccountInfo(accountId, &info) : sipstack::kErrStackNotRunning;
  if (status != sipstack::kSuccess) {
    WriteLog(PjErrorText(status));
    return 0;
  }
  SendEvent(server, clients, "REGSTATE " + std::to_string(accountId) + " " + std::to_string(info.status));
  return 0;
}
