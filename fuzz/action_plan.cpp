// The action-plan reply as the server sends it, read by ParseActionPlan.
// Oracle: a plan is only taken from one whole JSON object (by the grammar;
// the reader does not judge the encoding of strings it skips); nothing
// is taken from a body that is not JSON; the lists never pass their room;
// the identifiers' text lies inside the body; a plan taken holds the values
// the reply gives (read by the harness's own JSON reader): its sleep
// duration and the low byte of each identifier, in order.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_if.h"
#include "sensor_board.h"
#include "strict_json.h"

namespace {

// A whole JSON number as the plan reads it: its value, held to the 32-bit
// range.
int64_t WholeValue(const std::string& text) {
  errno = 0;
  const long long v = strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return v;
}

// The values taken are the reply's, read by the harness's own reader: the
// sleep duration, and behind the identifiers queued before, the low byte of
// each of the first identifiers up to the room of eight.
void ExpectValuesTaken(const std::vector<char>& body, const ActionPlan& before,
                       const ActionPlan& plan) {
  std::string sleep;
  std::string ids;
  std::vector<std::string> elements;
  if (!fuzz::TopMember(body.data(), body.size(), "sleepDuration", &sleep) ||
      !fuzz::TopMember(body.data(), body.size(), "actionIds", &ids) ||
      !fuzz::ArrayElements(ids, &elements))
    abort();
  if (plan.sleep_duration_s != WholeValue(sleep)) {
    fprintf(stderr, "sleep %d taken from %s\n", plan.sleep_duration_s, sleep.c_str());
    abort();
  }
  size_t want = before.server_count + elements.size();
  if (want > kMaxActions) want = kMaxActions;
  if (plan.server_count != want) abort();
  for (size_t i = before.server_count; i < want; ++i) {
    const uint8_t id = static_cast<uint8_t>(WholeValue(elements[i - before.server_count]) & 0xFF);
    if (plan.server_actions[i] != id) {
      fprintf(stderr, "identifier %zu: %u taken from %s\n", i, plan.server_actions[i],
              elements[i - before.server_count].c_str());
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > api::kActionPlanBuffer) return -1;
  fuzz::SensorBoard();
  // The body in a buffer of its own size: a read past it is a finding.
  std::vector<char> body(data, data + size);
  ActionPlan plan{};
  plan.server_count = 3;  // what the session may have queued before
  plan.sleep_duration_s = 1234;
  const ActionPlan before = plan;
  TextSpan ids{};
  const PlanParse result = ParseActionPlan(body.data(), body.size(), &plan, &ids);

  if (plan.server_count > kMaxActions || plan.server_count < before.server_count) abort();
  if (memcmp(plan.server_actions, before.server_actions, before.server_count) != 0) abort();
  if (result == PlanParse::kOk && !fuzz::IsStrictJson(body.data(), body.size(), false)) abort();
  if (result == PlanParse::kNotJson && memcmp(&plan, &before, sizeof(plan)) != 0) abort();
  if (result != PlanParse::kOk && plan.server_count != before.server_count) abort();
  if (ids.text != nullptr &&
      (ids.text < body.data() || ids.len > static_cast<size_t>(body.data() + body.size() - ids.text)))
    abort();
  if (result == PlanParse::kOk) ExpectValuesTaken(body, before, plan);
  return 0;
}
