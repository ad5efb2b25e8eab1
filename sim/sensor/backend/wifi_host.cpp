// Host backend of the board seam's Wi-Fi services: the connection manager
// and the supplicant run on the radio model of sim::Current(), in virtual
// time; the provisioned credential memory is the file store of the serial
// flash.
#include <cstring>
#include <string>

#include "board/wifi.h"
#include "credentials.h"
#include "world.h"

namespace board {

namespace {

using sim::Current;
using sim::World;

// The provisioned credential memory shows the serial flash's file store.
constexpr uint32_t kProvisionedBase = 0x00692800;
using sim::kFileStoreOffset;
using sim::kFileStoreSize;

void Note(World& w, const std::string& what) { w.trace.Note(w.now_us, "wifi: " + what); }

// Writes what the radio logged since mark into the trace.
void TraceRadio(World& w, size_t mark) {
  // The caller takes mark as the log's size before it calls the radio, so this loop copies just
  // the entries that call appended, and nothing when there were none.
  for (size_t i = mark; i < w.radio.log.size(); ++i) Note(w, w.radio.log[i]);
}

// Serves both the scanning and the direct join: a null bssid means scan, and SpendJoin is told
// which of the two it was.
ResultCode Join(const WifiJoinRequest& request, const uint8_t* bssid, uint8_t channel) {
  World& w = Current();
  const size_t mark = w.radio.log.size();
  uint64_t cost = 0;
  const ResultCode rc = w.radio.Join(request, bssid, channel, &cost);
  // Tracing comes before SpendJoin so that the radio's lines carry the clock as it stood before
  // the cost is handed over. A failed join hands over its cost too.
  TraceRadio(w, mark);
  w.SpendJoin(bssid == nullptr, rc, cost);
  return rc;
}

}  // namespace

ResultCode WifiStationInit() {
  World& w = Current();
  // A repeated init also returns kOk, but leaves no second note in the trace.
  if (!w.radio.initialised) Note(w, "station up");
  w.radio.initialised = true;
  return kOk;
}

// On an error out is left untouched. It must have room for kSsidMax + 1 bytes: a longer name is
// cut to kSsidMax so that the terminator still fits.
ResultCode WifiAssociatedSsid(char out[kSsidMax + 1]) {
  const sim::Radio& r = Current().radio;
  if (!r.initialised) return kWifiNotInitialised;
  // A negative index stands for no association, so it must be turned away before aps is indexed.
  if (r.associated < 0) return kWifiNotAssociated;
  const std::string& ssid = r.aps[r.associated].ssid;
  const size_t n = ssid.size() < kSsidMax ? ssid.size() : kSsidMax;
  memcpy(out, ssid.data(), n);
  out[n] = '\0';
  return kOk;
}

ResultCode WifiJoinScan(const WifiJoinRequest& request) { return Join(request, nullptr, 0); }

ResultCode WifiJoinDirect(const WifiJoinRequest& request, const uint8_t bssid[6], uint8_t channel) {
  return Join(request, bssid, channel);
}

ResultCode WifiDhcpStart() {
  World& w = Current();
  const size_t mark = w.radio.log.size();
  const ResultCode rc = w.radio.DhcpStart(w.now_us);
  TraceRadio(w, mark);
  return rc;
}

ResultCode WifiDhcpConfirm(const DhcpLease& lease) {
  World& w = Current();
  const size_t mark = w.radio.log.size();
  const ResultCode rc = w.radio.DhcpConfirm(w.now_us, lease);
  TraceRadio(w, mark);
  return rc;
}

ResultCode WifiDhcpLease(DhcpLease* lease) {
  const World& w = Current();
  return w.radio.Lease(w.now_us, lease);
}

ResultCode WifiAddress(uint32_t* ipv4) {
  const World& w = Current();
  return w.radio.Address(w.now_us, ipv4);
}

ResultCode WifiGetApInfo(WifiApInfo* info) { return Current().radio.ApInfo(info); }

ResultCode WifiGetMac(uint8_t mac[6]) {
  const sim::Radio& r = Current().radio;
  if (!r.initialised) return kWifiNotInitialised;
  memcpy(mac, r.mac, 6);
  return kOk;
}

ResultCode WifiDisconnect() {
  World& w = Current();
  const size_t mark = w.radio.log.size();
  const ResultCode rc = w.radio.Disconnect();
  TraceRadio(w, mark);
  // The world is told even when Disconnect returned an error.
  w.LinkChanged();
  return rc;
}

ResultCode WifiRelease() {
  World& w = Current();
  if (w.radio.initialised) Note(w, "station down");
  w.radio.Release();
  w.LinkChanged();
  return kOk;
}

ResultCode SupplicantCreate(const EnterpriseParams* params, SupplicantInstance* out) {
  World& w = Current();
  const size_t mark = w.radio.log.size();
  const ResultCode rc = w.radio.SupplicantCreate(params, &out->id);
  TraceRadio(w, mark);
  return rc;
}

ResultCode SupplicantStart(SupplicantInstance instance) {
  return Current().radio.SupplicantStart(instance.id);
}

ResultCode SupplicantLeave(SupplicantInstance instance) {
  World& w = Current();
  const size_t mark = w.radio.log.size();
  const ResultCode rc = w.radio.SupplicantLeave(instance.id);
  TraceRadio(w, mark);
  w.LinkChanged();
  return rc;
}

ResultCode SupplicantDelete(SupplicantInstance instance) {
  return Current().radio.SupplicantDelete(instance.id);
}

const uint8_t* ProvisionedMemory(uint32_t address, uint32_t length) {
  // Tested before the subtraction, which is unsigned and would turn a lower address into a huge
  // offset.
  if (address < kProvisionedBase) return nullptr;
  const uint32_t offset = address - kProvisionedBase;
  // The length is compared with the room left after offset, not added to it: offset 0x10 plus
  // length 0xFFFFFFFF would wrap to 0xF in 32 bits and pass.
  if (offset > kFileStoreSize || length > kFileStoreSize - offset) return nullptr;
  World& w = Current();
  if (!w.flash.Open(nullptr)) return nullptr;
  // The result points into the flash object's own buffer, so the caller must not free it.
  return w.flash.data() + kFileStoreOffset + offset;
}

}  // namespace board
