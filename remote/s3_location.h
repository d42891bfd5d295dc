// Where an object in S3 storage lives and how requests to it authenticate,
// taken from a source path and the process environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmorin {

// The object-storage service's domain, behind "s3.<region>" in the default
// endpoint and behind "<bucket>.s3.<region>" in the host of signed requests.
inline constexpr const char* service_domain_suffix = ".amazonaws.com";

struct S3Location {
  std::string bucket;
  std::string key;  // without a leading "/"
  std::string region;
  std::string endpoint;  // host, optionally ":port", without scheme
  std::string access_key_id;
  std::string secret_access_key;  // only ever read to derive the signing key
  std::string session_token;
  bool unsigned_requests = true;  // access_key_id is empty
  // The endpoint came from AWS_ENDPOINT_URL: every request, signed or not,
  // then goes path-style to it; otherwise signed requests are virtual-hosted.
  bool custom_endpoint = false;
  bool https = true;  // false only for an "http://" AWS_ENDPOINT_URL
  std::string path;   // the source path as given, for messages
};

// Reads AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
// AWS_DEFAULT_REGION and AWS_ENDPOINT_URL at the moment of the call.
// Accepts "s3://bucket/key", "/vsis3/bucket/key" or "bucket/key"; never throws
// (a text without "/" is both bucket and key).
S3Location parse_s3_location(const std::string& path);

// GDAL configuration options that make GDAL's own S3 reads go where the
// direct reads go: AWS_S3_ENDPOINT, AWS_HTTPS and AWS_VIRTUAL_HOSTING for an
// AWS_ENDPOINT_URL, and AWS_NO_SIGN_REQUEST=YES without an access key id.
// For the engine to set where the user set none of its own.
std::vector<std::pair<std::string, std::string>> gdal_config_options(const S3Location& location);

}  // namespace velmorin
