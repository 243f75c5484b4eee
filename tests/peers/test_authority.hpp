#pragma once
// A test certificate authority and the server certificates it issues, for peers that a client
// verifies by chain and host name.
#include <string>
#include <vector>

#include "peers/test_certs.hpp"

namespace corvane::test_peers {

struct TestAuthority {
  std::string cert_pem;  // the trust anchor clients load
  std::string key_pem;
};

// A self-signed CA (EC P-256, basicConstraints CA:TRUE) valid for a year.
TestAuthority make_test_authority(const std::string& common_name = "Corvane Test CA");

// A server certificate signed by `ca` with the given DNS names and IP addresses as
// subjectAltName entries.
TestCertificate issue_server_certificate(const TestAuthority& ca, const std::vector<std::string>& dns_names,
                                         const std::vector<std::string>& ip_addresses);

}  // namespace corvane::test_peers
