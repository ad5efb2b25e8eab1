// Stand-ins for the lwIP functions the firmware calls (the IP stack is the
// platform's on the chip).
#include <lwip/ip4_addr.h>

extern "C" {

char* ip4addr_ntoa(const ip4_addr_t*) {
  static char text[16];  // an empty text
  return text;
}

}  // extern "C"
