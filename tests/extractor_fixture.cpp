#include "extractor_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "boot/boot_flow.h"
#include "child.h"
#include "ota2/ota2_log.h"
#include "state_dir.h"

namespace testing_support {

namespace {

std::vector<std::string>* g_diag = nullptr;

void CaptureDiagnostic(int /*level*/, const char* line) {
  if (g_diag) g_diag->push_back(line);
}

void PutBe(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}
void PutLe(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header and component headers, in either byte order (big-endian as stored,
// little-endian as the CRC covers them).
struct Fields {
  uint16_t version, major, minor, status, sign_type, count;
  uint32_t bytes_received, crc, image_size, data_start;
  std::string platform;
};

Bytes Header(const Fields& f, bool be) {
  Bytes h(132, 0);
  auto put = [&](size_t at, uint32_t v, int n) { be ? PutBe(&h[at], v, n) : PutLe(&h[at], v, n); };
  put(0, f.version, 2);
  put(2, f.major, 2);
  put(4, f.minor, 2);
  memcpy(&h[6], f.platform.data(), std::min<size_t>(f.platform.size(), 32));
  put(38, f.status, 2);
  put(40, f.bytes_received, 4);
  memcpy(&h[44], "OTAimage", 8);
  put(52, f.crc, 4);
  put(56, f.sign_type, 2);
  put(122, f.image_size, 4);
  put(126, f.count, 2);
  put(128, f.data_start, 4);
  return h;
}

Bytes ComponentHeader(const Component& c, uint32_t crc, uint32_t src_off, bool be) {
  Bytes h(54, 0);
  auto put = [&](size_t at, uint32_t v) { be ? PutBe(&h[at], v, 4) : PutLe(&h[at], v, 4); };
  h[0] = c.type;
  h[1] = c.comp;
  put(2, crc);
  put(6, src_off);
  put(10, static_cast<uint32_t>(c.data.size()));
  put(14, c.dest);
  put(18, c.room ? c.room : static_cast<uint32_t>(c.data.size()));
  memcpy(&h[22], c.name.data(), std::min<size_t>(c.name.size(), 31));
  return h;
}

}  // namespace

uint32_t JamCrc(const uint8_t* p, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

void SetBe16(Bytes* b, size_t at, uint16_t v) { PutBe(&(*b)[at], v, 2); }
void SetBe32(Bytes* b, size_t at, uint32_t v) { PutBe(&(*b)[at], v, 4); }

uint32_t DataStart(const Bytes& image) {
  return uint32_t{image[128]} << 24 | uint32_t{image[129]} << 16 | uint32_t{image[130]} << 8 |
         image[131];
}

Bytes BuildImage(const ImageRecipe& recipe) {
  const uint32_t headers = 132 + 54 * static_cast<uint32_t>(recipe.components.size());
  const uint32_t data_start = (headers + 15) / 16 * 16;
  Bytes data;
  std::vector<uint32_t> offsets, crcs;
  for (const Component& c : recipe.components) {
    offsets.push_back(c.src_off >= 0 ? static_cast<uint32_t>(c.src_off) : static_cast<uint32_t>(data.size()));
    crcs.push_back(JamCrc(c.data.data(), c.data.size()));
    data.insert(data.end(), c.data.begin(), c.data.end());
  }
  Fields f{};
  f.version = recipe.version;
  f.major = 2;
  f.minor = 7;
  f.status = recipe.status;
  f.count = recipe.component_count >= 0 ? static_cast<uint16_t>(recipe.component_count)
                                      : static_cast<uint16_t>(recipe.components.size());
  f.image_size = data_start + static_cast<uint32_t>(data.size());
  f.bytes_received = recipe.bytes_received >= 0 ? static_cast<uint32_t>(recipe.bytes_received) : f.image_size;
  f.data_start = data_start;
  f.platform = recipe.platform;

  Fields for_crc = f;
  for_crc.crc = 0;
  if (!recipe.factory) for_crc.status = 0, for_crc.bytes_received = 0;
  Bytes le = Header(for_crc, false);
  uint32_t crc = JamCrc(le.data(), le.size());
  for (size_t i = 0; i < recipe.components.size(); ++i) {
    const Bytes c = ComponentHeader(recipe.components[i], crcs[i], offsets[i], false);
    crc = JamCrc(c.data(), c.size(), crc);
  }
  f.crc = recipe.corrupt_crc ? crc ^ 1 : crc;

  Bytes image = Header(f, true);
  for (size_t i = 0; i < recipe.components.size(); ++i) {
    const Bytes c = ComponentHeader(recipe.components[i], crcs[i], offsets[i], true);
    image.insert(image.end(), c.begin(), c.end());
  }
  image.resize(data_start, 0);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

Bytes BuildDct(const DctRecipe& s) {
  Bytes d(kDctSize, s.fill);
  PutLe(&d[0], s.sequence, 4);
  d[8] = 0;
  d[0x100] = s.slot;
  d[0x101] = 0;
  d[0x660] = static_cast<uint8_t>(s.ssid.size());
  memcpy(&d[0x661], s.ssid.data(), s.ssid.size());
  PutLe(&d[0x1F24], s.count, 2);
  d[0x1F26] = s.boot_type;
  d[0x1F27] = s.force_reset;
  PutLe(&d[0x1F28], s.version, 4);
  PutLe(&d[0x1F2C], 0, 4);
  PutLe(&d[0x1F30], 0, 4);
  d[0x1F34] = 1;
  if (!s.committed_form) {
    Bytes body = d;
    PutLe(&d[0x1F30], JamCrc(body.data(), body.size()), 4);
  }
  return d;
}

void ExtractorTest::SetUp() {
  dir = NewStateDir();
  std::filesystem::create_directories(dir);
  world.flash.SetFile(sim::FlashPath(dir));
  world.console.initialised = true;
  sim::SetExtractorCurrent(&world);
  static std::vector<std::string> diag;
  diag.clear();
  g_diag = &diag;
  ota2_log_init(CaptureDiagnostic);
}

void ExtractorTest::TearDown() {
  ota2_log_init(nullptr);
  g_diag = nullptr;
  sim::SetExtractorCurrent(nullptr);
  std::filesystem::remove_all(dir);
}

void ExtractorTest::Put(uint32_t address, const Bytes& data) {
  const sim::FlashCounts counts = world.flash.counts();
  size_t done = 0;
  while (done < data.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const uint32_t sector = at & ~0xFFFu;
    uint8_t buf[4096];
    ASSERT_TRUE(world.flash.Read(sector, buf, sizeof(buf)));
    const size_t n = std::min<size_t>(data.size() - done, sector + 4096 - at);
    memcpy(buf + (at - sector), data.data() + done, n);
    ASSERT_TRUE(world.flash.EraseSector(sector));
    ASSERT_TRUE(world.flash.Program(sector, buf, sizeof(buf)));
    done += n;
  }
  world.flash.set_counts(counts);
}

Bytes ExtractorTest::Get(uint32_t address, size_t len) {
  Bytes b(len);
  EXPECT_TRUE(world.flash.Read(address, b.data(), len));
  return b;
}

std::string ExtractorTest::TakeConsole() {
  std::string s;
  s.swap(world.console_log);
  return s;
}

std::vector<std::string> ExtractorTest::TakeDiagnostics() {
  std::vector<std::string> out;
  for (const std::string& line : *g_diag) out.push_back(line.size() > 18 ? line.substr(18) : line);
  g_diag->clear();
  return out;
}

bool ExtractorTest::Diagnosed(const std::string& text) {
  for (const std::string& line : *g_diag) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

BootRun RunBoots(const std::string& dir, int boots, uint64_t cut_at, sim::ExchangeSetting exchange) {
  sim::ExtractorRunOptions opt;
  opt.state_dir = dir;
  opt.boots = boots;
  opt.cut_at = cut_at;
  opt.exchange = exchange;
  return RunBootsWith(opt);
}

BootRun RunBootsWith(sim::ExtractorRunOptions opt) {
  BootRun r;
  const std::string console_path = opt.state_dir + ".console";
  opt.trace = false;
  opt.summary = nullptr;
  const int fd = open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  opt.console_out_fd = fd;
  r.ok = sim::RunExtractorDevice(opt, &r.run, &r.error);
  close(fd);
  r.console = ReadFile(console_path);
  unlink(console_path.c_str());
  return r;
}

BoundedBoot RunExtractorFor(const std::string& dir, uint64_t limit_ms, uint64_t tool_at_ms,
                            sim::ExchangeSetting tool, const std::vector<sim::TimedByte>& line) {
  BoundedBoot r;
  const std::string console_path = dir + ".console";
  const int fd = open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  r.ok = sim::RunInChild(
      [&](int pipe_fd) {
        static sim::ExtractorWorld w;
        static int out_fd;
        out_fd = pipe_fd;
        w.flash.SetFile(sim::FlashPath(dir));
        w.console_out_fd = fd;
        w.console_rx = line;
        w.on_end = [](sim::CoreWorld&, sim::WakeEnd end) {
          _exit(write(out_fd, &end, sizeof(end)) == static_cast<ssize_t>(sizeof(end)) ? 0 : 2);
        };
        sim::SetExtractorCurrent(&w);
        w.Schedule(limit_ms * sim::kUsPerMs, [] { w.EndWake(sim::WakeEnd::kPowerCut); });
        if (tool_at_ms != 0) w.Schedule(tool_at_ms * sim::kUsPerMs, [tool] { w.exchange = tool; });
        application_start();
      },
      &r.end, sizeof(r.end), &r.error);
  close(fd);
  r.console = ReadFile(console_path);
  unlink(console_path.c_str());
  return r;
}

}  // namespace testing_support
