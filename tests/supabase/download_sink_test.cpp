// Downloads whose body goes to a sink as it arrives: only a 2xx reply's body
// reaches the sink, an error reply is still read as the error, and a sink
// that fails ends the download with its own error.
#include <gtest/gtest.h>

#include "../support/backend_session.hpp"
#include "fake_backend.hpp"
#include "supabase/artifacts.hpp"
#include "supabase/client.hpp"

using namespace korvane;
using korvane::testing::connect_ok;
using korvane::testing::FakeBackend;

namespace {

struct Collect : HttpBodySink {
  std::string got;
  std::size_t writes = 0;
  std::size_t refused = 0;
  std::optional<std::size_t> fail_after;  // bytes taken before every write fails
  Status write(std::string_view piece) override {
    ++writes;
    if (fail_after && got.size() + piece.size() > *fail_after) {
      ++refused;
      return Error("No space left on device");
    }
    got.append(piece);
    return {};
  }
};

Json scenario() {
  return Json::parse(R"({
    "publishable_key": "pk-test",
    "accounts": {"worker@example.test": {"password": "pw", "user_id": "user-1", "app_metadata": {"role": "worker"}}},
    "objects": {
      "job-artifacts/j1/a b.dxf": "0\nSECTION\n",
      "job-artifacts/j1/big": {"repeat": "0123456789abcdef", "count": 262144}
    }
  })");
}

}  // namespace

TEST(DownloadTo, OnlyASuccessfulReplysBodyReachesTheSink) {
  FakeBackend fake(scenario());
  auto client = connect_ok(fake);

  auto small = std::make_shared<Collect>();
  Status ok = block_on(client->download_to(kArtifactsBucket, "j1/a b.dxf", small));
  ASSERT_TRUE(ok.ok()) << ok.error().one_line();
  EXPECT_EQ(small->got, "0\nSECTION\n");

  auto big = std::make_shared<Collect>();
  ASSERT_TRUE(block_on(client->download_to(kArtifactsBucket, "j1/big", big)).ok());
  EXPECT_EQ(big->got.size(), 4u << 20);
  EXPECT_GT(big->writes, 1u);  // handed on in pieces, as they came

  auto missing = std::make_shared<Collect>();
  Status gone = block_on(client->download_to(kArtifactsBucket, "j1/no such.dxf", missing));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().one_line(), "download j1/no such.dxf: 400 Bad Request: Object not found");
  EXPECT_EQ(missing->writes, 0u);

  // An error body larger than the bound is no error text at all.
  fake.script(Json{{"path", "/storage/v1/object/job-artifacts/j1/a%20b.dxf"}, {"status", 500},
                   {"body", std::string(kMaxHeldBodyWithSink + 1, 'x')}});
  auto huge_error = std::make_shared<Collect>();
  Status refused = block_on(client->download_to(kArtifactsBucket, "j1/a b.dxf", huge_error));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "download j1/a b.dxf");
  EXPECT_EQ(huge_error->writes, 0u);
}

TEST(DownloadTo, AFailingSinkEndsTheTransferWithItsError) {
  FakeBackend fake(scenario());
  auto client = connect_ok(fake);
  auto full = std::make_shared<Collect>();
  full->fail_after = 100000;
  Status failed = block_on(client->download_to(kArtifactsBucket, "j1/big", full));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().one_line(), "No space left on device");
  // The first refused piece was the last one offered.
  EXPECT_LE(full->got.size(), 100000u);
  EXPECT_EQ(full->refused, 1u);
}
