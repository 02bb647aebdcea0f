#include "tests/htmlUI/PageHarness.h"

#include "tests/support/TestSupport.h"
#include "ui/jsapi/JsApiShim.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebElement>
#include <QWebFrame>
#include <QWebSettings>

namespace zvpages {

PageHarness::PageHarness() : view_(new QWebView) {
    // The view is the page's QObject parent and deletes it, so page_ is a plain pointer that is
    // valid just as long as view_.
    page_ = new RecordingPage(view_.get());
    view_->setPage(page_);
    view_->resize(340, 600);
    stub_ = QString::fromStdString(zvtest::ReadFile(zvtest::SourcePath("tests/htmlUI/softphone_standin.js")));
}

PageHarness::~PageHarness() = default;

bool PageHarness::Load(const QString& relative, const QJsonObject& cfgIn) {
    QJsonObject cfg = cfgIn;
    // The mask must be settled before the names, which are derived from it; without one, the five
    // low bits are set.
    if (!cfg.contains("mask")) {
        cfg["mask"] = 0x1f;
    }
    // The methods of the mask's groups as the real object has them.
    cfg["names"] = QJsonArray::fromStringList(JsApiGroupMethodNames(static_cast<unsigned>(cfg["mask"].toInt())));
    const QString script = stub_ + "(" + QString::fromUtf8(QJsonDocument(cfg).toJson(QJsonDocument::Compact)) + ");";
    QWebFrame* frame = page_->mainFrame();
    // Drops the handler of an earlier Load; otherwise a second Load on this harness would run the
    // old configuration's script as well.
    QObject::disconnect(frame, &QWebFrame::javaScriptWindowObjectCleared, nullptr, nullptr);
    QObject::connect(frame, &QWebFrame::javaScriptWindowObjectCleared, frame,
                     [frame, script]() { frame->evaluateJavaScript(script); });
    const QString path = QString::fromStdString(zvtest::SourcePath("htmlUI/" + relative.toStdString()));
    QEventLoop loop;
    // Stays false when the time limit ends the loop before loadFinished arrives.
    bool ok = false;
    QObject::connect(page_, &QWebPage::loadFinished, &loop, [&](bool r) {
        ok = r;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    view_->load(QUrl::fromLocalFile(path));
    view_->show();
    loop.exec();
    // The lambda holds ok and loop by reference, so it must not outlive this call.
    QObject::disconnect(page_, &QWebPage::loadFinished, &loop, nullptr);
    QApplication::processEvents();
    return ok;
}

QVariant PageHarness::Eval(const QString& js) {
    QVariant v = page_->mainFrame()->evaluateJavaScript(js);
    // The value is taken before the events run, so it shows the state at the call, not what queued
    // work makes of it.
    QApplication::processEvents();
    return v;
}

QString PageHarness::Text(const QString& id) {
    // '<missing>' tells an absent element from an empty one. The id is pasted unescaped, so it may
    // hold no quote.
    return Eval(QString("(function(){var e=document.getElementById('%1');return e?e.textContent:'<missing>';})()").arg(id))
        .toString();
}

bool PageHarness::Visible(const QString& id) {
    // Size alone decides: an element scrolled out of sight still counts as visible.
    return Eval(QString("(function(){var e=document.getElementById('%1');return !!e && e.offsetWidth>0 && e.offsetHeight>0;})()")
                    .arg(id))
        .toBool();
}

namespace {

// The element's centre in the view, scrolled into it; false when it is not shown.
bool CentreOf(QWebView* view, const QString& id, QPoint* at) {
    QWebFrame* frame = view->page()->mainFrame();
    QWebElement e = frame->findFirstElement("#" + id);
    e.evaluateJavaScript("this.scrollIntoView(false);");
    // Read after the scrolling. The scroll offset is taken off below: a centre at y 900 with the
    // frame scrolled by 400 becomes 500 in the view.
    QRect r = e.geometry();
    if (e.isNull() || r.isEmpty()) {
        ADD_FAILURE() << "cannot click #" << id.toStdString() << ": not shown";
        return false;
    }
    *at = r.center() - frame->scrollPosition();
    return true;
}

}  // namespace

void ClickElement(QWebView* view, const QString& id) {
    QPoint p;
    if (!CentreOf(view, id, &p)) return;
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, p);
    QApplication::processEvents();
}

void DoubleClickElement(QWebView* view, const QString& id) {
    QPoint p;
    if (!CentreOf(view, id, &p)) return;
    // As a mouse gives it: press, release, the second press as a double click, release.
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, p);
    QApplication::processEvents();
}

void TypeInto(QWebView* view, const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(view, c.toLatin1());
            continue;
        }
        // A letter no key of the test keyboard has: the text alone, as an input method gives it.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(view, &press);
        QApplication::sendEvent(view, &release);
    }
    QApplication::processEvents();
}

void PressKey(QWebView* view, int qtKey, Qt::KeyboardModifiers mods) {
    QTest::keyClick(view, static_cast<Qt::Key>(qtKey), mods);
    QApplication::processEvents();
}

void MoveMouseAway(QWebView* view) {
    QMouseEvent move(QEvent::MouseMove, QPointF(view->width() - 2, view->height() - 2), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    QApplication::processEvents();
}

void PageHarness::Click(const QString& id) { ClickElement(view_.get(), id); }
void PageHarness::DoubleClick(const QString& id) { DoubleClickElement(view_.get(), id); }
void PageHarness::Type(const QString& text) { TypeInto(view_.get(), text); }
void PageHarness::Key(int qtKey, Qt::KeyboardModifiers mods) { PressKey(view_.get(), qtKey, mods); }

void PageHarness::Focus(const QString& id) {
    // The widget needs the focus before an element's focus can receive keys. An id that matches
    // nothing, such as "", blurs the active element instead.
    view_->setFocus();
    Eval(QString("(function(){var e=document.getElementById('%1'); if(e){e.focus();} else if(document.activeElement){document.activeElement.blur();}})()").arg(id));
}

void PageHarness::SetValue(const QString& id, const QString& value) {
    // JSON does the quoting: a"b is assigned as ["a\"b"][0]. Assigning value from script fires no
    // input or change event, so a test that needs one dispatches it.
    QJsonArray a{value};
    Eval(QString("document.getElementById('%1').value=%2[0];")
             .arg(id, QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact))));
}

QList<Call> PageHarness::Calls() {
    QList<Call> out;
    const QString json = Eval("JSON.stringify(window.__standin ? window.__standin.calls : [])").toString();
    for (const QJsonValue& v : QJsonDocument::fromJson(json.toUtf8()).array()) {
        out << Call{v.toObject()["m"].toString(), v.toObject()["a"].toArray()};
    }
    return out;
}

QList<Call> PageHarness::CallsOf(const QString& method) {
    QList<Call> out;
    for (const Call& c : Calls()) {
        if (c.method == method) {
            out << c;
        }
    }
    return out;
}

void PageHarness::ClearCalls() { Eval("window.__standin.calls.length = 0;"); }

QJsonObject PageHarness::Registry() {
    return QJsonDocument::fromJson(Eval("JSON.stringify(window.__standin.reg)").toString().toUtf8()).object();
}

QString PageHarness::ScreenshotDir() {
    return QString::fromStdString(zvtest::BinaryPath("test-screenshots/pages"));
}

void SaveScreenshot(QWidget* widget, const QString& name) {
    QDir().mkpath(PageHarness::ScreenshotDir());
    // Let transitions settle before the grab.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 250) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    widget->grab().save(PageHarness::ScreenshotDir() + "/" + name + ".png");
}

void PageHarness::Screenshot(const QString& name) { SaveScreenshot(view_.get(), name); }

}  // namespace zvpages
