// TLS transport over OpenSSL ("io-openssl"). TLS 1.2 or later with SNI; the
// server's chain is verified during the handshake against the system's trusted
// certificates (plus the CA file of the settings, if any) and the name is
// checked, so a refused server never sees a byte of the stream.
#include "chat/xmpp/xmpp_io.h"
#include "chat/xmpp/xmpp_xml.h"
#include "engine/text/LogSafeText.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Carries the stream's bytes over TLS, offered to callers as the table of operations at the end.
// Connect opens a socket and attach takes one the caller has; both wrap it in an SslSocket, let
// InitSsl set up the context and the expected name, and run Handshake, which finishes with
// CheckCertificate. The caller holds the SslSocket as an opaque pointer for send and recv until
// close or detach frees it. From the handshake on the socket is non-blocking, and waiting happens
// in io_wait. Failure texts are kept per thread, while the CA file path is shared under a mutex.
struct SslSocket {
    SSL_CTX* ctx;
    SSL* ssl;
    int fd;
};

bool gLibraryReady = false;
// Guards gCaFile, which any connecting thread reads in InitSsl while another may be setting it.
std::mutex gCaMutex;
std::string gCaFile;
// Why the last TLS connect or attach on this thread failed, in words for the user.
thread_local std::string tFailure;

// Logs the reason and keeps it for io_openssl_last_failure; a later reason on the same thread
// replaces it.
void SetFailure(const std::string& why) {
    printf("io-openssl: %s\n", why.c_str());
    tFailure = why;
}

// OpenSSL writes with write(2): a peer that went away would raise SIGPIPE.
// Block it on this thread for the call and swallow one that became pending.
class NoSigpipe {
public:
    NoSigpipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending was not caused by the coming call, so it must be left for
        // whoever is meant to get it.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~NoSigpipe() {
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero{0, 0};
            // The zero time-out makes this a poll: it takes a pending SIGPIPE and never waits for
            // one.
            while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
            }
        }
        // Must come after the swallowing: unblocking first would deliver the pending signal, which
        // by default ends the process.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    bool wasPending_ = false;
};

const char* SslErrorName(int e) {
    switch (e) {
        case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
        case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
        case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
        case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
        case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
        case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
        case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
        default: return "<unknown>";
    }
}

// The # operator takes its argument unexpanded, so each row pairs the numeric code with the
// macro's own spelling.
#define VNAME(x) {x, #x}
const struct { long code; const char* name; } kVerifyNames[] = {
    VNAME(X509_V_OK),
    VNAME(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT),
    VNAME(X509_V_ERR_UNABLE_TO_GET_CRL),
    VNAME(X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE),
    VNAME(X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE),
    VNAME(X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY),
    VNAME(X509_V_ERR_CERT_SIGNATURE_FAILURE),
    VNAME(X509_V_ERR_CRL_SIGNATURE_FAILURE),
    VNAME(X509_V_ERR_CERT_NOT_YET_VALID),
    VNAME(X509_V_ERR_CERT_HAS_EXPIRED),
    VNAME(X509_V_ERR_CRL_NOT_YET_VALID),
    VNAME(X509_V_ERR_CRL_HAS_EXPIRED),
    VNAME(X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD),
    VNAME(X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD),
    VNAME(X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD),
    VNAME(X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD),
    VNAME(X509_V_ERR_OUT_OF_MEM),
    VNAME(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT),
    VNAME(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN),
    VNAME(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
    VNAME(X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE),
    VNAME(X509_V_ERR_CERT_CHAIN_TOO_LONG),
    VNAME(X509_V_ERR_CERT_REVOKED),
    VNAME(X509_V_ERR_INVALID_CA),
    VNAME(X509_V_ERR_PATH_LENGTH_EXCEEDED),
    VNAME(X509_V_ERR_INVALID_PURPOSE),
    VNAME(X509_V_ERR_CERT_UNTRUSTED),
    VNAME(X509_V_ERR_CERT_REJECTED),
    VNAME(X509_V_ERR_SUBJECT_ISSUER_MISMATCH),
    VNAME(X509_V_ERR_AKID_SKID_MISMATCH),
    VNAME(X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH),
    VNAME(X509_V_ERR_KEYUSAGE_NO_CERTSIGN),
    VNAME(X509_V_ERR_APPLICATION_VERIFICATION),
    VNAME(X509_V_ERR_HOSTNAME_MISMATCH),
    VNAME(X509_V_ERR_IP_ADDRESS_MISMATCH),
};
#undef VNAME

// The macro name for the codes we know, OpenSSL's own text for the rest.
const char* VerifyName(long code) {
    if (code < 0) return "<wrong (negative) code>";
    for (const auto& v : kVerifyNames)
        if (v.code == code) return v.name;
    return X509_verify_cert_error_string(code);
}

// A refused certificate in words: which check failed, against which name.
std::string CertificateFailure(long code, const char* name) {
    // The text completes a sentence and reaches the user through SetFailure, so the cases name the
    // cause in plain words; codes without a case carry OpenSSL's description.
    const std::string cert = "the chat server's certificate ";
    switch (code) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return cert + "is not valid for " + (name ? name : "");
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return cert + "has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return cert + "is not valid yet";
        // These codes all mean that no chain to a trusted certificate could be built, which is one
        // and the same thing to a user.
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return cert + "is not issued by a trusted authority";
        default:
            return cert + "was refused: " + X509_verify_cert_error_string(code);
    }
}

// ret must be the result of the call that has just failed on ssl. SSL_get_error also looks at the
// thread's error queue, so it is asked before the loop below empties that queue. Emptying it
// matters as well: entries left behind would distort SSL_get_error for the next operation on this
// thread.
void PrintErrorDetails(SSL* ssl, int ret) {
    printf("io-openssl: %s\n", SslErrorName(SSL_get_error(ssl, ret)));
    char line[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, line, sizeof line);
        printf("io-openssl: \t%s\n", line);
    }
}

void LibraryInit() {
    if (gLibraryReady) return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    gLibraryReady = true;
}

// The name must be among the certificate's DNS names: a whole-label wildcard
// ("*.example.test") matches one label; "c*.example.test" and a name only in
// the subject's CN never do.
const unsigned kHostFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

bool IsIpLiteral(const char* host) {
    // Sixteen bytes hold the larger of the two results, an IPv6 address.
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Context and session for one connection, checking the peer against name.
int InitSsl(SslSocket* s, const char* name) {
    LibraryInit();
    const SSL_METHOD* method = TLS_client_method();
    if (!method) {
        printf("io-openssl: TLS_client_method() returned NULL\n");
        return XMPP_NET_TLSFAIL;
    }
    s->ctx = SSL_CTX_new(method);
    if (!s->ctx) {
        printf("io-openssl: Failed allocating an SSL context\n");
        return XMPP_NET_TLSFAIL;
    }
    SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(s->ctx);
    {
        std::lock_guard<std::mutex> lock(gCaMutex);
        // Adds to the system's certificates loaded above. A configured file that cannot be read
        // fails the connection instead of being passed over, so the user learns about it.
        if (!gCaFile.empty() && SSL_CTX_load_verify_locations(s->ctx, gCaFile.c_str(), nullptr) != 1) {
            SetFailure("the trusted certificates file " + gCaFile + " could not be read");
            return XMPP_NET_TLSFAIL;
        }
    }
    // With SSL_VERIFY_PEER a client's handshake itself fails on a bad chain or name; the null
    // callback leaves OpenSSL's verdict as it is.
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
    s->ssl = SSL_new(s->ctx);
    if (!s->ssl) {
        printf("io-openssl: Failed allocating ssl structure: SSL_new() == NULL\n");
        return XMPP_NET_TLSFAIL;
    }
    // Without a name there would be nothing to compare the certificate with, so the connection is
    // refused.
    if (!name || !*name) {
        SetFailure("there is no chat server name to check its certificate against");
        return XMPP_NET_TLSFAIL;
    }
    // An address is compared with the certificate's IP entries and gets no SNI, which carries DNS
    // names only. A DNS name is both sent as SNI and set as the name to verify.
    if (IsIpLiteral(name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), name) != 1) return XMPP_NET_TLSFAIL;
    } else {
        SSL_set_tlsext_host_name(s->ssl, name);
        SSL_set_hostflags(s->ssl, kHostFlags);
        if (SSL_set1_host(s->ssl, name) != 1) return XMPP_NET_TLSFAIL;
    }
    return XMPP_NET_OK;
}

// After the handshake: a certificate must be there, verified, and for the name.
int CheckCertificate(SslSocket* s, const char* name) {
    const SSL_CIPHER* c = SSL_get_current_cipher(s->ssl);
    int bits = 0;
    SSL_CIPHER_get_bits(c, &bits);
    printf("io-openssl: %s: Cipher: %s/%s/%i\n\n", "io-openssl", SSL_CIPHER_get_name(c),
           SSL_get_version(s->ssl), bits);
    // This call hands over a reference of our own. From here on the function must run through to
    // X509_free, which is why failures are collected in result instead of returning.
    X509* cert = SSL_get1_peer_certificate(s->ssl);
    if (!cert) {
        SetFailure("the chat server presented no certificate");
        return XMPP_NET_TLSFAIL;
    }
    int result = XMPP_NET_OK;
    long v = SSL_get_verify_result(s->ssl);
    if (v != X509_V_OK) {
        printf("io-openssl: Problem validating SSL certificate. Error code: %ld: %s\n\n", v, VerifyName(v));
        SetFailure(CertificateFailure(v, name));
        result = XMPP_NET_TLSFAIL;
    }
    char cn[65] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) < 0)
        printf("io-openssl: X509_NAME_get_text_by_NID() failed\n");
    // The CN is text chosen by the server, hence LogSafeText before it is printed.
    printf("io-openssl: %s: server = '%s', cn = '%s'\n\n", "io-openssl", name, LogSafeText(cn).c_str());
    if (result == XMPP_NET_OK) {
        int match = IsIpLiteral(name) ? X509_check_ip_asc(cert, name, 0)
                                      : X509_check_host(cert, name, 0, kHostFlags, nullptr);
        // The checks return 1 for a match, 0 for none and a negative value on an internal error;
        // whatever is not 1 refuses the server.
        if (match != 1) {
            printf("io-openssl: ssl_verify_certificate: Hostname mismatch!\n");
            SetFailure(CertificateFailure(X509_V_ERR_HOSTNAME_MISMATCH, name));
            result = XMPP_NET_TLSFAIL;
        }
    }
    X509_free(cert);
    return result;
}

// Handshake within io_handshake_timeout_ms; the socket is non-blocking afterwards.
int Handshake(SslSocket* s, const char* name) {
    // SSL_set_fd does not make the session owner of the descriptor: SSL_free leaves it open, and
    // FreeSsl decides about closing it.
    if (SSL_set_fd(s->ssl, s->fd) != 1) {
        printf("io-openssl: Could not associate socket with ssl instance\n");
        return XMPP_NET_NOSOCK;
    }
    SSL_set_connect_state(s->ssl);
    // On a blocking socket SSL_connect could hang past the deadline; non-blocking, it returns
    // WANT_READ or WANT_WRITE and the loop can wait for a limited time.
    if (!io_set_blocking(s->fd, false)) {
        printf("io-openssl: Error setting socket to nonblocking mode\n");
        return XMPP_NET_NOSOCK;
    }
    // One deadline covers the whole handshake, however many round trips it takes. A setting of
    // zero or less means 15 seconds.
    long deadline = io_now_ms() + (io_handshake_timeout_ms > 0 ? io_handshake_timeout_ms : 15000);
    for (;;) {
        int r;
        {
            NoSigpipe guard;
            r = SSL_connect(s->ssl);
        }
        if (r == 1) break;
        int e = SSL_get_error(s->ssl, r);
        long left = deadline - io_now_ms();
        // OpenSSL names the direction it is stuck on, which need not match the call. A wait that
        // times out also continues: SSL_connect gets one more try, and then left is used up and
        // the failure path follows. An error from io_wait falls through to that path at once.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left > 0) {
            if (io_wait(s->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left)) >= 0) continue;
        }
        if (r == 0)
            printf("io-openssl: SSL_connect: connection was aborted by the protocol, error details:\n");
        else
            printf("io-openssl: SSL_connect: handshake failed, error details:\n");
        if (left <= 0) printf("io-openssl: SSL_connect: no answer within %d ms\n", io_handshake_timeout_ms);
        // The first reason OpenSSL queued, before the details print (and drain) them.
        char reason[160] = "";
        if (unsigned long err = ERR_peek_error()) {
            const char* why = ERR_reason_error_string(err);
            snprintf(reason, sizeof reason, "%s", why ? why : "");
        }
        PrintErrorDetails(s->ssl, r);
        // The verdict on the certificate comes first because it is the most precise reason. It is
        // still X509_V_OK when the handshake broke off before a certificate was judged, and then
        // time-out or OpenSSL's queued reason is reported.
        long v = SSL_get_verify_result(s->ssl);
        if (v != X509_V_OK) {
            printf("io-openssl: Problem validating SSL certificate. Error code: %ld: %s\n\n", v, VerifyName(v));
            SetFailure(CertificateFailure(v, name));
        } else if (left <= 0) {
            SetFailure("the chat server did not complete the TLS handshake in time");
        } else {
            SetFailure(std::string("the TLS handshake with the chat server failed") + (reason[0] ? ": " : "") + reason);
        }
        return XMPP_NET_TLSFAIL;
    }
    return CheckCertificate(s, name);
}

// Copes with a half-built s, where ssl or ctx is still null, and frees s itself, so the pointer is
// dead afterwards. closeSocket false leaves the descriptor open and sends no TLS closing message,
// for attach failures and detach, where the socket lives on with the caller.
void FreeSsl(SslSocket* s, bool closeSocket) {
    if (s->ssl) {
        if (closeSocket) {
            // SSL_shutdown writes the close notification, and the peer may be gone already.
            NoSigpipe guard;
            SSL_shutdown(s->ssl);
        }
        SSL_free(s->ssl);
    }
    if (s->ctx) SSL_CTX_free(s->ctx);
    if (closeSocket && s->fd >= 0) close(s->fd);
    xmpp_mem_free(s);
}

SslSocket* NewSocket(int fd) {
    // The memory is raw and no constructor runs, so each field is set by hand below; FreeSsl
    // relies on the nulls.
    SslSocket* s = static_cast<SslSocket*>(xmpp_mem_alloc(sizeof(SslSocket)));
    if (!s) return nullptr;
    s->ctx = nullptr;
    s->ssl = nullptr;
    s->fd = fd;
    return s;
}

int io_openssl_connect(void** data, const char* host, int port) {
    tFailure.clear();
    if (!data) return XMPP_NET_NOSOCK;
    *data = nullptr;
    // A negative result is minus a result code, so -fd below is what the caller expects.
    int fd = io_tcp_connect(host, port);
    if (fd < 0) {
        if (-fd == XMPP_NET_NODNS) printf("io-openssl: Error resolving host %s\n", host ? host : "");
        else if (-fd == XMPP_NET_NOSOCK) printf("io-openssl: Could not allocate socket\n");
        else printf("io-openssl: Error connectingto server %s\n", host ? host : "");
        return -fd;
    }
    SslSocket* s = NewSocket(fd);
    if (!s) {
        close(fd);
        return XMPP_NET_NOMEM;
    }
    int r = InitSsl(s, host);
    if (r == XMPP_NET_OK) r = Handshake(s, host);
    if (r != XMPP_NET_OK) {
        // The socket was opened here, so it is closed here on failure. *data stays null and the
        // caller has nothing to release.
        FreeSsl(s, true);
        return r;
    }
    *data = s;
    return XMPP_NET_OK;
}

// Sends the whole buffer or fails. After XMPP_NET_RWERR it is unknown how much reached the peer,
// so the stream cannot be resumed by sending again.
int io_openssl_send(void* data, const char* bytes, int length) {
    SslSocket* s = static_cast<SslSocket*>(data);
    if (!s || !s->ssl) return XMPP_NET_NOCONN;
    if (length <= 0) return XMPP_NET_OK;
    // The time runs from the start of the call; zero or less means 30 seconds.
    long deadline = io_now_ms() + (io_send_timeout_ms > 0 ? io_send_timeout_ms : 30000);
    for (;;) {
        int w;
        {
            NoSigpipe guard;
            // A repeated SSL_write must get the same buffer and length as the one that was held
            // up, so neither may change inside this loop. In OpenSSL's default mode, kept here, it
            // reports success only once everything is written.
            w = SSL_write(s->ssl, bytes, length);
        }
        if (w == length) return XMPP_NET_OK;
        if (w > 0) {
            printf("io-openssl: CRITICAL ERROR: SSL_write did a partial write which it shouldn't, asked to write %u, wrote %d bytes\n",
                   static_cast<unsigned>(length), w);
            return XMPP_NET_RWERR;
        }
        int e = SSL_get_error(s->ssl, w);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && io_now_ms() < deadline) {
            // Waits in slices of at most a second and then checks the deadline again, so a stalled
            // send ends about a second late at worst.
            io_wait(s->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 1000);
            continue;
        }
        // Leftover entries in the thread's queue would mislead SSL_get_error on the next call.
        ERR_clear_error();
        return XMPP_NET_RWERR;
    }
}

int io_openssl_recv(void* data, char* buffer, int size, int wait) {
    SslSocket* s = static_cast<SslSocket*>(data);
    if (!s || !s->ssl || size <= 0) return -1;
    // wait is in seconds: 2 gives a deadline 2000 ms ahead. Zero makes the call a poll, with one
    // SSL_read and a return of 0 if nothing is there. A negative wait never looks at the deadline.
    long deadline = wait < 0 ? 0 : io_now_ms() + wait * 1000L;
    bool first = true;
    for (;;) {
        int r;
        {
            NoSigpipe guard;
            // Read before waiting: OpenSSL may hold decrypted bytes from an earlier record, and
            // io_wait on the socket would not see those.
            r = SSL_read(s->ssl, buffer, size);
        }
        if (r > 0) return r;
        int e = SSL_get_error(s->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Records without data (session tickets) also land here: wait out the rest.
            long left = wait < 0 ? -1 : deadline - io_now_ms();
            if (wait >= 0 && left <= 0) return 0;
            int w = io_wait(s->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left));
            if (w == 0) return 0;
            if (w < 0) return -1;
            // Affects just the wording of the log line below: whether the first read failed or one
            // after a wait.
            first = false;
            continue;
        }
        // A close notification or an end of stream is the end, never "nothing yet".
        if (e != SSL_ERROR_ZERO_RETURN) {
            if (first) printf("io-openssl: io_recv: SSL_read failed with %s\n", SslErrorName(e));
            else printf("io-openssl: io_read failed with error: %s\n", SslErrorName(e));
        }
        ERR_clear_error();
        return -1;
    }
}

void io_openssl_close(void* data) {
    if (data) FreeSsl(static_cast<SslSocket*>(data), true);
}

// Ends TLS but returns the descriptor open, and the caller owns it from then on. It is still in
// the non-blocking mode that Handshake set.
int io_openssl_detach(void* data) {
    SslSocket* s = static_cast<SslSocket*>(data);
    if (!s) return -1;
    int fd = s->fd;
    FreeSsl(s, false);
    return fd;
}

// Starts TLS on a connected socket. On success the SslSocket takes over fd, and close will close
// it. server is the name the certificate must carry, so it is the chat server's name even if the
// socket was opened to another address.
int io_create_from_socket_and_handshake(int fd, void** data, const char* server) {
    static const char kOp[] = "io_create_from_socket_and_handshake";
    tFailure.clear();
    if (!data) return XMPP_NET_NOSOCK;
    *data = nullptr;
    if (fd < 0) return XMPP_NET_NOSOCK;
    if (!io_set_blocking(fd, true)) {
        printf("io-openssl: %s: Could not set blocking mode for socket\n", kOp);
        return XMPP_NET_NOSOCK;
    }
    SslSocket* s = NewSocket(fd);
    if (!s) {
        printf("io-openssl: %s: Could not allocate SslSocket structure, probably out of memory\n", kOp);
        return XMPP_NET_NOMEM;
    }
    int r = InitSsl(s, server);
    if (r != XMPP_NET_OK) {
        printf("io-openssl: %s:Error initializing socket ssl infrastructure\n", kOp);
    } else if ((r = Handshake(s, server)) != XMPP_NET_OK) {
        printf("io-openssl: %s: SSL Handshake error\n", kOp);
    }
    if (r != XMPP_NET_OK) {
        // The socket belongs to the caller until the attach succeeds.
        FreeSsl(s, false);
        return r;
    }
    *data = s;
    return XMPP_NET_OK;
}

// For waiting on the socket from outside. Bytes that OpenSSL has already decrypted do not make
// this descriptor readable.
int io_openssl_get_fd(void* data) {
    SslSocket* s = static_cast<SslSocket*>(data);
    return s ? s->fd : -1;
}

}  // namespace

void io_openssl_set_ca_file(const char* path) {
    std::lock_guard<std::mutex> lock(gCaMutex);
    gCaFile = path ? path : "";
}

// Points into this thread's own string: ask on the thread that connected, and copy the text before
// its next connect or attach clears it.
const char* io_openssl_last_failure() { return tFailure.c_str(); }

const char* io_openssl_ca_file() {
    std::lock_guard<std::mutex> lock(gCaMutex);
    return gCaFile.empty() ? nullptr : gCaFile.c_str();
}

// The entries are matched to the struct by position. connect and async_connect share one
// signature, so swapping them would still compile. The last entry is null: this transport has no
// asynchronous connect, and a caller has to test for that.
const xmpp_transport_ops xmpp_transport_openssl = {
    0,
    io_openssl_connect,
    io_openssl_send,
    io_openssl_recv,
    io_openssl_close,
    io_openssl_detach,
    io_create_from_socket_and_handshake,
    io_openssl_get_fd,
    nullptr,
};
