// Platform services: the one seam between the extractor-app and the chip
// maker's SDK (its RTOS, IP stack, Wi-Fi driver, DCT service, serial-flash
// driver, soft access point and TCP server sockets). A backend chosen at build
// time implements them; the host backend lives in sim/extractor/backend and
// runs the extractor on a simulated device in virtual time.
//
// Every service that can fail returns an ExtractorResult, 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>

enum ExtractorResult : int32_t {
  RESULT_OK = 0,
  RESULT_TIMEOUT = 2,
  RESULT_ERROR = 4,
  RESULT_BAD_ARG = 5,
  RESULT_UNSUPPORTED = 7,
};

// --- board start -----------------------------------------------------------
// Board, LEDs and the console on UART 0 (115200 baud, 8N1, no flow control).
ExtractorResult platform_init();
constexpr int kStatusLed = 0;
void platform_led_set(int led, bool on);

// --- UARTs -------------------------------------------------------------------
constexpr int kConsoleUart = 0;
// Sends the bytes in order.
ExtractorResult platform_uart_transmit(int uart, const uint8_t* data, uint32_t len);
// Waits for *count bytes, at most timeout_ms from the call: RESULT_OK when all
// arrived, else RESULT_TIMEOUT with *count reduced to what did arrive.
ExtractorResult platform_uart_receive(int uart, uint8_t* out, uint32_t* count,
                                      uint32_t timeout_ms);

// --- time, sleep -------------------------------------------------------------
uint32_t platform_time_ms();
// Sleeps the calling thread.
void platform_sleep_ms(uint32_t ms);

// --- watchdog, reboot --------------------------------------------------------
// Reloads the hardware watchdog (22000 ms). The platform's system monitor
// also services it every 5000 ms.
void platform_watchdog_service();
// Resets the chip; the boot loader starts the selected application.
[[noreturn]] void platform_reboot();

// --- DCT (device configuration table) ----------------------------------------
constexpr uint32_t kDctSectionWifi = 4;
constexpr uint32_t kDctSectionOta2 = 10;  // the boot record
constexpr uint32_t kDctCopyA = 0x20D000;
constexpr uint32_t kDctCopyB = 0x211000;
constexpr uint32_t kDctCopySize = 0x4000;

ExtractorResult platform_dct_init();
// Reads or replaces bytes of a section of the current copy.
ExtractorResult platform_dct_read(uint32_t section, uint32_t offset, void* out, uint32_t len);
ExtractorResult platform_dct_write(uint32_t section, uint32_t offset, const void* data,
                                   uint32_t len);
// A readable copy of the bytes, valid until released.
ExtractorResult platform_dct_read_lock(const void** data, uint32_t section, uint32_t offset,
                                       uint32_t len);
void platform_dct_read_unlock(const void* data);
// Base of the current copy (kDctCopyA or kDctCopyB), -1 when there is none.
int32_t platform_dct_current_copy();
// Whether the copy at [start, end) is a valid DCT; *version its version
// number.
bool platform_dct_check_copy(uint32_t start, uint32_t end, uint32_t* version);
// Erases the 16 KiB at target and copies the current copy there.
ExtractorResult platform_dct_copy_current(uint32_t target);

// --- boot application ----------------------------------------------------------
constexpr uint32_t kBootSlotExtractor = 2;
constexpr uint32_t kBootSlotApplication = 5;
// The boot loader starts that slot next.
ExtractorResult platform_set_boot_app(uint32_t slot, bool load_once);

// --- serial flash (absolute addresses) ------------------------------------------
constexpr uint32_t kSflashSectorSize = 4096;
struct SflashHandle {
  bool open;
  bool writable;
};
ExtractorResult platform_sflash_open(SflashHandle* h, bool writable);
ExtractorResult platform_sflash_read(SflashHandle* h, uint32_t address, void* out, uint32_t len);
// Programs without erasing: bits only go from 1 to 0.
ExtractorResult platform_sflash_program(SflashHandle* h, uint32_t address, const void* data,
                                        uint32_t len);
// address: the first byte of a 4096-byte sector.
ExtractorResult platform_sflash_erase_sector(SflashHandle* h, uint32_t address);
ExtractorResult platform_sflash_close(SflashHandle* h);

// --- network: soft access point and TCP server sockets --------------------------
// Starts the Wi-Fi driver and the network stack (the platform prints its own
// banner).
ExtractorResult platform_network_start();

struct Ipv4Settings {
  uint32_t address;  // host order: 192.168.10.1 is 0xC0A80A01
  uint32_t netmask;
  uint32_t gateway;
};
enum NetInterface : int32_t { kInterfaceSoftAp = 1 };
// Brings up the soft-AP interface with the SSID, security, passphrase and
// channel of the DCT's soft-AP record (section 4, offset 0x260), the given
// address and the platform's DHCP server.
ExtractorResult platform_softap_start(const Ipv4Settings& settings);

constexpr uint32_t kWaitForever = 0xFFFFFFFF;
struct TcpSocket {
  int32_t id;
};
struct TcpPacket;  // owned by the platform until freed
struct TcpStream {
  TcpSocket* socket;
};
// A resource stored with the firmware (a page, a style sheet).
struct StoredResource {
  const uint8_t* data;
  uint32_t size;
};

ExtractorResult platform_tcp_server_create(TcpSocket* socket, NetInterface interface);
ExtractorResult platform_tcp_listen(TcpSocket* socket, uint16_t port);
// Waits for a client connection on the listening socket.
ExtractorResult platform_tcp_accept(TcpSocket* socket, uint32_t timeout_ms);
ExtractorResult platform_tcp_receive(TcpSocket* socket, TcpPacket** packet, uint32_t timeout_ms);
// The bytes of the packet from offset; *total is the packet's whole length
// (more than *len when its data is split over several buffers).
ExtractorResult platform_tcp_packet_data(TcpPacket* packet, uint16_t offset, uint8_t** data,
                                         uint16_t* len, uint16_t* total);
void platform_tcp_packet_free(TcpPacket* packet);
ExtractorResult platform_tcp_stream_init(TcpStream* stream, TcpSocket* socket);
ExtractorResult platform_tcp_stream_write(TcpStream* stream, const void* data, uint32_t len);
ExtractorResult platform_tcp_stream_write_resource(TcpStream* stream,
                                                   const StoredResource* resource);
ExtractorResult platform_tcp_stream_flush(TcpStream* stream);
ExtractorResult platform_tcp_stream_deinit(TcpStream* stream);
ExtractorResult platform_tcp_disconnect(TcpSocket* socket);
ExtractorResult platform_tcp_delete(TcpSocket* socket);

// --- compute -------------------------------------------------------------------
// The firmware reports the heavy computation it has just done: a CRC-32 or a
// SHA-256 over bytes, or one signature verification (bytes 0). On the chip
// the time passes while the code runs and this does nothing; a platform
// whose clock does not see the code run (the simulator) charges its time.
enum class Compute : uint8_t { kCrc32, kSha256, kSignatureVerify };
void platform_compute_done(Compute work, uint32_t bytes);

// --- threads -----------------------------------------------------------------
using ThreadEntry = void (*)(uint32_t arg);
struct Thread {
  int32_t id;
};
ExtractorResult platform_thread_create(Thread* thread, uint8_t priority, const char* name,
                                       ThreadEntry entry, uint32_t stack_size, uint32_t arg);
