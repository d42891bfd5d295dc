// The URL and headers of one ranged GET of an object, unsigned or signed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "remote/s3_location.h"

namespace velmorin {

struct RangeRequest {
  std::string url;
  std::string host;  // the Host header libcurl derives from the URL
  std::string canonical_uri;
  std::vector<std::string> headers;  // "Name: value", Range first
};

// Bytes start .. end - 1 of the object; signed at `now` (UTC seconds) when the
// location has an access key id.
//  unsigned:                  <scheme>://<endpoint>/<bucket>/<key>
//  signed, AWS_ENDPOINT_URL:  the same URL, signed for the endpoint's host
//  signed, default endpoint:  https://<bucket>.s3.<region><suffix>/<key>
RangeRequest build_range_request(const S3Location& location, std::int64_t start, std::int64_t end,
                                 std::time_t now);

}  // namespace velmorin
