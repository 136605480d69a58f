// mkdtemp-backed temporary folder for tests.
#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kalmi-test-XXXXXX").string();
  if (char *p = mkdtemp(tmpl.data())) m_path = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

}  // namespace testsupport
