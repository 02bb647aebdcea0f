// The process-wide filter every page request passes before it is carried out:
// file: URLs only inside the page folder "htmlUI", gui: URLs rewritten into
// file: URLs below it, every other scheme unchanged.
#pragma once

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

class QIODevice;

// The form of the filter: returns the request to carry out (the one given, or
// a new one on the heap that the caller deletes), or null to refuse it.
typedef QNetworkRequest* (*ResourceFilter)(QNetworkAccessManager::Operation op,
                                           QNetworkRequest* request, QIODevice* outgoingData);

void SetResourceFilter(ResourceFilter filter);
ResourceFilter GetResourceFilter();

QNetworkRequest* OnResourceRequest(QNetworkAccessManager::Operation op, QNetworkRequest* request,
                                   QIODevice* outgoingData);

// The URL text with the value of every "pass" parameter (also "password" and
// "pwd", in any case) replaced by "***".
QString MaskPasswordsInUrl(const QString& url);

// True when url names a file inside the page folder (file: or gui:), by the
// same tests as the filter; the pages that get the page object pass it.
bool IsLocalPageUrl(const QUrl& url);
