#include <gtest/gtest.h>

#include <string>

#include "remote/range_request.h"
#include "remote/sigv4.h"

namespace velmorin {
namespace {

std::string hex(std::string_view data) { return to_hex_lower(sha256(data)); }

TEST(SigV4, DigestsMatchPublishedVectors) {
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(to_hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Sha256Digest nibbles{};
  nibbles[0] = 0x0f;
  nibbles[1] = 0xa0;
  nibbles[31] = 0xff;
  EXPECT_EQ(to_hex_lower(nibbles).substr(0, 4), "0fa0");
  EXPECT_EQ(to_hex_lower(nibbles).substr(62), "ff");
}

TEST(SigV4, PercentEncodesKeysByTheSigningRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"dir/scene.tif", "dir/scene.tif"},
      {"A-Z_a-z.0~9/x", "A-Z_a-z.0~9/x"},
      {"my file+1.tif", "my%20file%2B1.tif"},
      {"a=b&c%d", "a%3Db%26c%25d"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"", ""},
  };
  for (const auto& [key, encoded] : cases) EXPECT_EQ(uri_encode_path(key), encoded) << key;
}

// Expected values computed independently with Python's hmac and hashlib at
// 2013-05-24T00:00:00Z for the key "dir/my file+1.tif".
struct SigningCase {
  const char* token;
  const char* signed_headers;
  const char* canonical_hash;
  const char* signature;
};

TEST(SigV4, SignsAtAFixedTimeWithAndWithoutSessionToken) {
  const SigningCase cases[] = {
      {"", "host;x-amz-content-sha256;x-amz-date",
       "98d7d6c535986e8e0c763b62d9c0963b96504268545cad80c6e5d491e3138422",
       "59376fe4a3b061d557b966dfbd6c308ed7c440954a299e6819f26f87562df47b"},
      {"IQoJb3JpZ2luX2VjEXAMPLETOKEN//+=", "host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "f22173250f0e5e3edc63c8193b517bfc5eb5a23dd2191d155bbb646efd9c661d",
       "f84a16ac08e9e05ceac7fe4c6071a371025359b7ab4b23e540d589493e1cfdda"},
  };
  const std::string payload = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (const SigningCase& c : cases) {
    SCOPED_TRACE(c.token);
    SigV4Input input{"examplebucket.s3.us-east-1.amazonaws.com",
                     "/" + uri_encode_path("dir/my file+1.tif"),
                     "us-east-1",
                     "AKIAIOSFODNN7EXAMPLE",
                     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                     c.token,
                     1369353600};
    const SigV4Signature s = sign_get_request(input);
    std::string headers = "host:examplebucket.s3.us-east-1.amazonaws.com\n"
                          "x-amz-content-sha256:" + payload + "\n"
                          "x-amz-date:20130524T000000Z";
    if (*c.token) headers += std::string("\nx-amz-security-token:") + c.token;
    EXPECT_EQ(s.canonical_request, "GET\n/dir/my%20file%2B1.tif\n\n" + headers + "\n\n" +
                                       c.signed_headers + "\n" + payload);
    EXPECT_EQ(hex(s.canonical_request), c.canonical_hash);
    EXPECT_EQ(s.string_to_sign, std::string("AWS4-HMAC-SHA256\n20130524T000000Z\n"
                                            "20130524/us-east-1/s3/aws4_request\n") +
                                    c.canonical_hash);
    EXPECT_EQ(s.signature, c.signature);
    EXPECT_EQ(s.authorization,
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                          "s3/aws4_request,SignedHeaders=") +
                  c.signed_headers + ",Signature=" + c.signature);
    EXPECT_EQ(s.timestamp, "20130524T000000Z");
    EXPECT_EQ(s.payload_hash, payload);
  }
}

S3Location location(bool with_key, bool custom_endpoint, const std::string& endpoint,
                    bool https = true) {
  S3Location l;
  l.bucket = "bucket";
  l.key = "dir/a b.tif";
  l.region = "eu-west-1";
  l.endpoint = endpoint;
  l.custom_endpoint = custom_endpoint;
  l.https = https;
  if (with_key) {
    l.access_key_id = "AKID";
    l.secret_access_key = "SECRET";
  }
  l.unsigned_requests = !with_key;
  return l;
}

TEST(RangeRequest, AddressesUnsignedAndSignedRequests) {
  struct Case {
    S3Location location;
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {location(false, false, "s3.eu-west-1.amazonaws.com"),
       "https://s3.eu-west-1.amazonaws.com/bucket/dir/a%20b.tif", "s3.eu-west-1.amazonaws.com"},
      {location(true, false, "s3.eu-west-1.amazonaws.com"),
       "https://bucket.s3.eu-west-1.amazonaws.com/dir/a%20b.tif",
       "bucket.s3.eu-west-1.amazonaws.com"},
      {location(true, true, "127.0.0.1:9000", false), "http://127.0.0.1:9000/bucket/dir/a%20b.tif",
       "127.0.0.1:9000"},
      {location(false, true, "127.0.0.1:9000", false),
       "http://127.0.0.1:9000/bucket/dir/a%20b.tif", "127.0.0.1:9000"},
      // libcurl leaves a default port out of the Host header.
      {location(true, true, "minio.local:443"), "https://minio.local:443/bucket/dir/a%20b.tif",
       "minio.local"},
      {location(true, true, "minio.local:80", false), "http://minio.local:80/bucket/dir/a%20b.tif",
       "minio.local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const RangeRequest r = build_range_request(c.location, 100, 200, 1369353600);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.host, c.host);
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers[0], "Range: bytes=100-199");
    if (c.location.unsigned_requests) {
      EXPECT_EQ(r.headers.size(), 1u);
      continue;
    }
    ASSERT_EQ(r.headers.size(), 4u);
    const SigV4Signature s = sign_get_request({c.host, r.canonical_uri, "eu-west-1", "AKID",
                                               "SECRET", "", 1369353600});
    EXPECT_EQ(r.headers[1], "Authorization: " + s.authorization);
    EXPECT_EQ(r.headers[2], "x-amz-date: 20130524T000000Z");
    EXPECT_EQ(r.headers[3], "x-amz-content-sha256: " + s.payload_hash);
    EXPECT_NE(s.canonical_request.find(std::string("\nhost:") + c.host + "\n"), std::string::npos);
    for (const std::string& h : r.headers) EXPECT_EQ(h.find("SECRET"), std::string::npos);
  }
}

TEST(RangeRequest, SessionTokenTravelsAsItWasSigned) {
  S3Location l = location(true, false, "s3.eu-west-1.amazonaws.com");
  l.session_token = "TOKEN";
  const RangeRequest r = build_range_request(l, 0, 1, 0);
  ASSERT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.headers[4], "x-amz-security-token: TOKEN");
  EXPECT_NE(r.headers[1].find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                              "x-amz-security-token,"),
            std::string::npos);
}

}  // namespace
}  // namespace velmorin
