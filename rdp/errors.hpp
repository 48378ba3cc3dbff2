// Error kinds of the RDP stack that callers tell apart. They ride on base's Error as its kind,
// so they survive every context added on the way up.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace tarnhollow::rdp {

// NTSTATUS codes a server uses to refuse a credential.
inline constexpr uint32_t STATUS_LOGON_FAILURE = 0xC000006D;
inline constexpr uint32_t STATUS_WRONG_PASSWORD = 0xC000006A;

// Failure of a protocol data unit to encode or decode.
struct PduError {};

// Input/output failures below the protocol, as the transport reports them.
enum class IoErrorKind { Other, UnexpectedEof, InvalidInput };
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
};

// The connection error of the stack: the kind says what ended the connection.
enum class ConnectionErrorKind {
  General,       // a step of the sequence failed
  Io,            // the transport failed while the sequence read or wrote
  Negotiation,   // the server refused or misanswered the X.224 negotiation
  AccessDenied,  // the server denied access after authentication
  Credssp,       // the authentication exchange failed; `ntstatus` holds the server's code
};
struct ConnectionError {
  ConnectionErrorKind kind = ConnectionErrorKind::General;
  uint32_t ntstatus = 0;  // only for Credssp, 0 when the server gave none
};

// The server announced a desktop larger than the client draws (share::MAX_DESKTOP_SIDE).
struct DesktopTooLarge {
  uint16_t width = 0;
  uint16_t height = 0;
};

Error pdu_error(std::string text);
Error io_error(IoErrorKind kind, std::string text);
// `cause` becomes the cause of a connection error whose own text is `context`.
Error connection_error(ConnectionError kind, std::string context, const Error& cause);
Error connection_error(ConnectionError kind, std::string text);

// A refused credential: access denied, or CredSSP failing with a logon refusal code.
bool is_rejected_credential(const Error& e);

}  // namespace tarnhollow::rdp
