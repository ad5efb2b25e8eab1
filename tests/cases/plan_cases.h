// Action-plan replies and what the reader takes from each, shared by the
// host's tests and the unit program run on the chip's core. The reader is
// called with a plan whose sleep duration is -7, whose server list is empty
// and whose display list holds one action.
#pragma once

#include <cstdint>

#include "http_if.h"

namespace cases {

struct PlanIds {
  uint32_t count;
  uint8_t id[8];
};
template <typename... T>
constexpr PlanIds Ids(T... v) {
  return {sizeof...(v), {static_cast<uint8_t>(v)...}};
}

struct PlanCase {
  const char* body;
  PlanParse status;
  int32_t sleep;
  PlanIds ids;           // the server list afterwards
  const char* ids_text;  // the actionIds value's text; null when the key was not found
};

inline constexpr PlanCase kPlanCases[] = {
    {"{\"sleepDuration\":300,\"actionIds\":[5,7]}", PlanParse::kOk, 300, Ids(5, 7), "[5,7]"},
    {"{\"sleepDuration\":300,\"actionIds\":[]}", PlanParse::kOk, 300, Ids(), "[]"},
    {" \r\n{ \"sleepDuration\" : 30 ,\t\"actionIds\" : [ 5 , 7 ] }\n", PlanParse::kOk, 30,
     Ids(5, 7), "[ 5 , 7 ]"},
    {"{\"actionIds\":[5]}", PlanParse::kNoSleepDuration, -7, Ids(), nullptr},
    {"{\"sleepDuration\":120}", PlanParse::kNoActionIds, 120, Ids(), nullptr},
    // Keys of nested objects do not count.
    {"{\"x\":{\"sleepDuration\":5,\"actionIds\":[1]}}", PlanParse::kNoSleepDuration, -7, Ids(),
     nullptr},
    // Other keys are skipped, whatever they hold.
    {"{\"note\":{\"a\":[1,{\"b\":null}],\"c\":\"x\\\"y\"},\"sleepDuration\":30,\"flag\":true,"
     "\"actionIds\":[12],\"n\":-1.5e3,\"m\":[[],{}]}",
     PlanParse::kOk, 30, Ids(12), "[12]"},
    {"{\"actionIds\":[12],\"sleepDuration\":30,\"other\":[1,2]}", PlanParse::kOk, 30, Ids(12),
     "[12]"},
    // More than the plan holds: the first eight; each keeps its low byte.
    {"{\"sleepDuration\":60,\"actionIds\":[1,2,3,4,5,6,7,8,9,10]}", PlanParse::kOk, 60,
     Ids(1, 2, 3, 4, 5, 6, 7, 8), "[1,2,3,4,5,6,7,8,9,10]"},
    {"{\"sleepDuration\":-45,\"actionIds\":[265,-1,16]}", PlanParse::kOk, -45, Ids(9, 255, 16),
     "[265,-1,16]"},
    {"{\"sleepDuration\":99999999999,\"actionIds\":[]}", PlanParse::kOk, INT32_MAX, Ids(), "[]"},
    // Values not of their kinds: nothing of the value is taken.
    {"{\"sleepDuration\":60,\"actionIds\":\"[6]\"}", PlanParse::kBadValue, 60, Ids(), "\"[6]\""},
    {"{\"sleepDuration\":60,\"actionIds\":{\"a\":5}}", PlanParse::kBadValue, 60, Ids(), "{\"a\":5}"},
    {"{\"sleepDuration\":60,\"actionIds\":7}", PlanParse::kBadValue, 60, Ids(), "7"},
    {"{\"sleepDuration\":60,\"actionIds\":[6,\"7\"]}", PlanParse::kBadValue, 60, Ids(), "[6,\"7\"]"},
    {"{\"sleepDuration\":60,\"actionIds\":[6,true]}", PlanParse::kBadValue, 60, Ids(), "[6,true]"},
    {"{\"sleepDuration\":60,\"actionIds\":[[9],6]}", PlanParse::kBadValue, 60, Ids(), "[[9],6]"},
    {"{\"sleepDuration\":60,\"actionIds\":[6,1.5]}", PlanParse::kBadValue, 60, Ids(), "[6,1.5]"},
    {"{\"sleepDuration\":\"60\",\"actionIds\":[6]}", PlanParse::kBadValue, -7, Ids(), nullptr},
    {"{\"sleepDuration\":null,\"actionIds\":[6]}", PlanParse::kBadValue, -7, Ids(), nullptr},
    {"{\"sleepDuration\":30.5,\"actionIds\":[6]}", PlanParse::kBadValue, -7, Ids(), nullptr},
    {"{\"sleepDuration\":3e2,\"actionIds\":[6]}", PlanParse::kBadValue, -7, Ids(), nullptr},
    {"{\"sleepDuration\":[60],\"actionIds\":[6]}", PlanParse::kBadValue, -7, Ids(), nullptr},
    // Not one JSON object: nothing is taken.
    {"not json at all", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"[{\"sleepDuration\":60,\"actionIds\":[6]}]", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\",\"actionIds\":[10]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6]} {}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6]}x", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6]},", PlanParse::kNotJson, -7, Ids(), nullptr},
    {",{\"sleepDuration\":60,\"actionIds\":[6]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6]", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6 7]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6,,7]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[,6]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6,]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[,]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6],}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{,\"sleepDuration\":60,\"actionIds\":[6]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,,\"actionIds\":[6]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60 \"actionIds\":[6]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\"::60,\"actionIds\":[6]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60:1,\"actionIds\":[6]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6:7]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[\"a\":7]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6],\"x\":\"a\":1}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6],\"x\":{}:1}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6],\"x\":[:]}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6],\"x\":\"a\x01\"}", PlanParse::kNotJson, -7, Ids(), nullptr},
    {"{\"sleepDuration\":60,\"actionIds\":[6],\"x\":\"a\x1f\"}", PlanParse::kNotJson, -7, Ids(), nullptr},
};

}  // namespace cases
