// Reading the dispatcher's arguments: positions past the end, ids, levels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using RequestArguments = std::vector<std::string>;

// Argument `index` (a0 is 0), or the empty text when the list is shorter.
const std::string &Argument(const RequestArguments &arguments, size_t index);

// An account, call or buddy id: the integer reading of `text`, refused (nullopt) when it holds
// no digit or its value lies outside the 32-bit range, so a malformed request never acts on
// another id.
std::optional<int32_t> ReadIdArgument(const std::string &text);

// A comma-separated list of call ids ("2,5"); nullopt when any field is not an id as above
// (so also for the empty text).
std::optional<std::vector<int32_t>> ReadIdListArgument(const std::string &text);

// A level or volume: the real-number reading held in single precision.
float ReadLevelArgument(const std::string &text);

// True for levels and volumes in [0, 2] (NaN is not).
bool LevelInRange(float level);
