// Reading the dispatcher's arguments.
#include "uichannel/request_arguments.h"

#include <limits>

#include "core/number_reading.h"

const std::string &Argument(const RequestArguments &arguments, size_t index) {
  // A function-local static, so the returned reference stays valid after the call returns.
  static const std::string empty;
  return index < arguments.size() ? arguments[index] : empty;
}

std::optional<int32_t> ReadIdArgument(const std::string &text) {
  const std::optional<int64_t> value = ReadIntegerStrict(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return int32_t(*value);
}

std::optional<std::vector<int32_t>> ReadIdListArgument(const std::string &text) {
  std::vector<int32_t> ids;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // When no comma is left the length is npos, which takes the rest of the text. "2,,5" or "2,"
    // has an empty field and is refused.
    const std::optional<int32_t> id = ReadIdArgument(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (!id) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

float ReadLevelArgument(const std::string &text) { return float(ReadReal(text)); }

// Comparisons with NaN are false, so a NaN level fails both tests.
bool LevelInRange(float level) { return level >= 0.0f && level <= 2.0f; }
