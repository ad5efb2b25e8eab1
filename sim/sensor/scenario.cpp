/*
 * Reads scenario text, made of set, at and wake lines, and turns it into changes to a World.
 * ParseScenario splits each line into a ScenarioItem and passes it through the same ApplySetting
 * and MakeEvent that are used later, here against a scratch World, so a bad line is reported with
 * its number while parsing. Items stay as words and are interpreted anew each time they are used.
 * ApplySetup applies the settings and the events at offset zero; ArmScenario then queues the
 * events still ahead and prepares what is meant for one numbered wake.
 */
#include "scenario.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "credentials.h"
#include "state.h"

namespace sim {

namespace {

// Base 0 lets the text choose its notation: 0x1F is 31 and 010 is octal, so 8. The whole text must
// be used up. A leading minus is refused because strtoull would turn -1 into the largest value. *v
// may be overwritten even when the result is false.
bool ParseUint(const std::string& s, uint64_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not reset it on success, so a stale
  // value would make a good number fail.
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && s[0] != '-';
}

bool ParseDouble(const std::string& s, double* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  // The isfinite test refuses the words inf and nan, which strtod accepts, and also numbers too
  // large for a double, such as 1e999.
  return *end == '\0' && std::isfinite(*v);
}

// Leaves *v as it was when the word is unknown, so callers can try ParseBool after their own
// keywords.
bool ParseBool(const std::string& s, bool* v) {
  if (s == "1" || s == "on" || s == "yes" || s == "true" || s == "present") *v = true;
  else if (s == "0" || s == "off" || s == "no" || s == "false" || s == "absent") *v = false;
  else return false;
  return true;
}

// Separators are dropped before the digits are paired, so 04:a2, 04-a2 and 04a2 all give the bytes
// 04 a2. Text without digits succeeds with an empty result; callers therefore check the length
// they need. On failure *out keeps its old content.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  std::string d;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) d += c;
    else if (c != ':' && c != '-' && c != ' ') return false;
  }
  // An odd count would leave half a byte at the end.
  if (d.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < d.size(); i += 2) out->push_back(static_cast<uint8_t>(std::stoul(d.substr(i, 2), nullptr, 16)));
  return true;
}

// The channels an access point can be on: 1 to 14 at 2.4 GHz and the 20 MHz
// channels at 5 GHz (36 to 64, 100 to 144, 149 to 165, every fourth).
bool IsWifiChannel(unsigned c) {
  if (c >= 1 && c <= 14) return true;
  // 36 and 100 are themselves multiples of 4, so the remainder alone picks every fourth channel:
  // 40 passes, 42 does not.
  if ((c >= 36 && c <= 64) || (c >= 100 && c <= 144)) return c % 4 == 0;
  // 149 leaves remainder 1, so the steps are counted from 149: 153 gives 4 and passes, 152 gives 3
  // and does not.
  return c >= 149 && c <= 165 && (c - 149) % 4 == 0;
}

// What no real access point could be set up with; empty when it is fine.
std::string AccessPointProblem(const AccessPoint& ap) {
  if (!IsWifiChannel(ap.channel)) return "channel " + std::to_string(ap.channel) + " is not a Wi-Fi channel";
  if (ap.security == ApSecurity::kWpa2) {
    const std::string& p = ap.passphrase;
    // Exactly 64 hex digits are taken as the key itself and so escape the limit of 63 characters.
    // With one other character among the 64, the text counts as a passphrase that is too long.
    const bool hex_key = p.size() == 64 && p.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (p.empty()) return "a wpa2 access point needs passphrase=";
    if (!hex_key && (p.size() < 8 || p.size() > 63))
      return "a WPA2 passphrase has 8 to 63 characters (or 64 hex digits)";
  }
  return "";
}

// A credential is PEM text: a "-----BEGIN ...-----" line and its END line.
bool IsPem(const std::string& text) {
  // The 11 added below is the length of the BEGIN marker with its trailing space. For a
  // CERTIFICATE block the label becomes CERTIFICATE, and an END line with that same label must
  // follow. Only the first block is looked at, and the text between the two lines is not decoded.
  const size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return false;
  const size_t label_end = text.find("-----", begin + 11);
  if (label_end == std::string::npos) return false;
  const std::string label = text.substr(begin + 11, label_end - begin - 11);
  return !label.empty() && text.find("-----END " + label + "-----", label_end) != std::string::npos;
}

// Files a scenario names (tag images, credentials) and scenario files
// themselves are read whole up to this size.
constexpr size_t kMaxNamedFile = 16 << 20;

std::string Where(const ScenarioItem& it) { return "line " + std::to_string(it.line) + ": "; }

// Applies one "set" item to the world.
bool ApplySetting(const Scenario& s, const ScenarioItem& it, World* w, std::string* error) {
  // Runs once on the scratch board while parsing and again on the World handed to ApplySetup, so
  // whatever it checks has to work on both. words[0] exists because ParseScenario refuses an item
  // without words.
  const std::string& key = it.words[0];
  const std::vector<std::string> args(it.words.begin() + 1, it.words.end());
  // Has to succeed before args is indexed; the branches that read a fixed number of values call it
  // first.
  auto need = [&](size_t n) {
    if (args.size() == n) return true;
    *error = Where(it) + key + " takes " + std::to_string(n) + " value(s)";
    return false;
  };
  auto bad = [&]() {
    *error = Where(it) + "bad value for " + key;
    return false;
  };
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::vector<uint8_t> bytes;
  CoprocRegisters& r = w->coproc.regs;

  if (key == "coproc.version") {
    if (!need(1)) return false;
    unsigned v[4];
    char tail;
    if (sscanf(args[0].c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return bad();
    for (int i = 0; i < 4; ++i) {
      if (v[i] > 255) return bad();
      r.version[i] = static_cast<uint8_t>(v[i]);
    }
    w->bsl.InstallProgram(r.version);  // the co-processor runs firmware of this version
    w->coproc.has_program = true;
  } else if (key == "coproc.backoff" || key == "coproc.channel" || key == "coproc.usb" ||
             key == "coproc.wake-flags") {
    if (!need(1)) return false;
    // The range is checked before the cast to one byte, which would otherwise turn 256 into 0.
    if (!ParseUint(args[0], &u) || u > 255) return bad();
    uint8_t* dst = key == "coproc.backoff" ? &r.backoff : key == "coproc.channel" ? &r.channel
                 : key == "coproc.usb" ? &r.usb : &r.wake_flags;
    *dst = static_cast<uint8_t>(u);
  } else if (key == "coproc.clock") {
    if (!need(1)) return false;
    if (!ParseUint(args[0], &u) || u > UINT32_MAX) return bad();
    w->coproc.SetClock(w->now_us, static_cast<uint32_t>(u));
  } else if (key == "coproc.present") {
    if (!need(1)) return false;
    if (!ParseBool(args[0], &b)) return bad();
    r.present = b ? 1 : 0;
    // The stamp is the co-processor's own clock as it reads when this line is applied, so a
    // coproc.clock line meant to count for it belongs above.
    r.presence_time = w->coproc.Clock(w->now_us);
  } else if (key == "coproc.voltages") {
    double vbat = 0;
    if (!need(2)) return false;
    if (!ParseDouble(args[0], &d) || !ParseDouble(args[1], &vbat) || d <= 0 || vbat < 0) return bad();
    w->coproc.SetVoltages(d, vbat);
  } else if (key == "coproc.battery-words") {
    uint64_t bat = 0;
    if (!need(2)) return false;
    // Both words are limited to ten bits, 0 to 1023.
    if (!ParseUint(args[0], &u) || !ParseUint(args[1], &bat) || u > 1023 || bat > 1023) return bad();
    r.battery_ref = static_cast<uint16_t>(u);
    r.battery_bat = static_cast<uint16_t>(bat);
  } else if (key == "coproc.bssid") {
    if (!need(1)) return false;
    if (!ParseHex(args[0], &bytes) || bytes.size() != 6) return bad();
    std::copy(bytes.begin(), bytes.end(), r.bssid);
  } else if (key == "nfc.serial") {
    if (!need(1)) return false;
    if (!ParseHex(args[0], &bytes)) return bad();
    // A seven-byte serial may be given in full if it starts with 04; that byte is dropped and the
    // other six are passed on. Six bytes are taken as they are, and seven with another first byte
    // fail the length check below.
    if (bytes.size() == 7 && bytes[0] == 0x04) bytes.erase(bytes.begin());
    if (bytes.size() != 6) return bad();
    w->tag.SetSerial(bytes.data());
  } else if (key == "nfc.block") {
    if (!need(2)) return false;
    // The index limit and the exact block length together keep the copy inside the tag's memory:
    // block 3 fills the bytes from 3 * kBlockSize up to 4 * kBlockSize.
    if (!ParseUint(args[0], &u) || u >= NfcTag::kBlocks || !ParseHex(args[1], &bytes) ||
        bytes.size() != NfcTag::kBlockSize)
      return bad();
    std::copy(bytes.begin(), bytes.end(), w->tag.mem.begin() + u * NfcTag::kBlockSize);
  } else if (key == "nfc.image") {
    if (!need(1)) return false;
    // A relative path starts at the scenario's directory, not at the process's working directory.
    // args[0][0] can be read because words split at white space are not empty.
    const std::string path = args[0][0] == '/' ? args[0] : s.base_dir + "/" + args[0];
    std::string data;
    if (!ReadRegularFile(path, kMaxNamedFile, &data, error)) {
      *error = Where(it) + *error;
      return false;
    }
    if (data.size() != NfcTag::kSize) {
      *error = Where(it) + path + ": a tag image has " + std::to_string(NfcTag::kSize) + " bytes";
      return false;
    }
    // Saved before the image overwrites the whole memory and put back afterwards, so the serial
    // inside the image file has no effect.
    const uint8_t keep[7] = {w->tag.mem[0], w->tag.mem[1], w->tag.mem[2], w->tag.mem[3],
                             w->tag.mem[4], w->tag.mem[5], w->tag.mem[6]};
    std::copy(data.begin(), data.end(), w->tag.mem.begin());
    std::copy(keep, keep + 7, w->tag.mem.begin());  // the serial is read-only
  } else if (key == "climate.temperature") {
    // What the sensor's raw word spans: 0 is -45 degrees, 65535 is 130.
    if (!need(1)) return false;
    if (!ParseDouble(args[0], &d)) return bad();
    if (d < -45 || d > 130) {
      *error = Where(it) + "climate.temperature " + args[0] + " is out of the sensor's range (-45 to 130)";
      return false;
    }
    w->climate.SetCelsius(d);
  } else if (key == "climate.humidity") {
    if (!need(1)) return false;
    if (!ParseDouble(args[0], &d)) return bad();
    if (d < 0 || d > 100) {
      *error = Where(it) + "climate.humidity " + args[0] + " is out of range (0 to 100)";
      return false;
    }
    w->climate.SetHumidity(d);
  } else if (key == "climate.raw") {
    uint64_t rh = 0;
    if (!need(2)) return false;
    if (!ParseUint(args[0], &u) || !ParseUint(args[1], &rh) || u > 65535 || rh > 65535) return bad();
    w->climate.raw_t = static_cast<uint16_t>(u);
    w->climate.raw_rh = static_cast<uint16_t>(rh);
  } else if (key == "climate.present") {
    if (!need(1)) return false;
    if (!ParseBool(args[0], &b)) return bad();
    w->climate.present = b;
  } else if (key == "climate.measure-ms") {
    if (!need(1)) return false;
    if (!ParseDouble(args[0], &d) || d < 0) return bad();
    // Fractions of a millisecond count: 2.5 becomes 2500 microseconds.
    w->climate.measure_us = static_cast<uint32_t>(d * 1000);
  } else if (key == "i2c.configure-result") {
    if (!need(1)) return false;
    if (!ParseUint(args[0], &u) || u > UINT32_MAX) return bad();
    w->bus.configure_result = static_cast<uint32_t>(u);
  } else if (key == "i2c.init-result" || key == "power.state-result" ||
             key == "timer.init-result") {
    if (!need(1)) return false;
    if (!ParseUint(args[0], &u) || u > UINT32_MAX) return bad();
    uint32_t* dst = key == "i2c.init-result" ? &w->faults.i2c_init
                  : key == "power.state-result" ? &w->faults.power_state : &w->faults.timer_init;
    *dst = static_cast<uint32_t>(u);
  } else if (key == "ap") {
    AccessPoint ap;
    if (!ParseAccessPoint(args, s.base_dir, &ap, error)) {
      *error = Where(it) + "ap: " + *error;
      return false;
    }
    // ParseAccessPoint has read the words; this second check refuses values that are well formed
    // but impossible, such as channel 15 or a passphrase of seven characters.
    const std::string problem = AccessPointProblem(ap);
    if (!problem.empty()) {
      *error = Where(it) + "ap: " + problem;
      return false;
    }
    w->radio.SetAccessPoint(ap);
  } else if (key == "credential") {
    if (!need(2)) return false;
    const int slot = CredentialSlotByName(args[0]);
    if (slot < 0) {
      *error = Where(it) + "credential: expected radius-ca, radius-cert, radius-key or tls-ca";
      return false;
    }
    const std::string path = args[1][0] == '/' ? args[1] : s.base_dir + "/" + args[1];
    std::string text;
    if (!ReadRegularFile(path, kMaxNamedFile, &text, error)) {
      *error = Where(it) + *error;
      return false;
    }
    // Size and PEM form are checked before the flash is asked for, so the parse on the scratch
    // board reports these errors too, although it stores nothing.
    if (text.size() > CredentialRoom()) {
      *error = Where(it) + path + ": a credential slot holds at most " +
               std::to_string(CredentialRoom()) + " bytes";
      return false;
    }
    if (!IsPem(text)) {
      *error = Where(it) + path + ": not PEM (a -----BEGIN ...----- block)";
      return false;
    }
    // The check run of the scenario has no flash.
    if (!w->flash.file().empty() && !StoreCredential(&w->flash, slot, text, error)) {
      *error = Where(it) + *error;
      return false;
    }
  } else if (key == "dhcp") {
    if (!need(1)) return false;
    // With never the earlier delay stays in dhcp_ms; a number both sets the delay and makes the
    // server answer again.
    w->radio.dhcp_never = args[0] == "never";
    if (!w->radio.dhcp_never) {
      if (!ParseUint(args[0], &u) || u > 600000) return bad();
      w->radio.dhcp_ms = static_cast<uint32_t>(u);
    }
  } else if (key == "dhcp.lease") {
    if (!need(1)) return false;
    if (!ParseUint(args[0], &u) || u < 120 || u > 0x7FFFFFFF) return bad();
    w->radio.dhcp_lease_s = static_cast<uint32_t>(u);
  } else if (key == "dhcp.confirm") {
    if (!need(1)) return false;
    if (!ParseConfirm(args[0], &w->radio.dhcp_confirm)) return bad();
  } else if (key == "bsl.fault") {
    // none | no-reply | corrupt-read-back | stays-locked | lose-reply N | noise N
    // | ignores-write N
    BslFault f = BslFault::kNone;
    // kNone is the result for an unknown name as well as for the word none, which is why the check
    // after the loop looks at the word again.
    for (BslFault c : kBslFaults) {
      if (!args.empty() && args[0] == BslFaultName(c)) f = c;
    }
    if (args.empty() || (f == BslFault::kNone && args[0] != "none")) return bad();
    // The number of values depends on the fault, so need can only run once the name is known:
    // lose-reply 3 has two values, no-reply has one.
    const bool counted = BslFaultCounted(f);
    if (!need(counted ? 2 : 1)) return false;
    if (counted && (!ParseUint(args[1], &u) || u > 100000)) return bad();
    w->bsl.fault = f;
    w->bsl.fault_frame = counted ? static_cast<int>(u) : 0;
  } else if (key == "coproc.erased") {
    // yes | no | vectors (only the vector area, the program stays)
    if (!need(1)) return false;
    // vectors is tried first because ParseBool would refuse it. With no, the program is installed
    // under the version set so far.
    if (args[0] == "vectors") w->bsl.EraseVectors();
    else if (!ParseBool(args[0], &b)) return bad();
    else if (b) w->bsl.Erase();
    else w->bsl.InstallProgram(r.version);
    // Called after the program memory has been changed, in all three cases.
    w->coproc.RunProgram();
  } else if (key == "server") {
    if (!need(2)) return false;
    if (!AddHostMapping(args[0] + "=" + args[1], &w->net_hosts)) return bad();
  } else if (key == "dns.ttl") {
    if (!need(1)) return false;
    if (!ParseUint(args[0], &u) || u > 0x7FFFFFFF) return bad();
    w->net_hosts.dns_ttl_s = static_cast<uint32_t>(u);
  } else if (key == "server.delay") {
    // HOST MS: the server takes MS over each reply (0 to 60000)
    if (!need(2)) return false;
    if (!ParseUint(args[1], &u) || u > 60000) return bad();
    // A delay of 0 removes the host's entry, so a later line can undo an earlier one.
    if (u == 0) w->net_hosts.reply_delay_ms.erase(args[0]);
    else w->net_hosts.reply_delay_ms[args[0]] = static_cast<uint32_t>(u);
  } else if (key.rfind("power.", 0) == 0 && PowerStateByName(key.substr(6)) >= 0) {
    // The condition above also looks the name up, so a power. key with an unknown state falls
    // through to the unknown setting error, and the lookup here cannot come back negative.
    if (!need(1)) return false;
    if (!ParseDouble(args[0], &d) || d < 0 || d > 10000) return bad();
    // Kept as whole millionths of the given value: 0.005 is stored as 5000. Rounding avoids losing
    // a unit when the product falls just below a whole number.
    w->energy.table.na[PowerStateByName(key.substr(6))] = static_cast<uint64_t>(std::llround(d * 1e6));
  } else if (key == "battery.mah") {
    if (!need(1)) return false;
    if (!ParseUint(args[0], &u) || u < 1 || u > 1000000) return bad();
    w->energy.table.battery_mah = static_cast<uint32_t>(u);
  } else if (key == "gpio.init-fails") {
    if (!need(1)) return false;
    if (!ParseUint(args[0], &u) || u > 63) return bad();
    // Appends, where most settings replace: each line adds one more pin.
    w->gpio_init_failures.push_back(static_cast<int>(u));
  } else {
    *error = Where(it) + "unknown setting " + key;
    return false;
  }
  return true;
}

// Turns one "at" action into what it does to the world; checks it when w is
// a scratch board.
bool MakeEvent(const ScenarioItem& it, std::function<void(World&)>* fn, std::string* error) {
  // Arguments are parsed and checked here, once; the function handed back only acts. It may run
  // long after the item and these locals are gone, so the lambdas capture copies and get the World
  // as a parameter.
  const std::string& act = it.words[0];
  const std::vector<std::string> args(it.words.begin() + 1, it.words.end());
  auto fail = [&](const std::string& why) {
    *error = Where(it) + act + ": " + why;
    return false;
  };
  bool b = false;
  uint64_t u = 0;
  if (act == "presence") {
    if (args.size() != 1 || !ParseBool(args[0], &b)) return fail("expected present or absent");
    const uint8_t p = b ? 1 : 0;
    *fn = [p](World& w) {
      w.trace.Note(w.now_us, p ? "presence: present" : "presence: absent");
      // Goes through ChangePresence with the current time, where the coproc.present setting writes
      // the registers directly.
      w.coproc.ChangePresence(w.now_us, p);
    };
  } else if (act == "measure" || act == "msp-watchdog") {
    if (!args.empty()) return fail("takes no arguments");
    // The two actions differ only in the flag bit they raise. act is a reference, but capturing it
    // by value copies the string, so the trace text outlives the item.
    const uint8_t flag = act == "measure" ? 0x02 : 0x04;
    *fn = [flag, act](World& w) {
      w.trace.Note(w.now_us, "co-processor wake: " + act);
      w.coproc.RaiseWakeFlag(flag);
    };
  } else if (act == "usb") {
    if (args.size() != 1 || !ParseBool(args[0], &b)) return fail("expected on or off");
    *fn = [b](World& w) { w.coproc.regs.usb = b ? 1 : 0; };
  } else if (act == "voltages") {
    double vcc = 0, vbat = 0;
    if (args.size() != 2 || !ParseDouble(args[0], &vcc) || !ParseDouble(args[1], &vbat) || vcc <= 0)
      return fail("expected VCC VBAT in volts");
    *fn = [vcc, vbat](World& w) { w.coproc.SetVoltages(vcc, vbat); };
  } else if (act == "i2c") {
    static const char kUsage[] =
        "expected stuck, silent ADDR on|off, timeout ADDR N, silent-register ADDR REG [on|off] "
        "or timeout-register ADDR REG N";
    uint64_t reg = 0;
    if (args.empty()) return fail(kUsage);
    // Each form checks its word count, address and register in its own condition, so any mismatch
    // ends at the usage message. Addresses have seven bits, hence the limit of 128.
    if (args[0] == "stuck" && args.size() == 1) {
      *fn = [](World& w) {
        w.trace.Note(w.now_us, "i2c bus stuck");
        // No i2c action clears this again.
        w.bus.stuck = true;
      };
    } else if (args[0] == "silent" && args.size() == 3 && ParseUint(args[1], &u) && u < 128 &&
               ParseBool(args[2], &b)) {
      const uint8_t a = static_cast<uint8_t>(u);
      *fn = [a, b](World& w) {
        if (b) w.bus.silent.insert(a);
        else w.bus.silent.erase(a);
      };
    } else if (args[0] == "timeout" && args.size() == 3 && ParseUint(args[1], &u) && u < 128) {
      // The count is parsed inside the branch so that a wrong one gets its own message instead of
      // the usage text. A count of 0 takes back timeouts that are still pending.
      uint64_t n = 0;
      if (!ParseUint(args[2], &n) || n > 1000) return fail("bad count");
      const uint8_t a = static_cast<uint8_t>(u);
      *fn = [a, n](World& w) { w.bus.timeouts_left[a] = static_cast<int>(n); };
    } else if (args[0] == "silent-register" && (args.size() == 3 || args.size() == 4) &&
               ParseUint(args[1], &u) && u < 128 && ParseUint(args[2], &reg) && reg < 256 &&
               (args.size() == 3 || ParseBool(args[3], &b))) {
      // Without a last word the register goes silent; off has to be spelled out.
      const bool on = args.size() == 3 || b;
      const I2cBus::Register r{static_cast<uint8_t>(u), static_cast<uint8_t>(reg)};
      *fn = [r, on](World& w) {
        if (on) w.bus.silent_registers.insert(r);
        else w.bus.silent_registers.erase(r);
      };
    } else if (args[0] == "timeout-register" && args.size() == 4 && ParseUint(args[1], &u) &&
               u < 128 && ParseUint(args[2], &reg) && reg < 256) {
      uint64_t n = 0;
      if (!ParseUint(args[3], &n) || n > 1000) return fail("bad count");
      const I2cBus::Register r{static_cast<uint8_t>(u), static_cast<uint8_t>(reg)};
      *fn = [r, n](World& w) { w.bus.register_timeouts_left[r] = static_cast<int>(n); };
    } else {
      return fail(kUsage);
    }
  } else if (act == "climate") {
    if (args.size() != 1 || (args[0] != "busy" && args[0] != "ready" && !ParseBool(args[0], &b)))
      return fail("expected present, absent, busy or ready");
    const std::string what = args[0];
    *fn = [what, b](World& w) {
      // busy and ready set fixed times, 50 ms and 2.5 ms, and leave presence alone. ready
      // therefore does not bring back a time given with climate.measure-ms.
      if (what == "busy") w.climate.measure_us = 50000;
      else if (what == "ready") w.climate.measure_us = 2500;
      else w.climate.present = b;
    };
  } else if (act == "ap" && args.size() == 3 && args[1] == "passphrase") {
    // The access point is set up anew with another passphrase.
    AccessPoint check;
    // A throwaway access point that lets the passphrase go through the same rules as the ap
    // setting.
    check.security = ApSecurity::kWpa2;
    check.passphrase = args[2];
    const std::string problem = AccessPointProblem(check);
    if (!problem.empty()) return fail(problem);
    const std::string name = args[0], passphrase = args[2];
    *fn = [name, passphrase](World& w) {
      w.trace.Note(w.now_us, "access point " + name + ": new passphrase");
      w.radio.SetPassphrase(name, passphrase);
    };
  } else if (act == "dhcp") {
    // The DHCP server stops answering, or answers again after MS.
    const bool never = args.size() == 1 && args[0] == "never";
    // never is tested first, so it is not parsed as a number. In that case u stays 0, and the
    // event below leaves dhcp_ms untouched.
    if (args.size() != 1 || (!never && (!ParseUint(args[0], &u) || u > 600000)))
      return fail("expected never or a time in ms (0 to 600000)");
    const uint32_t ms = static_cast<uint32_t>(u);
    *fn = [never, ms](World& w) {
      w.trace.Note(w.now_us, never ? "dhcp: silent" : "dhcp: answers after " + std::to_string(ms) + " ms");
      w.radio.dhcp_never = never;
      if (!never) w.radio.dhcp_ms = ms;
    };
  } else if (act == "dhcp-confirm") {
    // How the DHCP server answers a station asking to keep its address.
    Radio::Confirm c;
    if (args.size() != 1 || !ParseConfirm(args[0], &c)) return fail("expected ack, nak or lost");
    *fn = [c](World& w) {
      w.trace.Note(w.now_us, std::string("dhcp: a request to keep an address gets ") + ConfirmName(c));
      w.radio.dhcp_confirm = c;
    };
  } else if (act == "hibernation") {
    // From now on the chip ignores every hibernation request, or takes them again.
    if (args.size() != 1 || (args[0] != "fails" && args[0] != "works"))
      return fail("expected fails or works");
    const bool fails = args[0] == "fails";
    *fn = [fails](World& w) {
      w.trace.Note(w.now_us, fails ? "hibernation requests ignored from now on" : "hibernation requests taken again");
      // Holds until a works event. It is a separate field from hibernate_fails, which ArmScenario
      // sets for a numbered wake.
      w.hibernation_refused = fails;
    };
  } else if (act == "ap" || act == "server") {
    // What goes away and comes back: the access points of an SSID (a station
    // associated with one loses it), or a server host.
    const bool ap = act == "ap";
    if (!ap && args.size() == 2 && args[1] == "moves") {
      // The host gets another address; the one a device kept answers nothing.
      const std::string name = args[0];
      *fn = [name](World& w) {
        w.trace.Note(w.now_us, "server " + name + " moves to another address");
        // A counter, not a flag: each run of the event is one more move, so two moves of a host
        // leave 2.
        ++w.net_hosts.moves[name];
      };
      // Leaves early because the check below accepts only up and down.
      return true;
    }
    if (args.size() != 2 || (args[1] != "up" && args[1] != "down"))
      return fail(ap ? "expected SSID up|down or SSID passphrase P" : "expected HOST up|down|moves");
    const std::string name = args[0];
    const bool up = args[1] == "up";
    *fn = [ap, name, up](World& w) {
      w.trace.Note(w.now_us, (ap ? "access point " : "server ") + name + (up ? " up" : " down"));
      if (ap) {
        w.radio.SetUp(name, up);
        // Comes after SetUp so that the change is announced with the radio already in its new
        // state.
        w.LinkChanged();
      } else if (up) {
        // servers_down is a set of names, so repeating up or down for a host changes nothing.
        w.servers_down.erase(name);
      } else {
        w.servers_down.insert(name);
      }
    };
  } else if (act == "console") {
    std::vector<uint8_t> bytes;
    // The empty test is needed because ParseHex accepts text made only of separators.
    if (args.size() != 1 || !ParseHex(args[0], &bytes) || bytes.empty()) return fail("expected hex bytes");
    *fn = [bytes](World& w) {
      // All bytes of one event carry the same arrival time.
      for (uint8_t c : bytes) w.console_rx.push_back({w.now_us, c});
    };
  } else {
    return fail("unknown action");
  }
  return true;
}

// Only checks the words. Their effect is in ArmScenario, which reads them again, so a new wake
// action has to be added in both places.
bool CheckWakeItem(const ScenarioItem& it, std::string* error) {
  const std::string& act = it.words[0];
  uint64_t u = 0;
  if (act == "hibernate-fails" && it.words.size() == 1) return true;
  if (act == "reset-cause" && it.words.size() == 2 && ParseUint(it.words[1], &u) && u <= 255) return true;
  if (act == "flash-cut" && it.words.size() == 2 && ParseUint(it.words[1], &u) && u >= 1 && u <= 1000000)
    return true;
  *error = Where(it) + "expected hibernate-fails, reset-cause N or flash-cut K";
  return false;
}

}  // namespace

// Adds up pairs of number and unit: 1h30m is 3600 s plus 1800 s, so 5400000000 microseconds. A
// number without a unit means seconds, so 1m30 is 90 seconds. *us is written only on success.
bool ParseDuration(const std::string& text, uint64_t* us) {
  if (text.empty()) return false;
  uint64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && (isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    // Refuses a unit without a number and any sign, and so makes sure that each round moves
    // forward.
    if (j == i) return false;
    double v = 0;
    // The loop above gathers digits and dots freely; something like 1.2.3 is refused here.
    if (!ParseDouble(text.substr(i, j - i), &v)) return false;
    size_t k = j;
    while (k < text.size() && isalpha(static_cast<unsigned char>(text[k]))) ++k;
    const std::string unit = text.substr(j, k - j);
    double scale = 0;
    // The run of letters is compared as a whole, so 5ms is five milliseconds and not five minutes
    // followed by an s.
    if (unit.empty() || unit == "s") scale = 1e6;
    else if (unit == "ms") scale = 1e3;
    else if (unit == "us") scale = 1;
    else if (unit == "m" || unit == "min") scale = 60e6;
    else if (unit == "h") scale = 3600e6;
    else if (unit == "d") scale = 86400e6;
    else return false;
    // Within the clock's range, or the sum would wrap.
    if (v * scale > static_cast<double>(kClockLimitUs)) return false;
    total += static_cast<uint64_t>(std::llround(v * scale));
    // Parts that each fit can still exceed the limit together, so the total is checked after every
    // addition.
    if (total > kClockLimitUs) return false;
    // A number without a unit may only stand at the end; 5-3 stops here.
    if (unit.empty() && k != text.size()) return false;
    i = k;
  }
  *us = total;
  return true;
}

bool ParseScenario(const std::string& text, const std::string& base_dir, Scenario* s,
                   std::string* error) {
  // Set before any item is handled, because ApplySetting resolves relative file names against it.
  s->base_dir = base_dir;
  s->items.clear();
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // Collects the settings of all lines in turn, so each line is checked on top of those before it.
  // Events are only built, not run on it.
  World scratch;
  while (std::getline(in, line)) {
    ++n;
    const size_t hash = line.find('#');
    // The cut comes before the line is split and there is no quoting, so a value can contain
    // neither # nor white space.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    ScenarioItem it;
    it.line = n;
    // Blank lines and pure comments are skipped, but n has already counted them, so messages give
    // the line number as an editor shows it.
    if (!(words >> it.verb)) continue;
    std::string w;
    if (it.verb == "at") {
      if (!(words >> w) || !ParseDuration(w, &it.offset_us)) {
        *error = "line " + std::to_string(n) + ": expected a time after 'at'";
        return false;
      }
    } else if (it.verb == "wake") {
      uint64_t k = 0;
      if (!(words >> w) || !ParseUint(w, &k) || k < 1 || k > 1000000) {
        *error = "line " + std::to_string(n) + ": expected a wake number (1, 2, ...) after 'wake'";
        return false;
      }
      it.wake = static_cast<int>(k);
    } else if (it.verb != "set") {
      *error = "line " + std::to_string(n) + ": expected set, at or wake";
      return false;
    }
    while (words >> w) it.words.push_back(w);
    // ApplySetting, MakeEvent and CheckWakeItem all read words[0] without a check and rely on this
    // one.
    if (it.words.empty()) {
      *error = "line " + std::to_string(n) + ": nothing after '" + it.verb + "'";
      return false;
    }
    std::function<void(World&)> fn;
    if (it.verb == "set" && !ApplySetting(*s, it, &scratch, error)) return false;
    if (it.verb == "at" && !MakeEvent(it, &fn, error)) return false;
    if (it.verb == "wake" && !CheckWakeItem(it, error)) return false;
    s->items.push_back(std::move(it));
  }
  // Taken after the last line, so the table includes every power and battery.mah setting.
  s->power = scratch.energy.table;
  return true;
}

bool LoadScenario(const std::string& path, Scenario* s, std::string* error) {
  std::string text;
  if (!ReadRegularFile(path, kMaxNamedFile, &text, error)) {
    *error = "cannot read scenario: " + *error;
    return false;
  }
  const size_t slash = path.rfind('/');
  // b.txt gives a single dot, a/b.txt gives a, and /b.txt gives an empty base, which still works
  // because a slash is put between base and name.
  const std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!ParseScenario(text, base, s, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool ApplySetup(const Scenario& s, World* w, std::string* error) {
  for (const ScenarioItem& it : s.items) {
    // Files named by nfc.image and credential are read again here, so this can fail even though
    // the scenario parsed without error.
    if (it.verb == "set" && !ApplySetting(s, it, w, error)) return false;
  }
  // A second pass, so that an event at offset zero acts on the finished setup even if its line
  // stands above the settings it depends on.
  for (const ScenarioItem& it : s.items) {
    std::function<void(World&)> fn;
    if (it.verb == "at" && it.offset_us == 0 && MakeEvent(it, &fn, error)) fn(*w);
  }
  return true;
}

// Offsets count from the start of the run, not of this wake. An event due exactly now or earlier
// is not queued; among past events only those for servers are run again, and the other ones at
// offset zero are left to ApplySetup.
void ArmScenario(const Scenario& s, World* w, uint64_t run_start_us, int wake_index) {
  for (const ScenarioItem& it : s.items) {
    std::string unused;
    // Past server events are replayed at once to rebuild which hosts are down or moved. With 60 s
    // gone, down at 10 s and up at 40 s leave the host up, while down at 90 s is queued. The
    // replay follows the order of the lines, so events for one host belong in time order.
    if (it.verb == "at" && it.words[0] == "server" && run_start_us + it.offset_us <= w->now_us) {
      std::function<void(World&)> fn;
      if (MakeEvent(it, &fn, &unused)) fn(*w);
    } else if (it.verb == "at" && it.offset_us > 0 && run_start_us + it.offset_us > w->now_us) {
      std::function<void(World&)> fn;
      if (MakeEvent(it, &fn, &unused)) {
        World* world = w;
        // Keeps its own copy of fn but only a pointer to the World, which must still exist when
        // the event runs.
        w->Schedule(run_start_us + it.offset_us, [world, fn]() { fn(*world); });
      }
    } else if (it.verb == "wake" && it.wake == wake_index) {
      if (it.words[0] == "hibernate-fails") w->hibernate_fails = true;
      uint64_t cause = 0;
      if (it.words[0] == "reset-cause" && ParseUint(it.words[1], &cause))
        w->reset_cause = static_cast<uint32_t>(cause);
      // The chip's supply fails during the K-th erase or program of the
      // serial flash in this start.
      uint64_t k = 0;
      // K counts from this moment, while the flash counts all its operations: with 120 done,
      // flash-cut 3 asks for the cut at 123. Writes made before arming do not use up K.
      if (it.words[0] == "flash-cut" && ParseUint(it.words[1], &k))
        w->flash.CutPowerAt(w->flash.operations() + k);
    }
  }
}

}  // namespace sim
