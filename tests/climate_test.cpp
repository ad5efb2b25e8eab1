// The climate sensor driver against the sensor model at 0x44: single-shot
// command, the wait for the measurement, conversion of the raw words and the
// reports of a sensor that does not answer.
#include <array>
#include <cmath>
#include <regex>
#include <string>

#include "i2c_if.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;

using ClimateTest = BoardTest;

// The rows fix a linear scale over the full 16-bit range: temperature is -45 + 175 x raw / 65535
// and humidity 100 x raw / 65535. For example, 26214 / 65535 is 0.4, which gives 25 C.
TEST_F(ClimateTest, ConvertsTheRawWords) {
  struct Case {
    uint16_t raw_t;
    uint16_t raw_rh;
    float temperature;
    float humidity;
    const char* console;
  };
  constexpr std::array<Case, 4> kCases = {{
      {0, 0, -45.0f, 0.0f, "Temperature: -45.00 C\r\nHumidity: 0.00 %\r\n"},
      {65535, 65535, 130.0f, 100.0f, "Temperature: 130.00 C\r\nHumidity: 100.00 %\r\n"},
      {26214, 29491, 25.0f, 45.000381f, "Temperature: 25.00 C\r\nHumidity: 45.00 %\r\n"},
      {32768, 0x1000, 42.501335f, 6.2500954f, "Temperature: 42.50 C\r\nHumidity: 6.25 %\r\n"},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE("raw " + std::to_string(c.raw_t) + ", " + std::to_string(c.raw_rh));
    world.climate.raw_t = c.raw_t;
    world.climate.raw_rh = c.raw_rh;
    float humidity = 0, temperature = 0;
    // Humidity is the first output and temperature the second, the reverse of the table's columns;
    // both are float pointers, so the compiler would not notice a swap.
    EXPECT_EQ(ReadClimate(&humidity, &temperature, true), 0);
    EXPECT_FLOAT_EQ(temperature, c.temperature);
    EXPECT_FLOAT_EQ(humidity, c.humidity);
    EXPECT_EQ(Console(), c.console);
  }
}

TEST_F(ClimateTest, SendsTheSingleShotCommandAndReadsSixBytes3msLater) {
  float humidity = 0, temperature = 0;
  ASSERT_EQ(ReadClimate(&humidity, &temperature, true), 0);
  ASSERT_EQ(world.bus.log.size(), 2u);
  const sim::I2cTransfer& command = world.bus.log[0];
  const sim::I2cTransfer& result = world.bus.log[1];
  EXPECT_EQ(command.address, 0x44);
  EXPECT_TRUE(command.write);
  EXPECT_EQ(command.bytes, (std::vector<uint8_t>{0x24, 0x16}));
  EXPECT_EQ(result.address, 0x44);
  EXPECT_FALSE(result.write);
  EXPECT_EQ(result.status, sim::I2cStatus::kAck);
  EXPECT_EQ(result.bytes.size(), 6u);
  // The wait counts from the end of the command on the bus, which is three bytes long: the address
  // and the two command bytes.
  EXPECT_EQ(result.t_us - (command.t_us + world.bus.ByteTimeUs(3)), 3000u);
  EXPECT_EQ(world.climate.measurements, 1u);
}

TEST_F(ClimateTest, ASensorThatDoesNotAnswerGivesNotANumber) {
  struct Case {
    const char* name;
    bool present;
    uint32_t measure_us;
    bool print_errors;
    int32_t rc;
    const char* console;
  };
  // The first two rows bracket the driver's 3000 us wait: a measurement lasting exactly that long
  // is read, one lasting 1 us more is reported as an error. Turning print_errors off silences the
  // message but leaves the return code and the NaN results as they are.
  constexpr std::array<Case, 5> kCases = {{
      {"ready just in time", true, 3000, true, 0, nullptr},
      {"busy", true, 3001, true, -2, "ERROR: humidity\r\n"},
      {"busy, quiet", true, 3001, false, -2, ""},
      {"absent", false, 2500, true, -2, "ERROR: humidity\r\n"},
      {"absent, quiet", false, 2500, false, -2, ""},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    world.climate.present = c.present;
    world.climate.measure_us = c.measure_us;
    // Starting from 1 shows that the driver itself stores the NaN on failure.
    float humidity = 1, temperature = 1;
    EXPECT_EQ(ReadClimate(&humidity, &temperature, c.print_errors), c.rc);
    // Taken before the success row leaves the loop body, so that its text does not turn up in the
    // next row's comparison.
    const std::string console = Console();
    if (c.rc == 0) {
      EXPECT_FALSE(std::isnan(humidity));
      EXPECT_FALSE(std::isnan(temperature));
      // The success row has a null console text, which must not reach the string comparison below.
      continue;
    }
    EXPECT_TRUE(std::isnan(humidity));
    EXPECT_TRUE(std::isnan(temperature));
    EXPECT_EQ(console, c.console);
    world.Advance(10 * sim::kUsPerMs);  // let a pending measurement end
  }
}

}  // namespace
