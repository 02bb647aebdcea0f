// The page resource filter on its own (a table of URLs) and through real page
// loads that try to leave the page folder.
#include "tests/ui/jsapi/PageFixture.h"
#include "ui/browser/ResourcePolicy.h"
#include "ui/browser/UiPaths.h"

#include <QDir>
#include <QFile>
#include <QWebFrame>

#include <gtest/gtest.h>

#include <memory>

namespace {

// "allow", "block" or the rewritten URL.
QString Filter(const QString& url) {
    // The request lives on the stack here and the address that comes back carries the verdict:
    // null refuses it, the same address lets it through unchanged, and another address is a
    // rewritten request.
    QNetworkRequest req{QUrl(url)};
    QNetworkRequest* out = OnResourceRequest(QNetworkAccessManager::GetOperation, &req, nullptr);
    if (!out) return "block";
    if (out == &req) return "allow";
    // The text is taken before the delete, since a rewritten request belongs to this caller.
    // QUrl::toString() shows %20 as a space, so gui:main/a%20b.png?x=1 is expected with "a b.png"
    // in it.
    const QString s = out->url().toString();
    delete out;
    return s;
}

// The row with htmlUIx guards against a bare prefix match, the %2e%2e rows against a check made
// before decoding, and a..b.html shows that two dots are refused even inside a file name. Web
// addresses are not held to the dots rule.
TEST(ResourcePolicy, UrlTable) {
    SetUiApplicationDir("/Apps/Phone");
    struct { const char* url; const char* verdict; } table[] = {
        {"file:///Apps/Phone/htmlUI/main/index.html", "allow"},
        {"file:////Apps/Phone/htmlUI/x.html", "allow"},
        {"file://localhost/Apps/Phone/htmlUI/x.html", "allow"},
        {"file:///Apps/Phone/htmlUI", "block"},
        {"file:///Apps/Phone/htmlUIx/a.html", "block"},
        {"file:///Apps/Phone/htmlUI/../private.txt", "block"},
        {"file:///Apps/Phone/htmlUI/%2e%2e/private.txt", "block"},
        {"file:///Apps/Phone/htmlUI/%2E%2E%2Fprivate.txt", "block"},
        {"file:///Apps/Phone/htmlUI/a..b.html", "block"},
        {"file:///etc/hosts", "block"},
        // Another case is another folder here.
        {"file:///apps/phone/HTMLUI/main/index.html", "block"},
        // A host would send the request elsewhere.
        {"file://somehost/Apps/Phone/htmlUI/x.html", "block"},
        {"gui:main/index.html", "file:///Apps/Phone/htmlUI/main/index.html"},
        {"gui:/main/index.html", "file:///Apps/Phone/htmlUI/main/index.html"},
        {"gui:main/a%20b.png?x=1", "file:///Apps/Phone/htmlUI/main/a b.png?x=1"},
        {"GUI:main/index.html", "file:///Apps/Phone/htmlUI/main/index.html"},
        {"gui:../x", "block"},
        {"gui:%2e%2e/x", "block"},
        {"http://example.org/a?pass=1", "allow"},
        {"https://anything.test/../x", "allow"},
        {"data:text/html,x", "allow"},
    };
    for (auto& c : table) EXPECT_EQ(Filter(c.url).toStdString(), c.verdict) << c.url;

    // The folder is process-wide state: after this call the filter refuses even a web address, a
    // kind it let through in the table.
    SetUiApplicationDir("");
    EXPECT_EQ(Filter("http://example.org/"), "block");
    EXPECT_EQ(Filter("file:///Apps/Phone/htmlUI/x.html"), "block");
}

// Masking goes by the whole parameter name in either case: PASS, Password and pwd are hidden,
// bypass is not, and pass=1 in the path stays because it is no query parameter. A repeated pass is
// hidden both times.
TEST(ResourcePolicy, PasswordsMaskedInTheLog) {
    struct { const char* in; const char* out; } table[] = {
        {"http://h/a?user=u&pass=secret&version=4", "http://h/a?user=u&pass=***&version=4"},
        {"http://h/a?pass=&x=1", "http://h/a?pass=***&x=1"},
        {"pass=abc", "pass=***"},
        {"http://h/a?bypass=1&x=2", "http://h/a?bypass=1&x=2"},
        {"http://h/a?a=1&pass=x&pass=y", "http://h/a?a=1&pass=***&pass=***"},
        {"http://h/a?PASS=x&Password=y&pwd=z", "http://h/a?PASS=***&Password=***&pwd=***"},
        {"http://h/pass=1", "http://h/pass=1"},
    };
    for (auto& c : table) EXPECT_EQ(MaskPasswordsInUrl(c.in).toStdString(), c.out);

    zvtest::TempDir tmp;
    const QString log = OpenTestLog(QString::fromStdString(tmp.path()));
    // UrlTable can leave the folder set so that http is refused too, so it is set again. The
    // verdicts are dropped, as the log lines are what counts here.
    SetUiApplicationDir("/Apps/Phone");
    Filter("http://h/a?user=u&pass=hunter2");
    Filter("file:///etc/hosts");
    Filter("gui:../x");
    const QString text = LogText(log);
    EXPECT_TRUE(text.contains("OnResourceRequest: url = 'http://h/a?user=u&pass=***'"));
    EXPECT_FALSE(text.contains("hunter2"));
    EXPECT_TRUE(text.contains("OnResourceRequest: Denying request for access to unallowed location: '/etc/hosts'"));
    EXPECT_TRUE(text.contains("OnResourceRequest: Denying request for access to a gui: path containing '..': '../x'"));
}

// A page under htmlUI that tries to read what lies outside it: relative and
// percent-encoded parent steps, a link out of the folder, an absolute path,
// and XHR; the page still finishes loading.
TEST(ResourcePolicyPages, EscapesAreRefusedInRealLoads) {
    PageDir dir;
    {
        // The inner scope closes the file, so its text is flushed to disk before the page tries to
        // read it.
        QFile f(dir.Root() + "/secret.txt");
        f.open(QIODevice::WriteOnly);
        f.write("TOPSECRET");
    }
    dir.Write("p/window.conf", "");
    dir.Write("p/inside.txt", "INSIDE");
    dir.Write("p/ok.png", "");
    // Neither link.txt nor up/secret.txt has dots in its URL, and both lie under htmlUI by name.
    // Refusing them takes resolving the links, not just comparing text.
    ASSERT_EQ(QFile::link(dir.Root() + "/secret.txt", dir.Root() + "/htmlUI/p/link.txt"), true);
    ASSERT_EQ(QFile::link(dir.Root(), dir.Root() + "/htmlUI/p/up"), true);
    const QString secret = dir.Root() + "/secret.txt";
    dir.Write("p/escape.html", QString(R"(<html><head><script>
      var results = {};
      function xhr(tag, url) {
        var r = new XMLHttpRequest();
        try {
          r.open('GET', url, false); r.send();
          results[tag] = r.status + ':' + r.responseText;
        } catch (e) { results[tag] = 'error:' + r.status + ':' + r.responseText; }
      }
      function run() {
        xhr('inside', 'inside.txt');
        xhr('gui', 'gui:p/inside.txt');
        xhr('dots', '../../secret.txt');
        xhr('encoded', '%2e%2e/%2e%2e/secret.txt');
        xhr('link', 'link.txt');
        xhr('dirlink', 'up/secret.txt');
        xhr('absolute', 'file://SECRET');
        xhr('guidots', 'gui:%2e%2e/secret.txt');
        return JSON.stringify(results);
      }
      </script></head><body><img id='img' src='link.txt' onerror='window.imgError = true'></body></html>)")
                                   .replace("SECRET", secret));
    TestFrame frame(0, dir.Root() + "/htmlUI/p", "w");
    ASSERT_TRUE(LoadAndWait(frame.view, dir.PageUrl("p/escape.html")));
    const QString results = Eval(frame.view, "run()");
    EXPECT_FALSE(results.contains("TOPSECRET")) << results.toStdString();
    // Each escape gets an empty answer; the files inside the folder load.
    EXPECT_EQ(results.toStdString(),
              R"({"inside":"0:INSIDE","gui":"0:INSIDE","dots":"0:","encoded":"0:","link":"0:",)"
              R"("dirlink":"0:","absolute":"0:","guidots":"error:0:"})");
    EXPECT_EQ(Eval(frame.view, "String(window.imgError)"), "true");
}

TEST(ResourcePolicyPages, BlockedReplyCarriesErrorAndNoData) {
    PageDir dir;
    MyNetAccessMgr mgr(nullptr);
    SetResourceFilter(&OnResourceRequest);
    // Declared after mgr, the reply is destroyed before the manager that made it.
    std::unique_ptr<QNetworkReply> reply(mgr.get(QNetworkRequest(QUrl("file:///etc/hostname"))));
    bool finished = false;
    QObject::connect(reply.get(), &QNetworkReply::finished, [&] { finished = true; });
    // The signal is connected after get() has returned, so a blocked reply has to finish later,
    // from the event loop. The loop gives up after 50 turns instead of hanging.
    for (int i = 0; i < 50 && !finished; ++i) Spin(10);
    EXPECT_TRUE(finished);
    EXPECT_EQ(reply->error(), QNetworkReply::ContentOperationNotPermittedError);
    EXPECT_EQ(reply->errorString(), "blocked");
    EXPECT_TRUE(reply->readAll().isEmpty());
}

}  // namespace
