// A backend error reply: two bytes of status, then the body.
#include "check.hpp"
#include "supabase/replies.hpp"
#include "util/text.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 2) return 0;
  // The first byte is the high one: 0x01 0x94 gives 404. The remainder keeps the status below
  // 1000, so 0x04 0xB0, which is 1200, becomes 200.
  const unsigned status = (static_cast<unsigned>(data[0]) << 8 | data[1]) % 1000;
  const std::string_view body = fuzz::as_text(data + 2, size - 2);

  ApiError error = api_error_from_body(status, body);
  fuzz::check(error.status == status, "the error keeps the reply's status");
  fuzz::check(is_valid_utf8(error.message), "the error message is valid UTF-8");
  if (error.code) fuzz::check(is_valid_utf8(*error.code), "the error code is valid UTF-8");
  (void)api_error_text(error);
  (void)api_error_debug(error);
  (void)status_text(status);

  // The same status and body go through the response check, where the status alone must decide:
  // 299 passes and 300 fails, whatever the body says.
  HttpResponse response;
  response.status = status;
  response.body = std::string(body);
  auto checked = check_response(std::move(response));
  fuzz::check(checked.ok() == (status >= 200 && status < 300), "only a 2xx reply passes");
  return 0;
}
