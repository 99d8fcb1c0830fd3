// IK doubles for the tests of the hand solver and its users. While one lives
// it is the process-wide IK factory; it restores the default when it goes.
//
// - ScriptedIk: answers from a script (by default a pure function of the
//   poses), counts builds and solves, and can fail a build or the pool
//   attachment.
// - CountingCaliberIk: the calibration solver's IK itself, with a solve
//   counter.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_sdk/algorithms/hand_solver/ik_backend.hpp"

namespace kivo_sdk::testing {

namespace hs = kivo_sdk::algorithms::hand_solver;

class ScriptedIk {
 public:
  using Script = std::function<hs::IkFrameResult(std::span<const hs::IkEmfPose, 5>)>;

  // The default answer: joint i = 0.01 i + the x of its finger's pose,
  // quality 0.6, frame l of finger f at (x + l, f, z) with its pose's
  // orientation.
  static hs::IkFrameResult pose_function(std::span<const hs::IkEmfPose, 5> poses) {
    hs::IkFrameResult r;
    constexpr std::array<int, 21> finger_of{0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
    for (std::size_t i = 0; i < 21; ++i)
      r.joint_angles[i] = 0.01 * static_cast<double>(i) + poses[finger_of[i]].position[0];
    r.quality.fill(0.6);
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t l = 0; l < 4; ++l) {
        r.frames[f][l].position = {poses[f].position[0] + static_cast<float>(l), static_cast<float>(f),
                                   poses[f].position[2]};
        r.frames[f][l].orientation = poses[f].orientation;
      }
    }
    return r;
  }

  ScriptedIk() : state_(std::make_shared<State>()) {
    state_->script = pose_function;
    std::shared_ptr<State> s = state_;
    hs::set_ik_factory([s](std::string_view urdf) -> kivo::Result<std::unique_ptr<hs::IkBackend>, std::string> {
      ++s->builds;
      std::lock_guard lock(s->m);
      s->last_urdf = std::string(urdf);
      if (s->build_error) return kivo::err(*s->build_error);
      return std::unique_ptr<hs::IkBackend>(std::make_unique<Backend>(s));
    });
  }
  ~ScriptedIk() { hs::set_ik_factory({}); }
  ScriptedIk(const ScriptedIk&) = delete;
  ScriptedIk& operator=(const ScriptedIk&) = delete;

  void set_script(Script script) {
    std::lock_guard lock(state_->m);
    state_->script = std::move(script);
  }
  void fail_builds(std::optional<std::string> why) {
    std::lock_guard lock(state_->m);
    state_->build_error = std::move(why);
  }
  void fail_attach(std::optional<std::string> why) {
    std::lock_guard lock(state_->m);
    state_->attach_error = std::move(why);
  }
  int solves() const { return state_->solves.load(); }
  int builds() const { return state_->builds.load(); }

 private:
  struct State {
    std::atomic<int> solves{0};
    std::atomic<int> builds{0};
    std::mutex m;
    Script script;
    std::optional<std::string> build_error;
    std::optional<std::string> attach_error;
    std::string last_urdf;
  };

  class Backend final : public hs::IkBackend {
   public:
    explicit Backend(std::shared_ptr<State> s) : s_(std::move(s)) {}
    kivo::Result<kivo::Unit, std::string> attach_parallel_pool() override {
      std::lock_guard lock(s_->m);
      if (s_->attach_error) return kivo::err(*s_->attach_error);
      return kivo::Unit{};
    }
    hs::IkFrameResult solve(std::span<const hs::IkEmfPose, 5> poses) override {
      ++s_->solves;
      Script script;
      {
        std::lock_guard lock(s_->m);
        script = s_->script;
      }
      return script(poses);
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_;
};

class CountingCaliberIk {
 public:
  CountingCaliberIk() : solves_(std::make_shared<std::atomic<int>>(0)) {
    auto n = solves_;
    hs::set_ik_factory([n](std::string_view urdf) -> kivo::Result<std::unique_ptr<hs::IkBackend>, std::string> {
      auto real = KIVO_TRY(hs::make_caliber_ik_backend(urdf));
      return std::unique_ptr<hs::IkBackend>(std::make_unique<Counting>(std::move(real), n));
    });
  }
  ~CountingCaliberIk() { hs::set_ik_factory({}); }
  CountingCaliberIk(const CountingCaliberIk&) = delete;
  CountingCaliberIk& operator=(const CountingCaliberIk&) = delete;
  int solves() const { return solves_->load(); }

 private:
  class Counting final : public hs::IkBackend {
   public:
    Counting(std::unique_ptr<hs::IkBackend> real, std::shared_ptr<std::atomic<int>> n)
        : real_(std::move(real)), n_(std::move(n)) {}
    kivo::Result<kivo::Unit, std::string> attach_parallel_pool() override { return real_->attach_parallel_pool(); }
    hs::IkFrameResult solve(std::span<const hs::IkEmfPose, 5> poses) override {
      ++*n_;
      return real_->solve(poses);
    }

   private:
    std::unique_ptr<hs::IkBackend> real_;
    std::shared_ptr<std::atomic<int>> n_;
  };
  std::shared_ptr<std::atomic<int>> solves_;
};

}  // namespace kivo_sdk::testing
