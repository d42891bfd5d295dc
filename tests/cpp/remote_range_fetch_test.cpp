/*
 * Drives fetch_tile_ranges against the loopback HttpTestServer: each test sets a handler that
 * answers from a seeded random object, runs the fetch over a vector of TileRangeRequest, then
 * checks the bytes each request received and what the server recorded, such as paths, headers,
 * request counts and concurrency. The cases cover merging nearby ranges into one Range request,
 * the connection limit, a server that ignores Range, retries after 5xx, cut or stalled transfers,
 * final errors and their exact messages, a refused connection, SigV4 headers rebuilt with
 * sign_get_request, and zero-length or negative ranges.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "remote/range_fetch.h"
#include "remote/sigv4.h"
#include "remote_http_test_server.h"

namespace velmorin {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::local_location;
using testing::serve_range;

// The fixed seed gives the same bytes on every run, and random content makes a slice taken from
// the wrong offset show as a mismatch.
std::string random_object(std::size_t size) {
  std::mt19937 random(7);
  std::string object(size, '\0');
  for (char& c : object) c = static_cast<char>(random());
  return object;
}

// Each pair is (offset, byte_count); tile_index is the pair's position, with empty data and failed
// at 0.
std::vector<TileRangeRequest> requests_of(const std::vector<std::pair<long, long>>& ranges) {
  std::vector<TileRangeRequest> requests;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    requests.push_back({static_cast<std::int64_t>(i), ranges[i].first, ranges[i].second, {}, 0});
  }
  return requests;
}

void expect_bytes(const std::string& object, const std::vector<TileRangeRequest>& requests) {
  for (const TileRangeRequest& r : requests) {
    SCOPED_TRACE(r.tile_index);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), object.substr(r.offset, r.byte_count));
  }
}

// Short back-off, so that retries take milliseconds.
FetchLimits quick_limits() {
  FetchLimits limits;
  limits.backoff_ms = 5;
  return limits;
}

// Takes the requests by value so the caller's vector is left untouched, and turns the exception
// into its message, or "no error", so tests compare plain strings.
std::string fetch_error(const S3Location& location, std::vector<TileRangeRequest> requests,
                        const FetchLimits& limits) {
  try {
    fetch_tile_ranges(location, requests, limits);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// {0,100}, {50,20} and {131172,100} must arrive as one request for bytes 0 to 131271 (131172 + 100
// - 1), so a 131072-byte gap is still merged; the 0-byte range at 700000 sends nothing. A set is
// used because requests arrive in any order.
TEST(FetchTileRanges, Serves206RangesMergedAndInAnyOrder) {
  const std::string object = random_object(800000);
  HttpTestServer server([&](const HttpRequest& r, int) { return serve_range(object, r); });
  std::vector<TileRangeRequest> requests =
      requests_of({{600000, 5000}, {0, 100}, {131172, 100}, {50, 20}, {700000, 0}, {400000, 1}});
  fetch_tile_ranges(local_location(server), requests);
  expect_bytes(object, requests);
  EXPECT_TRUE(requests[4].data.empty());  // 0 bytes: no transfer

  std::set<std::string> ranges;
  for (const HttpRequest& r : server.requests()) {
    EXPECT_EQ(r.path, "/bucket/dir/a%20b.tif");
    // No authorization header, since local_location leaves requests unsigned.
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    ranges.insert(r.headers.at("range"));
  }
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-131271", "bytes=400000-400000",
                                           "bytes=600000-604999"}));
}

// The 20 ranges lie 200000 bytes apart and must arrive as 20 separate requests; each answer waits
// 60 ms so connections overlap, and the recorded peak must be above 1 and at most 8.
TEST(FetchTileRanges, UsesAtMostEightConnections) {
  const std::string object = random_object(20 * 200000);
  HttpTestServer server([&](const HttpRequest& r, int) {
    HttpResponse response = serve_range(object, r);
    response.delay_ms = 60;
    return response;
  });
  std::vector<std::pair<long, long>> ranges;
  for (long i = 0; i < 20; ++i) ranges.push_back({i * 200000, 1000});
  std::vector<TileRangeRequest> requests = requests_of(ranges);
  fetch_tile_ranges(local_location(server), requests);
  expect_bytes(object, requests);
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_LE(server.most_connections_at_once(), 8);
  EXPECT_GT(server.most_connections_at_once(), 1);
}

// Every request gets a 200 with the whole object, so each request's bytes must be sliced out at
// its own offset.
TEST(FetchTileRanges, SlicesAWholeObjectFromAServerThatIgnoresRange) {
  const std::string object = random_object(500000);
  HttpTestServer server([&](const HttpRequest&, int) {
    return HttpResponse{200, "OK", {}, object};
  });
  std::vector<TileRangeRequest> requests = requests_of({{10, 90}, {300000, 4096}, {499990, 10}});
  fetch_tile_ranges(local_location(server), requests);
  expect_bytes(object, requests);
}

// Only request 0 gets the fault and later ones are served normally, so exactly 2 requests means
// one retry. With low_speed_time_s at 1, the 5000 ms delay of "stalled" is expected to end the
// first transfer and lead to a retry.
TEST(FetchTileRanges, RetriesA500AndAStalledTransfer) {
  const std::string object = random_object(10000);
  struct Case {
    const char* name;
    HttpResponse first;
  };
  const Case cases[] = {
      {"500 once", {500, "Internal Server Error", {}, "try again"}},
      {"503 once", {503, "Slow Down"}},
      {"connection closed", {200, "OK", {}, object, true, 10}},
      {"stalled", {200, "OK", {}, object, true, std::string::npos, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const HttpRequest& r, int number) {
      return number == 0 ? c.first : serve_range(object, r);
    });
    FetchLimits limits = quick_limits();
    limits.transfer.low_speed_time_s = 1;
    std::vector<TileRangeRequest> requests = requests_of({{100, 1000}});
    fetch_tile_ranges(local_location(server), requests, limits);
    expect_bytes(object, requests);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A count of 3 marks a failure that is retried until the tries run out, and 1 a failure that is
// final at once. Example: the 200 with 600 bytes holds only 500 bytes past offset 100 of the 1000
// asked.
TEST(FetchTileRanges, RaisesWhatCannotBeRead) {
  const std::string object = random_object(10000);
  struct Case {
    const char* name;
    HttpResponse response;
    std::string message;  // after "Read failed: s3://bucket/dir/a b.tif (bytes 100-1099): "
    std::size_t requests;
  };
  std::string short_body = object.substr(100, 500);
  const Case cases[] = {
      {"403 is final", {403, "Forbidden", {}, "<Error>AccessDenied</Error>"}, "HTTP 403 Forbidden", 1},
      {"404 is final", {404, "Not Found"}, "HTTP 404 Not Found", 1},
      {"redirects are not followed",
       {301, "Moved Permanently", {"Location: http://127.0.0.1:1/"}},
       "HTTP 301 Moved Permanently",
       1},
      {"500 three times", {500, "Internal Server Error"}, "HTTP 500 Internal Server Error", 3},
      {"truncated body",
       {206, "Partial Content", {"Content-Range: bytes 100-1099/10000"}, object.substr(100, 1000),
        true, 400},
       "transfer closed with 600 bytes remaining to read",
       3},
      {"body ended early without a length",
       {206, "Partial Content", {"Content-Range: bytes 100-1099/10000"}, short_body, false},
       "HTTP 206 Partial Content, body ended after 500 of 1000 bytes",
       3},
      {"206 of another range",
       {206, "Partial Content", {"Content-Range: bytes 200-1199/10000"}, object.substr(200, 1000)},
       "HTTP 206 Partial Content, Content-Range \"bytes 200-1199/10000\" does not cover the range",
       1},
      {"whole object too short", {200, "OK", {}, object.substr(0, 600)},
       "HTTP 200 OK, body ended after 500 of 1000 bytes", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const HttpRequest&, int) { return c.response; });
    EXPECT_EQ(fetch_error(local_location(server), requests_of({{100, 1000}}), quick_limits()),
              "Read failed: s3://bucket/dir/a b.tif (bytes 100-1099): " + c.message);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// The probe is destroyed before the fetch, so its port refuses connections; "onnect" matches the
// message with either case of its first letter.
TEST(FetchTileRanges, RaisesLibcurlsMessageWhenNothingListens) {
  int port = 0;
  {
    HttpTestServer probe([](const HttpRequest&, int) { return HttpResponse{}; });
    port = probe.port();
  }  // closed: the port now refuses connections
  S3Location location;
  location.bucket = "b";
  location.key = "k";
  location.endpoint = "127.0.0.1:" + std::to_string(port);
  location.custom_endpoint = true;
  location.https = false;
  location.path = "/vsis3/b/k";
  const std::string message = fetch_error(location, requests_of({{0, 10}}), quick_limits());
  EXPECT_EQ(message.rfind("Read failed: /vsis3/b/k (bytes 0-9): ", 0), 0u) << message;
  EXPECT_NE(message.find("onnect"), std::string::npos) << message;
}

// The same server is reused for the 403 case by switching `forbid`. The signature is rebuilt from
// the host, path and x-amz-date the server received, and the final message must carry neither the
// keys, the signature nor the 403 body.
TEST(FetchTileRanges, SignsForTheEndpointAndKeepsSecretsOutOfMessages) {
  const std::string object = random_object(5000);
  bool forbid = false;
  HttpTestServer server([&](const HttpRequest& r, int) {
    return forbid ? HttpResponse{403, "Forbidden", {}, "SECRET TOKEN"} : serve_range(object, r);
  });
  S3Location location = local_location(server);
  location.access_key_id = "AKID";
  location.secret_access_key = "SECRETKEY";
  location.session_token = "SESSIONTOKEN";
  location.unsigned_requests = false;
  std::vector<TileRangeRequest> requests = requests_of({{10, 20}});
  fetch_tile_ranges(location, requests);
  expect_bytes(object, requests);

  const HttpRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.path, "/bucket/dir/a%20b.tif");
  EXPECT_EQ(seen.headers.at("host"), server.endpoint());
  EXPECT_EQ(seen.headers.at("x-amz-security-token"), "SESSIONTOKEN");
  // The server can check the signature from what it received.
  std::tm parts{};
  strptime(seen.headers.at("x-amz-date").c_str(), "%Y%m%dT%H%M%SZ", &parts);
  const SigV4Signature expected = sign_get_request(
      {seen.headers.at("host"), seen.path, "us-east-1", "AKID", "SECRETKEY", "SESSIONTOKEN",
       timegm(&parts)});
  EXPECT_EQ(seen.headers.at("authorization"), expected.authorization);
  EXPECT_EQ(seen.headers.at("x-amz-content-sha256"), expected.payload_hash);

  forbid = true;
  const std::string message = fetch_error(location, requests_of({{10, 20}}), quick_limits());
  EXPECT_EQ(message, "Read failed: s3://bucket/dir/a b.tif (bytes 10-29): HTTP 403 Forbidden");
  for (const char* secret : {"SECRETKEY", "SESSIONTOKEN", "Signature=", "AWS4"}) {
    EXPECT_EQ(message.find(secret), std::string::npos) << secret;
  }
}

TEST(FetchTileRanges, SendsNothingForNoBytes) {
  // Every request would get a 500, so an empty request log shows nothing was sent; the offset of
  // -1 is rejected before any request, and its message names block 0 instead of a byte range.
  HttpTestServer server([](const HttpRequest&, int) { return HttpResponse{500, "Error"}; });
  std::vector<TileRangeRequest> none;
  fetch_tile_ranges(local_location(server), none);
  std::vector<TileRangeRequest> empty = requests_of({{100, 0}, {0, 0}});
  fetch_tile_ranges(local_location(server), empty);
  for (const TileRangeRequest& r : empty) {
    EXPECT_EQ(r.failed, 0);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(fetch_error(local_location(server), requests_of({{-1, 10}}), quick_limits()),
            "Read failed: s3://bucket/dir/a b.tif (block 0): invalid byte range");
}

}  // namespace
}  // namespace velmorin
