// TLS session resumption of the HTTP client's connections: the session a
// handshake negotiated is exported as an opaque block (the TLS engine's own
// serialisation: ticket or session ID, master secret, cipher suite), and one
// block is offered on the next handshake of a connection. A server that does
// not take it answers with a full handshake, which the client then runs as
// if nothing had been offered (certificate and host name checked as ever).
// The block holds the session's secret: its keeper must protect it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/http.h"

namespace board {

// Room a session block may need; longer ones are not exported.
constexpr size_t kTlsSessionMax = 400;

struct TlsSessionInfo {
  size_t len;                // bytes of the block
  uint32_t lifetime_hint_s;  // the server's ticket lifetime hint; 0: none given
  bool resumed;              // the last handshake resumed the offered session
  bool ticket;               // the session is a ticket (else a session ID)
};

// Offers session (len bytes, as exported) on the next HttpConnect of client;
// len 0 offers none. A block the engine does not take is dropped: the
// handshake is a full one.
ResultCode HttpOfferSession(HttpClient* client, const uint8_t* session, size_t len);
// The session of client's last completed handshake, copied into out (cap
// bytes); kHttpNotConnected without one, kHttpBufferTooSmall when it does
// not fit.
ResultCode HttpExportSession(HttpClient* client, uint8_t* out, size_t cap, TlsSessionInfo* info);

}  // namespace board
