/*
 * Prints prefixed messages to standard error; usage_error then exits with status 2, fail with 1,
 * and warn returns.
 */
#include "fail.h"

#include <cstdio>
#include <cstdlib>

void usage_error(const std::string &message) {
    fprintf(stderr, "fbcanvas-send: %s\n(see fbcanvas-send --help)\n", message.c_str());
    exit(2);
}

void fail(const std::string &message) {
    fprintf(stderr, "fbcanvas-send: %s\n", message.c_str());
    exit(1);
}

void warn(const std::string &message) {
    fprintf(stderr, "fbcanvas-send: %s\n", message.c_str());
}
