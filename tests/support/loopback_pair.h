// A fixture of two UDP sockets on ::1: `server` bound to a port of its own, `client` to send
// from; both closed after each test.
#pragma once

#include "local_ports.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

class loopback_pair : public testing::Test {
  protected:
    int server = -1, client = -1;
    loopback_socket bound;

    void SetUp() override {
        bound = bind_loopback(AF_INET6);
        server = bound.fd;
        ASSERT_GE(server, 0);
        client = socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(client, 0);
    }
    void TearDown() override {
        close(server);
        close(client);
    }
};
