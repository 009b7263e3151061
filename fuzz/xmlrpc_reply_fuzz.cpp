// A FreeCAD XML-RPC reply body; and texts sent as string parameters, which
// must come back unchanged from the reader.
#include "check.hpp"
#include "freecad/xmlrpc.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  (void)xmlrpc_strings(input);
  (void)xmlrpc_read_reply("execute_code", std::string(input));

  const std::vector<std::string> params = fuzz::split_at_nul(input);
  for (const auto& text : params) {
    auto back = xmlrpc_string_value(xml_escape(text) + "</string>");
    fuzz::check(back && *back == text, "an escaped text reads back as itself");
  }
  fuzz::check(xmlrpc_strings(xmlrpc_request_body("m", params)) == params,
              "a request's string parameters read back in order");
  return 0;
}
