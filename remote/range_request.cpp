/*
 * Builds the URL, Host value, canonical URI and header list for one ranged GET of an S3 object,
 * then signs it with SigV4 unless the location is unsigned. The canonical URI handed to the signer
 * is the same path that ends the URL, and the signed host is the Host value libcurl will send, so
 * the signature covers what goes on the wire.
 */
#include "remote/range_request.h"

#include "remote/sigv4.h"

namespace velmorin {
namespace {

// libcurl leaves the scheme's default port out of the Host header; the
// signed host must match it.
std::string host_header_of(const std::string& endpoint, bool https) {
  // Example: "minio:443" over HTTPS gives "minio", while "minio:9000" is kept as is.
  const std::string default_port = https ? ":443" : ":80";
  // The strict "greater than" leaves a bare ":443" unchanged rather than reducing it to nothing.
  if (endpoint.size() > default_port.size() &&
      endpoint.compare(endpoint.size() - default_port.size(), default_port.size(),
                       default_port) == 0) {
    return endpoint.substr(0, endpoint.size() - default_port.size());
  }
  return endpoint;
}

}  // namespace

RangeRequest build_range_request(const S3Location& location, std::int64_t start, std::int64_t end,
                                 std::time_t now) {
  RangeRequest request;
  const std::string scheme = location.https ? "https://" : "http://";
  std::string key_path = "/";
  key_path += uri_encode_path(location.key);
  // Path-style: the bucket goes into the path, so bucket "b" and key "a b.tif" give the canonical
  // URI "/b/a%20b.tif".
  if (location.unsigned_requests || location.custom_endpoint) {
    request.host = host_header_of(location.endpoint, location.https);
    request.canonical_uri = "/" + location.bucket + key_path;
    request.url = scheme + location.endpoint + request.canonical_uri;
  } else {
    // Virtual-hosted: the bucket and region are in the host, and the path carries only the key.
    request.host = location.bucket + ".s3." + location.region + service_domain_suffix;
    request.canonical_uri = key_path;
    request.url = scheme + request.host + request.canonical_uri;
  }
  // HTTP ranges end inclusively, so the exclusive end loses one: start 0 and end 100 give
  // "bytes=0-99". This header is pushed first and is never signed.
  request.headers.push_back("Range: bytes=" + std::to_string(start) + "-" +
                            std::to_string(end - 1));
  if (location.unsigned_requests) return request;

  // request.host is signed as the Host header, so it must equal what libcurl derives from
  // request.url.
  const SigV4Signature signature =
      sign_get_request({request.host, request.canonical_uri, location.region,
                        location.access_key_id, location.secret_access_key,
                        location.session_token, now});
  request.headers.push_back("Authorization: " + signature.authorization);
  request.headers.push_back("x-amz-date: " + signature.timestamp);
  request.headers.push_back("x-amz-content-sha256: " + signature.payload_hash);
  // The token header is sent only when the signer also signed it, that is, when the token is
  // non-empty.
  if (!location.session_token.empty()) {
    request.headers.push_back("x-amz-security-token: " + location.session_token);
  }
  return request;
}

}  // namespace velmorin
