#include "extractor_fixture.h"

#include "cases/image_cases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <mbedtls/ecdsa.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include "boot/boot_flow.h"
#include "child.h"
#include "ota2/ota2_log.h"
#include "state_dir.h"

namespace testing_support {

namespace {

// Set by SetUp and cleared by TearDown; while it is null, CaptureDiagnostic drops its lines.
std::vector<std::string>* g_diag = nullptr;

void CaptureDiagnostic(int /*level*/, const char* line) {
  if (g_diag) g_diag->push_back(line);
}

// Writes the low bytes of v, highest first: 0x4000 in 4 bytes gives 00 00 40 00. With 2 bytes the
// upper half of v is dropped.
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
  Bytes signature;
};

// Offsets are the same in both byte orders; only the numbers are turned round. Platform, magic and
// signature are byte strings and read alike in both. Short strings leave zeros behind them, longer
// ones are cut at 32 and 64 bytes.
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
  if (!f.signature.empty()) {
    memcpy(&h[58], f.signature.data(), std::min<size_t>(f.signature.size(), 64));
  }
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
  // A recipe without a room of its own gets exactly the size of its data.
  put(18, c.room ? c.room : static_cast<uint32_t>(c.data.size()));
  // Cut at 31 characters so that the last of the 54 bytes stays zero and ends the name.
  memcpy(&h[22], c.name.data(), std::min<size_t>(c.name.size(), 31));
  return h;
}

}  // namespace

// Bitwise CRC-32 with the reflected polynomial and no final inversion. The result is therefore
// also the running state: passing it back as crc continues over the next block, as BuildImage does
// from the header into the component headers.
uint32_t JamCrc(const uint8_t* p, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

Bytes InstalledEntry(uint32_t seq, uint16_t major, uint16_t minor, bool known, bool torn,
                     bool marked) {
  Bytes e = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
             uint8_t(major >> 8), uint8_t(major), uint8_t(minor >> 8), uint8_t(minor),
             uint8_t(known ? 1 : 0)};
  const uint32_t crc = JamCrc(e.data(), e.size()) ^ (torn ? 0x10u : 0u);
  for (int i = 0; i < 4; ++i) e.push_back(uint8_t(crc >> (24 - 8 * i)));
  e.push_back(0xFF);
  e.push_back(0xFF);
  e.push_back(marked ? 0x00 : 0xFF);
  return e;
}

std::string InstalledIn(const Bytes& record) {
  bool found = false;
  uint32_t best = 0;
  std::string what = "none";
  for (size_t at = 0; at + 16 <= record.size(); at += 16) {
    const uint8_t* e = record.data() + at;
    const uint32_t crc = uint32_t(e[9]) << 24 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 8 | e[12];
    const uint32_t seq = uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
    if (e[15] != 0x00 || e[13] != 0xFF || e[14] != 0xFF || seq == 0xFFFFFFFF) continue;
    if (e[8] > 1 || JamCrc(e, 9) != crc) continue;
    if (found && seq <= best) continue;
    found = true;
    best = seq;
    what = e[8] == 0 ? "unknown"
                     : std::to_string(e[4] << 8 | e[5]) + "." + std::to_string(e[6] << 8 | e[7]);
  }
  return what;
}

// The same seed gives the same bytes on each run, and a shorter pattern is the start of a longer
// one. The output comes from bits 16 to 23 because the low bits of such a generator repeat after
// short periods.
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

// Reads the big-endian field that Header puts at 128, so the image must hold at least the 132
// header bytes.
uint32_t DataStart(const Bytes& image) {
  return uint32_t{image[128]} << 24 | uint32_t{image[129]} << 16 | uint32_t{image[130]} << 8 |
         image[131];
}

Bytes BuildImage(const ImageRecipe& recipe) {
  const uint32_t headers = 132 + 54 * static_cast<uint32_t>(recipe.components.size());
  // Rounded up to 16: three components end their headers at 132 + 162 = 294, so the data starts at
  // 304.
  const uint32_t data_start = (headers + 15) / 16 * 16;
  Bytes data;
  std::vector<uint32_t> offsets, crcs;
  for (const Component& c : recipe.components) {
    // A src_off of zero or more changes only what the header claims; the data is still appended in
    // order. The component_count and bytes_received overrides below work the same way, which lets
    // a test build headers that contradict the image.
    offsets.push_back(c.src_off >= 0 ? static_cast<uint32_t>(c.src_off) : static_cast<uint32_t>(data.size()));
    crcs.push_back(JamCrc(c.data.data(), c.data.size()));
    data.insert(data.end(), c.data.begin(), c.data.end());
  }
  Fields f{};
  f.version = recipe.version;
  f.major = recipe.software_major;
  f.minor = recipe.software_minor;
  f.sign_type = recipe.sign_type;
  f.signature = recipe.signature;
  f.status = recipe.status;
  f.count = recipe.component_count >= 0 ? static_cast<uint16_t>(recipe.component_count)
                                      : static_cast<uint16_t>(recipe.components.size());
  f.image_size = data_start + static_cast<uint32_t>(data.size());
  f.bytes_received = recipe.bytes_received >= 0 ? static_cast<uint32_t>(recipe.bytes_received) : f.image_size;
  f.data_start = data_start;
  f.platform = recipe.platform;

  Fields for_crc = f;
  for_crc.crc = 0;
  // Extraction changes the status in the stored header, so outside factory images status and bytes
  // received count as zero in the CRC. A factory image has them covered.
  if (!recipe.factory) for_crc.status = 0, for_crc.bytes_received = 0;
  Bytes le = Header(for_crc, false);
  uint32_t crc = JamCrc(le.data(), le.size());
  for (size_t i = 0; i < recipe.components.size(); ++i) {
    const Bytes c = ComponentHeader(recipe.components[i], crcs[i], offsets[i], false);
    // The data is covered indirectly: each component header carries the CRC of its data, and the
    // header CRC runs over those headers.
    crc = JamCrc(c.data(), c.size(), crc);
  }
  f.crc = recipe.corrupt_crc ? crc ^ 1 : crc;

  Bytes image = Header(f, true);
  for (size_t i = 0; i < recipe.components.size(); ++i) {
    const Bytes c = ComponentHeader(recipe.components[i], crcs[i], offsets[i], true);
    image.insert(image.end(), c.begin(), c.end());
  }
  // Fills the gap up to data_start with zeros; neither the header CRC nor a component CRC covers
  // these bytes.
  image.resize(data_start, 0);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// Recomputes the CRCs after a test has altered the bytes, so that the altered fields themselves
// get examined. Data CRCs come first because the header CRC covers them. Needs at least 132 bytes,
// and fits images whose CRC leaves out status and bytes received, that is, not factory images.
void FixCrcs(Bytes* image) {
  Bytes& b = *image;
  auto be = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
    return v;
  };
  const uint32_t count = std::min<uint32_t>(be(126, 2), 8);
  const uint32_t data_start = be(128, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t c = 132 + 54 * i;
    if (c + 54 > b.size()) break;
    // 64-bit sums, since altered offsets and sizes could wrap in 32 bits and seem to lie inside
    // the image. A component that reaches past the end keeps the CRC it has.
    const uint64_t from = uint64_t{data_start} + be(c + 6, 4);
    const uint64_t size = be(c + 10, 4);
    if (from + size <= b.size()) PutBe(&b[c + 2], JamCrc(&b[from], size), 4);
  }
  // The same bytes little-endian, field by field, with the CRC, status and
  // count zero.
  Bytes le(b.begin(), b.begin() + std::min<size_t>(b.size(), 132 + 54 * count));
  auto swap = [&](size_t at, int n) { std::reverse(le.begin() + at, le.begin() + at + n); };
  // Offset and width of each number in Header; a field added there must be added here too, or the
  // CRC is taken over the wrong byte order.
  for (auto [at, n] : {std::pair{0, 2}, {2, 2}, {4, 2}, {38, 2}, {40, 4}, {52, 4}, {56, 2},
                       {122, 4}, {126, 2}, {128, 4}}) swap(at, n);
  for (size_t c = 132; c + 54 <= le.size(); c += 54) {
    for (auto [at, n] : {std::pair{2, 4}, {6, 4}, {10, 4}, {14, 4}, {18, 4}}) swap(c + at, n);
  }
  std::fill(le.begin() + 38, le.begin() + 44, 0);
  std::fill(le.begin() + 52, le.begin() + 56, 0);
  PutBe(&b[52], JamCrc(le.data(), le.size()), 4);
}

// Works in two passes: the image is built without a signature and hashed, then built again with
// it. Patching the signature in would not do, because the header CRC covers those bytes.
Bytes BuildSignedImage(ImageRecipe recipe, const std::string& private_pem) {
  recipe.sign_type = 1;
  recipe.signature.clear();
  Bytes image = BuildImage(recipe);
  // Status with bytes received, the CRC and the signature count as zero in the digest; the rest of
  // the image, padding and data included, is signed as stored.
  for (auto [start, end] : {std::pair{38, 44}, std::pair{52, 56}, std::pair{58, 122}}) {
    std::fill(image.begin() + start, image.begin() + end, 0);
  }
  uint8_t digest[32];
  EXPECT_EQ(mbedtls_sha256_ret(image.data(), image.size(), digest, 0), 0);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  const auto* pem = reinterpret_cast<const unsigned char*>(private_pem.c_str());
  // For PEM input mbedtls wants the length to include the terminating zero.
  EXPECT_EQ(mbedtls_pk_parse_key(&pk, pem, private_pem.size() + 1, nullptr, 0), 0);
  mbedtls_ecp_keypair* key = mbedtls_pk_ec(pk);
  mbedtls_mpi r, s;
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  // Deterministic signatures (RFC 6979); the blinding numbers need not be
  // random in a test.
  auto blinding = [](void*, unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 37 + 11);
    return 0;
  };
  EXPECT_EQ(mbedtls_ecdsa_sign_det_ext(&key->grp, &r, &s, &key->d, digest, sizeof digest,
                                       MBEDTLS_MD_SHA256, blinding, nullptr),
            0);
  recipe.signature.assign(64, 0);
  // r and s are each written big-endian and filled with leading zeros to 32 bytes, so s starts at
  // byte 32 even when r is short.
  EXPECT_EQ(mbedtls_mpi_write_binary(&r, recipe.signature.data(), 32), 0);
  EXPECT_EQ(mbedtls_mpi_write_binary(&s, recipe.signature.data() + 32, 32), 0);
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  mbedtls_pk_free(&pk);
  return BuildImage(recipe);
}

std::string DevSigningKey() { return ReadFile(CERT_DIR "/image-signing-dev.pem"); }
std::string DevSigningPublicKey() {
  return ReadFile(CERT_DIR "/image-signing-dev.pub.pem");
}

std::string OtherSigningKey() {
  return R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgm1J/5/2CPKcRVj1E
XGBE7A5OCrwxj3DrbaYLwjpLBV+hRANCAAQofuI0y104pUB634T5kZdWoufJLIvb
IptiitC7uTd5ec4ig7Qbg6o2MsK+Bl2SQuw3lsrFNgUh1SXw8WzJCorX
-----END PRIVATE KEY-----
)";
}

Bytes ImageFixture(const std::string& file) {
  ImageRecipe recipe;
  recipe.components = {{"app", 1, 0, cases::kAppDest, 0x10000, Pattern(cases::kAppSize, cases::kAppSeed)},
                       {"res", 1, 0, cases::kResDest, 0x1000, Pattern(cases::kResSize, cases::kResSeed)}};
  const bool is_signed = file.rfind("signed", 0) == 0;
  Bytes image = is_signed ? BuildSignedImage(recipe, file == "signed-other-key.img"
                                                         ? OtherSigningKey()
                                                         : DevSigningKey())
                          : BuildImage(recipe);
  if (file.find("-flipped") != std::string::npos) {
    image[DataStart(image) + 100] ^= 0x10;
    if (is_signed) FixCrcs(&image);
  }
  // Staged whole: the fields the signature leaves out say so.
  SetBe16(&image, kStatusAt, 4);
  SetBe32(&image, kBytesReceivedAt, static_cast<uint32_t>(image.size()));
  return image;
}

Bytes BuildDct(const DctRecipe& s) {
  Bytes d(kDctSize, s.fill);
  PutLe(&d[0], s.sequence, 4);
  d[8] = 0;
  d[0x100] = s.slot;
  d[0x101] = 0;
  d[0x660] = static_cast<uint8_t>(s.ssid.size());
  // The name is copied whole behind its length byte ("NewAP" gives 5, then the letters), so a
  // recipe has to keep it short enough for the record.
  memcpy(&d[0x661], s.ssid.data(), s.ssid.size());
  PutLe(&d[0x1F24], s.count, 2);
  d[0x1F26] = s.boot_type;
  d[0x1F27] = s.force_reset;
  PutLe(&d[0x1F28], s.version, 4);
  PutLe(&d[0x1F2C], 0, 4);
  PutLe(&d[0x1F30], 0, 4);
  d[0x1F34] = 1;
  // The CRC is taken over the whole DCT while its own word is still zero. The committed form keeps
  // that word zero, as a commit leaves it.
  if (!s.committed_form) {
    Bytes body = d;
    PutLe(&d[0x1F30], JamCrc(body.data(), body.size()), 4);
  }
  return d;
}

// A DCT whose soft access point is protected (WPA2 with a passphrase), so
// that the upgrade server may start.
Bytes DctWithAp(DctRecipe recipe) {
  Bytes d = BuildDct(recipe);
  constexpr uint32_t kAp = 0x660;  // section 4 at 0x400, the record at +0x260
  d[kAp + 36] = 1;                 // security: WPA2
  d[kAp + 40] = 6;                 // channel
  const char pass[] = "field-pass";
  d[kAp + 41] = sizeof pass - 1;
  memcpy(&d[kAp + 42], pass, sizeof pass - 1);
  // The access point bytes changed after BuildDct took its CRC, so it is taken again, with the old
  // CRC word zeroed in a copy first. A committed form has no CRC to renew.
  if (!recipe.committed_form) {
    Bytes body = d;
    body[8] = 0;
    memset(&body[0x1F30], 0, 4);
    const uint32_t crc = JamCrc(body.data(), body.size());
    for (int i = 0; i < 4; ++i) d[0x1F30 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return d;
}

void ExtractorTest::SetUp() {
  dir = NewStateDir();
  std::filesystem::create_directories(dir);
  world.flash.SetFile(sim::FlashPath(dir));
  world.console.initialised = true;
  sim::SetExtractorCurrent(&world);
  // Static so that g_diag points at storage that outlives SetUp; cleared because the lines of the
  // previous test are still in it.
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

// Programs whole 4 KiB sectors, reading each first so that the bytes around the data survive. For
// 0x1000 bytes at 0x20d800, the first round fills the upper 2048 bytes of sector 0x20d000 and the
// second the lower 2048 of 0x20e000.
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
  // Puts the counters back, so that operations() in a test shows only what the code under test
  // did.
  world.flash.set_counts(counts);
}

Bytes ExtractorTest::Get(uint32_t address, size_t len) {
  Bytes b(len);
  EXPECT_TRUE(world.flash.Read(address, b.data(), len));
  return b;
}

std::string ExtractorTest::TakeConsole() {
  // The swap empties the log, so the next call returns only what was printed since.
  std::string s;
  s.swap(world.console_log);
  return s;
}

std::vector<std::string> ExtractorTest::TakeDiagnostics() {
  std::vector<std::string> out;
  // Drops the first 18 characters; a line of 18 or fewer is kept whole.
  for (const std::string& line : *g_diag) out.push_back(line.size() > 18 ? line.substr(18) : line);
  g_diag->clear();
  return out;
}

// Searches the full lines and leaves them in the list, so several checks can look at the same
// output until TakeDiagnostics empties it.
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

// Trace, summary and console descriptor are set here whatever the caller chose. The console file
// lies beside the state directory, not in it, and is removed once read.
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
                            sim::ExchangeSetting tool, const std::vector<sim::TimedByte>& line,
                            FlashFault fault) {
  BoundedBoot r;
  const std::string console_path = dir + ".console";
  const int fd = open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  r.ok = sim::RunInChild(
      [&](int pipe_fd) {
        static sim::ExtractorWorld w;
        static int out_fd;
        out_fd = pipe_fd;
        w.flash.SetFile(sim::FlashPath(dir));
        if (fault.at != 0) w.flash.FailAt(fault.op, fault.at, fault.times);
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
