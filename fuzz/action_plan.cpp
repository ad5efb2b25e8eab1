// The action-plan reply as the server sends it, read by ParseActionPlan.
// Oracle: a plan is only taken from one whole JSON object (by the grammar;
// the reader does not judge the encoding of strings it skips); nothing
// is taken from a body that is not JSON; the lists never pass their room;
// the identifiers' text lies inside the body.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http_if.h"
#include "sensor_board.h"
#include "strict_json.h"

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
  return 0;
}
