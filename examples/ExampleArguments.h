#pragma once
// What the example servers' command lines share: walking the options, the listening address
// (--host, --port, and --cert with --key for TLS) and the --notify choice.
#include "qelWebSocket_Server.h"

#include <cstdint>
#include <map>
#include <string>

namespace example {

using UsageFunction = void (*)(const std::string& aError); // prints the usage and exits

class Arguments {
public:
    Arguments(int argc, char** argv, UsageFunction aUsage) : FArgc(argc), FArgv(argv), FUsage(aUsage) {}

    // Moves to the next option; false after the last.
    bool Next()
    {
        if (++FIndex >= FArgc)
            return false;
        FOption = FArgv[FIndex];
        return true;
    }
    const std::string& Option() const { return FOption; }
    bool Is(const char* aName) const { return FOption == aName; }
    // The argument after the option.
    std::string Value()
    {
        if (FIndex + 1 >= FArgc)
            FUsage("missing value after " + FOption);
        return FArgv[++FIndex];
    }
    // nosync, async or sync.
    qel::TwsNotifyEvent NotifyValue()
    {
        static const std::map<std::string, qel::TwsNotifyEvent> modes = {
            {"nosync", qel::neNoSync}, {"async", qel::neAsynchronous}, {"sync", qel::neSynchronous}};
        const auto it = modes.find(Value());
        if (it == modes.end())
            FUsage(FOption + " takes nosync, async or sync");
        return it->second;
    }
    void Unknown() const { FUsage("unknown option " + FOption); }

private:
    int FArgc;
    char** FArgv;
    UsageFunction FUsage;
    int FIndex = 0;
    std::string FOption;
};

struct Listening {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 0;
    std::string Cert, Key;

    // Takes the current option when it is --host, --port, --cert or --key.
    bool Take(Arguments& aArgs)
    {
        if (aArgs.Is("--host")) Host = aArgs.Value();
        else if (aArgs.Is("--port")) Port = static_cast<std::uint16_t>(std::stoi(aArgs.Value()));
        else if (aArgs.Is("--cert")) Cert = aArgs.Value();
        else if (aArgs.Is("--key")) Key = aArgs.Value();
        else return false;
        return true;
    }
    bool TLS() const { return !Cert.empty(); }
    // "host:port", and " (TLS)" with TLS.
    std::string Where() const { return Host + ":" + std::to_string(Port) + (TLS() ? " (TLS)" : ""); }
    void Check(UsageFunction aUsage) const
    {
        if (Cert.empty() != Key.empty())
            aUsage("--cert and --key go together");
    }
    void ApplyTo(qel::TqelWSServer_Indy_Base& aServer) const
    {
        aServer.SetPort(Port);
        aServer.Bindings().push_back({Host, Port, Host.find(':') != std::string::npos ? qel::ipV6 : qel::ipV4});
        if (TLS()) {
            aServer.SSLOptions().CertFile = Cert;
            aServer.SSLOptions().KeyFile = Key;
            aServer.SetSSL(true);
        }
    }
};

} // namespace example
