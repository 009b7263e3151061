#include "supabase/http.hpp"

namespace korvane {

// Placeholder until the libcurl transport lands.
Task<Result<HttpResponse>> http_send(HttpRequest) { co_return Error("http transport not available yet"); }

}  // namespace korvane
