// Chat window text and placement: lines escaped as the page expects; the
// first window at the remembered place (kept on the screen), later ones
// cascaded by the page folder's offsets, back to the first place at the
// screen's edge; the place written at shut-down only when this run read it.
#include "chat/windows/IMMsgWindow.h"

#include "tests/support/TestSupport.h"
#include "ui/browser/UiPaths.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class ChatWindowPlacement : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
        const std::string src = zvtest::SourcePath("htmlUI");
        ASSERT_EQ(std::system(("cp -r '" + src + "' '" + dir_.path() + "/htmlUI'").c_str()), 0);
        SetUiApplicationDir(QString::fromStdString(dir_.path()));
        IMMsgWindow::State() = IMMsgWindow::SharedState();
        area_ = QGuiApplication::primaryScreen()->availableGeometry();
    }
    IMMsgWindow* Open(const char* jid) {
        contacts_.push_back(std::make_unique<IMContact>());
        contacts_.back()->Init(nullptr, QString::fromLatin1(jid));
        return new IMMsgWindow(contacts_.back().get(), QString::fromLatin1(jid).section('@', 0, 0));
    }
    zvtest::TempDir dir_;
    QRect area_;
    std::vector<std::unique_ptr<IMContact>> contacts_;
};

TEST_F(ChatWindowPlacement, FirstAtTheRememberedPlaceThenCascadedThenBackAtTheEdge) {
    std::unique_ptr<IMMsgWindow> first(Open("bob@example.test"));
    // Nothing remembered: the screen's top left corner, the default size.
    EXPECT_EQ(first->pos(), area_.topLeft());
    EXPECT_EQ(first->size(), QSize(340, 440));
    EXPECT_EQ(first->Browser()->GetWindowName().toStdString(), "chat:bob");
    EXPECT_EQ(first->Browser()->PartnerJid().toStdString(), "bob@example.test");
    std::unique_ptr<IMMsgWindow> second(Open("carol@example.test"));
    EXPECT_EQ(second->pos(), area_.topLeft() + QPoint(24, 24));
    // Closing one while another is open: the next still cascades.
    second.reset();
    std::unique_ptr<IMMsgWindow> third(Open("dave@example.test"));
    EXPECT_EQ(third->pos(), area_.topLeft() + QPoint(48, 48));
    EXPECT_EQ(IMMsgWindow::State().openCount, 2);
    // A window that would cross the screen's edge opens at the first place.
    IMMsgWindow::State().cascadePosition = QPoint(area_.right() - 100, area_.top());
    std::unique_ptr<IMMsgWindow> fourth(Open("erin@example.test"));
    EXPECT_EQ(fourth->pos(), area_.topLeft());
}

TEST_F(ChatWindowPlacement, RememberedPlaceOffTheScreenIsBroughtBack) {
    IMMsgWindow::State().configRead = true;
    IMMsgWindow::State().defaultSize = QSize(340, 440);
    IMMsgWindow::State().lastPosition = QPoint(-500, area_.bottom() + 300);
    std::unique_ptr<IMMsgWindow> w(Open("bob@example.test"));
    EXPECT_EQ(w->pos().x(), area_.left());
    EXPECT_GE(w->pos().y(), area_.top());
    EXPECT_LE(w->pos().y() + w->height(), area_.bottom() + 1);
}

TEST_F(ChatWindowPlacement, PlaceIsSavedOnlyWhenThisRunReadIt) {
    const QString file = QString::fromStdString(dir_.path() + "/store.conf");
    {
        QSettings store(file, QSettings::IniFormat);
        store.setValue("/GUIState/ChatWindowPosX", 70);
        IMMsgWindow::SaveGeometry(store);  // no chat window this run
        EXPECT_EQ(store.value("/GUIState/ChatWindowPosX").toInt(), 70);
        EXPECT_FALSE(store.contains("/GUIState/ChatWindowWidth"));
    }
    std::unique_ptr<IMMsgWindow> w(Open("bob@example.test"));
    w->move(area_.topLeft() + QPoint(30, 40));
    w->OnMoveFinished();
    w->Resize(400, 500);
    w->OnResizeFinished();
    QSettings store(file, QSettings::IniFormat);
    IMMsgWindow::SaveGeometry(store);
    EXPECT_EQ(store.value("/GUIState/ChatWindowPosX").toInt(), area_.left() + 30);
    EXPECT_EQ(store.value("/GUIState/ChatWindowPosY").toInt(), area_.top() + 40);
    EXPECT_EQ(store.value("/GUIState/ChatWindowWidth").toInt(), 400);
    EXPECT_EQ(store.value("/GUIState/ChatWindowHeight").toInt(), 500);
}

TEST_F(ChatWindowPlacement, ClosingTheWindowLetsTheContactForgetIt) {
    IMMsgWindow* w = Open("bob@example.test");
    IMContact* bob = contacts_.back().get();
    ASSERT_EQ(IMMsgWindow::State().openCount, 1);
    w->show();
    w->close();
    // The page can no longer reach the contact; the window is deleted later.
    EXPECT_EQ(w->Browser()->Partner(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(IMMsgWindow::State().openCount, 0);
    EXPECT_EQ(bob->Window(), nullptr);
}

TEST(ChatWindowText, EscapedAsThePageExpects) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a<b>%  c", "a%3cb%3e%25%20%20c"},
        {"a   b", "a%20%20 b"},
        {"%3c", "%253c"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IMMsgWindowBrowser::EscapeChatText(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
}

}  // namespace
