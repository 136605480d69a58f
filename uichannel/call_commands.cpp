// Branches for registration, calls, buddies, hold, mute and transfer.
#include "core/log.h"
#include "telephony/account_registration.h"
#include "telephony/buddies.h"
#include "telephony/call_audio.h"
#include "telephony/call_control.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"
#include "uichannel/request_commands.h"

namespace {

const char *const InvalidAccountId = "ERROR invalid account id";
const char *const InvalidCallId = "ERROR invalid call id";
const char *const InvalidBuddyId = "ERROR invalid buddy id";

// Maps a stack status to the branch answer: "OK" on success, otherwise the StackErrorAnswer text.
std::string okOrError(sipstack::Status status) { return status == sipstack::kSuccess ? "OK" : StackErrorAnswer(status); }

// After a successful hang-up or reject: the call leaves CallsMap, and the sound
// device is closed when no call is left (logged there). The answer is "OK" either way.
std::string releaseCall(int callId) {
  // Called only after the stack accepted the hang-up or reject, so a failed request keeps the call
  // in CallsMap.
  CallsMap.EraseAndReleaseDevice(callId);
  return "OK";
}

// A transfer, then its release step: the entry is kept aside, so that a transfer that fails
// later gives the call back (HandleCallState). Under the map's lock, so that an early failure
// is handled only after the release.
template <typename Transfer>
std::string transferAndRelease(int callId, Transfer transfer) {
  // Held from before the transfer until the entry is moved aside. A failed transfer returns early
  // with the entry still in place.
  auto lock = CallsMap.Lock();
  const sipstack::Status status = transfer();
  if (status != sipstack::kSuccess) return StackErrorAnswer(status);
  CallsMap.EraseForTransfer(callId);
  return "OK";
}

// The common shape of the one-call-id branches.
template <typename Operation>
std::string withCallId(const RequestArguments &arguments, Operation operation) {
  // Argument 0 is the call id. An unreadable id answers InvalidCallId without calling the
  // operation.
  const std::optional<int32_t> callId = ReadIdArgument(Argument(arguments, 0));
  if (!callId) return InvalidCallId;
  return okOrError(operation(*callId));
}

}  // namespace

std::string StackErrorAnswer(int status) { return "ERROR " + PjErrorText(status); }

std::string RegisterBranch(const std::string &, RequestArguments &arguments) {
  WriteLog("-> RegisterAccount");
  // Filled by RegisterAccount and read only when it reports success, giving answers like "OK 0".
  int accountId = -1;
  // The stack receives arguments 1, 2, 0 and 3 in that order, not in request order.
  const sipstack::Status status = RegisterAccount(accountId, Argument(arguments, 1), Argument(arguments, 2),
                                                  Argument(arguments, 0), Argument(arguments, 3));
  return status == sipstack::kSuccess ? "OK " + std::to_string(accountId) : StackErrorAnswer(status);
}

std::string UnregisterBranch(const std::string &, RequestArguments &arguments) {
  const std::optional<int32_t> accountId = ReadIdArgument(Argument(arguments, 0));
  if (!accountId) return InvalidAccountId;
  return okOrError(UnregisterAccount(*accountId));
}

std::string CallBranch(const std::string &, RequestArguments &arguments) {
  const std::optional<int32_t> accountId = ReadIdArgument(Argument(arguments, 0));
  if (!accountId) return InvalidAccountId;
  const std::string &number = Argument(arguments, 1);
  // One step under the map's lock: an incoming call or a call end on the main thread cannot
  // slip between the duplicate check, the device selection and the new entry.
  auto lock = CallsMap.Lock();
  // Refusing a number that is already in the map keeps two calls from being placed to one
  // destination.
  if (CallsMap.ContainsNumber(number)) return "ERROR number already dialed";
  WriteLog("SoundDeviceIn: " + std::to_string(CallsMap.SoundDeviceIn()) +
           " SoundDeviceOut: " + std::to_string(CallsMap.SoundDeviceOut()));
  // A failure to apply the devices is only logged; the call is still placed on whatever devices
  // are in force.
  const sipstack::Status deviceStatus = CallsMap.ApplySoundDevices();
  WriteLog(deviceStatus == sipstack::kSuccess ? std::string("pjsua_set_snd_dev Ok")
                                              : "pjsua_set_snd_dev " + PjErrorText(deviceStatus));
  int callId = -1;
  // callId is set by MakeCall on success; on failure nothing is added to the map.
  const sipstack::Status status = MakeCall(callId, *accountId, number, "tcp");
  if (status != sipstack::kSuccess) return StackErrorAnswer(status);
  // Added while the lock is still held, so the duplicate check of a later CALL sees this number.
  CallsMap.Add(callId, number);
  return "OK " + std::to_string(callId);
}

std::string HangupBranch(const std::string &, RequestArguments &arguments) {
  const std::optional<int32_t> callId = ReadIdArgument(Argument(arguments, 0));
  if (!callId) return InvalidCallId;
  const sipstack::Status status = HangupCall(*callId);
  // A failed hang-up answers the stack error and leaves the map as it was.
  return status == sipstack::kSuccess ? releaseCall(*callId) : StackErrorAnswer(status);
}

std::string AnswerBranch(const std::string &, RequestArguments &arguments) {
  // Answering changes nothing in CallsMap, unlike hang-up and reject.
  return withCallId(arguments, [](int callId) { return AnswerCall(callId); });
}

std::string RejectBranch(const std::string &, RequestArguments &arguments) {
  const std::optional<int32_t> callId = ReadIdArgument(Argument(arguments, 0));
  if (!callId) return InvalidCallId;
  const sipstack::Status status = RejectCall(*callId);
  return status == sipstack::kSuccess ? releaseCall(*callId) : StackErrorAnswer(status);
}

std::string AddBuddyBranch(const std::string &, RequestArguments &arguments) {
  int buddyId = -1;
  // Arguments 0 and 1 go to the stack unchanged with "tcp", and the new buddy id is returned as
  // "OK <id>".
  const sipstack::Status status = AddBuddy(buddyId, Argument(arguments, 0), Argument(arguments, 1), "tcp");
  return status == sipstack::kSuccess ? "OK " + std::to_string(buddyId) : StackErrorAnswer(status);
}

std::string DeleteBuddyBranch(const std::string &, RequestArguments &arguments) {
  const std::optional<int32_t> buddyId = ReadIdArgument(Argument(arguments, 0));
  if (!buddyId) return InvalidBuddyId;
  return okOrError(DeleteBuddy(*buddyId));
}

std::string HoldBranch(const std::string &command, RequestArguments &arguments) {
  // Any command other than "HOLD" unholds; the table routes only HOLD and UNHOLD here.
  const bool hold = command == "HOLD";
  return withCallId(arguments, [hold](int callId) { return hold ? HoldCall(callId) : UnholdCall(callId); });
}

std::string MuteBranch(const std::string &command, RequestArguments &arguments) {
  const bool mute = command == "MUTE_ME_IN_CALL";
  return withCallId(arguments, [mute](int callId) { return mute ? MuteMeInCall(callId) : UnmuteMeInCall(callId); });
}

std::string MuteAllBranch(const std::string &command, RequestArguments &arguments) {
  const std::optional<std::vector<int32_t>> ids = ReadIdListArgument(Argument(arguments, 0));
  if (!ids) return InvalidCallId;
  // The mute calls take 64-bit ids, so the checked 32-bit list is widened element by element.
  const std::vector<int64_t> callIds(ids->begin(), ids->end());
  // "2,5" mutes or unmutes calls 2 and 5 in one stack call. An unreadable list stops before any
  // call is touched.
  return okOrError(command == "MUTE_ME_IN_ALL_CALLS" ? MuteMeInAllCalls(callIds) : UnmuteMeInAllCalls(callIds));
}

std::string BlindTransferBranch(const std::string &, RequestArguments &arguments) {
  const std::optional<int32_t> callId = ReadIdArgument(Argument(arguments, 0));
  if (!callId) return InvalidCallId;
  // The lambda captures by reference and runs inside transferAndRelease, while callId and
  // arguments are still alive. Arguments 1 and 2 are passed on unchanged.
  return transferAndRelease(*callId,
                            [&] { return BlindTransfer(*callId, Argument(arguments, 1), Argument(arguments, 2), "tcp"); });
}

std::string AttendedTransferBranch(const std::string &, RequestArguments &arguments) {
  const std::optional<int32_t> callId = ReadIdArgument(Argument(arguments, 0));
  const std::optional<int32_t> destinationId = ReadIdArgument(Argument(arguments, 1));
  // Both ids must read; a bad id in either position gives the same call-id answer.
  if (!callId || !destinationId) return InvalidCallId;
  return transferAndRelease(*callId, [&] { return AttendedTransfer(*callId, *destinationId); });
}
