// A scripted XMPP server on loopback for what real servers cannot be made to
// do: answers with wrong ids or errors during the log-in, a bound resource of
// its own, a stream it ends without a reason, a log-in it leaves hanging.
// Connections are served one after the other by a script, in TLS after
// STARTTLS with the test certificates of make_certs.sh.
#pragma once

#include "tests/chat/xmpp/xmpp_test_support.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace xt {

const char kServerHeader[] = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' from='example.test' id='s1' "
                             "version='1.0'>";
const char kStartTlsFeatures[] =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls></stream:features>";
const char kPlainFeatures[] = "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                              "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";
const char kBindFeatures[] = "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><required/></bind>"
                             "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>"
                             "</stream:features>";

// The session step offered without <optional/>, and not offered at all.
const char kBindSessionRequiredFeatures[] =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><required/></bind>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>";
const char kBindOnlyFeatures[] =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><required/></bind></stream:features>";

inline std::string BindResult(const std::string& jid, const std::string& id = "bind_1") {
    return "<iq type='result' id='" + id + "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" + jid +
           "</jid></bind></iq>";
}
inline std::string IqError(const std::string& id, const std::string& condition = "service-unavailable",
                           const std::string& from = "") {
    return "<iq type='error' id='" + id + "'" + (from.empty() ? "" : " from='" + from + "'") +
           "><error type='cancel'><" + condition + " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
}

// One client connection, plain until StartTls.
class ScriptConn {
public:
    ScriptConn(int fd, const std::string& certDir, const std::atomic<bool>* stop)
        : fd_(fd), certDir_(certDir), stop_(stop) {
        timeval tv{2, 0};  // a TLS record split by the network never blocks a read for long
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~ScriptConn() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_) SSL_CTX_free(ctx_);
    }
    ScriptConn(const ScriptConn&) = delete;
    ScriptConn& operator=(const ScriptConn&) = delete;

    void Send(const std::string& s) {
        if (ssl_)
            SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
        else
            SendAll(fd_, s);
    }
    // Waits until what has come in; the data up to and including it is used up.
    bool Expect(const std::string& what, int ms = 5000, std::string* got = nullptr) {
        long end = NowMs() + ms;
        size_t at;
        while ((at = pending_.find(what)) == std::string::npos) {
            if (closed_ || stop_->load() || NowMs() > end) return false;
            Fill(50);
        }
        if (got) *got = pending_.substr(0, at + what.size());
        pending_.erase(0, at + what.size());
        return true;
    }
    // Reads for ms or until the client closes.
    void Drain(int ms) {
        long end = NowMs() + ms;
        while (!closed_ && !stop_->load() && NowMs() < end) Fill(50);
        pending_.clear();
    }
    // Sends piece every 100 ms for ms or until the client closes; what comes in is kept.
    void Trickle(int ms, const std::string& piece = " ") {
        long end = NowMs() + ms;
        while (!closed_ && !stop_->load() && NowMs() < end) {
            Send(piece);
            const long next = NowMs() + 100;
            // One reading of the clock per wait: a second one could pass the
            // deadline and make the wait -1, which poll takes as forever.
            for (long left = 100; !closed_ && !stop_->load() && left > 0; left = next - NowMs())
                Fill(static_cast<int>(left));
        }
    }
    bool closed() const { return closed_; }
    const std::string& received() const { return received_; }
    const std::string& receivedPlain() const { return plain_; }
    bool secure() const { return ssl_ != nullptr; }

    // The stream header and the given features.
    bool Open(const std::string& features) {
        if (!Expect("version='1.0'>")) return false;
        Send(std::string(kServerHeader) + features);
        return true;
    }
    bool StartTls() {
        if (!Expect("<starttls") || !Expect("/>")) return false;
        pending_.clear();
        Send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, (certDir_ + "/good.crt").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, (certDir_ + "/good.key").c_str(), SSL_FILETYPE_PEM);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_accept(ssl_) == 1) return true;
        SSL_free(ssl_);
        ssl_ = nullptr;
        closed_ = true;
        return false;
    }
    bool Auth() {
        if (!Expect("</auth>")) return false;
        Send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
        return true;
    }
    bool Answer(const std::string& reply) {
        if (!Expect("</iq>")) return false;
        Send(reply);
        return true;
    }
    // An empty roster under the request's own id unless a reply is given.
    bool Roster(const std::string& reply = "") {
        std::string got;
        if (!Expect("jabber:iq:roster'/></iq>", 5000, &got)) return false;
        if (!reply.empty()) {
            Send(reply);
            return true;
        }
        const size_t iq = got.rfind("<iq"), id = got.find("id='", iq == std::string::npos ? 0 : iq);
        const size_t end = id == std::string::npos ? id : got.find('\'', id + 4);
        if (end == std::string::npos) return false;
        Send("<iq type='result' id='" + got.substr(id + 4, end - id - 4) + "'><query xmlns='jabber:iq:roster'/></iq>");
        return true;
    }
    // STARTTLS, PLAIN, bind (to boundJid) and session, up to the roster request.
    bool LoginUpToRoster(const std::string& boundJid = "alice@example.test/Zorvelin") {
        return Open(kStartTlsFeatures) && StartTls() && Open(kPlainFeatures) && Auth() && Open(kBindFeatures) &&
               Answer(BindResult(boundJid)) && Answer("<iq type='result' id='session_2'/>");
    }

private:
    void Fill(int ms) {
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms < 0 ? 0 : ms) <= 0) return;
        }
        char buf[4096];
        int n;
        if (ssl_) {
            n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) {
                int e = SSL_get_error(ssl_, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
                closed_ = true;
                return;
            }
        } else {
            ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) {
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
                closed_ = true;
                return;
            }
            n = static_cast<int>(r);
        }
        pending_.append(buf, static_cast<size_t>(n));
        received_.append(buf, static_cast<size_t>(n));
        if (!ssl_) plain_.append(buf, static_cast<size_t>(n));
    }

    int fd_;
    std::string certDir_;
    const std::atomic<bool>* stop_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool closed_ = false;
    std::string pending_, received_, plain_;
};

// Serves up to maxConnections connections in turn, each with script(conn, index).
class ScriptedServer {
public:
    typedef std::function<void(ScriptConn&, int)> Script;
    ScriptedServer(const std::string& certDir, Script script, int maxConnections = 1) {
        signal(SIGPIPE, SIG_IGN);  // a client that has gone must not end the test
        listen_ = ListenOnLoopback(&port_);
        thread_ = std::thread([this, certDir, script, maxConnections] {
            for (int i = 0; i < maxConnections && !stop_.load(); ++i) {
                int fd = -1;
                while (fd < 0 && !stop_.load()) {
                    pollfd p{listen_, POLLIN, 0};
                    if (poll(&p, 1, 100) > 0) fd = accept(listen_, nullptr, nullptr);
                }
                if (fd < 0) return;
                {
                    ScriptConn conn(fd, certDir, &stop_);
                    ++accepted_;
                    script(conn, i);
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(conn.received());
                    plain_.push_back(conn.receivedPlain());
                }
                close(fd);
                ++finished_;
            }
        });
    }
    ~ScriptedServer() {
        stop_.store(true);
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int finished() const { return finished_.load(); }
    // What connection i sent (all of it, and the part before TLS); known once it has finished.
    std::string received(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < received_.size() ? received_[i] : std::string();
    }
    std::string receivedPlain(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < plain_.size() ? plain_[i] : std::string();
    }
    bool WaitFinished(int n, int ms = 10000) {
        long end = NowMs() + ms;
        while (finished_.load() < n && NowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return finished_.load() >= n;
    }

private:
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, finished_{0};
    std::mutex mutex_;
    std::vector<std::string> received_, plain_;
    std::thread thread_;
};

}  // namespace xt
