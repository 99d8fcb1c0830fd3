/*
 * Adapts the kivo_caliber solver to the IkBackend interface and chooses which backend gets built.
 * make_ik_backend uses the factory stored by set_ik_factory, or the caliber solver when none is
 * stored. The stored factory is shared by the whole process and is read and written under one
 * mutex.
 */
#include "kivo_sdk/algorithms/hand_solver/ik_backend.hpp"

#include <mutex>

#include "kivo_caliber/ik_api.hpp"

namespace kivo_sdk::algorithms::hand_solver {
namespace {

class CaliberIkBackend final : public IkBackend {
 public:
  explicit CaliberIkBackend(kivo_caliber::IkApiSolver solver) : solver_(std::move(solver)) {}

  kivo::Result<kivo::Unit, std::string> attach_parallel_pool() override {
    auto r = solver_.set_parallel(true);
    if (!r) return kivo::err(r.error().to_string());
    return kivo::Unit{};
  }

  IkFrameResult solve(std::span<const IkEmfPose, 5> poses) override {
    std::array<kivo_caliber::FingerObservation, 5> obs;
    for (std::size_t f = 0; f < 5; ++f) {
      // Only rotation and position are handed over; the confidence of the input pose does not
      // reach this solver.
      obs[f].rotation = poses[f].orientation;
      obs[f].position = poses[f].position;
    }
    const kivo_caliber::IkFrameSolution s = solver_.solve(obs);
    IkFrameResult out;
    out.joint_angles = s.joint_angles;
    out.quality = s.confidence;
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t l = 0; l < 4; ++l) {
        const kivo_caliber::LandmarkPose& p = s.landmarks[f][l];
        // The solver packs a landmark as four orientation values followed by three position
        // values, while IkFkFrame takes the position first.
        out.frames[f][l] = IkFkFrame{{p[4], p[5], p[6]}, {p[0], p[1], p[2], p[3]}};
      }
    }
    return out;
  }

 private:
  kivo_caliber::IkApiSolver solver_;
};

std::mutex g_factory_mutex;
IkFactory g_factory;

}  // namespace

kivo::Result<std::unique_ptr<IkBackend>, std::string> make_caliber_ik_backend(std::string_view urdf) {
  auto solver = kivo_caliber::IkApiSolver::from_urdf_str(urdf);
  if (!solver) return kivo::err(solver.error().to_string());
  return std::unique_ptr<IkBackend>(std::make_unique<CaliberIkBackend>(std::move(*solver)));
}

// An empty factory brings back the caliber solver. Backends that already exist are not affected.
void set_ik_factory(IkFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

kivo::Result<std::unique_ptr<IkBackend>, std::string> make_ik_backend(std::string_view urdf) {
  IkFactory factory;
  {
    std::lock_guard lock(g_factory_mutex);
    // The copy lets the factory run after the lock is released, so a slow construction blocks
    // nobody and a factory may itself call set_ik_factory without deadlock.
    factory = g_factory;
  }
  if (!factory) return make_caliber_ik_backend(urdf);
  return factory(urdf);
}

}  // namespace kivo_sdk::algorithms::hand_solver
