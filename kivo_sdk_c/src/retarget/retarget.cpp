// Retargeting family: sessions of the built-in retargeting optimisers.
#include <algorithm>
#include <array>
#include <memory>

#include "frame/call_frame.hpp"
#include "kivo_sdk_c.h"
#include "retarget/retarget_session.hpp"

using namespace kivo_sdk_c;
using kivo_sdk::retargeting::RetargetSession;

extern "C" {

// Exposes retargeting sessions to C as opaque handles: create boxes a C++ session, step and reset
// run on it, and free releases it. The bodies run inside call_frame, and the functions that return
// a status check their pointers first. A session keeps state between steps, so the order of steps
// matters until a reset.
int32_t kivo_retarget_session_create(uint32_t hand_model, uint32_t handedness,
                                     KivoRetargetSession** out_session) noexcept {
  return call_frame("kivo_retarget_session_create", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_retarget_session_create", {{out_session == nullptr, "NULL out_session"}})) {
      return *refused;
    }
    *out_session = nullptr;
    // Both selectors accept 0 or 1; since *out_session is already NULL here, a refused value
    // leaves no stale handle behind.
    if (hand_model > 1) return fail(kErrInvalidArg, "kivo_retarget_session_create: unknown hand model");
    if (handedness > 1) return fail(kErrInvalidArg, "kivo_retarget_session_create: unknown handedness");
    auto session = RetargetSession::create(hand_model, handedness);
    if (!session) return report_sdk_error(session.error());
    *out_session = box_handle<KivoRetargetSession>(std::move(session).value());
    return kOk;
  });
}

int32_t kivo_retarget_session_step(KivoRetargetSession* session, const float* keypoints, float* qpos_out) noexcept {
  return call_frame("kivo_retarget_session_step", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_retarget_session_step",
                                   {{session == nullptr, "NULL session"},
                                    {keypoints == nullptr || qpos_out == nullptr, "NULL keypoints/qpos_out"}})) {
      return *refused;
    }
    // The call's own reference: the session lives until the step is done.
    const std::shared_ptr<RetargetSession> keep = session->object;
    // 63 floats are 21 points of x, y, z. The caller's buffer must hold that many, because its
    // length is not passed and can't be checked.
    std::array<float, 63> frame{};
    std::copy_n(keypoints, frame.size(), frame.begin());
    auto joints = keep->step(frame);
    if (!joints) return report_sdk_error(joints.error());
    // Reached only after a successful step, so a failed one leaves qpos_out as it was.
    std::copy(joints->begin(), joints->end(), qpos_out);
    return kOk;
  });
}

int32_t kivo_retarget_session_reset(KivoRetargetSession* session) noexcept {
  return call_frame("kivo_retarget_session_reset", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_retarget_session_reset", {{session == nullptr, "NULL session"}})) {
      return *refused;
    }
    // Holds a reference of its own, as step does, so the session outlives the reset call.
    const std::shared_ptr<RetargetSession> keep = session->object;
    keep->reset();
    return kOk;
  });
}

void kivo_retarget_session_free(KivoRetargetSession* session) noexcept {
  call_frame("kivo_retarget_session_free", [&] { release_handle(session); });
}

}  // extern "C"
