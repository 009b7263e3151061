// The one percent-encoder, as the storage object paths and the REST queries
// use it.
#include "supabase/percent_encoding.hpp"

#include <gtest/gtest.h>

#include "supabase/artifacts.hpp"
#include "supabase/client.hpp"
#include "supabase/jobs.hpp"

using namespace korvane;

// A segment is treated as a dot segment only when it is exactly "." or "..", so ".b" and "..c"
// keep their dots. Empty segments survive, and a percent sign already in the name is escaped
// again, so "%41" becomes "%2541" and not a plain "A".
TEST(ObjectPaths, EncodeEachSegmentKeepingSeparators) {
  struct {
    const char* path;
    const char* encoded;
  } cases[] = {
      {"jobs/a b/ü.dxf", "jobs/a%20b/%C3%BC.dxf"},
      {"a//b/", "a//b/"},
      {"x+y~z_1.-", "x%2By~z_1.-"},
      {"%41", "%2541"},
      {"", ""},
      {"../a\\b?c#d", "%2E%2E/a%5Cb%3Fc%23d"},
      // Dot segments cannot climb out of the bucket once URLs are normalised.
      {"job/../../other/x", "job/%2E%2E/%2E%2E/other/x"},
      {"./a/.b/..c", "%2E/a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_object_path(c.path), c.encoded) << c.path;
  EXPECT_EQ(object_url_path("job-artifacts", "j/a b"), "/storage/v1/object/job-artifacts/j/a%20b");
}

TEST(RestQueries, OutsideValuesCannotChangeTheFilter) {
  EXPECT_EQ(input_artifacts_query("3f2a-01"),
            "select=name,storage_path&job_id=eq.3f2a-01&kind=eq.input&order=created_at.asc");
  EXPECT_EQ(job_status_query("3f2a-01"), "select=status&id=eq.3f2a-01");
  // The ampersand and equals sign inside the id become %26 and %3D, so the whole text stays one
  // job_id value and the fixed kind=eq.input still applies.
  EXPECT_EQ(input_artifacts_query("x&kind=eq.output"),
            "select=name,storage_path&job_id=eq.x%26kind%3Deq.output&kind=eq.input&order=created_at.asc");
  EXPECT_EQ(job_status_query("a,b) or(id.neq.0"), "select=status&id=eq.a%2Cb%29%20or%28id.neq.0");
}
