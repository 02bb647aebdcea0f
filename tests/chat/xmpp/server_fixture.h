// One real server shared by every case of a test program: started before the
// first case, stopped after the last. Each case trusts the server's CA.
#pragma once

#include "tests/chat/xmpp/xmpp_test_support.h"

#include <gtest/gtest.h>

namespace xt {

template <typename Server>
Server*& SharedServer() {
    static Server* server = nullptr;
    return server;
}

template <typename Server>
class ServerEnv : public ::testing::Environment {
public:
    void SetUp() override { SharedServer<Server>() = new Server; }
    void TearDown() override {
        delete SharedServer<Server>();
        SharedServer<Server>() = nullptr;
    }
};

template <typename Server, const char* kName>
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server() && server()->ok) << kName << " did not start";
        io_openssl_set_ca_file(server()->ca().c_str());
    }
    void TearDown() override { io_openssl_set_ca_file(nullptr); }
    static Server* server() { return SharedServer<Server>(); }
    int port() const { return server()->port; }
};

}  // namespace xt
