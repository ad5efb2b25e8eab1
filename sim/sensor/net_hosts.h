// The simulated network's name map: a server host name the firmware connects
// to is reached at a loopback address and port of this machine, so a real
// server (the development server) answers for it. Port 443 of the host goes
// to the mapped port.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sim {

struct NetEndpoint {
  std::string address;  // dotted IPv4, a loopback address
  uint16_t port = 0;
};

struct NetHosts {
  std::map<std::string, NetEndpoint> hosts;
  // Milliseconds a host takes over each reply beyond the network's own time
  // (a slow server), charged in virtual time only.
  std::map<std::string, uint32_t> reply_delay_ms;

  // The endpoint of host, or null when the name is not known.
  const NetEndpoint* Find(const std::string& host) const;
  uint32_t ReplyDelayMs(const std::string& host) const;
};

// Parses "ADDR:PORT" (ADDR a dotted IPv4 address in 127.0.0.0/8).
bool ParseEndpoint(const std::string& text, NetEndpoint* out);
// Parses "HOST=ADDR:PORT" into the map.
bool AddHostMapping(const std::string& text, NetHosts* hosts);
std::string FormatEndpoint(const NetEndpoint& e);

}  // namespace sim
