// The registration call: a registration code from the desktop application
// exchanged at the register-worker function for a new worker account. It runs
// before any account exists, so it identifies itself with the publishable key
// alone: no Authorization header, and no user agent of the program's own.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "supabase/records.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

// POST {server}/functions/v1/register-worker with {"code": trimmed code}.
HttpRequest registration_request(std::string_view server_url, std::string_view publishable_key,
                                 std::string_view code);
// A 2xx reply decoded as a Registration; any other status is
// "registration failed ({status}): {error member or "unexpected response"}".
Result<Registration> registration_from_reply(HttpResponse reply);

Task<Result<Registration>> register_with_code(std::string server_url, std::string publishable_key,
                                              std::string code);

}  // namespace korvane
