// A test CA, the sample fake portal and a connection to it, for the provisioning tool's tests.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "provisioning/fake_provisioning_portal.h"
#include "provisioning/portal_connection.h"
#include "support/prerequisite.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace testsupport {

class PortalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ca = TestCertificateAuthority::create(dir.path(), &error);
    KALMI_REQUIRE_PREREQUISITE(ca.has_value(), "openssl for the test CA: " + error);
    portal = std::make_unique<FakeProvisioningPortal>(*ca);
    FillSamplePortal(*portal);
  }
  void TearDown() override {
    if (portal) portal->release();
  }

  bool startPortal() { return portal->start(); }

  // A connection to the portal (or to `base`, a front end before it); `total` bounds every request.
  std::unique_ptr<provisioning::PortalConnection> connect(
      std::chrono::milliseconds total = std::chrono::milliseconds(30000), const std::string &base = {}) {
    portal::HttpsOptions options;
    options.extraCaBundle = ca->caFile().string();
    options.totalTimeout = total;
    return std::make_unique<provisioning::PortalConnection>(base.empty() ? portal->baseUrl() : base, options);
  }

  TempDir dir;
  std::optional<TestCertificateAuthority> ca;
  std::unique_ptr<FakeProvisioningPortal> portal;
};

}  // namespace testsupport
