// Status codes of the SIP stack layer and their texts.
#pragma once

#include <cstdint>
#include <string>

namespace sipstack {

// 0 is success; every other value is an error whose text errorText() gives. The numbering keeps
// apart four families: general errors (70001..70099), operating-system errors (120000 + errno),
// SIP errors (170000 + a SIP status code 100..699, and 171000.. for session errors), the
// errors of this layer itself (180001..) and those of the media engine (220001..).
using Status = int32_t;

inline constexpr Status kSuccess = 0;

// General errors.
inline constexpr Status kErrUnknown = 70001;
inline constexpr Status kErrPending = 70002;
inline constexpr Status kErrInvalidArgument = 70004;
inline constexpr Status kErrNameTooLong = 70005;
inline constexpr Status kErrNotFound = 70006;
inline constexpr Status kErrNoMemory = 70007;
inline constexpr Status kErrBug = 70008;
inline constexpr Status kErrTimedOut = 70009;
inline constexpr Status kErrTooMany = 70010;
inline constexpr Status kErrBusy = 70011;
inline constexpr Status kErrNotSupported = 70012;
inline constexpr Status kErrInvalidOperation = 70013;
inline constexpr Status kErrCancelled = 70014;
inline constexpr Status kErrExists = 70015;
inline constexpr Status kErrEndOfFile = 70016;
inline constexpr Status kErrTooBig = 70017;
inline constexpr Status kErrResolve = 70018;
inline constexpr Status kErrTooSmall = 70019;
inline constexpr Status kErrIgnored = 70020;

// Operating-system errors: kOsErrorBase + errno.
inline constexpr Status kOsErrorBase = 120000;

// SIP errors: kSipErrorBase + SIP status code (100..699).
inline constexpr Status kSipErrorBase = 170000;
inline constexpr Status kErrSipInvalidUri = 171039;
inline constexpr Status kErrSessionTerminated = 171140;
inline constexpr Status kErrInvalidState = 171141;

// Errors of this layer.
inline constexpr Status kErrStackNotRunning = 180001;
inline constexpr Status kErrMediaUnavailable = 180002;
inline constexpr Status kErrWrongThread = 180003;

// Errors of the media engine (sound devices, bridge, players, streams): kMediaErrorBase + n,
// the values of sipstack::media::MediaStatus.
inline constexpr Status kMediaErrorBase = 220000;
inline constexpr Status kMediaErrorEnd = 230000;

// The text of a status; never empty (an unknown value gets "Unknown error <n>").
std::string errorText(Status status);

// An errno value (as libre returns them) as a status; 0 stays 0.
Status statusFromErrno(int err);

// A result of the media engine as a status: 0 stays 0, its own codes (220001..) stay as they
// are, errno values (below 1000) become statusFromErrno().
Status statusFromMedia(int result);

// A SIP response status code (100..699) as a status.
inline Status statusFromSipCode(int code) { return kSipErrorBase + code; }

}  // namespace sipstack
