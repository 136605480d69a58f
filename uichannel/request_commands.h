// The dispatcher's branches, one group per file; only the command table calls them.
#pragma once

#include <functional>
#include <string>

#include "uichannel/request_arguments.h"

// A branch: the command (for branches that serve several) and the arguments in; result text out.
using RequestBranch = std::string (*)(const std::string &command, RequestArguments &arguments);

// The one shape of a telephony failure: "ERROR " + the stack's text for `status`.
std::string StackErrorAnswer(int status);

// Opens the settings, runs `write` (true when every write it made was accepted) and saves only
// then. True when the file was written; false when it could not be opened, `write` refused or
// the save failed, and then the file is as it was (config_browser_commands.cpp).
bool WriteSettings(const std::function<bool()> &write);

// Registration, calls, buddies, hold, mute and transfer (call_commands.cpp).
std::string RegisterBranch(const std::string &command, RequestArguments &arguments);
std::string UnregisterBranch(const std::string &command, RequestArguments &arguments);
std::string CallBranch(const std::string &command, RequestArguments &arguments);
std::string HangupBranch(const std::string &command, RequestArguments &arguments);
std::string AnswerBranch(const std::string &command, RequestArguments &arguments);
std::string RejectBranch(const std::string &command, RequestArguments &arguments);
std::string AddBuddyBranch(const std::string &command, RequestArguments &arguments);
std::string DeleteBuddyBranch(const std::string &command, RequestArguments &arguments);
std::string HoldBranch(const std::string &command, RequestArguments &arguments);
std::string MuteBranch(const std::string &command, RequestArguments &arguments);
std::string MuteAllBranch(const std::string &command, RequestArguments &arguments);
std::string BlindTransferBranch(const std::string &command, RequestArguments &arguments);
std::string AttendedTransferBranch(const std::string &command, RequestArguments &arguments);

// Codecs, tones and the sound devices of calls (codec_tone_device_commands.cpp).
std::string CodecInfoBranch(const std::string &command, RequestArguments &arguments);
std::string CodecPriorityBranch(const std::string &command, RequestArguments &arguments);
std::string ToneBranch(const std::string &command, RequestArguments &arguments);
std::string AudioInfoBranch(const std::string &command, RequestArguments &arguments);
std::string AudioDeviceBranch(const std::string &command, RequestArguments &arguments);

// Stored devices, call levels, stored volumes, DTMF and conference mode (audio_setting_commands.cpp).
std::string DeviceSettingBranch(const std::string &command, RequestArguments &arguments);
std::string AdjustLevelBranch(const std::string &command, RequestArguments &arguments);
std::string VolumeSettingBranch(const std::string &command, RequestArguments &arguments);
std::string DtmfBranch(const std::string &command, RequestArguments &arguments);
std::string ConferenceBranch(const std::string &command, RequestArguments &arguments);

// Portal, provisioning and branding: handed to the installed portal handler (request_dispatcher.cpp).
std::string PortalBranch(const std::string &command, RequestArguments &arguments);

// Settings as JSON, function keys, language, theme, portal view, browser (config_browser_commands.cpp).
std::string GetConfigBranch(const std::string &command, RequestArguments &arguments);
std::string SetConfigBranch(const std::string &command, RequestArguments &arguments);
std::string FunctionKeysBranch(const std::string &command, RequestArguments &arguments);
std::string WebUiSettingBranch(const std::string &command, RequestArguments &arguments);
std::string ExternalBrowserBranch(const std::string &command, RequestArguments &arguments);
std::string OpenUrlBranch(const std::string &command, RequestArguments &arguments);

// The installed URL opener, or OpenUrlWithSystemOpener (request_dispatcher.cpp).
int CallOpenUrlOperation(const std::string &url);
// Replaces the portal view placement (request_dispatcher.cpp).
void StoreExternalBrowser(const struct ExternalBrowser_Structure &placement);
