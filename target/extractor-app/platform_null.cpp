// Do-nothing backend of the extractor-app's platform seam, for the target
// build: every service succeeds at once and moves nothing (nothing arrives on
// a UART or a socket), so what the image's footprint and stack figures
// measure is the firmware itself. The chip maker's SDK takes this place on
// the chip. The storage services (DCT, boot table, serial flash) are in
// storage_null.cpp, which the unit programs replace with a flash in RAM.
#include "platform/platform.h"

ExtractorResult platform_init() { return RESULT_OK; }
void platform_led_set(int, bool) {}

ExtractorResult platform_uart_transmit(int, const uint8_t*, uint32_t) { return RESULT_OK; }
// Sets the count to zero along with the timeout, so a caller that looks only at the count also
// sees that no bytes came.
ExtractorResult platform_uart_receive(int, uint8_t*, uint32_t* count, uint32_t) {
  *count = 0;
  return RESULT_TIMEOUT;
}

// The clock stands still, so the difference between two readings is 0 and a loop waiting for time
// to pass would not end.
uint32_t platform_time_ms() { return 0; }
void platform_sleep_ms(uint32_t) {}

void platform_watchdog_service() {}
// Does not return, so no code after a reboot request runs.
void platform_reboot() {
  for (;;) {
  }
}

void platform_compute_done(Compute, uint32_t) {}

ExtractorResult platform_network_start() { return RESULT_OK; }
ExtractorResult platform_softap_start(const Ipv4Settings&) { return RESULT_OK; }

ExtractorResult platform_tcp_server_create(TcpSocket* socket, NetInterface) {
  // Each socket gets the same id, so ids do not tell sockets apart here.
  socket->id = 0;
  return RESULT_OK;
}
ExtractorResult platform_tcp_listen(TcpSocket*, uint16_t) { return RESULT_OK; }
ExtractorResult platform_tcp_accept(TcpSocket*, uint32_t) { return RESULT_TIMEOUT; }
// The packet pointer is cleared so that a timeout leaves no stale packet behind for the caller to
// read or free.
ExtractorResult platform_tcp_receive(TcpSocket*, TcpPacket** packet, uint32_t) {
  *packet = nullptr;
  return RESULT_TIMEOUT;
}
ExtractorResult platform_tcp_packet_data(TcpPacket*, uint16_t, uint8_t** data, uint16_t* len,
                                         uint16_t* total) {
  *data = nullptr;
  *len = 0;
  *total = 0;
  return RESULT_ERROR;
}
void platform_tcp_packet_free(TcpPacket*) {}
ExtractorResult platform_tcp_stream_init(TcpStream* stream, TcpSocket* socket) {
  // The stream only borrows the socket: its deinit neither disconnects nor deletes it, and the
  // pointer stays set.
  stream->socket = socket;
  return RESULT_OK;
}
ExtractorResult platform_tcp_stream_write(TcpStream*, const void*, uint32_t) { return RESULT_OK; }
ExtractorResult platform_tcp_stream_write_resource(TcpStream*, const StoredResource*) {
  return RESULT_OK;
}
ExtractorResult platform_tcp_stream_flush(TcpStream*) { return RESULT_OK; }
ExtractorResult platform_tcp_stream_deinit(TcpStream*) { return RESULT_OK; }
ExtractorResult platform_tcp_disconnect(TcpSocket*) { return RESULT_OK; }
ExtractorResult platform_tcp_delete(TcpSocket*) { return RESULT_OK; }

// The entry function is not called, so the thread's body does not run even though creation reports
// success.
ExtractorResult platform_thread_create(Thread* thread, uint8_t, const char*, ThreadEntry, uint32_t,
                                       uint32_t) {
  thread->id = 0;
  return RESULT_OK;
}
