// The two ends of the handshake measurement: the client (units.cpp, the
// platform's TLS client library) and a server (server.cpp, a copy of the
// library with a server, every symbol renamed), which meet only here, over
// byte queues held in memory. No type of either library crosses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pair {

// A queue of the bytes one end sent and the other has not read yet.
struct Pipe {
  uint8_t data[16 * 1024];
  size_t head;  // first unread byte
  size_t tail;  // end of what was written
};
extern Pipe g_to_server;
extern Pipe g_to_client;
void Clear(Pipe* pipe);
// What fits of len bytes, and what is there of len bytes; 0 when none.
size_t Put(Pipe* pipe, const uint8_t* bytes, size_t len);
size_t Take(Pipe* pipe, uint8_t* bytes, size_t len);

// How the server resumes sessions: by the tickets it issues, or (issuing
// none) by session ID from its cache.
enum class Resumption { kTickets, kSessionIds };

// The server's certificate and key (PEM, NUL-terminated, len with the NUL);
// false when they do not parse or do not make a pair.
bool ServerInit(const uint8_t* cert, size_t cert_len, const uint8_t* key, size_t key_len);
// A new connection's server end, reading g_to_server and writing g_to_client.
bool ServerStart(Resumption resumption);
// Runs the server's handshake as far as the bytes there let it: 0 when it
// is complete, 1 when it waits for the client, else the library's error.
int ServerStep();
void ServerStop();

// A fixed-seed random source for both ends' generators, for this
// measurement program only (the counts must be the same on every run);
// never firmware. Each end keeps its own state.
void FixedSeedBytes(uint32_t* state, unsigned char* out, size_t len);

}  // namespace pair
