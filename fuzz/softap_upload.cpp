// The SoftAP upgrade server's request reader and upgrade handler: requests
// of one or more packets each, assembled by http_request_add_packet and
// answered by http_dispatch, over the device's own upgrade store (the
// staging writes, ota2_finish_staged and the boot record) on the simulated
// flash, with a model in front of it that checks every call.
// Input: requests one after another; each is a byte with its packet count
// (1 to 3), then per packet a 16-bit little-endian length and its bytes.
// Oracle: the request's pieces lie inside its packets; a body is taken only
// when whole; the store receives only what a correct upload writes:
// the chunk's own body bytes, from offset 0 on without gaps, never past the
// announced file size; the image is finished only once all of it is in, and
// extraction is asked for only after a finish that succeeded. The flash
// never holds what a correct upload would not have written: nothing outside
// the staging area (the DCT copies only when extraction is asked for), and
// in it only the uploaded bytes at their offsets (fuzz::ExpectStagingWrites);
// a completed upload leaves a staged image that checks whole, marked for
// extraction on boot (status 6), and a boot record that asks for it (boot
// type 3).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extractor_device.h"
#include "input_reader.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "softap/http_server.h"
#include "softap/softap_server.h"

namespace {

// What the device-description page tells; the upload path does not read it.
constexpr DeviceInfo kDevice{"SENSOR_HW25_EVAL", "Fuzz", true, 1, 0, ""};

struct Packet {
  std::vector<uint8_t> bytes;
};

struct Model {
  const HttpRequest* req = nullptr;
  const UpgradeState* state = nullptr;
  uint32_t end = 0;  // bytes of the current image written, without gaps
  std::vector<uint8_t> image;  // what the uploads of the current image carried, at their offsets
  bool finished = false;
  bool extraction_requested = false;
};

const UpgradeStore& Real() { return softap_upgrade_store(); }

void Fail(const char* what) {
  fprintf(stderr, "upgrade handler: %s\n", what);
  abort();
}

bool InBody(const HttpRequest& req, const uint8_t* data, uint32_t len) {
  for (uint8_t i = 0; i < req.segment_count; ++i) {
    const HttpBodySegment& s = req.segments[i];
    if (data >= s.data && data + len <= s.data + s.len) return true;
  }
  return false;
}

int32_t ModelWrite(void* ctx, const uint8_t* data, uint32_t offset, uint32_t len, const char** reason) {
  Model& m = *static_cast<Model*>(ctx);
  if (offset == 0) m.end = 0;
  if (offset != m.end) Fail("a write leaves a gap or goes back");
  if (!InBody(*m.req, data, len)) Fail("a write carries bytes that are not the chunk's body");
  if (m.req->body_refused) Fail("a refused body was written");
  if (uint64_t{offset} + len > m.state->file_size) Fail("a write runs past the file size");
  if (offset == 0) m.image.clear();
  if (m.image.size() < offset + len) m.image.resize(offset + len);
  memcpy(m.image.data() + offset, data, len);
  const int32_t rc = Real().write(Real().ctx, data, offset, len, reason);
  if (rc == 0) m.end = offset + len;
  return rc;
}

int32_t ModelFinish(void* ctx, const char** reason) {
  Model& m = *static_cast<Model*>(ctx);
  if (m.end != m.state->file_size || m.end == 0) Fail("finished before the whole image was in");
  const int32_t rc = Real().finish(Real().ctx, reason);
  m.finished = rc == 0;
  return rc;
}

int32_t ModelRequestExtraction(void* ctx) {
  Model& m = *static_cast<Model*>(ctx);
  if (!m.finished) Fail("extraction asked for without a finished image");
  const int32_t rc = Real().request_extraction(Real().ctx);
  m.extraction_requested = rc == 0;
  return rc;
}

void ModelSelectExtractor(void*) { Real().select_extractor(Real().ctx); }
void ModelPrint(void*, const char*) {}
void Discard(void*, const uint8_t*, uint32_t) {}

void ExpectInside(const Packet& first, const HttpText& t) {
  if (t.len == 0) return;
  const char* begin = reinterpret_cast<const char*>(first.bytes.data());
  if (t.text < begin || t.text + t.len > begin + first.bytes.size()) Fail("a request piece lies outside its packet");
}

void ExpectRequest(const HttpRequest& req, const std::vector<Packet>& packets) {
  ExpectInside(packets[0], req.method);
  ExpectInside(packets[0], req.path);
  ExpectInside(packets[0], req.query);
  if (req.header_len > packets[0].bytes.size()) Fail("the header runs past the first packet");
  if (req.segment_count > kHttpMaxPackets) Fail("too many segments");
  uint64_t sum = 0;
  for (uint8_t i = 0; i < req.segment_count; ++i) {
    const HttpBodySegment& s = req.segments[i];
    bool inside = false;
    for (const Packet& p : packets) {
      if (s.len == 0 || (s.data >= p.bytes.data() && s.data + s.len <= p.bytes.data() + p.bytes.size()))
        inside = true;
    }
    if (!inside) Fail("a body segment lies outside the packets");
    sum += s.len;
  }
  if (!req.body_refused && (sum != req.body_len || req.body_len != req.content_length))
    Fail("a body was taken that is not whole");
}

void ExpectStagedForExtraction() {
  const char* reason = nullptr;
  if (ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &reason) != RESULT_OK)
    Fail("a completed upload left an image that does not check whole");
  uint8_t status = 0;
  if (ota2_get_status(OTA2_IMAGE_TYPE_STAGED, &status) != RESULT_OK || status != 6)
    Fail("a completed upload left an image not marked for extraction");
  BootRecord record{};
  if (ota2_read_boot_record(&record) != RESULT_OK || record.boot_type != 3)
    Fail("a completed upload left a boot record that does not ask for the extraction");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::ExtractorWorld& world = fuzz::ExtractorDevice();
  fuzz::SetUpBootableDevice(BOOT_IDLE, true);
  fuzz::RestoreFlash();
  world.boot_app_selections.clear();
  fuzz::InputReader in{data, size};
  Model model;
  UpgradeState state{};
  model.state = &state;
  const UpgradeStore store{&model, ModelWrite, ModelFinish, ModelRequestExtraction,
                           ModelSelectExtractor, ModelPrint};
  HttpOut out{nullptr, Discard};
  for (int request = 0; request < 16 && in.size > 0; ++request) {
    const unsigned count = 1 + in.Take<uint8_t>() % kHttpMaxPackets;
    std::vector<Packet> packets;
    packets.reserve(kHttpMaxPackets);  // the packets stay where they are while the request is held
    HttpRequest req;
    http_request_clear(&req);
    model.req = &req;
    HttpStep step = HttpStep::kNeedMore;
    for (unsigned i = 0; i < count && step == HttpStep::kNeedMore; ++i) {
      const uint16_t len = static_cast<uint16_t>(in.Take<uint16_t>() % 2048);
      Packet p;
      p.bytes.resize(len < in.size ? len : in.size);
      in.TakeBytes(p.bytes.data(), p.bytes.size());
      packets.push_back(std::move(p));
      step = http_request_add_packet(&req, &packets.back(), packets.back().bytes.data(),
                                     static_cast<uint16_t>(packets.back().bytes.size()));
    }
    if (req.packet_count > kHttpMaxPackets) Fail("more packets held than there is room for");
    if (step != HttpStep::kDispatch) continue;
    ExpectRequest(req, packets);
    model.finished = false;
    model.extraction_requested = false;
    const bool completed = http_dispatch(req, out, &state, store, kDevice);
    if (completed != model.extraction_requested) Fail("an upload completed without its extraction asked for");
    fuzz::ExpectStagingWrites(model.image,
                              model.extraction_requested ? fuzz::kAllowDctCopies : fuzz::kAllowNothingElse,
                              "upgrade handler");
    if (completed) ExpectStagedForExtraction();
  }
  return 0;
}
