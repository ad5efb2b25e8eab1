// The extractor's service exchange on the console UART (serial_exchange: the
// file-store recovery, the prompt, a credential file or an update image)
// against a service tool scripted by the input (fuzz/serial_tool.h), over
// the simulated flash of a device at rest (boot type 1, idle).
// Oracle: nothing outside the staging area, the file store and the boot
// record is written, the file store only by a file download, the boot
// record (its request for the staged extraction) exactly when the exchange
// says an image is stored; the staging area holds only what the download carried,
// each byte at its offset in the image, with no block's three leading bytes
// and nothing of another command; the exchange says an image is stored
// (which makes the boot flow extract it) only when the staging area holds
// the whole image the tool announced and sent, checked whole and marked
// complete.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extractor_device.h"
#include "input_reader.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "serial/serial_exchange.h"
#include "serial_tool.h"

namespace {

// On the wire: sync, a four-byte header (command first), for an image its
// four-byte big-endian length, then blocks of three leading bytes and at
// most 4093 bytes of the image.
constexpr uint8_t kCommandFile = 1;
constexpr uint8_t kCommandImage = 4;
constexpr size_t kBlockPayload = 4093;

void Fail(const char* what) {
  fprintf(stderr, "service exchange: %s\n", what);
  abort();
}

// The image a download of these bytes carries, framed as the exchange
// frames it; *announced is its announced length.
std::vector<uint8_t> DownloadedImage(const std::vector<uint8_t>& sent, uint32_t* announced) {
  std::vector<uint8_t> image;
  *announced = 0;
  if (sent.size() < 9 || sent[1] != kCommandImage) return image;
  *announced = (uint32_t{sent[5]} << 24) | (uint32_t{sent[6]} << 16) | (uint32_t{sent[7]} << 8) | sent[8];
  size_t at = 9;
  while (image.size() < *announced && at + 3 < sent.size()) {
    at += 3;
    const size_t n = std::min<size_t>({*announced - image.size(), kBlockPayload, sent.size() - at});
    image.insert(image.end(), sent.begin() + static_cast<long>(at), sent.begin() + static_cast<long>(at + n));
    at += n;
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return -1;
  sim::ExtractorWorld& world = fuzz::ExtractorDevice();
  fuzz::SetUpBootableDevice(BOOT_IDLE, true);
  fuzz::RestoreFlash();

  fuzz::InputReader in{data, size};
  fuzz::StartSerialTool(world, in, 4200);
  const ExchangeOutcome outcome = serial_exchange();
  const bool lost = fuzz::SerialToolBytesLost(world);
  fuzz::StopSerialTool(world);

  const std::vector<uint8_t>& sent = fuzz::SerialToolBytes();
  uint32_t announced = 0;
  const std::vector<uint8_t> image = DownloadedImage(sent, &announced);
  const bool file = sent.size() > 1 && sent[1] == kCommandFile;
  // With bytes lost the device framed what it received otherwise; then only
  // the areas are checked.
  // An image download writes the boot record's request for its extraction.
  fuzz::ExpectStagingWrites(image, lost ? fuzz::kAllowFileStore | fuzz::kAllowStaging | fuzz::kAllowDctCopies
                                        : file ? fuzz::kAllowFileStore : fuzz::kAllowDctCopies,
                            "service exchange");
  BootRecord record{};
  if (ota2_read_boot_record(&record) != RESULT_OK) Fail("the boot record cannot be read");
  const bool stored = outcome.command == kExchangeFirmwareStored && outcome.result == 0;
  // The request is on flash exactly when the tool is told the image is stored.
  if (stored != (record.boot_type == BOOT_EXTRACT_STAGED))
    Fail(stored ? "a stored image without its extraction request" : "an extraction request without a stored image");
  if (!stored) return 0;

  const char* reason = nullptr;
  if (ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &reason) != RESULT_OK) Fail("a stored image does not check whole");
  uint8_t status = 0;
  if (ota2_get_status(OTA2_IMAGE_TYPE_STAGED, &status) != RESULT_OK || status != STATUS_DOWNLOAD_COMPLETE)
    Fail("a stored image is not marked complete");
  if (lost) return 0;
  if (announced == 0 || image.size() != announced) Fail("an image was stored that was not sent whole");
  const uint8_t* staged = world.flash.data() + kStagingArea;
  for (size_t o = 0; o < image.size(); ++o)
    if (staged[o] != image[o] && (o < 38 || o >= 44)) Fail("the stored image is not the one sent");
  return 0;
}
