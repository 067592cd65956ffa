/*
 * Drives the real main window through its buttons and checks the server behind it, the log text
 * and which panels are enabled. Building a window already starts the server, so each test prepares
 * the folder, certificate and port first. Error messages and browser launches go through hooks in
 * the setup, which record them instead of opening anything. The closing tests check the control
 * class alone, without a window.
 */
#include "QtMainThreadDispatcher.h"
#include "uVantorel.h"

#include "support/FreePort.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vantorel::TfrmVantorel;

namespace {

// Each test runs in a folder holding a fresh qel.pem, as the program does.
class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        FOldDir = std::filesystem::current_path();
        // mkdtemp writes the folder name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qel-window-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDir = pattern;
        std::filesystem::current_path(FDir);
        qel::test::WriteSelfSignedPem("qel.pem", "localhost");
        // Registered before a test body builds its window, because the constructor starts the
        // server.
        qel::platform::gui::SetMainDispatcher(&FDispatcher);
    }
    void TearDown() override
    {
        // Windows are locals of the test bodies and are gone by now, so none of them outlives the
        // dispatcher's registration. The old folder is restored before the temporary one is
        // deleted.
        qel::platform::gui::SetMainDispatcher(nullptr);
        std::filesystem::current_path(FOldDir);
        std::filesystem::remove_all(FDir);
    }

    TfrmVantorel::Setup SetupOnPort(std::uint16_t port)
    {
        TfrmVantorel::Setup s;
        s.Port = QString::number(port);
        // Both hooks capture the fixture, which outlives the windows made in its tests.
        s.ShowError = [this](QWidget*, const QString& message) { Errors.push_back(message.toStdString()); };
        s.Launcher = [this](const std::vector<std::string>& candidates, const std::string& url) {
            Launches.push_back(candidates.front() + " " + url);
            return candidates.front();
        };
        return s;
    }

    static std::string Log(const TfrmVantorel& w) { return w.memoLog->toPlainText().toStdString(); }
    // The state is read from the panels as a user sees it: options are locked while the server
    // runs, and the browser buttons are locked while it doesn't. A mix of the two counts as
    // neither state.
    static bool Running(const TfrmVantorel& w)
    {
        return !w.pnlServerOptions->isEnabled() && w.pnlBrowsers->isEnabled();
    }
    static bool Stopped(const TfrmVantorel& w) { return w.pnlServerOptions->isEnabled() && !w.pnlBrowsers->isEnabled(); }

    std::vector<std::string> Errors;
    std::vector<std::string> Launches;

private:
    vantorel::QtMainThreadDispatcher FDispatcher;
    std::filesystem::path FOldDir, FDir;
};

} // namespace

TEST_F(WindowTest, ControlsHaveTheirCaptionsPositionsAndSizes)
{
    TfrmVantorel w(SetupOnPort(qel::test::FreePort()));
    EXPECT_EQ(w.windowTitle().toStdString(), "qelWebSockets RTCMultiConnection Demo");
    EXPECT_EQ(w.size(), QSize(531, 410));
    EXPECT_EQ(w.font().pointSize(), 8);
    // Positions are relative to each widget's parent, which is why txtHost and cboPages can both
    // be at 62, 27. A null caption skips the text check.
    struct Case {
        QWidget* widget;
        QRect where;
        const char* caption;
    } cases[] = {
        {w.memoLog, {16, 192, 505, 209}, nullptr},   {w.pnlServerActive, {16, 14, 106, 163}, nullptr},
        {w.btnStart, {16, 6, 75, 25}, "Start"},      {w.btnStop, {16, 130, 75, 25}, "Stop"},
        {w.pnlServerOptions, {128, 14, 266, 91}, nullptr}, {w.txtHost, {62, 27, 121, 21}, nullptr},
        {w.txtDefaultPort, {62, 54, 57, 21}, nullptr}, {w.pnlBrowsers, {400, 14, 121, 163}, nullptr},
        {w.btnChrome, {22, 7, 75, 25}, "Chrome"},    {w.btnFirefox, {22, 47, 75, 25}, "Firefox"},
        {w.btnSafari, {22, 87, 75, 25}, "Safari"},   {w.btnEdge, {22, 130, 75, 25}, "Edge"},
        {w.Panel1, {128, 111, 266, 66}, nullptr},    {w.cboPages, {62, 27, 145, 21}, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.widget->geometry(), c.where) << c.widget->objectName().toStdString();
        if (c.caption) {
            // The cast holds only for push buttons, so a caption may be given only for those rows.
            EXPECT_EQ(static_cast<QPushButton*>(c.widget)->text().toStdString(), c.caption);
        }
    }
    EXPECT_EQ(w.txtHost->text().toStdString(), "127.0.0.1");
    ASSERT_EQ(w.cboPages->count(), 3);
    EXPECT_EQ(w.cboPages->itemText(0).toStdString(), "Video-Conferencing");
    EXPECT_EQ(w.cboPages->itemText(1).toStdString(), "Screen-Sharing");
    EXPECT_EQ(w.cboPages->itemText(2).toStdString(), "Video-Broadcasting");
    EXPECT_EQ(w.cboPages->currentIndex(), 0);
    EXPECT_FALSE(w.cboPages->isEditable());
}

TEST_F(WindowTest, CreationStartsTheServerAndStopStartCycle)
{
    const auto port = qel::test::FreePort();
    TfrmVantorel w(SetupOnPort(port));
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_TRUE(Running(w));
    EXPECT_EQ(Log(w), "#Server Started: 127.0.0.1:" + std::to_string(port));
    {
        // Reading the subject needs a finished TLS handshake, so this shows that the certificate
        // written in SetUp is the one served. The block ends the connection before Stop is
        // pressed.
        qel::test::TestClient tls(port, true);
        EXPECT_NE(tls.PeerCertificateSubject().find("localhost"), std::string::npos);
    }
    // click() runs the connected handler before it returns, so the state can be checked at once.
    w.btnStop->click();
    EXPECT_TRUE(Stopped(w));
    // Stop empties the list of bindings, which is why the next start ends with one and not two.
    EXPECT_TRUE(w.Control().WSServer().Bindings().empty());
    // Listening here works only if the server let go of the port. The temporary socket is gone
    // after the statement, so Start can take the port again.
    EXPECT_NO_THROW(qel::platform::net::Socket::Listen({"127.0.0.1", port, false}, 1)) << "the port is free";
    w.btnStart->click();
    EXPECT_TRUE(Running(w));
    EXPECT_EQ(w.Control().WSServer().Bindings().size(), 1u);
    EXPECT_EQ(w.Control().RTCMultiConnection().Server.Port, port);
    EXPECT_EQ(Log(w), "#Server Started: 127.0.0.1:" + std::to_string(port) + "\n#Server Stopped\n#Server Started: 127.0.0.1:" +
                          std::to_string(port));
}

TEST_F(WindowTest, StopWhileStoppedStillLogsAndStartWhileRunningAddsABinding)
{
    const auto port = qel::test::FreePort();
    TfrmVantorel w(SetupOnPort(port));
    w.btnStart->click(); // running: a second binding, listener stays up
    // Construction added the first binding and the click the second, both for the same address.
    // The server keeps running and logs a second start line.
    EXPECT_EQ(w.Control().WSServer().Bindings().size(), 2u);
    EXPECT_TRUE(Running(w));
    w.btnStop->click();
    // The second press finds nothing running, yet it must write its own stop line and leave the
    // panels as they are.
    w.btnStop->click();
    EXPECT_EQ(Log(w), "#Server Started: 127.0.0.1:" + std::to_string(port) + "\n#Server Started: 127.0.0.1:" +
                          std::to_string(port) + "\n#Server Stopped\n#Server Stopped");
    EXPECT_TRUE(Stopped(w));
}

TEST_F(WindowTest, StartErrorsShowAMessageAndLeaveTheStoppedState)
{
    const auto busyPort = qel::test::FreePort();
    // Held until the end of the test, so the port stays taken when the second row tries it.
    auto busy = qel::platform::net::Socket::Listen({"127.0.0.1", busyPort, false}, 1);
    // The rows build on each other: the third removes the certificate for good and the fourth puts
    // a folder in its place. Rows that need a working certificate must come before them.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString port;
        const char* expected;
    } cases[] = {
        {"non-numeric port", [] {}, "84a3", "'84a3' is not a valid integer value"},
        {"port in use", [] {}, QString::number(busyPort), "already in use"},
        {"missing qel.pem", [] { std::filesystem::remove("qel.pem"); }, QString::number(qel::test::FreePort()),
         "Could not load certificate file \"qel.pem\""},
        {"unreadable qel.pem",
         [] {
             std::filesystem::remove("qel.pem");
             std::filesystem::create_directory("qel.pem");
         },
         QString::number(qel::test::FreePort()), "qel.pem"},
    };
    for (const auto& c : cases) {
        Errors.clear();
        c.prepare();
        // The port 0 is only a filler. The port field is text, so the row's value can replace it
        // with something like 84a3 that is no number.
        auto setup = SetupOnPort(0);
        setup.Port = c.port;
        // The failing start happens inside the constructor, so the error has to be recorded by the
        // time the window exists. The window itself must survive it, stopped and with an empty
        // log.
        TfrmVantorel w(setup);
        ASSERT_EQ(Errors.size(), 1u) << c.name;
        EXPECT_NE(Errors[0].find(c.expected), std::string::npos) << c.name << ": " << Errors[0];
        EXPECT_TRUE(Stopped(w)) << c.name;
        EXPECT_EQ(Log(w), "") << c.name;
        EXPECT_FALSE(w.Control().WSServer().Active()) << c.name;
    }
}

TEST_F(WindowTest, NonNumericPortFailsBeforeAnyBindingIsAdded)
{
    auto setup = SetupOnPort(0);
    setup.Port = "port";
    TfrmVantorel w(setup);
    // The port text is converted before the server is touched, so a bad number leaves no binding
    // behind, unlike a certificate that fails to load.
    EXPECT_TRUE(w.Control().WSServer().Bindings().empty());
}

TEST_F(WindowTest, StartAfterAFailedStartSucceedsOnceTheCauseIsMended)
{
    const auto port = qel::test::FreePort();
    // Removed before the window is built, so that the automatic start is the one that fails.
    std::filesystem::remove("qel.pem");
    TfrmVantorel w(SetupOnPort(port));
    ASSERT_EQ(Errors.size(), 1u);
    qel::test::WriteSelfSignedPem("qel.pem", "localhost");
    // The failed press left its binding in the list; the same address listed twice is opened once.
    w.btnStart->click();
    // Still one error, the one from construction: the second attempt added none.
    EXPECT_EQ(Errors.size(), 1u);
    // One binding is left from the failed start and one comes from the click.
    EXPECT_EQ(w.Control().WSServer().Bindings().size(), 2u);
    EXPECT_TRUE(Running(w));
    EXPECT_NO_THROW(qel::test::TestClient(port, true));
}

TEST_F(WindowTest, BrowserButtonsOpenTheChosenPageByProgramName)
{
    const auto port = qel::test::FreePort();
    TfrmVantorel w(SetupOnPort(port));
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    w.btnChrome->click();
    w.cboPages->setCurrentIndex(1);
    w.btnFirefox->click();
    w.cboPages->setCurrentIndex(2);
    w.btnEdge->click();
    // Clears the selection. The page then falls back to the first one, so Safari gets the same
    // page as Chrome did with index 0.
    w.cboPages->setCurrentIndex(-1);
    w.btnSafari->click();
    const std::vector<std::string> expected = {
        "chrome " + base + "/RTCMultiConnection-VideoConferencing.html",
        "firefox " + base + "/RTCMultiConnection-ScreenSharing.html",
        "msedge " + base + "/RTCMultiConnection-VideoBroadcasting.html",
        "safari " + base + "/RTCMultiConnection-VideoConferencing.html",
    };
    // The whole list is compared, so each click must launch exactly once and in this order.
    EXPECT_EQ(Launches, expected);
}

TEST_F(WindowTest, MissingBrowserLogsOneLine)
{
    auto setup = SetupOnPort(qel::test::FreePort());
    // An empty name means that no candidate could be started, which makes the window log the
    // browser as missing.
    setup.Launcher = [](const std::vector<std::string>&, const std::string&) { return std::string(); };
    TfrmVantorel w(setup);
    w.btnSafari->click();
    // The leading line break shows that the message has a line of its own after the start line. It
    // names the browser asked for.
    EXPECT_NE(Log(w).find("\n#Browser not found: safari"), std::string::npos) << Log(w);
}

TEST(ServerControl, BrowserCandidatesTryTheUsualLinuxNames)
{
    using C = vantorel::TVantorelServerControl;
    // The name asked for stays first, and the names used on Linux follow as further candidates.
    // Firefox has no other name to try.
    EXPECT_EQ(C::BrowserCandidates("chrome"), (std::vector<std::string>{"chrome", "google-chrome", "chromium"}));
    EXPECT_EQ(C::BrowserCandidates("msedge"), (std::vector<std::string>{"msedge", "microsoft-edge"}));
    EXPECT_EQ(C::BrowserCandidates("firefox"), (std::vector<std::string>{"firefox"}));
}

TEST(ServerControl, StrToIntAcceptsOnlyWholeIntegers)
{
    using C = vantorel::TVantorelServerControl;
    EXPECT_EQ(C::StrToInt("8443"), 8443);
    EXPECT_EQ(C::StrToInt("-1"), -1);
    // The whole text must be a number: blanks at either end, a fraction and a hexadecimal prefix
    // are refused, not cut off. The last value has only digits but doesn't fit in 32 bits.
    for (const char* bad : {"", " 8443", "8443 ", "84.3", "0x10", "99999999999"})
        EXPECT_THROW(C::StrToInt(bad), std::invalid_argument) << bad;
}

TEST(ServerControl, WindowSettingsOfTheServer)
{
    vantorel::TVantorelServerControl control;
    auto& s = control.WSServer();
    // This is the component's own port before any start; the window takes the port to listen on
    // from its text field.
    EXPECT_EQ(s.Port(), 443);
    EXPECT_TRUE(s.SSL());
    // One PEM file serves as certificate, key and root certificate, so replacing or removing
    // qel.pem affects all three. The name is relative and depends on the current folder.
    EXPECT_EQ(s.SSLOptions().CertFile, "qel.pem");
    EXPECT_EQ(s.SSLOptions().KeyFile, "qel.pem");
    EXPECT_EQ(s.SSLOptions().RootCertFile, "qel.pem");
    EXPECT_TRUE(s.Options().HTMLFiles);
    EXPECT_EQ(s.Extensions().PerMessage_Deflate().MemLevel(), 1);
    EXPECT_EQ(s.FallBack().ServerSentEvents.Retry, 3);
    EXPECT_EQ(s.NotifyEvents(), qel::neAsynchronous);
}
