// Console lines: an over-long line is cut at the line buffer, keeping its
// line end, and nothing goes out beyond it.
#include <string>

#include "app_log.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;

using AppLogTest = BoardTest;

TEST_F(AppLogTest, AnOverLongLineIsCutAtTheBufferAndKeepsItsEnd) {
  const std::string text(400, 'x');
  struct Case {
    const char* name;
    size_t length;  // characters of the text
    bool error_form;
    std::string want;
  };
  const std::string prefix = "ERROR: app_log_test:1:: ";
  const Case cases[] = {
      {"fits", 253, false, std::string(253, 'x') + "\r\n"},
      {"one over", 254, false, std::string(253, 'x') + "\r\n"},
      {"far over", 400, false, std::string(253, 'x') + "\r\n"},
      {"error form", 400, true, prefix + std::string(253 - prefix.size(), 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error_form) {
      LogError("app_log_test", 1, "%s", text.substr(0, c.length).c_str());
    } else {
      LogInfo("%s", text.substr(0, c.length).c_str());
    }
    EXPECT_EQ(TakeConsole(), c.want);
  }
  // Without a line end the cut leaves room for the terminating zero only.
  for (size_t length : {255, 256, 400}) {
    LogRaw("%s", text.substr(0, length).c_str());
    EXPECT_EQ(TakeConsole(), std::string(255, 'x')) << length;
  }
  LogInfo("short");
  EXPECT_EQ(TakeConsole(), "short\r\n");
}

}  // namespace
