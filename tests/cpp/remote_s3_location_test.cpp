#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "remote/s3_location.h"

namespace velmorin {
namespace {

const char* const kVariables[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                  "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL"};

using Vars = std::map<std::string, std::string>;

// Sets exactly the given variables (the others unset) and restores them all.
class Environment {
 public:
  explicit Environment(const Vars& values) {
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      const auto it = values.find(name);
      if (it == values.end()) {
        unsetenv(name);
      } else {
        setenv(name, it->second.c_str(), 1);
      }
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ParseS3Location, SplitsBucketAndKey) {
  Environment env(Vars{});
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"s3://bucket/dir/scene.tif", "bucket", "dir/scene.tif"},
      {"/vsis3/bucket/dir/scene.tif", "bucket", "dir/scene.tif"},
      {"s3://bucket", "bucket", "bucket"},
      {"bucket/key", "bucket", "key"},
      {"s3://bucket/", "bucket", ""},
  };
  for (const auto& [path, bucket, key] : cases) {
    const S3Location l = parse_s3_location(path);
    EXPECT_EQ(l.bucket, bucket) << path;
    EXPECT_EQ(l.key, key) << path;
    EXPECT_EQ(l.path, path);
  }
}

TEST(ParseS3Location, ReadsTheEnvironment) {
  {
    Environment env(Vars{});
    const S3Location l = parse_s3_location("s3://b/k");
    EXPECT_EQ(l.region, "us-east-1");
    EXPECT_EQ(l.endpoint, "s3.us-east-1.amazonaws.com");
    EXPECT_TRUE(l.unsigned_requests);
    EXPECT_FALSE(l.custom_endpoint);
    EXPECT_TRUE(l.https);
    EXPECT_EQ(l.access_key_id, "");
  }
  {
    Environment env(Vars{{"AWS_DEFAULT_REGION", ""}, {"AWS_ACCESS_KEY_ID", ""},
                     {"AWS_SECRET_ACCESS_KEY", "s"}});
    const S3Location l = parse_s3_location("s3://b/k");
    EXPECT_EQ(l.region, "");
    EXPECT_EQ(l.endpoint, "s3..amazonaws.com");
    EXPECT_TRUE(l.unsigned_requests);  // a secret without a key id signs nothing
  }
  {
    Environment env(Vars{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "SECRET"},
                     {"AWS_SESSION_TOKEN", "TOKEN"}, {"AWS_DEFAULT_REGION", "eu-west-1"}});
    const S3Location l = parse_s3_location("/vsis3/b/k");
    EXPECT_EQ(l.access_key_id, "AKID");
    EXPECT_EQ(l.secret_access_key, "SECRET");
    EXPECT_EQ(l.session_token, "TOKEN");
    EXPECT_EQ(l.endpoint, "s3.eu-west-1.amazonaws.com");
    EXPECT_FALSE(l.unsigned_requests);
  }
}

TEST(ParseS3Location, EndpointUrlKeepsItsScheme) {
  struct Case {
    const char* url;
    const char* endpoint;
    bool https;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000", "127.0.0.1:9000", false},
      {"HTTP://127.0.0.1:9000/", "127.0.0.1:9000", false},
      {"https://storage.example:8443", "storage.example:8443", true},
      {"storage.example", "storage.example", true},
  };
  for (const Case& c : cases) {
    Environment env(Vars{{"AWS_ENDPOINT_URL", c.url}, {"AWS_ACCESS_KEY_ID", "AKID"}});
    const S3Location l = parse_s3_location("s3://b/k");
    EXPECT_EQ(l.endpoint, c.endpoint) << c.url;
    EXPECT_EQ(l.https, c.https) << c.url;
    EXPECT_TRUE(l.custom_endpoint);
  }
}

TEST(GdalConfigOptions, MirrorTheEndpointAndTheSigning) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  {
    Environment env(Vars{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9000"}});
    EXPECT_EQ(gdal_config_options(parse_s3_location("s3://b/k")),
              (Options{{"AWS_S3_ENDPOINT", "127.0.0.1:9000"},
                       {"AWS_HTTPS", "NO"},
                       {"AWS_VIRTUAL_HOSTING", "FALSE"},
                       {"AWS_NO_SIGN_REQUEST", "YES"}}));
  }
  {
    Environment env(Vars{{"AWS_ENDPOINT_URL", "https://s.example"}, {"AWS_ACCESS_KEY_ID", "AKID"}});
    EXPECT_EQ(gdal_config_options(parse_s3_location("s3://b/k")),
              (Options{{"AWS_S3_ENDPOINT", "s.example"},
                       {"AWS_HTTPS", "YES"},
                       {"AWS_VIRTUAL_HOSTING", "FALSE"}}));
  }
  {
    Environment env(Vars{{"AWS_ACCESS_KEY_ID", "AKID"}});
    EXPECT_TRUE(gdal_config_options(parse_s3_location("s3://b/k")).empty());
  }
}

}  // namespace
}  // namespace velmorin
