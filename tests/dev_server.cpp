/*
 * Runs the development server as a Python child process and exchanges data with it through files
 * in one data directory. Launch forks the process, then polls a ready file for the port the server
 * picked. Device tags, plans, replies and downloads are written straight into that directory,
 * whose path is set by Start, so the calls that write them have to come after it. Stop reaps the
 * child, and both Start and Restart go through it first.
 */
#include "dev_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sim_fixture.h"
#include "test_files.h"

namespace testing_support {

namespace fs = std::filesystem;

std::vector<uint8_t> TagImage(const DeviceSerial& serial, const uint8_t api_key[16]) {
  std::vector<uint8_t> tag(2048, 0);
  std::copy(serial.bytes, serial.bytes + kDeviceSerialLen, tag.begin());
  std::copy(api_key, api_key + 16, tag.begin() + 68 * 16);
  return tag;
}

// Each snprintf writes two digits and a terminator, which the next pair overwrites; the last
// terminator takes the extra byte of text. Bytes 04 0a give "040a".
std::string SerialText(const DeviceSerial& serial) {
  char text[2 * kDeviceSerialLen + 1];
  for (uint32_t i = 0; i < kDeviceSerialLen; ++i) snprintf(text + 2 * i, 3, "%02x", serial.bytes[i]);
  return text;
}

std::string TestCert(const std::string& name) { return std::string(TEST_CERTS_DIR) + "/" + name; }

bool DevServer::Start(const Options& options) {
  Stop();
  data_ = NewStateDir();
  return Launch(options);
}

// Fails if Start has never run, since there is no data directory to reuse.
bool DevServer::Restart(const Options& options) {
  Stop();
  return !data_.empty() && Launch(options);
}

bool DevServer::Launch(const Options& options) {
  fs::create_directories(data_);
  const std::string ready = data_ + "/port";
  // After a restart the old file would still hold the previous port, and the loop below would take
  // it for the new one.
  fs::remove(ready);
  std::vector<std::string> args = {"/usr/bin/python3", DEV_SERVER_PATH, "--port", "0",
                                   "--data", data_, "--ready-file", ready};
  if (!options.cert.empty()) args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
  if (options.no_resumption) args.push_back("--no-resumption");
  if (options.no_tickets) args.push_back("--no-tickets");
  args.insert(args.end(), vhosts_.begin(), vhosts_.end());
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const std::string log = data_ + "/server.log";
    freopen(log.c_str(), "a", stderr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit leaves without running the exit handlers inherited from
    // the test process. The parent's waitpid below then sees the child gone.
    _exit(127);
  }
  // Wait (in real time, bounded) until it listens.
  for (int i = 0; i < 200; ++i) {
    // A missing or still empty file fails the extraction and is tried again, up to 200 times 25
    // ms, about 5 s.
    std::ifstream f(ready);
    int port = 0;
    if (f >> port && port > 0) {
      port_ = static_cast<uint16_t>(port);
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The child may still be running here; pid_ stays set so that Stop can end it.
  return false;
}

void DevServer::Stop() {
  // Makes a repeated Stop harmless, and keeps kill from getting -1, which would signal every
  // process it may.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Blocks until the child has exited, so a restart never has two servers on the same data.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void DevServer::AddDevice(const std::string& name, const std::vector<uint8_t>& tag) {
  fs::create_directories(data_ + "/tags");
  std::ofstream(data_ + "/tags/" + name + ".bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(tag.data()), static_cast<std::streamsize>(tag.size()));
}

namespace {
void AppendLine(const std::string& dir, const std::string& file, const std::string& line) {
  fs::create_directories(dir);
  std::ofstream(dir + "/" + file, std::ios::app) << line << "\n";
}
}  // namespace

void DevServer::QueuePlan(const DeviceSerial& serial, const std::string& line) {
  AppendLine(data_ + "/devices/" + SerialText(serial), "plans", line);
}

void DevServer::QueuePostReply(const DeviceSerial& serial, const std::string& line) {
  AppendLine(data_ + "/devices/" + SerialText(serial), "post-replies", line);
}

void DevServer::SetDownload(const DeviceSerial& serial, const std::string& resource,
                            const std::vector<uint8_t>& body) {
  const std::string dir = data_ + "/devices/" + SerialText(serial);
  fs::create_directories(dir);
  std::ofstream(dir + "/" + resource + ".bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

std::string DevServer::RequestsLog() const { return ReadFile(data_ + "/requests.log"); }

std::string DevServer::Show() const {
  const std::string out = data_ + "/show.txt";
  const std::string cmd = std::string("/usr/bin/python3 '") + DEV_SERVER_PATH + "' --data '" + data_ +
                          "' --show > '" + out + "'";
  if (system(cmd.c_str()) != 0) return "";
  return ReadFile(out);
}

}  // namespace testing_support
