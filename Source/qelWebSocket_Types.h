/*
 * Gives the library small one-byte enumerations for frames, transports, TLS, authentication and
 * queueing. They are unscoped, so their enumerators share namespace qel and need distinct names,
 * and a value inserted before others shifts the number of each one after it.
 */
#pragma once
// Enumerations shared across the library. Values keep their declared order from 0.
#include <cstdint>

namespace qel {

// These numbers are not the opcodes on the wire: opClose, opPing and opPong are 3, 4 and 5 here,
// while an RFC 6455 frame carries 8, 9 and 10, so going between the two takes a mapping, not a
// cast.
enum TOpcode : std::uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

enum TwsTransport : std::uint8_t {
    trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE, trpTCP, trpHTTP, trpRFC8441, trpHTTP2, trpUDP, trpQUIC
};

enum TwsSpecification : std::uint8_t { spRFC6455, spHixie76, spRFC8441 };
enum TwsNotifyEvent : std::uint8_t { neNoSync, neAsynchronous, neSynchronous };
enum TwsFragmentedMessages : std::uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum TwsQueueMsgLevels : std::uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };
enum TwsStreaming : std::uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum TwsAuthentication : std::uint8_t { authNone, authSession, authURL, authBasic, authOAuth2, authJWT };
enum TwsIPVersion : std::uint8_t { ipV4, ipV6 };

enum TwsTLSVersions : std::uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsOpenSSLAPI : std::uint8_t { oslAPI_1_0, oslAPI_1_1 };
enum TwsOpenSSLLibPath : std::uint8_t { oslpNone, oslpDefaultFolder };
enum TwsIOHandler : std::uint8_t { iohDefault, iohIOCP };
enum TwsPostStreamType : std::uint8_t { pstMemoryStream, pstFileStream };
enum TwsServerType : std::uint8_t { wsTCP, wsHTTP };
enum TwsApplicationMode : std::uint8_t { appNone, appServer, appClient };
enum TwsMessageType : std::uint8_t { msgText, msgBinary, msgTextBinary };
enum TwsSSLHandler : std::uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

} // namespace qel
