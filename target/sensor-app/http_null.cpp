// Do-nothing backend of the sensor-app's HTTP client seam (board/http.h) for
// the target build: creating and deleting succeed, no server is ever
// reached, so every connection and request fails at once. The chip maker's
// HTTP client over secure sockets takes this place on the chip.
#include "board/http.h"
#include "board/tls_session.h"

namespace board {

ResultCode HttpClientInit() { return kOk; }
ResultCode HttpClientDeinit() { return kOk; }
ResultCode HttpCreate(HttpClient* client, const HttpServerInfo&, const TlsCredentials&,
                      HttpDisconnectHandler, void*) {
  client->id = 0;
  return kOk;
}
ResultCode HttpConnect(HttpClient*, uint32_t, uint32_t) { return kHttpConnectFailed; }
ResultCode HttpWriteHeaders(HttpClient*, HttpRequest*, const HttpHeader*, size_t) { return kOk; }
ResultCode HttpSend(HttpClient*, HttpRequest* request, const uint8_t*, size_t,
                    HttpResponse* response) {
  *response = HttpResponse{0, request->buffer, 0, nullptr, 0};
  return kHttpNotConnected;
}
ResultCode HttpDisconnect(HttpClient*) { return kOk; }
ResultCode HttpDelete(HttpClient*) { return kOk; }
ResultCode HttpServerAddress(HttpClient*, uint32_t*, uint32_t*) { return kHttpNotConnected; }
ResultCode HttpUseAddress(HttpClient*, uint32_t) { return kOk; }
ResultCode HttpOfferSession(HttpClient*, const uint8_t*, size_t) { return kOk; }
ResultCode HttpExportSession(HttpClient*, uint8_t*, size_t, TlsSessionInfo*) {
  return kHttpNotConnected;
}

}  // namespace board
