#pragma once
// Self-signed certificates made with OpenSSL for TLS tests.

#include <chrono>
#include <string>

namespace corvane::test_peers {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// An EC P-256 key and a self-signed certificate for `common_name`, valid from
// now + not_before to now + not_after (negative values lie in the past).
TestCertificate make_test_certificate(const std::string& common_name = "localhost",
                                      std::chrono::seconds not_before = std::chrono::hours(-1),
                                      std::chrono::seconds not_after = std::chrono::hours(24 * 365));

}  // namespace corvane::test_peers
