// Errors of failed system calls, in the two forms the worker reports them.
#pragma once

#include <system_error>

#include "util/result.hpp"

namespace korvane {

// The system's text for an error code, as a job's owner sees it; the code
// rides along as the error's payload (find<std::error_code>()).
Error fs_error(const std::error_code& ec);
// fs_error of an errno value: the code is kept, so that a full or read-only
// disk can be told apart from other failures further up.
Error errno_error(int code);

// The system's text with its number, as the operator reads why a program
// could not be started or a settings file read ("No such file or directory
// (os error 2)"); no payload.
Error os_error(int code);

}  // namespace korvane
