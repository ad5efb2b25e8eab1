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
  // The network's name lookups give each host a public address (in
  // 203.0.113.0/24) valid for dns_ttl_s; a host that moved (moves counts
  // how often) has another, and its old one answers nothing.
  uint32_t dns_ttl_s = 3600;
  std::map<std::string, uint32_t> moves;

  // The address a lookup of host gives now (network byte order).
  uint32_t PublicAddress(const std::string& host) const;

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
