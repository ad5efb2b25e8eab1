/*
 * Keeps the simulated network's names: each mapped host leads to a loopback endpoint read from
 * "name=address:port", while PublicAddress makes up a repeatable address for a name, mapped or
 * not.
 */
#include "net_hosts.h"

#include <cstring>

#include <arpa/inet.h>

namespace sim {

const NetEndpoint* NetHosts::Find(const std::string& host) const {
  const auto it = hosts.find(host);
  return it == hosts.end() ? nullptr : &it->second;
}

uint32_t NetHosts::PublicAddress(const std::string& host) const {
  uint32_t h = 2166136261u;  // FNV-1a of the name: the same address every run
  for (unsigned char ch : host) h = (h ^ ch) * 16777619u;
  const auto it = moves.find(host);
  // The remainder 0 to 253 plus 1 gives 1 to 254, so .0 and .255 never appear; different names can
  // share an address.
  const uint32_t last = 1 + (h + (it == moves.end() ? 0 : it->second)) % 254;
  const uint8_t bytes[4] = {203, 0, 113, static_cast<uint8_t>(last)};
  uint32_t v;
  // Copying the bytes keeps them in network order on a host of either endianness.
  memcpy(&v, bytes, 4);
  return v;
}

uint32_t NetHosts::ReplyDelayMs(const std::string& host) const {
  const auto it = reply_delay_ms.find(host);
  return it == reply_delay_ms.end() ? 0 : it->second;
}

bool ParseEndpoint(const std::string& text, NetEndpoint* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string addr = text.substr(0, colon);
  in_addr a;
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  if ((ntohl(a.s_addr) >> 24) != 127) return false;  // loopback only
  unsigned long port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + static_cast<unsigned long>(text[i] - '0');
    // Checked at each digit, so a long number is refused before it can overflow.
    if (port > 65535) return false;
  }
  if (port == 0) return false;
  out->address = addr;
  out->port = static_cast<uint16_t>(port);
  return true;
}

bool AddHostMapping(const std::string& text, NetHosts* hosts) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  NetEndpoint e;
  if (!ParseEndpoint(text.substr(eq + 1), &e)) return false;
  // Reached only with a valid endpoint; a name given again replaces its earlier mapping.
  hosts->hosts[text.substr(0, eq)] = e;
  return true;
}

std::string FormatEndpoint(const NetEndpoint& e) { return e.address + ":" + std::to_string(e.port); }

}  // namespace sim
