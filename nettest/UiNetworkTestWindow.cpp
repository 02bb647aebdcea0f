/*
 * Creates the widgets and layouts of a proxy settings form, four connection test rows and a result
 * panel, then ties them to the window that hosts them. The helpers at the top make the shared
 * fonts, palette and test rows. setupUi builds the tree from the outside in and stores each widget
 * and layout in a member. It then calls retranslateUi, which puts the visible text on those
 * widgets, and connects the signals last. The members must therefore be filled before any text or
 * connection is applied. No network test runs here: clicks and edits are passed to slots on the
 * window.
 */
#include "nettest/UiNetworkTestWindow.h"

#include "nettest/MySpinBox.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

namespace {

// Only size and weight are set, so the family still comes from the parent widget or the
// application.
QFont PointFont(int points, bool bold) {
    QFont font;
    font.setPointSize(points);
    font.setBold(bold);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

// Sets nothing but the weight. Qt merges a widget's font with its parent's, so a label in a 9
// point bold group box keeps the 9 points and drops the bold. Without this, children would inherit
// the bold meant for the title.
QFont NormalWeight() {
    QFont font;
    font.setBold(false);
    font.setWeight(QFont::Normal);
    return font;
}

// White background, black text (grey when disabled).
QPalette WhitePalette() {
    QPalette p;
    const QBrush white(Qt::white), black(Qt::black), grey(QColor(120, 120, 120));
    // Each colour group is filled separately, because a brush set for one group does not apply to
    // the others. Otherwise the banner would change colour when the window loses focus or is
    // disabled.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setBrush(g, QPalette::Window, white);
        p.setBrush(g, QPalette::Base, white);
        p.setBrush(g, QPalette::Button, white);
        const QBrush& text = g == QPalette::Disabled ? grey : black;
        p.setBrush(g, QPalette::WindowText, text);
        p.setBrush(g, QPalette::Text, text);
        p.setBrush(g, QPalette::ButtonText, text);
    }
    return p;
}

// The fixed horizontal policy holds the label at its size hint, so spare width in a row goes to
// its neighbours.
QLabel* FixedWidthLabel(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    QSizePolicy sp(QSizePolicy::Fixed, QSizePolicy::Preferred);
    l->setSizePolicy(sp);
    return l;
}

// One test's group: "Status:", the status text and the status icon.
void BuildTestGroup(QGroupBox*& box, QHBoxLayout*& layout, QLabel*& caption, QLabel*& status,
                    QLabel*& icon, QWidget* parent, const char* boxName, const char* layoutName,
                    const char* captionName, const char* statusName, const char* iconName) {
    box = new QGroupBox(parent);
    box->setObjectName(QLatin1String(boxName));
    box->setFont(PointFont(9, true));
    layout = new QHBoxLayout(box);
    layout->setObjectName(QLatin1String(layoutName));
    // The layout is already installed on the box, so the side margins read back are the style's
    // own. Only top and bottom are cut to 3, which keeps the four rows low.
    QMargins m = layout->contentsMargins();
    layout->setContentsMargins(m.left(), 3, m.right(), 3);
    caption = FixedWidthLabel(box, captionName);
    caption->setFont(NormalWeight());
    layout->addWidget(caption);
    status = new QLabel(box);
    status->setObjectName(QLatin1String(statusName));
    status->setFont(NormalWeight());
    status->setMargin(7);
    layout->addWidget(status);
    icon = FixedWidthLabel(box, iconName);
    // A row shows the unknown icon until other code replaces the pixmap through the icon member.
    icon->setPixmap(QPixmap(QStringLiteral(":/rc/netTestStatusUnknown.png")));
    layout->addWidget(icon);
}

}  // namespace

// Expects a window that declares the slots named below. Widgets get a parent on creation and
// layouts get one when installed or added, so Qt deletes them with the window and nothing here
// frees them. Creation order also sets the default tab order, so moving a block can change how Tab
// walks the form.
void Ui_UiNetworkTestWindow::setupUi(QMainWindow* window) {
    // A name the caller has already given is kept.
    if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("UiNetworkTestWindow"));
    window->resize(411, 773);

    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    gridLayout = new QGridLayout(centralwidget);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    // Zero margins on three sides let the white banner reach the window's edges. The groups below
    // get their inset from verticalLayout instead.
    gridLayout->setContentsMargins(0, 0, 0, 10);

    // Made without a parent: addLayout hands it to gridLayout further down.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setSizeConstraint(QLayout::SetFixedSize);
    label_2 = new QLabel(centralwidget);
    label_2->setObjectName(QStringLiteral("label_2"));
    label_2->setPixmap(QPixmap(QStringLiteral(":/rc/netTestWindowImg.png")));
    // A label does not paint its own background by default, so the white palette would have no
    // visible effect without this.
    label_2->setAutoFillBackground(true);
    label_2->setPalette(WhitePalette());
    horizontalLayout->addWidget(label_2);
    label = new QLabel(centralwidget);
    label->setObjectName(QStringLiteral("label"));
    // Expands sideways, so the white area fills the row to the right of the image.
    label->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed));
    label->setAutoFillBackground(true);
    label->setPalette(WhitePalette());
    label->setFont(PointFont(10, false));
    // Plain text keeps a translation containing markup characters from being rendered as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMargin(10);
    label->setIndent(0);
    horizontalLayout->addWidget(label);
    gridLayout->addLayout(horizontalLayout, 0, 0, 1, 1);

    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(6, 5, 6, 0);

    groupBox = new QGroupBox(centralwidget);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    // Meant for the title. The children inherit it too, which is why each of them is given
    // NormalWeight.
    groupBox->setFont(PointFont(9, true));
    horizontalLayout_2 = new QHBoxLayout(groupBox);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    // Column 0 holds the captions and column 1 the editors. Row 0 has the two check boxes, row 1
    // the server, row 2 the port and row 3 the save button. The cells are filled out of order, so
    // go by the row and column arguments.
    gridLayout_2 = new QGridLayout();
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    hTTPSProxyserverLabel = new QLabel(groupBox);
    hTTPSProxyserverLabel->setObjectName(QStringLiteral("hTTPSProxyserverLabel"));
    hTTPSProxyserverLabel->setFont(NormalWeight());
    gridLayout_2->addWidget(hTTPSProxyserverLabel, 1, 0, 1, 1);
    hTTPSProxyportLabel = new QLabel(groupBox);
    hTTPSProxyportLabel->setObjectName(QStringLiteral("hTTPSProxyportLabel"));
    hTTPSProxyportLabel->setFont(NormalWeight());
    gridLayout_2->addWidget(hTTPSProxyportLabel, 2, 0, 1, 1);
    proxyPortEdit = new MySpinBox(groupBox);
    proxyPortEdit->setObjectName(QStringLiteral("proxyPortEdit"));
    proxyPortEdit->setEnabled(true);
    proxyPortEdit->setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed));
    proxyPortEdit->setFont(NormalWeight());
    proxyPortEdit->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Holding an arrow speeds up the stepping, which helps across a range of 65536 values.
    proxyPortEdit->setAccelerated(true);
    proxyPortEdit->setMinimum(0);
    // Qt spin boxes stop at 99 by default, so a port such as 8080 could not be entered without
    // this.
    proxyPortEdit->setMaximum(kMaxProxyPort);
    gridLayout_2->addWidget(proxyPortEdit, 2, 1, 1, 1);
    proxyEnabledChk = new QCheckBox(groupBox);
    proxyEnabledChk->setObjectName(QStringLiteral("proxyEnabledChk"));
    proxyEnabledChk->setEnabled(true);
    proxyEnabledChk->setCheckable(true);
    proxyEnabledChk->setChecked(false);
    // Two states only, so the bool sent by clicked fully describes the box.
    proxyEnabledChk->setTristate(false);
    proxyEnabledChk->setFont(NormalWeight());
    gridLayout_2->addWidget(proxyEnabledChk, 0, 0, 1, 1);
    proxyAutodetectChk = new QCheckBox(groupBox);
    proxyAutodetectChk->setObjectName(QStringLiteral("proxyAutodetectChk"));
    proxyAutodetectChk->setFont(NormalWeight());
    gridLayout_2->addWidget(proxyAutodetectChk, 0, 1, 1, 1);
    proxyHostEdit = new QLineEdit(groupBox);
    proxyHostEdit->setObjectName(QStringLiteral("proxyHostEdit"));
    proxyHostEdit->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed));
    proxyHostEdit->setFont(NormalWeight());
    gridLayout_2->addWidget(proxyHostEdit, 1, 1, 1, 1);
    saveProxySettingsBtn = new QPushButton(groupBox);
    saveProxySettingsBtn->setObjectName(QStringLiteral("saveProxySettingsBtn"));
    // Starts disabled and the form never enables it; that is left to the code that handles the
    // edits.
    saveProxySettingsBtn->setEnabled(false);
    saveProxySettingsBtn->setFont(NormalWeight());
    gridLayout_2->addWidget(saveProxySettingsBtn, 3, 1, 1, 1);
    horizontalLayout_2->addLayout(gridLayout_2);
    verticalLayout->addWidget(groupBox);

    // The order of the four calls and addWidget lines is the order of the rows on screen.
    BuildTestGroup(httpProtocolGroupbox, horizontalLayout_3, label_6, httpStatusLabel, httpStatusIcon,
                   centralwidget, "httpProtocolGroupbox", "horizontalLayout_3", "label_6",
                   "httpStatusLabel", "httpStatusIcon");
    verticalLayout->addWidget(httpProtocolGroupbox);
    BuildTestGroup(httpsProtocolGroupbox, horizontalLayout_6, label_5, httpsStatusLabel,
                   httpsStatusIcon, centralwidget, "httpsProtocolGroupbox", "horizontalLayout_6",
                   "label_5", "httpsStatusLabel", "httpsStatusIcon");
    verticalLayout->addWidget(httpsProtocolGroupbox);
    BuildTestGroup(groupBox_3, horizontalLayout_8, label_12, iaxStatusLabel, iaxStatusIcon,
                   centralwidget, "groupBox_3", "horizontalLayout_8", "label_12", "iaxStatusLabel",
                   "iaxStatusIcon");
    verticalLayout->addWidget(groupBox_3);
    BuildTestGroup(groupBox_4, horizontalLayout_9, label_14, jabberStatusLabel, jabberStatusIcon,
                   centralwidget, "groupBox_4", "horizontalLayout_9", "label_14",
                   "jabberStatusLabel", "jabberStatusIcon");
    verticalLayout->addWidget(groupBox_4);

    line_3 = new QFrame(centralwidget);
    line_3->setObjectName(QStringLiteral("line_3"));
    line_3->setFrameShape(QFrame::HLine);
    line_3->setFrameShadow(QFrame::Sunken);
    verticalLayout->addWidget(line_3);

    groupBox_2 = new QGroupBox(centralwidget);
    groupBox_2->setObjectName(QStringLiteral("groupBox_2"));
    verticalLayout_2 = new QVBoxLayout(groupBox_2);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    horizontalLayout_5 = new QHBoxLayout();
    horizontalLayout_5->setObjectName(QStringLiteral("horizontalLayout_5"));
    horizontalLayout_5->setSpacing(10);
    horizontalLayout_5->setSizeConstraint(QLayout::SetFixedSize);
    {
        // Changes only the space above and below the row; the side margins are written back as
        // read.
        QMargins m = horizontalLayout_5->contentsMargins();
        horizontalLayout_5->setContentsMargins(m.left(), 7, m.right(), 7);
    }
    runTestsBtn = new QPushButton(groupBox_2);
    runTestsBtn->setObjectName(QStringLiteral("runTestsBtn"));
    runTestsBtn->setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed));
    horizontalLayout_5->addWidget(runTestsBtn);
    resultArrowLabel = new QLabel(groupBox_2);
    resultArrowLabel->setObjectName(QStringLiteral("resultArrowLabel"));
    resultArrowLabel->setFont(PointFont(9, true));
    // Right alignment keeps the arrow text next to the icon that follows it.
    resultArrowLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    horizontalLayout_5->addWidget(resultArrowLabel);
    summaryStatusIcon = FixedWidthLabel(groupBox_2, "summaryStatusIcon");
    summaryStatusIcon->setPixmap(QPixmap(QStringLiteral(":/rc/netTestStatusUnknown.png")));
    horizontalLayout_5->addWidget(summaryStatusIcon);
    verticalLayout_2->addLayout(horizontalLayout_5);
    summaryMessageLabel = new QLabel(groupBox_2);
    summaryMessageLabel->setObjectName(QStringLiteral("summaryMessageLabel"));
    summaryMessageLabel->setFont(PointFont(10, true));
    verticalLayout_2->addWidget(summaryMessageLabel);
    verticalLayout->addWidget(groupBox_2);

    gridLayout->addLayout(verticalLayout, 1, 0, 1, 1);
    // The window takes ownership of centralwidget, and with it of the whole tree.
    window->setCentralWidget(centralwidget);

    // Has to come after the last widget is created, since it dereferences the members without
    // checking them.
    retranslateUi(window);

    // These connections are matched by name at run time. A renamed slot still compiles, and Qt
    // only prints a warning when the connection fails.
    QObject::connect(runTestsBtn, SIGNAL(clicked()), window, SLOT(OnRunTestBtnClicked()));
    QObject::connect(saveProxySettingsBtn, SIGNAL(clicked()), window,
                     SLOT(OnApplyProxySettingsBtnClicked()));
    // clicked, unlike toggled, is not sent by setChecked, so code can load stored settings into
    // the box without triggering this slot.
    QObject::connect(proxyEnabledChk, SIGNAL(clicked(bool)), window, SLOT(OnProxyEnabledChk(bool)));
    QObject::connect(proxyAutodetectChk, SIGNAL(clicked(bool)), window,
                     SLOT(OnProxyAutodetectChk(bool)));
    // textEdited reports the user's typing only; filling the field with setText does not call the
    // slot.
    QObject::connect(proxyHostEdit, SIGNAL(textEdited(QString)), window,
                     SLOT(OnProxyHostEditChanged(QString)));
    // The signal carries no value, so a slot that needs the port has to read it from
    // proxyPortEdit.
    QObject::connect(proxyPortEdit, SIGNAL(valueEdited()), window, SLOT(OnProxyPortEditChanged()));

    // Looks for window slots named on_object_signal, so the object names must be set by now. The
    // slots connected above do not follow that pattern and are not connected twice.
    QMetaObject::connectSlotsByName(window);
}

// Can be called again after a language change, but only once setupUi has run. Each call also
// empties the four status texts and the summary, while the icons keep their pixmaps.
void Ui_UiNetworkTestWindow::retranslateUi(QMainWindow* window) {
    // The context string and the source text together form the lookup key, so changing either one
    // detaches existing translations. Text with no translation comes back unchanged.
    auto tr = [](const char* text) {
        return QCoreApplication::translate("UiNetworkTestWindow", text, nullptr);
    };
    window->setWindowTitle(tr("MainWindow"));
    label->setText(tr("This application tests your network connection and the access to all the "
                      "services needed for the Softphone to run"));
    groupBox->setTitle(tr("HTTP/HTTPS Proxy Settings"));
    hTTPSProxyserverLabel->setText(tr("HTTPS Proxy server"));
    hTTPSProxyportLabel->setText(tr("HTTPS Proxy port"));
    proxyEnabledChk->setText(tr("Proxy Enabled"));
    proxyAutodetectChk->setText(tr("Proxy Autodetect"));
    saveProxySettingsBtn->setText(tr("Save Proxy Settings"));
    // The ports in these titles are display text; changing them does not alter what is tested.
    httpProtocolGroupbox->setTitle(tr("Web (HTTP): Outgoing TCP port 80"));
    label_6->setText(tr("Status:"));
    httpStatusLabel->setText(QString());
    httpsProtocolGroupbox->setTitle(tr("Web (HTTPS): Outgoing TCP port 443"));
    label_5->setText(tr("Status:"));
    httpsStatusLabel->setText(QString());
    groupBox_3->setTitle(tr("Voice (IAX2): Outgoing UDP port 4569"));
    label_12->setText(tr("Status:"));
    iaxStatusLabel->setText(QString());
    groupBox_4->setTitle(tr("Chat (Jabber): Outgoing TCP port 5222"));
    label_14->setText(tr("Status:"));
    jabberStatusLabel->setText(QString());
    groupBox_2->setTitle(tr("Network Test Result"));
    // The outer spaces belong to the translation key as well as to the label.
    runTestsBtn->setText(tr(" Run Network Test "));
    resultArrowLabel->setText(tr("-> Result:"));
    summaryMessageLabel->setText(QString());
}
