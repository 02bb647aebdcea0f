// The local HTTP server's request parser and access checks over any bytes.
#include "core/webif/HTTPServer.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QString reason;
    std::unique_ptr<HTTPServerNs::HTTPRequest> r(HTTPServerNs::HTTPServerConnection::ParseRequest(text, &reason));
    if (r && !reason.isEmpty()) __builtin_trap();  // a reason comes only with a refusal
    static HTTPServerNs::HTTPServer server(nullptr, QStringLiteral("127.0.0.1"), 53419);
    if (r) {
        server.HostAllowed(r->host);
        server.OriginAllowed(*r);
        HTTPServerNs::OriginOf(r->referer);
    }
    HTTPServerNs::HTTPServerConnection::MaskPassword(text);
    return 0;
}
