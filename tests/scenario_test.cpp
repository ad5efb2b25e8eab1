// The scenario file format: times, settings and the errors a person sees.
#include <fstream>

#include "dev_server.h"
#include "scenario.h"
#include "sim_fixture.h"

namespace {

TEST(ScenarioTest, Durations) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t us;
  };
  const Case cases[] = {
      {"90", true, 90 * sim::kUsPerS},      {"250ms", true, 250 * sim::kUsPerMs},
      {"1.5s", true, 1500 * sim::kUsPerMs}, {"10m", true, 600 * sim::kUsPerS},
      {"1h30m", true, 5400 * sim::kUsPerS}, {"2d", true, 2 * 86400 * sim::kUsPerS},
      {"", false, 0},                       {"5x", false, 0},
      {"h", false, 0},                      {"-3s", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t us = 0;
    EXPECT_EQ(sim::ParseDuration(c.text, &us), c.ok);
    if (c.ok) {
      EXPECT_EQ(us, c.us);
    }
  }
}

TEST(ScenarioTest, ErrorsNameTheLine) {
  const std::string big = testing_support::NewStateDir() + ".big.pem";
  std::ofstream(big) << std::string(3498, 'x');
  const std::string text = testing_support::NewStateDir() + ".notes.pem";
  std::ofstream(text) << "a key, really\n";
  const std::string torn = testing_support::NewStateDir() + ".torn.pem";
  std::ofstream(torn) << "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"# fine\nset coproc.backoff 3\nset coproc.flux 1\n", "line 3: unknown setting coproc.flux"},
      {"set coproc.version 0.10.5\n", "line 1: bad value for coproc.version"},
      {"set nfc.serial 0504\n", "line 1: bad value for nfc.serial"},
      {"at soon presence present\n", "line 1: expected a time after 'at'"},
      {"at 1h dance\n", "line 1: dance: unknown action"},
      {"wake 0 hibernate-fails\n", "line 1: expected a wake number"},
      {"wake 2 explode\n", "line 1: expected hibernate-fails, reset-cause N or flash-cut K"},
      {"at 1s i2c timeout-register 0x4B 12\n", "line 1: i2c: expected stuck, silent ADDR"},
      {"later 1h presence present\n", "line 1: expected set, at or wake"},
      {"set ap\n", "line 1: ap: expected an SSID"},
      {"set ap Office security=wep\n", "line 1: ap: bad value for security"},
      {"set ap Office colour=blue\n", "line 1: ap: unknown access point key colour"},
      {"set ap Office channel=0\n", "line 1: ap: bad value for channel"},
      {"set ap Office bssid=02:00:00\n", "line 1: ap: bad value for bssid"},
      {"set ap Office security=eap-tls\n", "line 1: ap: an eap-tls access point needs ca=FILE"},
      {"set ap Office ca=no-such.pem\n", "line 1: ap: cannot read"},
      {"set ap Office ca=" + big + "\n", "line 1: ap: " + big + ": not a PEM certificate"},
      {"set dhcp soon\n", "line 1: bad value for dhcp"},
      {"set credential tls-root x.pem\n", "line 1: credential: expected radius-ca"},
      {"set credential tls-ca " + big + "\n", "line 1: " + big + ": a credential slot holds at most 3497"},
      {"at 1m ap Office sideways\n", "line 1: ap: expected SSID up|down"},
      {"at 1m ap Office passphrase short\n", "line 1: ap: a WPA2 passphrase has 8 to 63"},
      {"at 1m dhcp soon\n", "line 1: dhcp: expected never or a time in ms"},
      {"at 1m dhcp 600001\n", "line 1: dhcp: expected never or a time in ms"},
      {"at 1m hibernation sometimes\n", "line 1: hibernation: expected fails or works"},
      // Values no real device or access point has.
      {"\nset climate.temperature 500\n", "line 2: climate.temperature 500 is out of the sensor's range"},
      {"set climate.temperature -45.5\n", "line 1: climate.temperature -45.5 is out of the sensor's range"},
      {"set climate.humidity 100.1\n", "line 1: climate.humidity 100.1 is out of range"},
      {"set climate.humidity -0.5\n", "line 1: climate.humidity -0.5 is out of range"},
      {"set ap Office channel=99\n", "line 1: ap: channel 99 is not a Wi-Fi channel"},
      {"set ap Office channel=15\n", "line 1: ap: channel 15 is not a Wi-Fi channel"},
      {"set ap Office channel=38\n", "line 1: ap: channel 38 is not a Wi-Fi channel"},
      {"set ap Office channel=141\n", "line 1: ap: channel 141 is not a Wi-Fi channel"},
      {"set ap Office channel=151\n", "line 1: ap: channel 151 is not a Wi-Fi channel"},
      {"set ap Office channel=68\n", "line 1: ap: channel 68 is not a Wi-Fi channel"},
      {"# wpa2\n\nset ap Office security=wpa2\n", "line 3: ap: a wpa2 access point needs passphrase="},
      {"set ap Office security=wpa2 passphrase=seven77\n", "line 1: ap: a WPA2 passphrase has 8 to 63"},
      {"set ap Office security=wpa2 passphrase=" + std::string(64, 'g') + "\n",
       "line 1: ap: a WPA2 passphrase has 8 to 63"},
      {"set credential tls-ca " + text + "\n", "line 1: " + text + ": not PEM"},
      {"set credential radius-key " + torn + "\n", "line 1: " + torn + ": not PEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sim::Scenario s;
    std::string error;
    EXPECT_FALSE(sim::ParseScenario(c.text, ".", &s, &error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(ScenarioTest, TheEdgesOfTheRangesAreTaken) {
  const std::string ok[] = {
      "set climate.temperature -45\nset climate.temperature 130\n",
      "set climate.humidity 0\nset climate.humidity 100\n",
      "set ap A channel=1\nset ap B channel=14\nset ap C channel=36\nset ap D channel=64\n"
      "set ap E channel=100\nset ap F channel=144\nset ap G channel=149\nset ap H channel=165\n",
      "set ap A security=wpa2 passphrase=eight888\n",
      "set ap B security=wpa2 passphrase=" + std::string(63, 'p') + "\n",
      "set ap C security=wpa2 passphrase=" + std::string(64, 'a') + "\n",
      "set credential tls-ca " + testing_support::TestCert("other-ca.pem") + "\n",
  };
  for (const std::string& text : ok) {
    SCOPED_TRACE(text);
    sim::Scenario s;
    std::string error;
    EXPECT_TRUE(sim::ParseScenario(text, ".", &s, &error)) << error;
  }
}

TEST(ScenarioTest, SettingsReachTheModels) {
  sim::Scenario s;
  std::string error;
  ASSERT_TRUE(sim::ParseScenario("set nfc.serial 04:a1:b2:c3:d4:e5:f6\n"
                                 "set coproc.voltages 3.0 2.4\n"
                                 "set climate.temperature 21.5\n"
                                 "set coproc.bssid 02:00:00:00:00:01\n"
                                 "set timer.init-result 0x04021A01\n"
                                 "at 0 i2c silent-register 0x4B 0x0C\n"
                                 "at 0 i2c timeout-register 0x4B 0x0A 2\n"
                                 "at 0 presence present  # at the start of the run\n",
                                 ".", &s, &error))
      << error;
  sim::World w;
  ASSERT_TRUE(sim::ApplySetup(s, &w, &error)) << error;
  const uint8_t serial[7] = {0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
  EXPECT_EQ(0, memcmp(w.tag.mem.data(), serial, 7));
  EXPECT_EQ(w.coproc.regs.battery_ref, 307);  // 1024 * 0.9 / 3.0
  EXPECT_EQ(w.coproc.regs.battery_bat, 409);  // 2.4 * 307 / 1.8
  EXPECT_NEAR(w.climate.raw_t * 175.0 / 65535 - 45, 21.5, 0.01);
  EXPECT_EQ(w.coproc.regs.bssid[5], 1);
  EXPECT_EQ(w.coproc.regs.present, 1);
  EXPECT_EQ(w.coproc.regs.wake_flags, 0x01);
  EXPECT_EQ(w.faults.timer_init, 0x04021A01u);
  EXPECT_EQ(w.bus.silent_registers.count({0x4B, 0x0C}), 1u);
  EXPECT_EQ((w.bus.register_timeouts_left[{0x4B, 0x0A}]), 2);
}

}  // namespace
