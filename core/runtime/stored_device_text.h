// The chosen sound devices as the settings file keeps them (group "Audio").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telephony/audio_devices.h"

// The inverse of EscapeForIni (core/settings_json.h): each of its escapes becomes its character; a
// backslash before anything else stays.
std::string UnescapeStoredText(std::string_view text);

// The device's JSON text escaped for the settings file. Names are JSON-escaped inside it, so any
// name reads back unchanged.
std::string StoredDeviceSettingText(const AudioDevice_Structure &device);

// Reads a stored text: empty or "-1" gives the default device of `defaultId` (-1 capture,
// -2 playback); the text is unescaped fully, and when that is no JSON object the way earlier
// versions read it (only the quote escapes undone) is tried; a text that still does not parse
// gives the default device too, never a zeroed record.
AudioDevice_Structure ParseStoredDeviceText(const std::string &stored, int64_t defaultId);
