// Transports of the XMPP stream: plain TCP and TLS over OpenSSL, behind one
// table of operations. Both report the library's result codes.
#pragma once

#include <functional>

struct xmpp_transport_ops {
    int version;
    int (*connect)(void** data, const char* host, int port);
    int (*send)(void* data, const char* bytes, int length);
    // Bytes read; 0 when nothing arrived within wait seconds (-1 = no limit); -1 on error or end.
    int (*recv)(void* data, char* buffer, int size, int wait);
    void (*close)(void* data);
    int (*detach)(void* data);
    int (*attach)(int fd, void** data, const char* server);
    int (*get_fd)(void* data);
    int (*async_connect)(void** data, const char* host, int port);
};

extern const xmpp_transport_ops xmpp_transport_plain;
extern const xmpp_transport_ops xmpp_transport_openssl;

// Settings of both transports, read at each connect.
// Milliseconds allowed for the TCP connect (all addresses together), the TLS
// handshake, and a send that cannot make progress.
extern int io_connect_timeout_ms;
extern int io_handshake_timeout_ms;
extern int io_send_timeout_ms;
// A file of PEM certificates trusted beside the system's own (none by default).
void io_openssl_set_ca_file(const char* path);
const char* io_openssl_ca_file();
// Why the last TLS connect or attach made on the calling thread failed, for the
// user ("the chat server's certificate is not valid for example.test"); empty
// when it did not fail on TLS.
const char* io_openssl_last_failure();

// Connects a TCP socket to host:port within io_connect_timeout_ms, trying every
// address; the socket is left blocking. Returns the socket or minus a result code.
int io_tcp_connect(const char* host, int port);
// A check the calling thread's connects make while they wait on the name's
// look-up or on the TCP connect: true gives the connect up at once
// (XMPP_NET_NOCONN), so whoever waits for that thread is not held by a
// resolver or a server that never answers. Per thread; null: none.
void io_set_connect_cancel(std::function<bool()> cancelled);
// Waits until fd is readable (events POLLIN) or writable (POLLOUT) for at most
// ms milliseconds (-1 = no limit): 1 ready, 0 time-out, -1 error.
int io_wait(int fd, short events, int ms);
// Milliseconds of the monotonic clock, for the transports' deadlines.
long io_now_ms();
// Switches O_NONBLOCK on fd; false when fcntl fails.
bool io_set_blocking(int fd, bool blocking);
