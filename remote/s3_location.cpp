/*
 * Turns a source path and the AWS environment variables into an S3Location, and derives the GDAL
 * options that match it. env keeps "unset" and "set to empty" apart. The endpoint is either
 * AWS_ENDPOINT_URL without its scheme and trailing slashes, or the default regional host built
 * from the region and service_domain_suffix. Whether requests are signed depends on the access key
 * id alone.
 */
#include "remote/s3_location.h"

#include <cstdlib>
#include <strings.h>

namespace velmorin {
namespace {

// The variable's value, or nullptr when it is not set (set to "" is set).
const char* env(const char* name) { return std::getenv(name); }

std::string env_or_empty(const char* name) {
  const char* value = env(name);
  return value ? value : "";
}

bool has_scheme(const std::string& url, const char* scheme) {
  const std::size_t n = std::char_traits<char>::length(scheme);
  return url.size() >= n && strncasecmp(url.c_str(), scheme, n) == 0;
}

// "http://host:9000/" -> host:9000 over plain HTTP; a value without a scheme
// names a host reached over HTTPS.
void set_endpoint_from_url(std::string url, S3Location& location) {
  // Any AWS_ENDPOINT_URL that is set, even an empty one, marks the endpoint as custom.
  location.custom_endpoint = true;
  if (has_scheme(url, "http://")) {
    location.https = false;
    url.erase(0, 7);
  } else if (has_scheme(url, "https://")) {
    url.erase(0, 8);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  location.endpoint = url;
}

}  // namespace

S3Location parse_s3_location(const std::string& path) {
  S3Location location;
  location.path = path;
  std::string rest = path;
  // At most one prefix is stripped. Text without either prefix is taken as "bucket/key".
  if (rest.starts_with("/vsis3/")) {
    rest.erase(0, 7);
  } else if (rest.starts_with("s3://")) {
    rest.erase(0, 5);
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    location.bucket = rest;
    // Text without a slash becomes both the bucket and the key.
    location.key = rest;
  } else {
    location.bucket = rest.substr(0, slash);
    location.key = rest.substr(slash + 1);
  }

  location.access_key_id = env_or_empty("AWS_ACCESS_KEY_ID");
  location.secret_access_key = env_or_empty("AWS_SECRET_ACCESS_KEY");
  location.session_token = env_or_empty("AWS_SESSION_TOKEN");
  const char* region = env("AWS_DEFAULT_REGION");
  // us-east-1 applies only when the variable is unset. A variable set to empty leaves the region
  // empty.
  location.region = region ? region : "us-east-1";
  if (const char* endpoint = env("AWS_ENDPOINT_URL")) {
    set_endpoint_from_url(endpoint, location);
  } else {
    location.endpoint = "s3." + location.region + service_domain_suffix;
  }
  // A secret key or token without an access key id still gives unsigned requests.
  location.unsigned_requests = location.access_key_id.empty();
  return location;
}

std::vector<std::pair<std::string, std::string>> gdal_config_options(const S3Location& location) {
  std::vector<std::pair<std::string, std::string>> options;
  // Path-style addressing (AWS_VIRTUAL_HOSTING FALSE) matches how build_range_request addresses a
  // custom endpoint.
  if (location.custom_endpoint) {
    options.emplace_back("AWS_S3_ENDPOINT", location.endpoint);
    options.emplace_back("AWS_HTTPS", location.https ? "YES" : "NO");
    options.emplace_back("AWS_VIRTUAL_HOSTING", "FALSE");
  }
  if (location.unsigned_requests) options.emplace_back("AWS_NO_SIGN_REQUEST", "YES");
  return options;
}

}  // namespace velmorin
