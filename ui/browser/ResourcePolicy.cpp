/*
 * Judges every URL by one set of tests, shared by the request filter and by the check for local
 * pages. Judge tests the decoded path as text first and then on disk with links resolved, and its
 * verdict also carries the file path. OnResourceRequest turns the verdict into the given request,
 * a rewritten copy or null, while IsLocalPageUrl asks the same question without logging. The
 * filter pointer is shared by the whole process and stays null until SetResourceFilter is called.
 */
#include "ui/browser/ResourcePolicy.h"

#include "core/services/Logger.h"
#include "ui/browser/UiPaths.h"

#include <QFileInfo>

#include <cstring>

namespace {

ResourceFilter gFilter = nullptr;

const LogCode kResInfo = MakeLogCode(LogLevelInfo, LogChannelResource);
const LogCode kAppWarn = MakeLogCode(LogLevelWarning, LogChannelApp);
const LogCode kAppError = MakeLogCode(LogLevelError, LogChannelApp);

const char* const kUnallowed =
    "OnResourceRequest: Denying request for access to unallowed location: '%s'";

// The result has a leading slash, as the path of a file: URL has: "/opt/app" gives
// "/opt/app/htmlUI" and "C:/app" gives "/C:/app/htmlUI".
QString PageRootFor(const QString& appDir) {
    return (appDir.startsWith('/') ? QString() : QStringLiteral("/")) + appDir +
           QStringLiteral("/htmlUI");
}

// A file that exists must also be inside the page folder once every link is
// resolved; a missing file cannot be read, so its textual test stands.
bool StaysInsideRoot(const QString& path, const QString& root) {
    QFileInfo fi(path);
    // A link whose target is missing does not count as existing, so it is asked for separately;
    // its canonical path is empty and it is refused below.
    if (!fi.exists() && !fi.isSymLink()) return true;
    const QString canonical = fi.canonicalFilePath();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonical.isEmpty() || canonicalRoot.isEmpty()) return false;
    // The added slash keeps out neighbours that merely begin alike, such as
    // "/opt/app/htmlUI2/x.html".
    return canonical.startsWith(canonicalRoot + '/');
}

bool HostIsLocal(const QUrl& url) {
    const QString host = url.host();
    return host.isEmpty() || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

enum class Verdict { Allow, Rewrite, Deny };

// The shared tests of the filter and of IsLocalPageUrl. For a gui: URL the
// rewritten path is left in filePath.
Verdict Judge(const QUrl& url, const QString& appDir, bool log, QString* filePath) {
    const QString root = PageRootFor(appDir);
    const auto deny = [log](const char* format, const QString& path) {
        if (log) Logger::Instance().Log(kAppWarn, format, LogSafeText(path).c_str());
        return Verdict::Deny;
    };
    const QString scheme = url.scheme();
    if (scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) == 0) {
        QString path = url.path(QUrl::FullyDecoded);
        // One extra leading slash is dropped, so "//opt/app/htmlUI/a.html" can still match the
        // root.
        if (path.startsWith(QLatin1String("//"))) path.remove(0, 1);
        // The comparison keeps case: on this file system another case names
        // another folder.
        if (!HostIsLocal(url) || !path.startsWith(root + '/')) {
            return deny(kUnallowed, path);
        }
        // The prefix test alone would pass "/opt/app/htmlUI/../x". The test is on plain text, so a
        // name like "a..b.html" is refused too.
        if (path.contains(QLatin1String(".."))) {
            return deny("OnResourceRequest: Denying request for access to a file "
                        "path containing '..': '%s'",
                        path);
        }
        if (!StaysInsideRoot(path, root)) {
            return deny(kUnallowed, path);
        }
        if (filePath) *filePath = path;
        return Verdict::Allow;
    }
    if (scheme.compare(QLatin1String("gui"), Qt::CaseInsensitive) == 0) {
        const QString path = url.path(QUrl::FullyDecoded);
        if (path.contains(QLatin1String(".."))) {
            return deny("OnResourceRequest: Denying request for access to a gui: "
                        "path containing '..': '%s'",
                        path);
        }
        // Both "/index.html" and "index.html" end up as root + "/index.html".
        const QString newPath = root + (path.startsWith('/') ? path : QStringLiteral("/") + path);
        if (!StaysInsideRoot(newPath, root)) {
            return deny(kUnallowed, newPath);
        }
        if (filePath) *filePath = newPath;
        return Verdict::Rewrite;
    }
    // The tests above concern local files only; http: and all other schemes pass unchanged.
    return Verdict::Allow;
}

}  // namespace

void SetResourceFilter(ResourceFilter filter) { gFilter = filter; }
ResourceFilter GetResourceFilter() { return gFilter; }

QNetworkRequest* OnResourceRequest(QNetworkAccessManager::Operation, QNetworkRequest* request,
                                   QIODevice*) {
    if (!request) return nullptr;
    const QString appDir = UiApplicationDir();
    // Without the directory there is no root to compare with, so every request is refused,
    // whatever its scheme.
    if (appDir.isEmpty()) {
        Logger::Instance().Log(kAppError,
                               "OnResourceRequest: Error retrieving application path, cannot "
                               "determine if url is relative to it, blocking request");
        return nullptr;
    }
    const QUrl url = request->url();
    Logger::Instance().Log(kResInfo, "OnResourceRequest: url = '%s'",
                           LogSafeText(MaskPasswordsInUrl(url.toString())).c_str());
    QString newPath;
    switch (Judge(url, appDir, true, &newPath)) {
    case Verdict::Deny:
        return nullptr;
    case Verdict::Allow:
        return request;
    case Verdict::Rewrite: {
        QUrl target(url);
        target.setScheme(QStringLiteral("file"));
        target.setHost(QString());
        target.setPath(newPath, QUrl::DecodedMode);
        auto* copy = new QNetworkRequest(*request);
        copy->setUrl(target);
        return copy;
    }
    }
    return nullptr;
}

QString MaskPasswordsInUrl(const QString& url) {
    QString out;
    out.reserve(url.size());
    int i = 0;
    const int n = url.size();
    while (i < n) {
        // A name counts only at the start of a parameter, so "compass=1" is left alone.
        const bool atStart = i == 0 || url[i - 1] == '&' || url[i - 1] == '?';
        if (atStart) {
            // The password parameter under any of its usual names and cases.
            int nameLength = 0;
            for (const char* name : {"password=", "pass=", "pwd="}) {
                const int len = int(strlen(name));
                if (url.midRef(i, len).compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
                    nameLength = len;
                    break;
                }
            }
            if (nameLength) {
                out += url.midRef(i, nameLength);
                out += QLatin1String("***");
                i += nameLength;
                while (i < n && url[i] != '&') ++i;
                // The index now stands on '&' or at the end, and the next pass copies that '&':
                // "?pwd=abc&id=7" becomes "?pwd=***&id=7".
                continue;
            }
        }
        out += url[i];
        ++i;
    }
    return out;
}

bool IsLocalPageUrl(const QUrl& url) {
    const QString appDir = UiApplicationDir();
    if (appDir.isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    // Judge allows foreign schemes, so they must be ruled out before its verdict can mean a local
    // page.
    if (scheme != QLatin1String("file") && scheme != QLatin1String("gui")) return false;
    return Judge(url, appDir, false, nullptr) != Verdict::Deny;
}
