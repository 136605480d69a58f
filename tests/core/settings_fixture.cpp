// Shared set-up for the settings tests.
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "core/crypt_line.h"
#include "core/encrypted_settings.h"
#include "core/log.h"
#include "platform/app_paths.h"
#include "platform/private_file.h"
#include "support/run_command.h"

namespace fs = std::filesystem;

namespace testsettings {

void UseDeploymentText(const std::string &text) {
  static std::once_flag once;
  std::call_once(once, [&text] {
    static testsupport::TempDir dir;
    const fs::path file = dir / "deployment.conf";
    platform::replacePrivateFile(file, text);
    ::setenv("KALMI_DEPLOYMENT_FILE", file.c_str(), 1);
  });
}

void UseTestDeployment() { UseDeploymentText("SettingsKey = " + kKey + "\nSettingsIV = hex:" + kIvHex + "\n"); }

SettingsPlace::SettingsPlace() {
  UseTestDeployment();
  ::setenv("XDG_CONFIG_HOME", m_dir.path().c_str(), 1);
  const fs::path app = m_dir / "app";
  EXPECT_TRUE(platform::ensurePrivateDir(app));
  m_ini = (app / "dialcraft.ini").string();
  SetSettingsPaths(app.string() + "/", m_ini);
  SetLogFile((m_dir / "test.log").string());
}

SettingsPlace::~SettingsPlace() { SetLogFile(""); }

std::string SettingsPlace::log() const { return platform::readFileNoFollow(m_dir / "test.log").value_or(""); }

std::string ReadBytes(const fs::path &path) { return platform::readFileNoFollow(path).value_or("<missing>"); }

std::vector<std::string> DecryptedLines(const fs::path &path) {
  std::string bytes = ReadBytes(path);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << path;
  std::vector<std::string> lines;
  size_t pos = 3;
  while (pos < bytes.size()) {
    const size_t end = bytes.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
    if (end == std::string::npos) break;
    lines.push_back(CryptLine(bytes.substr(pos, end - pos), 0, kKey));
    pos = end + 2;
  }
  return lines;
}

void WriteEncrypted(const fs::path &path, const std::vector<std::string> &lines) {
  std::string bytes = "\xEF\xBB\xBF";
  for (const auto &line : lines) bytes += CryptLine(line, 1, kKey) + "\r\n";
  ASSERT_TRUE(platform::replacePrivateFile(path, bytes));
}

namespace {

std::string runOpenssl(bool encrypt, const std::string &data, const std::string &key, const std::string &ivHex) {
  std::vector<std::string> argv{"openssl", "enc", "-aes-128-cbc", "-nopad", "-K", testsupport::toHex(key), "-iv", ivHex};
  if (!encrypt) argv.push_back("-d");
  auto r = testsupport::runCommand(argv, data);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

}  // namespace

std::string OpensslEncrypt(const std::string &plain, const std::string &key, const std::string &ivHex) {
  return runOpenssl(true, plain, key, ivHex);
}
std::string OpensslDecrypt(const std::string &cipher, const std::string &key) { return runOpenssl(false, cipher, key, kIvHex); }

std::string HexLine(const std::string &bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace testsettings
