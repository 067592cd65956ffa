// auth_server: a WebSocket echo server and small web server that lets in only clients that
// prove who they are.
//
//   auth_server [--host 127.0.0.1] [--port 9002] [--cert FILE --key FILE] [--users FILE]
//               [--basic] [--url] [--allow-non-auth] [--jwt-secret-file FILE]
//               [--jwt-rsa-key FILE] [--jwt-ec-key FILE]
//               [--oauth2-app NAME --oauth2-redirect URI --oauth2-credentials FILE]
//               [--oauth2-public-app NAME] [--log FILE]
//
// --users: lines "name=password"; they sign in with Basic (--basic), in the path
//   (/qel/auth/url/NAME/PASSWORD, --url), through the session endpoint
//   (/qel/req/auth/session/NAME/PASSWORD, then /qel/auth/session/ID) and on the OAuth2 sign-in page.
// --jwt-secret-file: HS256/384/512 tokens signed with the file's content (without a trailing line
//   break) are accepted as "Authorization: Bearer" on upgrades and on every HTTP request.
// --jwt-rsa-key, --jwt-ec-key: PEM public keys for RS256/384/512 and ES256/384/512 tokens.
// --oauth2-app: registers one OAuth2 application (needs --cert: the endpoints are served over TLS)
//   and writes its client_id and client_secret to --oauth2-credentials (mode 0600) as two lines.
// --oauth2-public-app: registers a second, public application (PKCE required, no secret asked) with
//   the same redirect address; its client_id is the credentials file's third line.
// --log: the traffic log, with every credential redacted.
// Secrets are read from files so they never show in the process list; nothing secret is printed.
// GET /whoami answers how the caller signed in. It runs until SIGINT or SIGTERM.
#include "ExampleArguments.h"
#include "ExampleRun.h"
#include "qelHTTP_JWT_Server.h"
#include "qelHTTP_OAuth2_Server.h"
#include "qelWebSocket_Server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Settings {
    example::Listening Listen{"127.0.0.1", 9002, {}, {}};
    std::string UsersFile, JWTSecretFile, JWTRSAKey, JWTECKey, OAuth2App, OAuth2PublicApp, OAuth2Redirect,
        OAuth2Credentials, Log;
    bool Basic = false, URL = false, AllowNonAuth = false;
};

[[noreturn]] void Usage(const std::string& error)
{
    std::cerr << error << "\nusage: auth_server [--host H] [--port P] [--cert FILE --key FILE] [--users FILE]"
              << " [--basic] [--url] [--allow-non-auth] [--jwt-secret-file FILE] [--jwt-rsa-key FILE]"
              << " [--jwt-ec-key FILE]"
              << " [--oauth2-app NAME --oauth2-redirect URI --oauth2-credentials FILE] [--oauth2-public-app NAME]"
              << " [--log FILE]\n";
    std::exit(2);
}

Settings Parse(int argc, char** argv)
{
    Settings s;
    for (example::Arguments a(argc, argv, Usage); a.Next();) {
        if (s.Listen.Take(a)) continue;
        else if (a.Is("--users")) s.UsersFile = a.Value();
        else if (a.Is("--basic")) s.Basic = true;
        else if (a.Is("--url")) s.URL = true;
        else if (a.Is("--allow-non-auth")) s.AllowNonAuth = true;
        else if (a.Is("--jwt-secret-file")) s.JWTSecretFile = a.Value();
        else if (a.Is("--jwt-rsa-key")) s.JWTRSAKey = a.Value();
        else if (a.Is("--jwt-ec-key")) s.JWTECKey = a.Value();
        else if (a.Is("--oauth2-app")) s.OAuth2App = a.Value();
        else if (a.Is("--oauth2-public-app")) s.OAuth2PublicApp = a.Value();
        else if (a.Is("--oauth2-redirect")) s.OAuth2Redirect = a.Value();
        else if (a.Is("--oauth2-credentials")) s.OAuth2Credentials = a.Value();
        else if (a.Is("--log")) s.Log = a.Value();
        else a.Unknown();
    }
    s.Listen.Check(Usage);
    if (!s.OAuth2App.empty() && (!s.Listen.TLS() || s.OAuth2Redirect.empty() || s.OAuth2Credentials.empty()))
        Usage("--oauth2-app needs --cert, --oauth2-redirect and --oauth2-credentials");
    if (!s.OAuth2PublicApp.empty() && s.OAuth2App.empty())
        Usage("--oauth2-public-app needs --oauth2-app");
    return s;
}

std::string ReadFile(const std::string& aName)
{
    std::ifstream in(aName, std::ios::binary);
    if (!in)
        Usage("cannot read " + aName);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
        content.pop_back();
    return content;
}

std::vector<std::string> Lines(const std::string& aText)
{
    std::vector<std::string> lines;
    std::istringstream in(aText);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line.back() == '\r' ? line.substr(0, line.size() - 1) : line);
    return lines;
}

// The user list's verdict, as the server's own check gives it, for the OAuth2 sign-in page.
bool KnownUser(const std::vector<std::string>& aUsers, const std::string& aUser, const std::string& aPassword)
{
    for (const auto& line : aUsers)
        if (line == aUser + "=" + aPassword)
            return true;
    return false;
}

std::string HowSignedIn(qel::TqelWSConnection* aConnection)
{
    static const char* const kinds[] = {"none", "session", "url", "basic", "oauth2", "jwt"};
    auto& auth = static_cast<qel::TqelWSConnectionServer*>(aConnection)->Authentication();
    return std::string(kinds[auth.AuthType]) + (auth.User.empty() ? "" : " " + auth.User);
}

// Readable by the owner only, created afresh; one line each.
void WriteCredentials(const std::string& aFile, const std::vector<std::string>& aLines)
{
    std::string text;
    for (const auto& line : aLines)
        text += line + "\n";
    ::unlink(aFile.c_str());
    const int fd = ::open(aFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Usage("cannot write " + aFile);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    const Settings s = Parse(argc, argv);
    example::StopAndEventLoop run(qel::neNoSync);
    qel::TqelHTTPComponentServer_JWT jwt;
    qel::TqelHTTPComponentServer_OAuth2 oauth2;
    qel::TqelWebSocketHTTPServer server;
    server.SetNotifyEvents(qel::neNoSync);
    s.Listen.ApplyTo(server);
    if (!s.Log.empty()) {
        server.LogFile().Enabled = true;
        server.LogFile().FileName = s.Log;
    }
    const auto users = s.UsersFile.empty() ? std::vector<std::string>() : Lines(ReadFile(s.UsersFile));
    auto& auth = server.Authentication();
    auth.Enabled = true;
    auth.AllowNonAuth = s.AllowNonAuth;
    auth.AuthUsers = users;
    auth.Basic.Enabled = s.Basic;
    auth.URL.Enabled = s.URL;
    auto& algorithms = jwt.JWTOptions().Algorithms;
    if (!s.JWTSecretFile.empty())
        algorithms.HS.Secret = ReadFile(s.JWTSecretFile);
    if (!s.JWTRSAKey.empty())
        algorithms.RS.PublicKey = Lines(ReadFile(s.JWTRSAKey));
    if (!s.JWTECKey.empty())
        algorithms.ES.PublicKey = Lines(ReadFile(s.JWTECKey));
    if (!s.JWTSecretFile.empty() || !s.JWTRSAKey.empty() || !s.JWTECKey.empty())
        auth.JWT.JWT = &jwt;
    if (!s.OAuth2App.empty()) {
        std::string clientSecret, clientId, publicSecret, publicId;
        oauth2.RegisterApp(s.OAuth2App, s.OAuth2Redirect, clientSecret, clientId);
        std::vector<std::string> credentials = {clientId, clientSecret};
        if (!s.OAuth2PublicApp.empty() && oauth2.RegisterApp(s.OAuth2PublicApp, s.OAuth2Redirect, publicSecret, publicId)) {
            oauth2.GetApp(s.OAuth2PublicApp)->Public = true;
            credentials.push_back(publicId);
        }
        WriteCredentials(s.OAuth2Credentials, credentials);
        oauth2.SetOnOAuth2Authentication([&users](qel::TqelWSConnection*, qel::TqelHTTPOAuth2Request*,
                                                  const std::string& user, const std::string& password,
                                                  bool& ok) { ok = KnownUser(users, user, password); });
        auth.OAuth.OAuth2 = &oauth2;
    }
    server.SetOnMessage([](qel::TqelWSConnection* c, const std::string& text) { c->WriteData(text); });
    server.SetOnCommandGet([](qel::TqelWSConnection* c, const qel::platform::http::Request& request,
                              qel::platform::http::Response& response) {
        response = request.Document == "/whoami" ? qel::platform::http::TextResponse(200, HowSignedIn(c))
                                                 : qel::platform::http::TextResponse(404, "Not Found");
    });
    return example::RunServer(server, run, "auth_server", s.Listen.Where());
}
