// The network test window's form, built in code.
#pragma once

#include <QtCore/QCoreApplication>

// Forward declarations are enough because the form holds only pointers; code that uses a widget
// must include its Qt header.
class QCheckBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QVBoxLayout;
class QWidget;
class MySpinBox;

// The highest proxy port the port field accepts.
constexpr int kMaxProxyPort = 65535;

// The pointers are null until setupUi runs and belong to the window's object tree, so do not
// delete them here or use them after the window is gone. A second setupUi call would overwrite
// them all.
class Ui_UiNetworkTestWindow {
public:
    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    // The banner image; label beside it holds the introductory text.
    QLabel* label_2 = nullptr;
    QLabel* label = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    // The proxy settings group.
    QGroupBox* groupBox = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QLabel* hTTPSProxyserverLabel = nullptr;
    QLabel* hTTPSProxyportLabel = nullptr;
    MySpinBox* proxyPortEdit = nullptr;
    QCheckBox* proxyEnabledChk = nullptr;
    QCheckBox* proxyAutodetectChk = nullptr;
    QLineEdit* proxyHostEdit = nullptr;
    // Disabled by setupUi.
    QPushButton* saveProxySettingsBtn = nullptr;
    QGroupBox* httpProtocolGroupbox = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QLabel* label_6 = nullptr;
    QLabel* httpStatusLabel = nullptr;
    QLabel* httpStatusIcon = nullptr;
    QGroupBox* httpsProtocolGroupbox = nullptr;
    QHBoxLayout* horizontalLayout_6 = nullptr;
    QLabel* label_5 = nullptr;
    QLabel* httpsStatusLabel = nullptr;
    QLabel* httpsStatusIcon = nullptr;
    // The voice (IAX2) test row.
    QGroupBox* groupBox_3 = nullptr;
    QHBoxLayout* horizontalLayout_8 = nullptr;
    QLabel* label_12 = nullptr;
    QLabel* iaxStatusLabel = nullptr;
    QLabel* iaxStatusIcon = nullptr;
    // The chat (Jabber) test row.
    QGroupBox* groupBox_4 = nullptr;
    QHBoxLayout* horizontalLayout_9 = nullptr;
    QLabel* label_14 = nullptr;
    QLabel* jabberStatusLabel = nullptr;
    QLabel* jabberStatusIcon = nullptr;
    QFrame* line_3 = nullptr;
    // The result group, with the run button, overall icon and summary.
    QGroupBox* groupBox_2 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QHBoxLayout* horizontalLayout_5 = nullptr;
    QPushButton* runTestsBtn = nullptr;
    QLabel* resultArrowLabel = nullptr;
    QLabel* summaryStatusIcon = nullptr;
    QLabel* summaryMessageLabel = nullptr;

    // Builds the widgets on the window and connects them to its slots.
    void setupUi(QMainWindow* window);
    // Requires setupUi first, which already calls it once.
    void retranslateUi(QMainWindow* window);
};

namespace Ui {
// Adds no members; the namespace lets a window class use the same name without a clash.
class UiNetworkTestWindow : public Ui_UiNetworkTestWindow {};
}  // namespace Ui
