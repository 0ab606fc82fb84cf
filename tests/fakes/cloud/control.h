// The control interface of vantrel-cloud-fake: one JSON command per line on standard input, one JSON
// answer per line on standard output ({"ok":true,...} or {"ok":false,"error":"..."}), so a test in
// another language (the grpc-js check) or a hand-run script drives the same fake as the C++ tests.
//
// Commands ("method" is "Service/Method"; messages are protobuf's JSON form of the method's types):
//   {"cmd":"script","method":M,"action":A,"times":N}     queue an action (N times, default 1)
//   {"cmd":"clear"}                                       drop every queued action
//   {"cmd":"calls","method":M}                            the log (of M, or of every method)
//   {"cmd":"wait_calls","method":M,"count":N,"timeout_ms":T}
//   {"cmd":"wait_streams","method":M,"count":N,"timeout_ms":T}
//   {"cmd":"push","method":M,"item":{...},"account":K}    an item on the open streams of M
//   {"cmd":"end","method":M,"code":C,"message":S,"trailers":{k:v}}
//   {"cmd":"token","iss":I,"sub":S,"exp":E}               a test token for the account "I|S"
//   {"cmd":"grant","account":K,"profile_id":P,"token":T,"kind":N,"duration_seconds":D}
//   {"cmd":"put_profile","account":K,"profile":{...}}     also put_block_list with "block_list"
//   {"cmd":"restore_history","account":K,"history_id":H}
//   {"cmd":"uploads"}                                     the diagnostics uploads (bodies in base64)
//   {"cmd":"offline","token":T,"offline":B}               the device holding T offline (B true) or back
//   {"cmd":"unreachable","unreachable":B}                 the network to the fake down (B true) or back
// Actions: {"reply":{...}}, {"empty":true}, {"status":{"code":C,"message":S,"trailers":{k:v}}},
//   {"status_after_headers":{...}}, {"busy":{"hint_ms":H,"code":C}}, {"too_many_active":{"hint_ms":H}},
//   {"hang":true}, {"delay_ms":D,"then":A}, {"ok_without_message":true}, {"garbage":"<base64>"},
//   {"oversized":N}, {"apply_then_lose":{"code":C,"message":S}}, {"reset":true}, {"model":true}.
#pragma once

#include <string>

#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_test::fake_cloud {

// Runs one command line against `cloud`; the answer line (without its line end).
std::string run_control_command(FakeCloud& cloud, const std::string& line);

}  // namespace vantrel_test::fake_cloud
