/*
 * Declares the window that puts a TVantorelServerControl behind buttons, edit fields and a log. A
 * Setup carries the start values and optional replacements for the error display and the launcher.
 * The server logic stays in the control, and the slots only pass texts to it and update the
 * panels.
 */
#pragma once
// The control window.
#include "VantorelServerControl.h"

#include <QWidget>
#include <functional>

class QComboBox;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace vantorel {

class TfrmVantorel : public QWidget {
    Q_OBJECT
public:
    using ErrorPresenter = std::function<void(QWidget* owner, const QString& message)>;

    struct Setup {
        QString Host = "127.0.0.1";
        QString Port = "8443";
        ServerChoices Server;
        // How a start error is shown; a message box unless replaced.
        ErrorPresenter ShowError;
        // Replaces the program launcher of the browser buttons when set.
        TVantorelServerControl::Launcher Launcher;
    };

    explicit TfrmVantorel(Setup setup);
    TfrmVantorel() : TfrmVantorel(Setup{}) {}
    ~TfrmVantorel() override;

    TVantorelServerControl& Control() { return FControl; }
    QString GetPagePath() const;

    // CreateControls fills these pointers. Qt's parent-child tree owns the widgets, so they must
    // not be deleted through them.
    QFrame* pnlServer = nullptr;
    QPlainTextEdit* memoLog = nullptr;
    QFrame* pnlServerActive = nullptr;
    QPushButton* btnStart = nullptr;
    QPushButton* btnStop = nullptr;
    QFrame* pnlServerOptions = nullptr;
    QLineEdit* txtHost = nullptr;
    QLineEdit* txtDefaultPort = nullptr;
    QFrame* pnlBrowsers = nullptr;
    QPushButton* btnChrome = nullptr;
    QPushButton* btnFirefox = nullptr;
    QPushButton* btnSafari = nullptr;
    QPushButton* btnEdge = nullptr;
    QFrame* Panel1 = nullptr;
    QComboBox* cboPages = nullptr;

public slots:
    void btnStartClick();
    void btnStopClick();
    // The names go through BrowserCandidates, which adds alternatives for "chrome" and "msedge"
    // and tries the other two as they are.
    void btnChromeClick() { OpenBrowser("chrome"); }
    void btnEdgeClick() { OpenBrowser("msedge"); }
    void btnFirefoxClick() { OpenBrowser("firefox"); }
    void btnSafariClick() { OpenBrowser("safari"); }

private:
    void FormCreate();
    void CreateControls();
    void OpenBrowser(const std::string& programName);
    void AppendLog(const std::string& line);
    void ShowError(const QString& message);

    TVantorelServerControl FControl;
    // Never empty after construction: without a replacement in the Setup it holds the message box
    // function.
    ErrorPresenter FShowError;
};

} // namespace vantorel
