// A client signed in to the fake backend, for the tests that need a session
// but are not about signing in: a failed sign-in fails the test at once.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "../supabase/fake_backend.hpp"
#include "supabase/client.hpp"
#include "util/async/block_on.hpp"

namespace korvane::testing {

inline std::shared_ptr<SupabaseClient> connect_ok(const FakeBackend& fake,
                                                  const std::string& email = "worker@example.test") {
  auto c = block_on(connect(fake.url, "pk-test", email, "pw"));
  if (!c.ok()) throw std::runtime_error(c.error().one_line());
  return std::move(c).value();
}

}  // namespace korvane::testing
