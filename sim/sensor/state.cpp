/*
 * Loads a device's state directory into a World and a DeviceState before a wake, and writes it
 * back afterwards. The registers, faults and server settings live in device.state as key = value
 * text; the tag's and the co-processor's memories are raw images, and the radio has its own load
 * and save calls. The images as loaded stay in DeviceState, so that saving can tell which ones
 * changed. The loader and the saver must agree on each key and its spelling, because an unknown
 * key makes the next load fail. Failures are reported by a false result, usually with the reason
 * in *error.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "child.h"
#include "state_dir.h"

namespace sim {

namespace {

// A sep of 0 joins the digits directly; with ':' the bytes 0a ff become "0a:ff".
std::string Hex(const uint8_t* p, size_t n, char sep) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    if (i && sep) s += sep;
    s += b;
  }
  return s;
}

// A number (decimal, 0x hex or 0 octal) from 0 to max, nothing else on the line.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  // strtoull would itself skip leading blanks and take a sign, turning "-1" into the largest
  // 64-bit value. Requiring a digit first rules both out, and the empty text too.
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  // Overflow shows only in errno, and strtoull does not clear it. Without the test on it, a too
  // long number would pass as UINT64_MAX where max is that large.
  errno = 0;
  const unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The value of one hexadecimal digit of either case, or -1, by which ParseHexBytes recognizes
// separators.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly n bytes as hexadecimal digit pairs, with colons or blanks anywhere
// between the digits.
bool ParseHexBytes(const std::string& text, uint8_t* out, size_t n) {
  // A first pass counts and checks, so out stays untouched unless the whole text is good.
  size_t digits = 0;
  for (char c : text) {
    if (HexDigit(c) >= 0) ++digits;
    else if (c != ':' && c != ' ') return false;
  }
  if (digits != 2 * n) return false;
  size_t i = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) continue;
    // The first digit of a pair is stored alone, the second shifts it up: "a4" gives 0x0a, then
    // 0x0a << 4 | 4 = 0xa4. Counting digits in i, not characters, lets separators fall anywhere.
    out[i / 2] = static_cast<uint8_t>(i % 2 ? (out[i / 2] << 4) | d : d);
    ++i;
  }
  return true;
}

// The words of text, as a stream splits them (at any white space).
template <typename Fn>
bool ForEachWord(const std::string& text, Fn&& fn) {
  size_t at = 0;
  while (true) {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
    // Empty text and trailing blanks end here as success, so a key with nothing after its '=' is a
    // valid empty list.
    if (at == text.size()) return true;
    size_t end = at;
    while (end < text.size() && !isspace(static_cast<unsigned char>(text[end]))) ++end;
    // The first word that fn refuses ends the walk; what fn did with earlier words stays done.
    if (!fn(text.substr(at, end - at))) return false;
    at = end;
  }
}

// Blank-separated items of colon-separated numbers ("0x4b:0x0c:2"), as many
// in each item as max has bounds, each within its bound.
bool ParseTuples(const std::string& text, const std::vector<uint64_t>& max,
                 std::vector<std::vector<uint64_t>>* out) {
  out->clear();
  return ForEachWord(text, [&](const std::string& item) {
    std::vector<uint64_t> fields;
    size_t start = 0;
    while (true) {
      const size_t colon = item.find(':', start);
      uint64_t v = 0;
      // The count is tested first, so that a surplus field is refused before max is indexed past
      // its end. With bounds 127, 255 and 1000, "0x4b:0x0c:2" gives 75, 12 and 2. For the last
      // field colon is npos, and substr stops at the end of the item.
      if (fields.size() == max.size() ||
          !ParseNumber(item.substr(start, colon - start), max[fields.size()], &v))
        return false;
      fields.push_back(v);
      // A colon at the very end does not stop the loop here: the next turn finds an empty field,
      // which ParseNumber refuses.
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // Too few fields are an error as well; callers index the tuple without checking its length.
    if (fields.size() != max.size()) return false;
    out->push_back(std::move(fields));
    return true;
  });
}

// Blank-separated numbers, each from 0 to max.
bool ParseList(const std::string& text, uint64_t max, std::vector<uint64_t>* out) {
  out->clear();
  return ForEachWord(text, [&](const std::string& item) {
    uint64_t v = 0;
    if (!ParseNumber(item, max, &v)) return false;
    out->push_back(v);
    return true;
  });
}

// Far more than a device's state ever holds.
constexpr size_t kMaxStateFile = 1 << 20;

// An image of exactly size bytes into *content; a missing file leaves it
// empty.
bool LoadImage(const std::string& path, size_t size, std::string* content, std::string* error) {
  bool missing = false;
  // One byte over the size is let through, so that a slightly long file gets the message below,
  // which names the expected size.
  if (!ReadFileIfPresent(path, size + 1, content, &missing, error)) return false;
  // An existing file of zero bytes is refused here. Empty content after a success therefore means
  // that the file was missing, which the callers rely on.
  if (!missing && content->size() != size) {
    *error = path + ": expected " + std::to_string(size) + " bytes";
    return false;
  }
  return true;
}

bool LoadStateFiles(const std::string& dir, World* w, DeviceState* state, bool* created,
                    std::string* error) {
  if (!OpenStateDir(dir, created, error)) return false;
  // Set before the early return for a new device, which needs its flash file as well.
  w->flash.SetFile(FlashPath(dir));

  std::string text;
  bool missing = false;
  if (!ReadFileIfPresent(dir + "/device.state", kMaxStateFile, &text, &missing, error)) return false;
  // The radio and image files are not looked at in this case, and the World keeps the values its
  // caller gave it. Resetting the state also leaves both remembered images empty, so the next save
  // writes them out whatever they hold.
  if (missing) {
    *created = true;  // nothing saved yet: this start is a power-on
    *state = DeviceState{};
    return true;
  }
  // Line by line, as the file was read: n counts the lines, a last one
  // without its line feed included.
  const std::string_view all(text);
  int n = 0;
  for (size_t next = 0; next < all.size();) {
    size_t end = all.find('\n', next);
    // A last line without a line feed ends at the end of the text; next then lies one past it and
    // the loop stops.
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(next, end - next);
    next = end + 1;
    ++n;
    // Only a '#' in the first column makes a comment, and only a truly empty line is skipped; a
    // line of blanks goes on to the search for '='.
    if (line.empty() || line[0] == '#') continue;
    // The first '=' separates key and value, so a value may contain further ones.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      *error = dir + "/device.state:" + std::to_string(n) + ": expected key = value";
      return false;
    }
    auto trim = [](std::string_view s) {
      const size_t a = s.find_first_not_of(" \t");
      const size_t b = s.find_last_not_of(" \t");
      return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
    };
    const std::string key = trim(line.substr(0, eq));
    const std::string val = trim(line.substr(eq + 1));
    // A value that is not a plain number within max is a bad value.
    auto num = [&](uint64_t max) {
      uint64_t v = 0;
      // Throwing leaves the assignment undone and lets the chain below keep one line per key; the
      // catch after it turns the exception into the "bad value" message.
      if (!ParseNumber(val, max, &v)) throw std::out_of_range(key);
      return v;
    };
    // The number that follows a prefix in the value, from being the index just after the colon.
    // With nothing after the colon the text is empty and is refused like any bad number.
    auto num_at = [&](size_t from, uint64_t max) {
      uint64_t v = 0;
      if (!ParseNumber(val.substr(from), max, &v)) throw std::out_of_range(key);
      return v;
    };
    CoprocRegisters& r = w->coproc.regs;
    bool ok = true;
    std::vector<std::vector<uint64_t>> tuples;
    // Scalar keys simply overwrite, so the later of two equal keys wins. List keys add to the
    // containers in the World without clearing them, so the World passed in should not hold an
    // earlier load's entries.
    try {
      if (key == "time_us") w->now_us = num(kClockLimitUs);
      else if (key == "wakes") state->wakes = num(UINT64_MAX);
      else if (key == "next_reset_cause") state->next_reset_cause = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key == "coproc.version") ok = sscanf(val.c_str(), "%hhu.%hhu.%hhu.%hhu", &r.version[0], &r.version[1], &r.version[2], &r.version[3]) == 4;
      else if (key == "coproc.battery_ref") r.battery_ref = static_cast<uint16_t>(num(UINT16_MAX));
      else if (key == "coproc.battery_bat") r.battery_bat = static_cast<uint16_t>(num(UINT16_MAX));
      else if (key == "coproc.rtc_at_zero") r.rtc_at_zero = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key == "coproc.present") r.present = static_cast<uint8_t>(num(UINT8_MAX));
      else if (key == "coproc.presence_time") r.presence_time = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key == "coproc.wake_flags") r.wake_flags = static_cast<uint8_t>(num(UINT8_MAX));
      else if (key == "coproc.usb") r.usb = static_cast<uint8_t>(num(UINT8_MAX));
      else if (key == "coproc.backoff") r.backoff = static_cast<uint8_t>(num(UINT8_MAX));
      else if (key == "coproc.bssid") ok = ParseHexBytes(val, r.bssid, 6);
      else if (key == "coproc.channel") r.channel = static_cast<uint8_t>(num(UINT8_MAX));
      else if (key == "coproc.bootloader") w->coproc.in_bootloader = w->bsl.active = num(1) != 0;
      else if (key == "bsl.unlocked") w->bsl.unlocked = num(1) != 0;
      else if (key == "bsl.fault") {
        // "noise:5" splits into the name "noise" and frame 5. Without a colon substr takes the
        // whole value, and the frame keeps its earlier value.
        const size_t colon = val.find(':');
        const std::string name = val.substr(0, colon);
        ok = false;
        // Names are compared with what BslFaultName returns, the same function the saver prints
        // from, so the two spellings cannot drift apart. No match leaves ok false.
        for (BslFault f : kBslFaults) {
          if (name == BslFaultName(f)) {
            w->bsl.fault = f;
            ok = true;
          }
        }
        if (colon != std::string::npos) w->bsl.fault_frame = static_cast<int>(num_at(colon + 1, 100000));
      }
      else if (key == "nfc.address") w->tag.address = w->tag.next_address = static_cast<uint8_t>(num(UINT8_MAX));
      else if (key == "nfc.next_address") w->tag.next_address = static_cast<uint8_t>(num(UINT8_MAX));
      else if (key == "climate.present") w->climate.present = num(1) != 0;
      else if (key == "climate.raw_t") w->climate.raw_t = static_cast<uint16_t>(num(UINT16_MAX));
      else if (key == "climate.raw_rh") w->climate.raw_rh = static_cast<uint16_t>(num(UINT16_MAX));
      else if (key == "climate.measure_us") w->climate.measure_us = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key == "i2c.configure_result") w->bus.configure_result = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key == "i2c.stuck") w->bus.stuck = num(1) != 0;
      else if (key == "i2c.silent") {
        std::vector<uint64_t> list;
        // 127 is the highest 7-bit I2C address; the tuple keys below put the same bound on their
        // first field.
        ok = ParseList(val, 127, &list);
        for (uint64_t a : list) w->bus.silent.insert(static_cast<uint8_t>(a));
      } else if (key == "i2c.timeouts") {
        // The second field is a count. It is assigned to the address's entry, so a repeated
        // address keeps the last count.
        ok = ParseTuples(val, {127, 1000}, &tuples);
        for (const auto& f : tuples)
          w->bus.timeouts_left[static_cast<uint8_t>(f[0])] = static_cast<int>(f[1]);
      } else if (key == "i2c.silent_registers") {
        ok = ParseTuples(val, {127, 255}, &tuples);
        for (const auto& f : tuples)
          w->bus.silent_registers.insert({static_cast<uint8_t>(f[0]), static_cast<uint8_t>(f[1])});
      } else if (key == "i2c.register_timeouts") {
        // "0x4b:0x0c:2" becomes the count 2 under the pair of address 0x4b and register 0x0c.
        ok = ParseTuples(val, {127, 255, 1000}, &tuples);
        for (const auto& f : tuples)
          w->bus.register_timeouts_left[{static_cast<uint8_t>(f[0]), static_cast<uint8_t>(f[1])}] =
              static_cast<int>(f[2]);
      } else if (key == "i2c.init_result") w->faults.i2c_init = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key == "power.state_result") w->faults.power_state = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key == "timer.init_result") w->faults.timer_init = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key == "chip.hibernation_refused") w->hibernation_refused = num(1) != 0;
      else if (key.rfind("server.", 0) == 0) ok = AddHostMapping(key.substr(7) + "=" + val, &w->net_hosts);
      else if (key == "dns.ttl") w->net_hosts.dns_ttl_s = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key.rfind("server_moves.", 0) == 0 && key.size() > 13)
        w->net_hosts.moves[key.substr(13)] = static_cast<uint32_t>(num(UINT32_MAX));
      else if (key.rfind("server_delay.", 0) == 0 && key.size() > 13)
        w->net_hosts.reply_delay_ms[key.substr(13)] = static_cast<uint32_t>(num(60000));
      else if (key == "gpio.init_fails") {
        std::vector<uint64_t> list;
        ok = ParseList(val, 63, &list);
        for (uint64_t p : list) w->gpio_init_failures.push_back(static_cast<int>(p));
      } else {
        *error = dir + "/device.state:" + std::to_string(n) + ": unknown key " + key;
        // An unknown key stops the load. The save rewrites the file from the World alone, so a
        // line passed over here would silently disappear.
        return false;
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      *error = dir + "/device.state:" + std::to_string(n) + ": bad value for " + key;
      return false;
    }
  }

  if (!LoadRadio(dir, &w->radio, error)) return false;
  // The co-processor's memory; a device without the file holds the factory
  // program of the version its registers name.
  if (!LoadImage(dir + "/coproc_flash.bin", BslLoader::kFlashSize, &state->coproc_flash_file, error))
    return false;
  // This has to come after the lines are read, because the version is taken from them. The
  // remembered image stays empty, so the next save sees a difference and creates the file.
  if (state->coproc_flash_file.empty()) w->bsl.InstallProgram(w->coproc.regs.version);
  else memcpy(w->bsl.flash.data(), state->coproc_flash_file.data(), BslLoader::kFlashSize);
  // Needs both the flag from device.state and the memory filled in just above, so it cannot move
  // up.
  if (!w->coproc.in_bootloader) w->coproc.RunProgram();

  if (!LoadImage(dir + "/nfc_tag.bin", NfcTag::kSize, &state->tag_file, error)) return false;
  // Without the file the tag keeps the memory the World was built with, and the save writes that
  // out.
  if (!state->tag_file.empty()) memcpy(w->tag.mem.data(), state->tag_file.data(), NfcTag::kSize);
  return true;
}

// Builds the complete text in memory before touching the disk, then writes the images,
// device.state, the radio and the command log in that order. Each failure returns at once, leaving
// the later steps undone.
bool SaveStateFiles(const std::string& dir, const World& w, const DeviceState& state,
                    std::string* error) {
  const CoprocRegisters& r = w.coproc.regs;
  std::string o;
  o.reserve(2048);
  // printf-style text appended to o.
  auto add = [&o](const char* format, auto... args) {
    char line[256];
    const int n = snprintf(line, sizeof(line), format, args...);
    // snprintf returns the length the full text would have had, so the minimum keeps append inside
    // the buffer; longer text is cut at 255 characters. The lines with host names are joined with
    // += instead, which has no such limit.
    if (n > 0) o.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  };
  o += "# presence detector simulator: state of one device (delete the directory for a new one)\n";
  o += "# virtual time since the first power-on, microseconds\n";
  add("time_us = %" PRIu64 "\n", w.now_us);
  add("wakes = %" PRIu64 "\n", state.wakes);
  o += "# 0 power on, 1 watchdog, 16 hibernation exit\n";
  add("next_reset_cause = %" PRIu32 "\n\n", state.next_reset_cause);
  o += "# co-processor\n";
  add("coproc.version = %d.%d.%d.%d\n", int(r.version[0]), int(r.version[1]), int(r.version[2]),
      int(r.version[3]));
  add("coproc.battery_ref = %u\n", unsigned{r.battery_ref});
  add("coproc.battery_bat = %u\n", unsigned{r.battery_bat});
  // Only a comment for the reader: the loader skips it, and the clock follows from rtc_at_zero and
  // time_us.
  add("# clock seconds = rtc_at_zero + time_us / 1e6 (now %" PRIu32 ")\n", w.coproc.Clock(w.now_us));
  add("coproc.rtc_at_zero = %" PRIu32 "\n", r.rtc_at_zero);
  add("coproc.present = %d\n", int(r.present));
  add("coproc.presence_time = %" PRIu32 "\n", r.presence_time);
  add("coproc.wake_flags = %d\n", int(r.wake_flags));
  add("coproc.usb = %d\n", int(r.usb));
  add("coproc.backoff = %d\n", int(r.backoff));
  o += "coproc.bssid = " + Hex(r.bssid, 6, ':') + "\n";
  add("coproc.channel = %d\n", int(r.channel));
  // One key for two flags: the loader sets both in_bootloader and bsl.active from it.
  add("coproc.bootloader = %d\n", w.coproc.in_bootloader ? 1 : 0);
  o += "# its loader (memory 0xC000-0xFFFF in coproc_flash.bin); fault: none, no-reply,\n"
       "# corrupt-read-back, stays-locked, lose-reply:N (the reply after frame N, once),\n"
       "# noise:N (the frame after frame N arrives damaged, once), ignores-write:N (the\n"
       "# data write after frame N is answered as done but not programmed, once)\n";
  add("bsl.unlocked = %d\n", w.bsl.unlocked ? 1 : 0);
  // No line feed yet, because a counted fault gets its frame number attached, as in "noise:5".
  add("bsl.fault = %s", BslFaultName(w.bsl.fault));
  if (BslFaultCounted(w.bsl.fault)) add(":%d", w.bsl.fault_frame);
  o += "\n\n";
  o += "# NFC tag (memory in nfc_tag.bin)\n";
  // The address must be written before next_address. The loader sets both from nfc.address and
  // then lets the second key replace the pending one; the other way round a pending change would
  // be lost.
  add("nfc.address = 0x%x\n", unsigned{w.tag.address});
  add("nfc.next_address = 0x%x\n\n", unsigned{w.tag.next_address});
  o += "# climate sensor: raw words as it measures them\n";
  add("climate.present = %d\n", w.climate.present ? 1 : 0);
  add("climate.raw_t = %u\n", unsigned{w.climate.raw_t});
  add("climate.raw_rh = %u\n", unsigned{w.climate.raw_rh});
  add("climate.measure_us = %" PRIu32 "\n\n", w.climate.measure_us);
  o += "# bus and chip faults\n";
  add("i2c.configure_result = 0x%" PRIx32 "\n", w.bus.configure_result);
  add("i2c.stuck = %d\n", w.bus.stuck ? 1 : 0);
  o += "i2c.silent =";
  for (uint8_t a : w.bus.silent) add(" 0x%x", unsigned{a});
  // A list has no fixed last item, so its line is closed by the line feed in front of the next
  // key. A key inserted here must keep to that pattern.
  o += "\ni2c.timeouts =";
  for (const auto& [a, n] : w.bus.timeouts_left) add(" 0x%x:%d", unsigned{a}, n);
  o += "\ni2c.silent_registers =";
  for (const auto& [a, r] : w.bus.silent_registers) add(" 0x%x:0x%x", unsigned{a}, unsigned{r});
  o += "\ni2c.register_timeouts =";
  for (const auto& [ar, n] : w.bus.register_timeouts_left)
    add(" 0x%x:0x%x:%d", unsigned{ar.first}, unsigned{ar.second}, n);
  add("\ni2c.init_result = 0x%" PRIx32, w.faults.i2c_init);
  add("\npower.state_result = 0x%" PRIx32, w.faults.power_state);
  add("\ntimer.init_result = 0x%" PRIx32, w.faults.timer_init);
  add("\nchip.hibernation_refused = %d", w.hibernation_refused ? 1 : 0);
  o += "\ngpio.init_fails =";
  for (int p : w.gpio_init_failures) add(" %d", p);
  o += "\n";
  if (!w.net_hosts.hosts.empty()) {
    o += "\n# servers: host name = the loopback endpoint its port 443 reaches\n";
    // The loader cuts off "server." and rebuilds HOST=ENDPOINT for AddHostMapping, the same form
    // that --server takes.
    for (const auto& [host, ep] : w.net_hosts.hosts) o += "server." + host + " = " + FormatEndpoint(ep) + "\n";
  }
  // Written only when it differs from a default NetHosts; without the line the loader leaves the
  // value alone.
  if (w.net_hosts.dns_ttl_s != NetHosts().dns_ttl_s)
    o += "\n# lifetime of a name lookup's answer, seconds\ndns.ttl = " + std::to_string(w.net_hosts.dns_ttl_s) + "\n";
  for (const auto& [host, n] : w.net_hosts.moves)
    o += "server_moves." + host + " = " + std::to_string(n) + "\n";
  if (!w.net_hosts.reply_delay_ms.empty()) {
    o += "\n# slow servers: host name = milliseconds each reply takes beyond the network's time\n";
    for (const auto& [host, ms] : w.net_hosts.reply_delay_ms)
      o += "server_delay." + host + " = " + std::to_string(ms) + "\n";
  }

  // The images first, each only when the wake changed it (compared where
  // they lie, copied only to be written), the wake's state last: a run
  // killed in between leaves every file whole, the images as the devices
  // hold them (as a power cut after a write to the tag leaves the tag
  // written).
  auto save_image = [&](const char* name, const uint8_t* image, size_t size, const std::string& loaded) {
    // The sizes are compared first, which keeps memcmp within the loaded copy. An image that had
    // no file has an empty copy and so is written.
    if (loaded.size() == size && memcmp(loaded.data(), image, size) == 0) return true;
    return WriteFileAtomic(dir + "/" + name, std::string(reinterpret_cast<const char*>(image), size));
  };
  // The chain stops at the first failure, so device.state is not replaced when an image could not
  // be written.
  if (!save_image("nfc_tag.bin", w.tag.mem.data(), NfcTag::kSize, state.tag_file) ||
      !save_image("coproc_flash.bin", w.bsl.flash.data(), BslLoader::kFlashSize, state.coproc_flash_file) ||
      !SwapInFile(dir + "/device.state", o)) {
    *error = "cannot write the state in " + dir + ": " + strerror(errno);
    return false;
  }
  if (!SaveRadio(dir, w.radio, error)) return false;
  // Opened for appending, so the log collects the commands of successive wakes; a wake without
  // commands does not touch it.
  if (!w.coproc.commands.empty()) {
    FILE* f = fopen((dir + "/coproc.log").c_str(), "a");
    if (!f) {
      *error = "cannot append to " + dir + "/coproc.log";
      return false;
    }
    for (const CoprocCommand& c : w.coproc.commands) {
      const char* what = c.command == 0xC8 ? "leds" : c.command == 0xC9 ? "voltage" : "noise";
      fprintf(f, "%s %s %u\n", FormatTime(c.t_us).c_str(), what, c.argument);
    }
    fclose(f);
  }
  return true;
}

}  // namespace

// For files that must exist: turns the "missing" success of ReadFileIfPresent into an error worded
// like its other open failures.
bool ReadRegularFile(const std::string& path, size_t max, std::string* content,
                     std::string* error) {
  bool missing = false;
  if (!ReadFileIfPresent(path, max, content, &missing, error)) return false;
  if (missing) *error = "cannot read " + path + ": " + strerror(ENOENT);
  return !missing;
}

// A missing file is a success with *missing set and empty content; other failures return false,
// also with empty content. *error must be empty on entry, because text already in it is taken
// below as a failed check.
bool ReadFileIfPresent(const std::string& path, size_t max, std::string* content, bool* missing,
                   std::string* error) {
  *missing = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    content->clear();
    *missing = true;
    return true;
  }
  if (fd < 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  // Asking the open descriptor, not the path, makes type and size belong to the very file that is
  // read, even if the name is replaced meanwhile.
  bool ok = fstat(fd, &st) == 0;
  if (ok && S_ISDIR(st.st_mode)) *error = path + ": is a directory";
  else if (ok && !S_ISREG(st.st_mode)) *error = path + ": not a regular file";
  else if (ok && static_cast<uint64_t>(st.st_size) > max)
    *error = path + ": more than " + std::to_string(max) + " bytes";
  ok = ok && error->empty();
  // Straight into the string: the file's size and a byte more, to see the
  // end (or a file that grew past max meanwhile).
  size_t have = 0;
  // For a file of 100 bytes the buffer is 101: the first read can fill 100, and the next returns 0
  // into the spare byte, which proves the end without growing the buffer.
  content->resize(ok ? std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max) + 1 : 0);
  while (ok) {
    // A full buffer means the file is longer than fstat said. It doubles, but never beyond max +
    // 1, and reaching that last byte proves the file too long. Since have is at least 1 and at
    // most max when it grows, each step gains room.
    if (have == content->size()) {
      if (have > max) {
        *error = path + ": more than " + std::to_string(max) + " bytes";
        ok = false;
        break;
      }
      content->resize(std::min(max + 1, 2 * have));
    }
    const ssize_t n = read(fd, &(*content)[have], content->size() - have);
    // A signal that interrupts the read before any data arrived is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    // read may deliver less than asked for, so the loop goes on until it returns 0.
    have += static_cast<size_t>(n);
  }
  // Cuts off the unused space, or drops a partial read after a failure.
  content->resize(ok ? have : 0);
  close(fd);
  return ok;
}

// Puts the phase marks around LoadStateFiles; the end is marked for a load that returns false too.
// The DeviceState filled here must go to SaveState later, which compares the images with it.
bool LoadState(const std::string& dir, World* world, DeviceState* state, bool* created,
               std::string* error) {
  MarkWakePhase(WakePhase::kLoadBegin);
  const bool ok = LoadStateFiles(dir, world, state, created, error);
  MarkWakePhase(WakePhase::kLoadEnd);
  return ok;
}

// The counterpart of LoadState, with its own pair of marks, the end again set whether or not the
// save succeeded.
bool SaveState(const std::string& dir, const World& world, const DeviceState& state,
               std::string* error) {
  MarkWakePhase(WakePhase::kSaveBegin);
  const bool ok = SaveStateFiles(dir, world, state, error);
  MarkWakePhase(WakePhase::kSaveEnd);
  return ok;
}

}  // namespace sim
