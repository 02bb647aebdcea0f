// Plain TCP transport.
#include "chat/xmpp/xmpp_io.h"
#include "chat/xmpp/xmpp_xml.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

int io_connect_timeout_ms = 10000;
int io_handshake_timeout_ms = 15000;
int io_send_timeout_ms = 30000;

namespace {

struct PlainSocket {
    int fd;
};

int io_plain_attach_fd(int fd, void** data, const char*);

int io_plain_connect(void** data, const char* host, int port) {
    if (!data) return XMPP_NET_NOSOCK;
    *data = nullptr;
    int fd = io_tcp_connect(host, port);
    if (fd < 0) return -fd;
    int r = io_plain_attach_fd(fd, data, nullptr);
    if (r != XMPP_NET_OK) close(fd);
    return r;
}

// All bytes, however many send calls it takes; a peer that takes nothing for
// io_send_timeout_ms fails the write. Never raises SIGPIPE.
int io_plain_send(void* data, const char* bytes, int length) {
    PlainSocket* s = static_cast<PlainSocket*>(data);
    if (!s || s->fd < 0) return XMPP_NET_NOCONN;
    size_t done = 0, n = length > 0 ? static_cast<size_t>(length) : 0;
    while (done < n) {
        ssize_t w = send(s->fd, bytes + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (io_wait(s->fd, POLLOUT, io_send_timeout_ms) == 1) continue;
        }
        return XMPP_NET_RWERR;
    }
    return XMPP_NET_OK;
}

int io_plain_recv(void* data, char* buffer, int size, int wait) {
    PlainSocket* s = static_cast<PlainSocket*>(data);
    if (!s || s->fd < 0 || size <= 0) return -1;
    int w = io_wait(s->fd, POLLIN, wait < 0 ? -1 : wait * 1000);
    if (w == 0) return 0;
    if (w < 0) return -1;
    for (;;) {
        ssize_t r = recv(s->fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        if (r > 0) return static_cast<int>(r);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

void io_plain_close(void* data) {
    PlainSocket* s = static_cast<PlainSocket*>(data);
    if (!s) return;
    if (s->fd >= 0) close(s->fd);
    xmpp_mem_free(s);
}

int io_plain_detach(void* data) {
    PlainSocket* s = static_cast<PlainSocket*>(data);
    if (!s) return -1;
    int fd = s->fd;
    xmpp_mem_free(s);
    return fd;
}

int io_plain_attach_fd(int fd, void** data, const char*) {
    if (!data) return XMPP_NET_NOSOCK;
    *data = nullptr;
    if (fd < 0) return XMPP_NET_NOSOCK;
    PlainSocket* s = static_cast<PlainSocket*>(xmpp_mem_alloc(sizeof(PlainSocket)));
    if (!s) return XMPP_NET_NOMEM;
    s->fd = fd;
    *data = s;
    return XMPP_NET_OK;
}

int io_plain_get_fd(void* data) {
    PlainSocket* s = static_cast<PlainSocket*>(data);
    return s ? s->fd : -1;
}

}  // namespace

long io_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool io_set_blocking(int fd, bool blocking) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return false;
    fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0;
}

int io_wait(int fd, short events, int ms) {
    long deadline = ms < 0 ? 0 : io_now_ms() + ms;
    for (;;) {
        pollfd p{fd, events, 0};
        int left = ms < 0 ? -1 : static_cast<int>(deadline - io_now_ms());
        if (ms >= 0 && left < 0) left = 0;
        int r = poll(&p, 1, left);
        if (r > 0) return (p.revents & (POLLNVAL)) ? -1 : 1;  // HUP/ERR: let the read report it
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

namespace {
thread_local std::function<bool()> tConnectCancel;

bool ConnectCancelled() { return tConnectCancel && tConnectCancel(); }

// getaddrinfo, on a thread of its own when the connect can be given up: the
// look-up cannot be interrupted, so the connect stops waiting for it and the
// helper frees its answer whenever it comes.
int LookUp(const char* host, const char* service, const addrinfo* hints, addrinfo** list) {
    if (!tConnectCancel) return getaddrinfo(host, service, hints, list);
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, abandoned = false;
        int rc = EAI_FAIL;
        addrinfo* list = nullptr;
    };
    auto st = std::make_shared<State>();
    try {
        std::thread([st, name = std::string(host), port = std::string(service), h = *hints] {
            addrinfo* l = nullptr;
            const int rc = getaddrinfo(name.c_str(), port.c_str(), &h, &l);
            std::lock_guard<std::mutex> lock(st->m);
            if (st->abandoned) {
                if (l) freeaddrinfo(l);
                return;
            }
            st->rc = rc;
            st->list = l;
            st->done = true;
            st->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return getaddrinfo(host, service, hints, list);
    }
    std::unique_lock<std::mutex> lock(st->m);
    while (!st->done) {
        if (ConnectCancelled()) {
            st->abandoned = true;
            return EAI_AGAIN;
        }
        st->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    *list = st->list;
    return st->rc;
}
}  // namespace

void io_set_connect_cancel(std::function<bool()> cancelled) { tConnectCancel = std::move(cancelled); }

int io_tcp_connect(const char* host, int port) {
    if (!host || port <= 0 || port > 65535) return -XMPP_NET_NOCONN;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo* list = nullptr;
    if (LookUp(host, service, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return ConnectCancelled() ? -XMPP_NET_NOCONN : -XMPP_NET_NODNS;
    }
    long deadline = io_now_ms() + (io_connect_timeout_ms > 0 ? io_connect_timeout_ms : 10000);
    int result = -XMPP_NET_NOSOCK;
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        result = -XMPP_NET_NOCONN;
        if (!io_set_blocking(fd, false)) {
            close(fd);
            continue;
        }
        int r = connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            // In steps, so a cancelled connect stops waiting within 50 ms.
            int ready = 0;
            for (long left = deadline - io_now_ms(); left > 0 && ready == 0 && !ConnectCancelled();
                 left = deadline - io_now_ms())
                ready = io_wait(fd, POLLOUT, static_cast<int>(left < 50 ? left : 50));
            if (ready == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
            }
        }
        if (r == 0 && io_set_blocking(fd, true)) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            freeaddrinfo(list);
            return fd;
        }
        close(fd);
        if (io_now_ms() >= deadline || ConnectCancelled()) break;
    }
    freeaddrinfo(list);
    return result;
}

const xmpp_transport_ops xmpp_transport_plain = {
    0, io_plain_connect, io_plain_send, io_plain_recv, io_plain_close, io_plain_detach, io_plain_attach_fd, io_plain_get_fd, nullptr,
};
