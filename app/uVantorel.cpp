/*
 * Builds the fixed-size control window and connects its buttons to a TVantorelServerControl. The
 * constructor creates the widgets, passes the setup on to the control and then presses Start
 * itself, so the server is started before the window is shown. Start and Stop read the edit
 * fields, report exceptions through FShowError and switch the option and browser panels only on
 * success. Log lines from the control come back through a callback into the memo.
 */
#include "uVantorel.h"

#include "IceServersFile.h"

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

namespace vantorel {

namespace {

// The coordinates in CreateControls are absolute and fit this size: the log ends at x = 16 + 505 =
// 521 and y = 192 + 209 = 401. A change here needs the panels moved as well.
constexpr int kClientWidth = 531;
constexpr int kClientHeight = 410;

// The parent owns the panel and deletes it, as with the other Make helpers. Coordinates are
// relative to that parent.
QFrame* MakePanel(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setGeometry(x, y, w, h);
    return panel;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int x, int y)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(x, y, 75, 25);
    return button;
}

QLabel* MakeLabel(QWidget* parent, const char* caption, int x, int y, bool bold = false)
{
    auto* label = new QLabel(caption, parent);
    label->move(x, y);
    if (bold) {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
    }
    // Must follow the font change, because bold text is wider and would be cut off at the size
    // measured before.
    label->adjustSize();
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, int x, int y, int w)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    edit->setGeometry(x, y, w, 21);
    return edit;
}

QFont WindowFont()
{
    // Tahoma where installed; otherwise Qt picks the nearest sans-serif face.
    QFont font("Tahoma", 8);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

void ShowMessageBox(QWidget* owner, const QString& message)
{
    // Modal: the call returns only after the user has closed the box. Without an owner the title
    // is empty.
    QMessageBox::critical(owner, owner ? owner->windowTitle() : QString(), message);
}

} // namespace

TfrmVantorel::TfrmVantorel(Setup setup) : FShowError(setup.ShowError ? setup.ShowError : ShowMessageBox)
{
    setObjectName("frmVantorel");
    setWindowTitle("qelWebSockets RTCMultiConnection Demo");
    // Set before the controls exist, so that the labels inherit this font when they measure
    // themselves.
    setFont(WindowFont());
    setFixedSize(kClientWidth, kClientHeight);
    CreateControls();
    // Replaces the texts CreateControls put in, and has to come before FormCreate, which reads
    // both fields.
    txtHost->setText(setup.Host);
    txtDefaultPort->setText(setup.Port);
    // An empty launcher is not passed on, which keeps the control's default one in place.
    if (setup.Launcher)
        FControl.SetLauncher(setup.Launcher);
    // Connected before the server starts, so the messages of the first start reach the memo too.
    // The callback captures this window, which owns the control.
    FControl.SetLog([this](const std::string& line) { AppendLog(line); });
    FControl.LoadIceServers(ProgramFolder() / kIceServersFileName);
    FControl.Choose(setup.Server);
    // Without a screen the position is left to the window system. Otherwise half the client size
    // is subtracted: rect().center() is (265, 204) for 531 x 410.
    if (auto* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

// The members are destroyed before the QWidget base deletes the child widgets, so memoLog still
// exists while FControl shuts the server down.
TfrmVantorel::~TfrmVantorel() = default;

void TfrmVantorel::CreateControls()
{
    pnlServer = MakePanel(this, "pnlServer", 0, 0, kClientWidth, kClientHeight);
    // Undoes the border MakePanel gives, since this panel fills the whole window and only holds
    // the others.
    pnlServer->setFrameShape(QFrame::NoFrame);

    memoLog = new QPlainTextEdit(pnlServer);
    memoLog->setObjectName("memoLog");
    memoLog->setGeometry(16, 192, 505, 209);
    memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    pnlServerActive = MakePanel(pnlServer, "pnlServerActive", 16, 14, 106, 163);
    btnStart = MakeButton(pnlServerActive, "btnStart", "Start", 16, 6);
    btnStop = MakeButton(pnlServerActive, "btnStop", "Stop", 16, 130);

    pnlServerOptions = MakePanel(pnlServer, "pnlServerOptions", 128, 14, 266, 91);
    MakeLabel(pnlServerOptions, "Server Options", 8, 6, true);
    MakeLabel(pnlServerOptions, "Host:", 16, 30);
    MakeLabel(pnlServerOptions, "Port:", 16, 57);
    txtHost = MakeEdit(pnlServerOptions, "txtHost", "127.0.0.1", 62, 27, 121);
    txtDefaultPort = MakeEdit(pnlServerOptions, "txtDefaultPort", "8443", 62, 54, 57);

    pnlBrowsers = MakePanel(pnlServer, "pnlBrowsers", 400, 14, 121, 163);
    // Disabling the panel disables its buttons too; they open up once a start has succeeded.
    pnlBrowsers->setEnabled(false);
    btnChrome = MakeButton(pnlBrowsers, "btnChrome", "Chrome", 22, 7);
    btnFirefox = MakeButton(pnlBrowsers, "btnFirefox", "Firefox", 22, 47);
    btnSafari = MakeButton(pnlBrowsers, "btnSafari", "Safari", 22, 87);
    btnEdge = MakeButton(pnlBrowsers, "btnEdge", "Edge", 22, 130);

    Panel1 = MakePanel(pnlServer, "Panel1", 128, 111, 266, 66);
    MakeLabel(Panel1, "Options", 8, 6, true);
    MakeLabel(Panel1, "Page:", 16, 30);
    cboPages = new QComboBox(Panel1);
    cboPages->setObjectName("cboPages");
    cboPages->setGeometry(62, 27, 145, 21);
    // The order must match the switch in TVantorelServerControl::GetPagePath, which receives the
    // index: 1 is screen sharing, 2 is broadcasting.
    cboPages->addItems({"Video-Conferencing", "Screen-Sharing", "Video-Broadcasting"});
    cboPages->setCurrentIndex(0);

    connect(btnStart, &QPushButton::clicked, this, &TfrmVantorel::btnStartClick);
    connect(btnStop, &QPushButton::clicked, this, &TfrmVantorel::btnStopClick);
    connect(btnChrome, &QPushButton::clicked, this, &TfrmVantorel::btnChromeClick);
    connect(btnFirefox, &QPushButton::clicked, this, &TfrmVantorel::btnFirefoxClick);
    connect(btnSafari, &QPushButton::clicked, this, &TfrmVantorel::btnSafariClick);
    connect(btnEdge, &QPushButton::clicked, this, &TfrmVantorel::btnEdgeClick);
}

void TfrmVantorel::FormCreate()
{
    btnStartClick();
}

void TfrmVantorel::btnStartClick()
{
    // An error ends the press here: no log line, the panels keep their state.
    try {
        if (!FControl.Start(txtHost->text().toStdString(), txtDefaultPort->text().toStdString()))
            return;
    } catch (const std::exception& e) {
        ShowError(QString::fromStdString(e.what()));
        return;
    }
    // Locks the host and port fields while the server runs, so the browser buttons build their URL
    // from the texts it was started with.
    pnlServerOptions->setEnabled(false);
    pnlBrowsers->setEnabled(true);
}

void TfrmVantorel::btnStopClick()
{
    try {
        // When the server is still active after the attempt, the panels stay in their running
        // state.
        if (!FControl.Stop())
            return;
    } catch (const std::exception& e) {
        ShowError(QString::fromStdString(e.what()));
        return;
    }
    pnlServerOptions->setEnabled(true);
    pnlBrowsers->setEnabled(false);
}

QString TfrmVantorel::GetPagePath() const
{
    return QString::fromStdString(FControl.GetPagePath(cboPages->currentIndex()));
}

void TfrmVantorel::OpenBrowser(const std::string& programName)
{
    // The page is read at each press, so another page can be chosen without a restart.
    const std::string url = FControl.BrowserURL(txtHost->text().toStdString(),
                                                txtDefaultPort->text().toStdString(), cboPages->currentIndex());
    FControl.OpenBrowser(programName, url);
}

void TfrmVantorel::AppendLog(const std::string& line)
{
    // Widgets may be touched only on the GUI thread, so Start, Stop and OpenBrowser of the control
    // must be called there. Each call adds a paragraph, so the line needs no line break.
    memoLog->appendPlainText(QString::fromStdString(line));
}

void TfrmVantorel::ShowError(const QString& message)
{
    FShowError(this, message);
}

} // namespace vantorel
