/*
 * Checks the server's option objects on their own, without starting a server: their default
 * values, the setters that adjust what they are given, and copying. For the defaults, a Tree
 * creates the objects, NumberDefaults and TextDefaults flatten their fields into rows of name,
 * actual and expected value, and one test compares the rows. The other tests build their own
 * objects, so no state is shared and their order does not matter. The copy tests change the source
 * afterwards or start from values that differ from the defaults, so that a shared or forgotten
 * field shows up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qelWebSocket_Server_Options.h"

using namespace qel;

namespace {

// Every option object of the server, as freshly created.
struct Tree {
    // The members are left to their own default constructors. Setting anything here would make the
    // defaults test compare values that this struct chose.
    TqelWSOptionsServer Options;
    TqelWSSecurity_Options SecurityOptions;
    TqelWSQueueServer_Options QueueOptions;
    TqelWSSpecifications Specifications;
    TqelWSExtensions Extensions;
    TqelWSHeartBeat_Options HeartBeat;
    TqelTCPKeepAlive TCPKeepAlive;
    TqelWSWatchDogServer_Options WatchDog;
    TqelWSOptimization_Options Optimizations;
    TqelWSLogFile LogFile;
    TqelWSThrottle Throttle;
    TqelWSSSL_Options SSLOptions;
    TqelWSThreadPool_Options ThreadPoolOptions;
    TqelWSIOHandler_Options IOHandlerOptions;
    TqelWSFallBack_Options FallBack;
    TqelWSAuthenticationServer_Options Authentication;
    TqelWSLoadBalancerServer_Options LoadBalancer;
    TqelWSHTTP2Server_Options HTTP2Options;
    TqelHTTPUploadFilesServer HTTPUploadFiles;
    TqelSocketBinding Binding;
};

// Flags, enumerators, counts and sizes are all widened to 64 bits, so that one vector and one
// comparison serve them all. A flag that is on is therefore reported as 1 in a failure message.
struct NumberRow {
    // Printed when a row fails. The rows share one EXPECT inside a loop, so without the name a
    // failure would not tell which option is wrong.
    const char* Name;
    std::int64_t Actual;
    std::int64_t Expected;
};

// Text has rows of its own because it cannot be widened to a number. Both strings are owned
// copies, so a row does not depend on the tree it was read from.
struct TextRow {
    const char* Name;
    std::string Actual;
    std::string Expected;
};

// Takes the tree as const, so a row can read a field or a const getter but cannot change an option
// on the way. Brace initialisation rejects narrowing, which is why the size() values are cast to a
// signed 64-bit number first. A pointer is compared with nullptr, so its row holds 0 when unset.
std::vector<NumberRow> NumberDefaults(const Tree& t) {
    // A new option gets a row here or in TextDefaults, as nothing else in this test would notice
    // that it is missing. Extensions.Mode is appNone for a free-standing object, while the server
    // component reports appServer for its own Extensions. 2147483647 is the largest signed 32-bit
    // value, and 1073741824 is 1024 * 1024 * 1024.
    return {
        {"Options.CleanDisconnect", t.Options.CleanDisconnect, false},
        {"Options.FragmentedMessages", t.Options.FragmentedMessages, frgOnlyBuffer},
        {"Options.HTMLFiles", t.Options.HTMLFiles, false},
        {"Options.JavascriptFiles", t.Options.JavascriptFiles, true},
        {"Options.ReadTimeOut", t.Options.ReadTimeOut(), 10},
        {"Options.WriteTimeOut", t.Options.WriteTimeOut, 0},
        {"Options.RaiseDisconnectExceptions", t.Options.RaiseDisconnectExceptions, true},
        {"Options.ValidateUTF8", t.Options.ValidateUTF8, false},
        {"QueueOptions.Text.Level", t.QueueOptions.Text.Level, qmNone},
        {"QueueOptions.Binary.Level", t.QueueOptions.Binary.Level, qmNone},
        {"QueueOptions.Ping.Level", t.QueueOptions.Ping.Level, qmNone},
        {"Specifications.RFC6455", t.Specifications.RFC6455, true},
        {"Specifications.Drafts.Hixie76", t.Specifications.Drafts.Hixie76, true},
        {"Specifications.RFC8441", t.Specifications.RFC8441, false},
        {"Extensions.Mode", t.Extensions.Mode(), appNone},
        {"Extensions.DeflateFrame.Enabled", t.Extensions.DeflateFrame().Enabled(), false},
        {"Extensions.DeflateFrame.WindowBits", t.Extensions.DeflateFrame().WindowBits(), 15},
        {"Extensions.PerMessage_Deflate.Enabled", t.Extensions.PerMessage_Deflate().Enabled(), false},
        {"Extensions.PerMessage_Deflate.ServerMaxWindowBits", t.Extensions.PerMessage_Deflate().ServerMaxWindowBits(), 15},
        {"Extensions.PerMessage_Deflate.ClientMaxWindowBits", t.Extensions.PerMessage_Deflate().ClientMaxWindowBits(), 15},
        {"Extensions.PerMessage_Deflate.ServerNoContextTakeOver", t.Extensions.PerMessage_Deflate().ServerNoContextTakeOver(), false},
        {"Extensions.PerMessage_Deflate.ClientNoContextTakeOver", t.Extensions.PerMessage_Deflate().ClientNoContextTakeOver(), false},
        {"Extensions.PerMessage_Deflate.MemLevel", t.Extensions.PerMessage_Deflate().MemLevel(), 9},
        {"HeartBeat.Enabled", t.HeartBeat.Enabled, false},
        {"HeartBeat.Interval", t.HeartBeat.Interval, 300},
        {"HeartBeat.Timeout", t.HeartBeat.Timeout, 0},
        {"TCPKeepAlive.Enabled", t.TCPKeepAlive.Enabled, false},
        {"TCPKeepAlive.Time", t.TCPKeepAlive.Time, 7200000},
        {"TCPKeepAlive.Interval", t.TCPKeepAlive.Interval, 1000},
        {"WatchDog.Enabled", t.WatchDog.Enabled, false},
        {"WatchDog.Interval", t.WatchDog.Interval, 60},
        {"WatchDog.Attempts", t.WatchDog.Attempts, 0},
        {"WatchDog.Monitor.Enabled", t.WatchDog.Monitor.Enabled, false},
        {"WatchDog.Monitor.Timeout", t.WatchDog.Monitor.Timeout, 10},
        {"Optimizations.Connections.Enabled", t.Optimizations.Connections.Enabled, true},
        {"Optimizations.Connections.CacheSize", t.Optimizations.Connections.CacheSize, 100},
        {"Optimizations.Connections.GroupLevel", t.Optimizations.Connections.GroupLevel, 1},
        {"Optimizations.Channels.Enabled", t.Optimizations.Channels.Enabled, true},
        {"Optimizations.ConnectionsFree.Enabled", t.Optimizations.ConnectionsFree.Enabled, true},
        {"Optimizations.ConnectionsFree.Interval", t.Optimizations.ConnectionsFree.Interval, 60},
        {"LogFile.Enabled", t.LogFile.Enabled, false},
        {"LogFile.UnMaskFrames", t.LogFile.UnMaskFrames, true},
        {"Throttle.Enabled", t.Throttle.Enabled, false},
        {"Throttle.BitsPerSec", t.Throttle.BitsPerSec, 0},
        {"SSLOptions.VerifyCertificate", t.SSLOptions.VerifyCertificate, false},
        {"SSLOptions.VerifyDepth", t.SSLOptions.VerifyDepth, 0},
        {"SSLOptions.Version", t.SSLOptions.Version, tlsUndefined},
        {"SSLOptions.Port", t.SSLOptions.Port, 0},
        {"SSLOptions.OpenSSL_Options.APIVersion", t.SSLOptions.OpenSSL_Options.APIVersion, oslAPI_1_0},
        {"SSLOptions.OpenSSL_Options.LibPath", t.SSLOptions.OpenSSL_Options.LibPath, oslpNone},
        {"SSLOptions.OpenSSL_Options.ECDHE", t.SSLOptions.OpenSSL_Options.ECDHE, false},
        {"ThreadPoolOptions.MaxThreads", t.ThreadPoolOptions.MaxThreads, 0},
        {"ThreadPoolOptions.PoolSize", t.ThreadPoolOptions.PoolSize, 32},
        {"IOHandlerOptions.IOHandlerType", t.IOHandlerOptions.IOHandlerType, iohDefault},
        {"IOHandlerOptions.IOCP.IOCPThreads", t.IOHandlerOptions.IOCP.IOCPThreads, 8},
        {"IOHandlerOptions.IOCP.WorkOpThreads", t.IOHandlerOptions.IOCP.WorkOpThreads, 32},
        {"IOHandlerOptions.IOCP.TimeOut", t.IOHandlerOptions.IOCP.TimeOut, 10000},
        {"FallBack.Flash.Enabled", t.FallBack.Flash.Enabled, false},
        {"FallBack.ServerSentEvents.Enabled", t.FallBack.ServerSentEvents.Enabled, false},
        {"FallBack.ServerSentEvents.Retry", t.FallBack.ServerSentEvents.Retry, 3000},
        {"Authentication.Enabled", t.Authentication.Enabled, false},
        {"Authentication.AllowNonAuth", t.Authentication.AllowNonAuth, false},
        {"Authentication.AuthUsers.size", static_cast<std::int64_t>(t.Authentication.AuthUsers.size()), 0},
        {"Authentication.URL.Enabled", t.Authentication.URL.Enabled, true},
        {"Authentication.Session.Enabled", t.Authentication.Session.Enabled, true},
        {"Authentication.Basic.Enabled", t.Authentication.Basic.Enabled, false},
        {"Authentication.JWT.JWT", t.Authentication.JWT.JWT != nullptr, false},
        {"Authentication.OAuth.OAuth2", t.Authentication.OAuth.OAuth2 != nullptr, false},
        {"LoadBalancer.Enabled", t.LoadBalancer.Enabled, false},
        {"LoadBalancer.Port", t.LoadBalancer.Port, 0},
        {"LoadBalancer.AutoRestart", t.LoadBalancer.AutoRestart, 0},
        {"LoadBalancer.AutoRegisterBindings", t.LoadBalancer.AutoRegisterBindings, false},
        {"LoadBalancer.Bindings.size", static_cast<std::int64_t>(t.LoadBalancer.Bindings.size()), 0},
        {"HTTP2Options.Enabled", t.HTTP2Options.Enabled, false},
        {"HTTP2Options.AltSvc.Enabled", t.HTTP2Options.AltSvc.Enabled, true},
        {"HTTP2Options.Events.OnConnect", t.HTTP2Options.Events.OnConnect, false},
        {"HTTP2Options.Events.OnDisconnect", t.HTTP2Options.Events.OnDisconnect, false},
        {"HTTP2Options.FragmentedData", t.HTTP2Options.FragmentedData, h2fdOnlyBuffer},
        {"HTTP2Options.Settings.EnablePush", t.HTTP2Options.Settings.EnablePush, true},
        {"HTTP2Options.Settings.HeaderTableSize", t.HTTP2Options.Settings.HeaderTableSize, 4096},
        {"HTTP2Options.Settings.InitialWindowSize", t.HTTP2Options.Settings.InitialWindowSize, 65535},
        {"HTTP2Options.Settings.MaxConcurrentStreams", t.HTTP2Options.Settings.MaxConcurrentStreams, 2147483647},
        {"HTTP2Options.Settings.MaxFrameSize", t.HTTP2Options.Settings.MaxFrameSize, 16384},
        {"HTTP2Options.Settings.MaxHeaderListSize", t.HTTP2Options.Settings.MaxHeaderListSize, 2147483647},
        {"HTTP2Options.Settings.EnableConnectProtocol", t.HTTP2Options.Settings.EnableConnectProtocol, false},
        {"HTTPUploadFiles.MinSize", t.HTTPUploadFiles.MinSize, 0},
        {"HTTPUploadFiles.MaxSize", t.HTTPUploadFiles.MaxSize, 1073741824},
        {"HTTPUploadFiles.RemoveBoundaries", t.HTTPUploadFiles.RemoveBoundaries, true},
        {"HTTPUploadFiles.StreamType", t.HTTPUploadFiles.StreamType, pstMemoryStream},
        {"Binding.Port", t.Binding.Port, 0},
        {"Binding.IPVersion", t.Binding.IPVersion, ipV4},
    };
}

std::vector<TextRow> TextDefaults(const Tree& t) {
    // The last two rows do not read the tree. They hold the version constants, which the server
    // component reports too, so a version change has to be made here as well as in the component
    // test. Those constants are converted explicitly to build the row's string.
    return {
        {"SecurityOptions.OriginsAllowed", t.SecurityOptions.OriginsAllowed, ""},
        {"LogFile.FileName", t.LogFile.FileName, ""},
        {"SSLOptions.CertFile", t.SSLOptions.CertFile, ""},
        {"SSLOptions.KeyFile", t.SSLOptions.KeyFile, ""},
        {"SSLOptions.RootCertFile", t.SSLOptions.RootCertFile, ""},
        {"SSLOptions.Password", t.SSLOptions.Password, ""},
        {"FallBack.Flash.Domain", t.FallBack.Flash.Domain, "*"},
        {"FallBack.Flash.Ports", t.FallBack.Flash.Ports, "*"},
        {"LoadBalancer.Host", t.LoadBalancer.Host, ""},
        {"LoadBalancer.Guid", t.LoadBalancer.Guid, ""},
        {"HTTPUploadFiles.SaveDirectory", t.HTTPUploadFiles.SaveDirectory, ""},
        {"Binding.IP", t.Binding.IP, ""},
        {"LibraryVersion", std::string(LibraryVersion), "4.5.3"},
        {"ServerSoftware", std::string(ServerSoftware), "qelWebSockets 4.5.3"},
    };
}

} // namespace

TEST(ServerOptions, FreshTreeHoldsEveryDocumentedDefault) {
    const Tree t;
    // EXPECT lets the loop carry on after a mismatch, so one run lists every default that differs
    // and not just the first.
    for (const auto& row : NumberDefaults(t))
        EXPECT_EQ(row.Actual, row.Expected) << row.Name;
    for (const auto& row : TextDefaults(t))
        EXPECT_EQ(row.Actual, row.Expected) << row.Name;
}

// The limit applies to what is read back: anything below 1 is reported as 1, so 0 and -5 both read
// as 1, while 1 and 250 come back unchanged.
TEST(ServerOptions, ReadTimeOutOfZeroOrLessReadsBackAsOneAndStays) {
    struct Case { std::int32_t Set; std::int32_t Read; };
    // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit in a
    // 32-bit int, and the minus sign is applied only after the literal has its type.
    for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{-2147483647 - 1, 1}, Case{1, 1}, Case{250, 250}}) {
        TqelWSOptionsServer o;
        o.SetReadTimeOut(c.Set);
        EXPECT_EQ(o.ReadTimeOut(), c.Read) << "set " << c.Set;
        // Reading twice would reveal a getter that changes the stored value in a way that alters
        // the next result.
        EXPECT_EQ(o.ReadTimeOut(), c.Read) << "second read, set " << c.Set;
        TqelWSOptionsServer copy;
        // The copy is made by assignment into an object that held the default of 10, so a timeout
        // left out of the assignment would read as 10 and fail for all the cases.
        copy = o;
        EXPECT_EQ(copy.ReadTimeOut(), c.Read) << "copied, set " << c.Set;
    }
}

// The source values all differ from the defaults, so a field left out of the assignment shows up.
// JavascriptFiles, for example, starts as true and is set to false, and WriteTimeOut goes from 0
// to 777.
TEST(ServerOptions, AssigningOptionsCopiesAllEightValues) {
    TqelWSOptionsServer src;
    src.CleanDisconnect = true;
    src.FragmentedMessages = frgAll;
    src.HTMLFiles = true;
    src.JavascriptFiles = false;
    src.SetReadTimeOut(250);
    src.WriteTimeOut = 777;
    src.RaiseDisconnectExceptions = false;
    src.ValidateUTF8 = true;

    // Declared first and assigned on the next line, because writing both in one statement would
    // run the copy constructor and not the assignment operator.
    TqelWSOptionsServer dst;
    dst = src;
    EXPECT_TRUE(dst.CleanDisconnect);
    EXPECT_EQ(dst.FragmentedMessages, frgAll);
    EXPECT_TRUE(dst.HTMLFiles);
    EXPECT_FALSE(dst.JavascriptFiles);
    EXPECT_EQ(dst.ReadTimeOut(), 250);
    EXPECT_EQ(dst.WriteTimeOut, 777);
    EXPECT_FALSE(dst.RaiseDisconnectExceptions);
    EXPECT_TRUE(dst.ValidateUTF8);
}

// Covers four option types that contain further option objects. Each source gets a value in a
// nested object, is assigned to a fresh object and is then changed, so a copy that shared its
// children with the source would follow the change.
TEST(ServerOptions, NestedAssignCopiesChildrenAndKeepsNoReference) {
    TqelWSSSL_Options ssl;
    ssl.CertFile = "a.pem";
    ssl.OpenSSL_Options.ECDHE = true;
    TqelWSAuthenticationServer_Options auth;
    auth.AuthUsers = {"bob=secret"};
    auth.Basic.Enabled = true;
    TqelWSHTTP2Server_Options h2;
    // Well away from the default of 65535, so the copy cannot pass by merely keeping its own
    // initial value.
    h2.Settings.InitialWindowSize = 1048576;
    h2.Events.OnConnect = true;
    TqelWSWatchDogServer_Options dog;
    dog.Monitor.Timeout = 3;

    // The copies are again declared before they are assigned, to run the assignment operators.
    TqelWSSSL_Options sslCopy;
    sslCopy = ssl;
    TqelWSAuthenticationServer_Options authCopy;
    authCopy = auth;
    TqelWSHTTP2Server_Options h2Copy;
    h2Copy = h2;
    TqelWSWatchDogServer_Options dogCopy;
    dogCopy = dog;

    // These changes have to come after all four assignments. With a shared child, ECDHE would now
    // read false in the copy, and the Monitor timeout would read 99 where 3 is expected.
    ssl.CertFile = "b.pem";
    ssl.OpenSSL_Options.ECDHE = false;
    // Changes the list itself and not just one entry, so a copy that shared the vector would show
    // two users.
    auth.AuthUsers.push_back("eve=x");
    auth.Basic.Enabled = false;
    h2.Settings.InitialWindowSize = 1;
    h2.Events.OnConnect = false;
    dog.Monitor.Timeout = 99;

    EXPECT_EQ(sslCopy.CertFile, "a.pem");
    EXPECT_TRUE(sslCopy.OpenSSL_Options.ECDHE);
    EXPECT_EQ(authCopy.AuthUsers, std::vector<std::string>{"bob=secret"});
    EXPECT_TRUE(authCopy.Basic.Enabled);
    // The unsigned literal matches the type of the field and avoids comparing signed with
    // unsigned.
    EXPECT_EQ(h2Copy.Settings.InitialWindowSize, 1048576u);
    EXPECT_TRUE(h2Copy.Events.OnConnect);
    EXPECT_EQ(dogCopy.Monitor.Timeout, 3);
}

// The mode is set once on the parent, and the two extensions report it through their own Mode.
// Setting it on the parent alone would leave them at a mode that disagrees with it.
TEST(ServerOptions, ExtensionsSetModeReachesBothExtensions) {
    TqelWSExtensions e;
    e.SetMode(appServer);
    EXPECT_EQ(e.Mode(), appServer);
    EXPECT_EQ(e.DeflateFrame().Mode(), appServer);
    EXPECT_EQ(e.PerMessage_Deflate().Mode(), appServer);
}

// Assign carries over the mode, the enabled flags, the window sizes and the context flags, but the
// target keeps its own MemLevel. Code that needs another level on the target has to set it there.
TEST(ServerOptions, ExtensionsAssignCopiesSettingsButNotMemLevel) {
    TqelWSExtensions server;
    server.SetMode(appServer);
    server.DeflateFrame().SetEnabled(true);
    server.DeflateFrame().SetWindowBits(10);
    server.PerMessage_Deflate().SetEnabled(true);
    // Server and client get different window sizes, 12 and 11, and neither is the default of 15,
    // so a swapped or skipped field is caught.
    server.PerMessage_Deflate().SetServerMaxWindowBits(12);
    server.PerMessage_Deflate().SetClientMaxWindowBits(11);
    server.PerMessage_Deflate().SetServerNoContextTakeOver(true);
    server.PerMessage_Deflate().SetClientNoContextTakeOver(true);
    // Moved away from the default of 9, since otherwise a copied level and an untouched one would
    // look the same.
    server.PerMessage_Deflate().SetMemLevel(1);

    TqelWSExtensions conn;
    conn.Assign(server);
    // Changed only after Assign, so the expected 10 below also shows that the target does not
    // follow its source.
    server.DeflateFrame().SetWindowBits(8);

    // A new TqelWSExtensions starts as appNone, so seeing appServer in the parent and in both
    // children means that Assign passed the mode all the way down.
    EXPECT_EQ(conn.Mode(), appServer);
    EXPECT_EQ(conn.DeflateFrame().Mode(), appServer);
    EXPECT_EQ(conn.PerMessage_Deflate().Mode(), appServer);
    EXPECT_TRUE(conn.DeflateFrame().Enabled());
    EXPECT_EQ(conn.DeflateFrame().WindowBits(), 10);
    EXPECT_TRUE(conn.PerMessage_Deflate().Enabled());
    EXPECT_EQ(conn.PerMessage_Deflate().ServerMaxWindowBits(), 12);
    EXPECT_EQ(conn.PerMessage_Deflate().ClientMaxWindowBits(), 11);
    EXPECT_TRUE(conn.PerMessage_Deflate().ServerNoContextTakeOver());
    EXPECT_TRUE(conn.PerMessage_Deflate().ClientNoContextTakeOver());
    // Still the target's own default, although the source was set to 1.
    EXPECT_EQ(conn.PerMessage_Deflate().MemLevel(), 9);
}

TEST(ServerOptions, TruncatePortKeepsLowSixteenBits) {
    // In is 64 bits wide so that values outside the port range reach the function whole, without
    // being cut down by the test itself.
    struct Case { std::int64_t In; std::uint16_t Out; };
    // Out-of-range values wrap and are not rejected. 65536 is 0x10000, whose low 16 bits are 0;
    // 65616 is 0x10050, which leaves 0x50, or 80. For -1 all bits are set, so the low 16 give
    // 65535.
    for (const Case c : {Case{80, 80}, Case{65535, 65535}, Case{65536, 0}, Case{65536 + 80, 80},
                         Case{0x12345678, 0x5678}, Case{-1, 65535}}) {
        EXPECT_EQ(TruncatePort(c.In), c.Out) << c.In;
    }
}
