// Main page: time from load() to loadFinished with the page's own start-up
// script run, and the resident memory a view holding the page costs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <memory>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

// The application is built on the first call and shared by both benchmarks, since Qt allows one
// QApplication per process and widgets need it first. argc and argv are static because
// QApplication keeps referring to them. The platform is chosen before the constructor, which reads
// it, and a value already set is kept.
QApplication* App() {
    static int argc = 1;
    static char name[] = "bench_pages";
    static char* argv[] = {name, nullptr};
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static QApplication app(argc, argv);
    return &app;
}

// Gives -1 when the file can't be opened or holds no VmRSS line. For a line such as "VmRSS:
// 51200 kB", mid(6) drops the label, trimmed() the padding, and the first field gives 51200.
long RssKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

QString StandIn() {
    // The appended text opens with a parenthesis straight after the file's last character, so the
    // script must end in an expression that can be called with this one object.
    static const QString s = QString::fromStdString(zvtest::ReadFile(zvtest::SourcePath("tests/htmlUI/softphone_standin.js"))) +
                             "({\"mask\":31,\"extras\":\"main\",\"returns\":{\"isLoggedIn\":true,\"isVoipOnline\":true,"
                             "\"getDisplayMode\":1,\"getCurrentLogin\":{\"username\":\"alice\",\"password\":\"\"}}});";
    return s;
}

bool LoadMain(QWebView& view) {
    QWebFrame* frame = view.page()->mainFrame();
    QObject::connect(frame, &QWebFrame::javaScriptWindowObjectCleared, frame,
                     [frame]() { frame->evaluateJavaScript(StandIn()); });
    QEventLoop loop;
    bool ok = false;
    QObject::connect(view.page(), &QWebPage::loadFinished, &loop, [&](bool r) {
        ok = r;
        loop.quit();
    });
    // If loadFinished hasn't come after 10 seconds the loop ends with ok still false, so a stuck
    // page counts as a failed load.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    view.load(QUrl::fromLocalFile(QString::fromStdString(zvtest::SourcePath("htmlUI/mainWindow/mainWindow.html"))));
    loop.exec();
    return ok;
}

// Resident memory: the process before any view, with one view on the main
// page, and after 20 more views made and destroyed (growth means a leak).
void BM_MainPageMemory(benchmark::State& state) {
    App();
    for (auto _ : state) {
        const long before = RssKb();
        auto view = std::make_unique<QWebView>();
        view->resize(340, 600);
        view->show();
        LoadMain(*view);
        // Rendering the view makes the memory used for painting part of the reading that follows.
        view->grab();
        const long one = RssKb();
        for (int i = 0; i < 20; ++i) {
            QWebView v;
            v.resize(340, 600);
            v.show();
            LoadMain(v);
            v.grab();
        }
        QApplication::processEvents();
        const long after = RssKb();
        state.counters["rss_before_kb"] = before;
        state.counters["rss_one_view_kb"] = one;
        state.counters["rss_after_20_more_kb"] = after;
    }
}
// One iteration only: the counters are overwritten on each pass, and a second pass would take its
// "before" reading in a process that had already held 21 views.
BENCHMARK(BM_MainPageMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A fresh view each time: what opening the main window costs.
void BM_MainPageLoad(benchmark::State& state) {
    App();
    for (auto _ : state) {
        QWebView view;
        view.resize(340, 600);
        view.show();
        if (!LoadMain(view)) {
            state.SkipWithError("the main page did not load");
            // SkipWithError doesn't leave a range-based loop, so the break is needed.
            break;
        }
        QApplication::processEvents();
    }
}
BENCHMARK(BM_MainPageLoad)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
