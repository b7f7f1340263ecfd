// How fbcanvas-send ends on an error: one line on standard error and an exit status.
#pragma once

#include <string>

// Bad usage: the message, a pointer to --help, status 2.
[[noreturn]] void usage_error(const std::string &message);

// A failure at run time (image, host, network): the message, status 1.
[[noreturn]] void fail(const std::string &message);

// A line on standard error that does not end the program.
void warn(const std::string &message);
