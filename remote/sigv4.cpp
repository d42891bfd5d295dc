/*
 * Implements AWS Signature Version 4 for bodiless GETs using OpenSSL's SHA-256 and HMAC.
 * sign_get_request builds the canonical request from the host, the URI and three or four signed
 * headers, then hashes it into the string to sign under a credential scope. It derives the signing
 * key through a chain of HMACs over date, region, service and terminator, and signs with that key.
 * Every intermediate result is kept in the returned struct. Times are formatted in UTC through
 * gmtime_r.
 */
#include "remote/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace velmorin {
namespace {

// The raw digest bytes, seen as chars, so a digest can serve as the next HMAC key.
std::string_view as_bytes(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string utc_format(std::time_t time, const char* format) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  // 32 bytes hold both formats used (the timestamp is 16 characters). strftime returns 0 when its
  // output does not fit.
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

}  // namespace

std::string to_hex_lower(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest digest;
  unsigned int length = 0;
  // OpenSSL's HMAC returns null on failure, which becomes a runtime_error.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
            &length)) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return digest;
}

std::string uri_encode_path(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kDigits[c >> 4];
      encoded += kDigits[c & 15];
    }
  }
  return encoded;
}

SigV4Signature sign_get_request(const SigV4Input& input) {
  SigV4Signature s;
  const std::string date = utc_format(input.time, "%Y%m%d");
  s.timestamp = utc_format(input.time, "%Y%m%dT%H%M%SZ");
  // There is no body, so the payload hash is the SHA-256 of the empty string.
  s.payload_hash = to_hex_lower(sha256(""));
  const bool token = !input.session_token.empty();

  // Canonical headers are lower-case and sorted by name. x-amz-security-token sorts after
  // x-amz-date, so it is appended last.
  std::string canonical_headers = "host:" + input.host + "\n" +
                                  "x-amz-content-sha256:" + s.payload_hash + "\n" +
                                  "x-amz-date:" + s.timestamp;
  s.signed_headers = "host;x-amz-content-sha256;x-amz-date";
  if (token) {
    canonical_headers += "\nx-amz-security-token:" + input.session_token;
    s.signed_headers += ";x-amz-security-token";
  }
  // The lines are method, URI, an empty query string, the header block, a blank line closing it,
  // the signed header names and the payload hash.
  s.canonical_request = "GET\n" + input.canonical_uri + "\n\n" + canonical_headers + "\n\n" +
                        s.signed_headers + "\n" + s.payload_hash;

  // Example scope: "<yyyymmdd>/eu-west-1/s3/aws4_request". The same text follows the key id in the
  // Credential field.
  const std::string scope = date + "/" + input.region + "/s3/aws4_request";
  s.string_to_sign = "AWS4-HMAC-SHA256\n" + s.timestamp + "\n" + scope + "\n" +
                     to_hex_lower(sha256(s.canonical_request));

  // Each HMAC output keys the next one, so the signing key depends on the secret, the date, the
  // region and the service.
  const Sha256Digest k_date = hmac_sha256("AWS4" + input.secret_access_key, date);
  const Sha256Digest k_region = hmac_sha256(as_bytes(k_date), input.region);
  const Sha256Digest k_service = hmac_sha256(as_bytes(k_region), "s3");
  const Sha256Digest k_signing = hmac_sha256(as_bytes(k_service), "aws4_request");
  s.signature = to_hex_lower(hmac_sha256(as_bytes(k_signing), s.string_to_sign));

  s.authorization = "AWS4-HMAC-SHA256 Credential=" + input.access_key_id + "/" + scope +
                    ",SignedHeaders=" + s.signed_headers + ",Signature=" + s.signature;
  return s;
}

}  // namespace velmorin
