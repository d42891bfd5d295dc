// AWS Signature Version 4 for the GET requests of ranged reads: the digests,
// the canonical request, the string to sign, the signing key and the
// Authorization value.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace velmorin {

using Sha256Digest = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits, high nibble first.
std::string to_hex_lower(const Sha256Digest& digest);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ and "/" as %XX
// (upper-case hex): the request path and the canonical URI both use it.
std::string uri_encode_path(std::string_view text);

struct SigV4Input {
  std::string host;           // as the Host header carries it
  std::string canonical_uri;  // already encoded, beginning with "/"
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // "" when none; signed when present
  std::time_t time = 0;       // UTC seconds
};

struct SigV4Signature {
  std::string timestamp;     // x-amz-date, %Y%m%dT%H%M%SZ
  std::string payload_hash;  // x-amz-content-sha256: SHA-256 of the empty body
  std::string signed_headers;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;  // the Authorization header's value
};

// Signs a GET without body or query; the Range header is not signed.
SigV4Signature sign_get_request(const SigV4Input& input);

}  // namespace velmorin
