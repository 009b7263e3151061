// The FreeCAD side of the host tools: the small XML-RPC subset spoken to
// FreeCAD's MCP add-on, the client that sends it, and the way the worker
// starts FreeCAD itself when nothing answers on a local address.
//
// This file is the protocol half, plain text in and out: every parameter is
// a string, and of a reply only its fault marker and its string values are
// read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace korvane {

// "&", then "<", then ">"; everything else is written as it is.
std::string xml_escape(std::string_view text);

// The content of the <params> element: one string param per parameter,
// nothing between them; no parameters give the empty text.
std::string xmlrpc_params(const std::vector<std::string>& params);

// The whole request body, on one line with no encoding declaration.
std::string xmlrpc_request_body(std::string_view method, const std::vector<std::string>& params);

// One value: the text of `piece` before its first "</string>", unescaped;
// none when the piece has no closing tag.
std::optional<std::string> xmlrpc_string_value(std::string_view piece);

// Applies xmlrpc_string_value to every piece that followed a "<string>".
std::vector<std::string> collect_xmlrpc_strings(const std::vector<std::string_view>& pieces);

// Every <string> value of a reply, in reply order, wherever it stands.
std::vector<std::string> xmlrpc_strings(std::string_view reply);

// Reads a reply body of an accepted HTTP status: a body containing
// "<fault>" fails with "FreeCAD RPC {method} failed: {strings}", anything
// else is returned whole.
Result<std::string> xmlrpc_read_reply(std::string_view method, std::string body);

}  // namespace korvane
