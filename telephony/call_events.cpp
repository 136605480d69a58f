// Call callbacks of the stack turned into events, and the CALLSTATE and INCOMING handlers.
#include "telephony/call_events.h"

#include "core/custom_events.h"
#include "core/json_record_writer.h"
#include "core/log.h"
#include "telephony/call_audio.h"
#include "telephony/call_control.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"
#include "telephony/tones.h"
#include "uichannel/ui_protocol.h"

std::atomic<int> NetworkUp{1};

namespace {

constexpr size_t kCallsListed = 20;

bool IsCallId(int callId) { return callId >= 0 && callId < sipstack::kMaxCalls; }

// Examines the message of a transaction event: the busy sound for a 486, and whether an
// outgoing call rings without early media. Returns the ringback flag.
int64_t ExamineMessage(const sipstack::CallInfo &info, const sipstack::CallEvent &event) {
  if (event.type != sipstack::EventType::TransactionState || !event.hasMessage) return 0;
  if (event.source == sipstack::EventSource::ReceivedMessage) {
    WriteLog("Rx");
  } else if (event.source == sipstack::EventSource::SentMessage) {
    WriteLog("Tx");
  } else {
    return 0;
  }
  WriteLog(std::to_string(event.statusCode));
  if (!event.isRequest && event.statusCode == 486) PlayNSSound(BusySound.Get(), 0);
  if (info.role == sipstack::CallRole::Caller && !event.isRequest && event.statusCode == 180 && !event.hasBody &&
      info.mediaStatus == sipstack::MediaStatus::None) {
    WriteLog("RINGBACK_START !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return 1;
  }
  return 0;
}

// Leaves the characters of a text that may stand in a blank-separated event field.
std::string WithoutControls(std::string_view text, bool blanksAsUnderscore) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        i += 2;
        continue;
      }
    }
    out.push_back(c == ' ' && blanksAsUnderscore ? '_' : static_cast<char>(c));
    ++i;
  }
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

CallerId ParseCallerId(std::string_view remoteInfo) {
  CallerId id;
  std::string name;
  size_t pos = 0;
  while (pos < remoteInfo.size() && remoteInfo[pos] == ' ') ++pos;
  size_t uriStart = std::string_view::npos;
  if (pos < remoteInfo.size() && remoteInfo[pos] == '"') {
    ++pos;
    while (pos < remoteInfo.size() && remoteInfo[pos] != '"') {
      if (remoteInfo[pos] == '\\' && pos + 1 < remoteInfo.size()) ++pos;
      name.push_back(remoteInfo[pos]);
      ++pos;
    }
    uriStart = remoteInfo.find('<', pos);
  } else {
    uriStart = remoteInfo.find('<', pos);
    if (uriStart != std::string_view::npos) {
      std::string_view token = remoteInfo.substr(pos, uriStart - pos);
      while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
      name = std::string(token);
    }
  }
  std::string_view uri;
  if (uriStart != std::string_view::npos) {
    size_t close = remoteInfo.find('>', uriStart);
    uri = remoteInfo.substr(uriStart + 1, close == std::string_view::npos ? std::string_view::npos : close - uriStart - 1);
  } else {
    uri = remoteInfo.substr(pos);
  }
  if (StartsWithNoCase(uri, "sips:")) {
    uri.remove_prefix(5);
  } else if (StartsWithNoCase(uri, "sip:")) {
    uri.remove_prefix(4);
  }
  size_t at = uri.find('@');
  if (at != std::string_view::npos) id.number = WithoutControls(PjStrToString(uri.substr(0, at)), false);
  // A blank cannot stand in the number: the event's fields are separated by blanks.
  std::erase(id.number, ' ');
  id.displayName = WithoutControls(PjStrToString(name), true);
  return id;
}

std::string CallStateJson(const CallState_Structure &state) {
  return JsonRecordWriter()
      .integer("callId", state.callId)
      .integer("callState", state.callState)
      .integer("playDialTone", state.playDialTone)
      .str();
}

void OnCallState(int callId, const sipstack::CallEvent &event) {
  WriteLog("OnCallState CallID: " + std::to_string(callId));
  if (NetworkUp.load() == 0) return;
  int64_t ringback = 0;
  sipstack::CallInfo info;
  if (sipstack::getCallInfo(callId, &info) == sipstack::kSuccess) ringback = ExamineMessage(info, event);
  int64_t seen = kCallStateSeen | static_cast<int64_t>(event.state);
  PostCustomEvent(Event_CallState, seen, ringback, callId);
}

void OnIncomingCall(int accountId, int callId) { PostCustomEvent(Event_IncomingCall, accountId, 0, callId); }

void OnCallMediaState(int callId) { PostCustomEvent(Event_MediaState, 0, 0, callId); }

void OnCallTransferStatus(int callId, int statusCode, bool final) {
  WriteLog("OnCallTransferStatus CallID: " + std::to_string(callId) + " " + std::to_string(statusCode) +
           (final ? " final" : ""));
  if (!final || NetworkUp.load() == 0) return;
  if (statusCode >= 200 && statusCode < 300) {
    // The peer now talks to the target: our side of the call ends, as it would if the peer
    // hung up (not every peer does).
    (void)HangupCall(callId);
    return;
  }
  PostCustomEvent(Event_CallState, kTransferFailed | statusCode, 0, callId);
}

void OnCallOfferRefused(int callId, int statusCode) {
  WriteLog("OnCallOfferRefused CallID: " + std::to_string(callId) + " " + std::to_string(statusCode));
  if (NetworkUp.load() == 0) return;
  PostCustomEvent(Event_CallState, kOfferRefused | statusCode, 0, callId);
}

namespace {

// Whether the call is established; its information in *info.
bool EstablishedCall(int callId, sipstack::CallInfo *info) {
  return IsCallId(callId) && IsSipStackRunning() && sipstack::getCallInfo(callId, info) == sipstack::kSuccess &&
         info->state == sipstack::InviteState::Confirmed;
}

// The peer refused our hold or resume: the call, still established, keeps the media last
// agreed. A refused hold no longer keeps the microphone away (a call whose hold stands, or a
// refused resume, keeps it away through its media state). False when it is no longer
// established.
bool KeepAgreedMediaAfterRefusal(int callId, int64_t statusCode) {
  sipstack::CallInfo info;
  if (!EstablishedCall(callId, &info)) return false;
  WriteLog("Hold or resume of call " + std::to_string(callId) + " refused: " + std::to_string(statusCode));
  if (info.mediaStatus != sipstack::MediaStatus::LocalHold) SetHeldByUs(callId, false);
  return true;
}

// A transfer failed after the release step took the call away: the call, still established,
// gets its entry, the chosen devices and its audio back. False when it is no longer established.
bool BringBackAfterFailedTransfer(int callId, int64_t statusCode) {
  sipstack::CallInfo info;
  if (!EstablishedCall(callId, &info)) return false;
  WriteLog("Transfer of call " + std::to_string(callId) + " failed: " + std::to_string(statusCode));
  sipstack::Status deviceStatus = sipstack::kSuccess;
  if (CallsMap.RestoreAfterTransfer(callId, info.callIdHeader, &deviceStatus)) {
    WriteLog(deviceStatus == sipstack::kSuccess ? std::string("pjsua_set_snd_dev Ok")
                                                : "pjsua_set_snd_dev " + PjErrorText(deviceStatus));
  }
  ConnectCallAudio(callId);
  return true;
}

// A live outgoing call without an entry was placed by the stack itself (it followed the peer's
// transfer request): it gets its entry as a call placed here would, the user part of the
// address it calls as the number. Calls ended, released by a request or kept aside by our own
// transfer are left as they are; an incoming call gets its entry from HandleIncomingCall.
void RecordCallPlacedByStack(int callId) {
  if (!IsCallId(callId) || !IsSipStackRunning()) return;
  auto lock = CallsMap.Lock();
  if (CallsMap.Find(callId) || CallsMap.KeptForTransfer(callId)) return;
  sipstack::CallInfo info;
  if (sipstack::getCallInfo(callId, &info) != sipstack::kSuccess || info.role != sipstack::CallRole::Caller ||
      info.state == sipstack::InviteState::Disconnected)
    return;
  const bool onlyCall = CallsMap.Size() == 0;
  const std::string number = ParseCallerId(info.remoteInfo).number;
  CallsMap.Add(callId, number);
  WriteLog("Call " + std::to_string(callId) + " to " + number + " placed by the stack");
  if (!onlyCall) return;
  const sipstack::Status deviceStatus = CallsMap.ApplySoundDevices();
  WriteLog(deviceStatus == sipstack::kSuccess ? std::string("pjsua_set_snd_dev Ok")
                                              : "pjsua_set_snd_dev " + PjErrorText(deviceStatus));
}

}  // namespace

int HandleCallState(WsServer *server, const std::vector<WsClientId> &clients, int callId, int64_t playDialTone,
                    int64_t seenState) {
  CallState_Structure record{callId, 0, playDialTone};
  bool send = true;
  if ((seenState & kTransferFailed) != 0) {
    if (!BringBackAfterFailedTransfer(callId, seenState & 0xffff)) return 0;
    record.callState = static_cast<int64_t>(sipstack::InviteState::Confirmed);
  } else if ((seenState & kOfferRefused) != 0) {
    if (!KeepAgreedMediaAfterRefusal(callId, seenState & 0xffff)) return 0;
    record.callState = static_cast<int64_t>(sipstack::InviteState::Confirmed);
  } else if ((seenState & kCallStateSeen) != 0) {
    record.callState = seenState & 0xff;
  } else {
    sipstack::CallInfo info;
    sipstack::Status status = sipstack::kErrStackNotRunning;
    if (!IsCallId(callId)) {
      status = sipstack::kErrInvalidArgument;
    } else if (IsSipStackRunning()) {
      status = sipstack::getCallInfo(callId, &info);
    }
    if (status == sipstack::kSuccess) {
      record.callState = static_cast<int64_t>(info.state);
    } else if (status == sipstack::kErrSessionTerminated) {
      record.callState = static_cast<int64_t>(sipstack::InviteState::Disconnected);
    } else {
      WriteLog(PjErrorText(status));
      send = false;
    }
  }
  if (send && (seenState & (kTransferFailed | kOfferRefused)) == 0 &&
      record.callState != static_cast<int64_t>(sipstack::InviteState::Disconnected))
    RecordCallPlacedByStack(callId);
  if (send) SendEvent(server, clients, "CALLSTATE " + CallStateJson(record));
  if (record.callState == static_cast<int64_t>(sipstack::InviteState::Disconnected)) CallsMap.ForgetTransfer(callId);

  // Listing and clearing under the map's lock, so a call placed meanwhile keeps its entry.
  auto lock = CallsMap.Lock();
  std::vector<int> ids;
  sipstack::Status status = IsSipStackRunning() ? sipstack::enumCalls(&ids, kCallsListed) : sipstack::kErrStackNotRunning;
  if (status != sipstack::kSuccess) {
    WriteLog("HandleCallState pjsua_enum_calls failed");
  } else if (ids.empty()) {
    CallsMap.ClearAndReleaseDevice();
    ForgetCallAudioState();
  }
  return 0;
}

int HandleIncomingCall(WsServer *server, const std::vector<WsClientId> &clients, int accountId, int callId) {
  sipstack::Status status = sipstack::kErrStackNotRunning;
  if (!IsCallId(callId)) {
    status = sipstack::kErrInvalidArgument;
  } else if (IsSipStackRunning()) {
    status = sipstack::answerCall(callId, 180);
  }
  if (status != sipstack::kSuccess) {
    WriteLog(PjErrorText(status));
    return 0;
  }
  sipstack::CallInfo info;
  status = sipstack::getCallInfo(callId, &info);
  if (status != sipstack::kSuccess) {
    WriteLog(PjErrorText(status));
    return 0;
  }
  WriteLog(PjStrToString(info.remoteContact));
  WriteLog(PjStrToString(info.remoteInfo));
  WriteLog(PjStrToString(info.localContact));
  WriteLog(PjStrToString(info.localInfo));
  CallerId caller = ParseCallerId(info.remoteInfo);
  CallsMap.Add(callId, caller.number);
  SendEvent(server, clients,
            "INCOMING " + std::to_string(accountId) + " " + std::to_string(callId) + " " + caller.number + " " +
                caller.displayName);
  return 0;
}
