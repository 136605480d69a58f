// Test set-up for the settings code: a deployment file with a test key and vector, private
// settings and log paths in a temporary folder, and readers for the encrypted file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsettings {

// The key and vector of the test deployment file.
inline const std::string kKey = "Tk9#vR2@pL5!wQ8z";
inline const std::string kIvHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// Points KALMI_DEPLOYMENT_FILE at a file holding kKey and kIvHex. Must run before anything
// reads the deployment settings; every fixture below calls it.
void UseTestDeployment();

// As UseTestDeployment with a deployment file of `text`. Only the first call of either takes
// effect in a process.
void UseDeploymentText(const std::string &text);

// A settings folder "app/" (0700) with IniFile "app/dialcraft.ini" and the log in a fresh
// temporary folder, XDG_CONFIG_HOME pointing there too. Restores nothing global on exit
// except the log path.
class SettingsPlace {
 public:
  SettingsPlace();
  ~SettingsPlace();
  std::filesystem::path dir() const { return m_dir.path(); }
  std::string ini() const { return m_ini; }
  std::string log() const;  // the log's content so far

 private:
  testsupport::TempDir m_dir;
  std::string m_ini;
};

// The raw bytes of a file ("<missing>" when it cannot be read).
std::string ReadBytes(const std::filesystem::path &path);

// The lines of an encrypted settings file, decrypted with kKey; checks the byte order mark and
// the CR LF line ends (a failed check is reported as a test failure).
std::vector<std::string> DecryptedLines(const std::filesystem::path &path);

// Writes an encrypted settings file of `lines` (encrypted with kKey) as an earlier run would.
void WriteEncrypted(const std::filesystem::path &path, const std::vector<std::string> &lines);

// Encrypts `plain` (whole blocks) with the openssl command, key kKey and the test vector (or
// the vector `ivHex`); returns the cipher bytes.
std::string OpensslEncrypt(const std::string &plain, const std::string &key = kKey, const std::string &ivHex = kIvHex);
// Decrypts whole blocks with the openssl command without removing any padding.
std::string OpensslDecrypt(const std::string &cipher, const std::string &key = kKey);

// Cipher bytes as a settings line: upper-case pairs separated by single blanks.
std::string HexLine(const std::string &bytes);

}  // namespace testsettings
