// Test helper: the development server, started on a free loopback port with
// a new data directory of its own, and stopped with its test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app_types.h"

namespace testing_support {

constexpr char kServerHost[] = "api.presence.test";

// A tag image with serial and API key, as a device of the registry.
std::vector<uint8_t> TagImage(const DeviceSerial& serial, const uint8_t api_key[16]);
std::string SerialText(const DeviceSerial& serial);

class DevServer {
 public:
  struct Options {
    std::string cert;  // default: the development server certificate
    std::string key;
    bool no_resumption = false;  // every connection a full TLS handshake
    bool no_tickets = false;     // sessions resumed by session ID only
  };
  ~DevServer() { Stop(); }
  // Starts the server on a new data directory (a state directory of the
  // test); false when it does not come up.
  bool Start(const Options& options);
  bool Start() { return Start(Options{}); }
  // Stops it and starts it again on the data it had: what it stored stays,
  // its ticket keys and session cache (held in the process) are new.
  bool Restart(const Options& options);
  void Stop();
  // Before Start: cert and key are served to a client that asks for name in
  // its handshake.
  void AddVirtualHost(const std::string& name, const std::string& cert, const std::string& key) {
    vhosts_.insert(vhosts_.end(), {"--vhost", name, cert, key});
  }

  uint16_t port() const { return port_; }
  const std::string& data() const { return data_; }
  // Registers a device from its tag image.
  void AddDevice(const std::string& name, const std::vector<uint8_t>& tag);
  // Appends one line to a device's action-plan queue.
  void QueuePlan(const DeviceSerial& serial, const std::string& line);
  // Appends one line to the replies to a device's next POSTs.
  void QueuePostReply(const DeviceSerial& serial, const std::string& line);
  // Sets the body of the "network" or "nfc" download.
  void SetDownload(const DeviceSerial& serial, const std::string& resource,
                   const std::vector<uint8_t>& body);
  // Request heads as they arrived.
  std::string RequestsLog() const;
  // What the server stored (its --show text).
  std::string Show() const;

 private:
  bool Launch(const Options& options);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string data_;
  std::vector<std::string> vhosts_;
};

// Certificates made at build time for the refusal tests.
std::string TestCert(const std::string& name);

}  // namespace testing_support
