// Named operations on a device handle: the checks before anything runs, the
// executor of an SDK operation, and device actions over the emulator and a
// scripted in-process hand.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kivo_devsim/device.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/device_log_state.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/device/operations.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::device {
namespace {

using execute::ExecuteOutcome;
using kivo_core::access::kExecute;
using kivo_core::access::kGet;
using kivo_core::access::kSet;
using testing::ScriptedHand;

// Runs named operations through execute_with_params and checks the outcome together with what
// reached the device. A name either belongs to an SDK operation, handled by a registered executor
// that ExecutorSwap replaces for one test, or is taken as a device action, which writes true to
// the resource of that name. Requests with bad parameters or an unsuitable device are refused
// before either path starts. One fixture uses a scripted hand; the other derives from it and opens
// an emulated glove, sharing the same run helper.
constexpr std::uint8_t kSetRequest = 0x22;

// The low byte of model is the device type and the high byte does not affect support: 0x0302 is
// reported as device 0x02, while 0x0101 and 0x0001 both count as type 1.
kivo_client::device::DeviceInfo info_of_type(std::uint16_t model) {
  kivo_client::device::DeviceInfo info;
  info.serial_number = "HANDSN0001";
  info.model = model;
  return info;
}

// Turns success into "ok", so a test that expects a refusal fails with readable text instead of
// reading an error that is not there.
std::string text_of(const OperationResult& r) { return r ? "ok" : r.error().to_string(); }

// Restores the executor a test replaced.
class ExecutorSwap {
 public:
  ExecutorSwap(std::string name, OperationExecutor executor) : name_(std::move(name)) {
    // Registering returns the executor it displaced, which is kept for the destructor. The name
    // must be one the registry accepts; an action such as reboot gives an error instead of a
    // value. name_ is used because the argument has already been moved from.
    previous_ = register_operation_executor(name_, std::move(executor)).value();
  }
  // Executors are shared by the whole process, so without this step a later test would still run
  // the lambda of a finished one. The displaced executor may be empty.
  ~ExecutorSwap() { (void)register_operation_executor(name_, std::move(previous_)); }

 private:
  std::string name_;
  OperationExecutor previous_;
};

class ExecuteWithParamsTest : public ::testing::Test {
 protected:
  OperationResult run(ExecuteContext request) {
    // Copied out before the request is moved into the call, so the device handle stays alive until
    // the operation has finished.
    auto device = request.device;
    auto done = runtime_.block_on(device->execute_with_params(std::move(request)));
    EXPECT_TRUE(done.ok());
    // There are two results here: the outer one says whether the runtime could run the task, the
    // inner one how the operation ended. An outer failure becomes an Internal error so that
    // callers deal with one type.
    if (!done) return kivo::err(SdkError::Internal{"block_on failed"});
    return std::move(done).value();
  }

  KivoDevice::Ptr scripted(std::vector<kivo_client::CapabilityEntry> entries,
                           std::optional<kivo_client::device::DeviceInfo> info) {
    // Each call points hand_ at the newest hand, so later checks on hand_ concern the device
    // created last. The pointer does not own the hand.
    return KivoDevice::create(testing::hand_client(hand_, std::move(entries), "HANDSN0001", std::move(info)), hub_);
  }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // hub_ is created and goes away after runtime_ and hub_.
  kivo_sdk::testing::TempHome home_;
  std::shared_ptr<hub::Hub> hub_ = hub::Hub::create([](std::uint8_t) { return hub::VirtualTable{}; });
  kivo::rt::Runtime runtime_ =
      kivo::rt::Runtime::multi_thread({.thread_name = "exec-test", .worker_threads = 2}).value();
  ScriptedHand* hand_ = nullptr;
};

TEST_F(ExecuteWithParamsTest, ChecksComeBeforeAnyTraffic) {
  auto glove = scripted({testing::entry("reboot", kExecute)}, info_of_type(0x0101));
  struct Case {
    const char* what;
    ExecuteContext request;
    const char* expected;
  };
  Case cases[] = {
      {"unknown parameter", ExecuteContext::create(glove, "calibrate_tactile").with_param("epoch", std::uint32_t{3}),
       "Internal error: Unknown parameter 'epoch' for operation 'calibrate_tactile', allowed: [\"seconds_per_pose\", "
       "\"epochs\", \"install\", \"sensitivity\"]"},
      {"action with a parameter", ExecuteContext::create(glove, "reboot").with_param("x", true),
       "Internal error: Operation 'reboot' does not accept parameters, got: [\"x\"]"},
      {"wrong device type", ExecuteContext::create(scripted({}, info_of_type(0x0302)), "calibrate"),
       "Unsupported operation: Operation 'calibrate' is not supported by device 0x02. Supported devices: [1]"},
      {"no hardware information", ExecuteContext::create(scripted({}, std::nullopt), "calibrate_imu_mount"),
       "Unsupported operation: Cannot determine device type for operation 'calibrate_imu_mount'. Device info "
       "unavailable."},
  };
  std::atomic<int> runs{0};
  // Takes the place of the calibrate executor, the operation of the wrong-device case. The count
  // staying at zero shows that the device type was checked before the executor was called.
  ExecutorSwap swap("calibrate", [&](ExecuteContext) -> OperationTask {
    ++runs;
    co_return ExecuteOutcome::no_data();
  });
  for (auto& c : cases) EXPECT_EQ(text_of(run(std::move(c.request))), c.expected) << c.what;
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(hand_->sets().empty());
}

TEST_F(ExecuteWithParamsTest, RunsTheRegisteredExecutorWithTheContext) {
  auto glove = scripted({}, info_of_type(0x0001));
  std::vector<std::string> seen;
  // Answers 2 to whatever it is asked. The executor below casts that byte to PromptDecision, where
  // it equals Abort.
  ExecuteContext::PromptHandler prompt = [](const std::string&, const std::string&) { return std::uint8_t{2}; };
  ExecutorSwap swap("calibrate_tactile", [&](ExecuteContext ctx) -> OperationTask {
    seen.push_back(ctx.operation);
    EXPECT_EQ(ctx.device, glove);
    EXPECT_EQ(ctx.params.at("epochs"), params::ParamValue::from_u32(40));
    EXPECT_EQ(ctx.params.at("install"), params::ParamValue::from_bool(true));
    // The value was passed as a float and comes back as a double. 2.5 is exact in both, so plain
    // equality holds.
    EXPECT_EQ(ctx.numeric_param("seconds_per_pose"), 2.5);
    EXPECT_EQ(ctx.numeric_param("sensitivity"), 0.75);
    EXPECT_EQ(static_cast<PromptDecision>(ctx.prompt("check", "{}")), PromptDecision::Abort);
    ctx.emit_feedback(execute::feedback::ExecuteFeedback("calibrate_tactile").with_str("state", "train"));
    co_return ExecuteOutcome::with_data("calibrate_tactile", "{\"installed\":true}");
  });
  std::vector<std::string> states;
  auto result = run(ExecuteContext::create(glove, "calibrate_tactile")
                        .with_param("epochs", std::uint32_t{40})
                        .with_param("install", true)
                        .with_param("seconds_per_pose", 2.5f)
                        .with_param("sensitivity", 0.75)
                        .with_prompt_handler(prompt)
                        .with_progress([&](const auto& fb) { states.push_back(*fb.get_string("state")); }));
  ASSERT_TRUE(result.ok()) << text_of(result);
  EXPECT_EQ(result->data(), "{\"installed\":true}");
  EXPECT_EQ(seen, std::vector<std::string>{"calibrate_tactile"});
  // Read straight after run returns, with no waiting: the progress handler has been called by the
  // time the operation is done.
  EXPECT_EQ(states, std::vector<std::string>{"train"});
}

TEST_F(ExecuteWithParamsTest, ContextBuildersAndNumericParameters) {
  auto ctx = ExecuteContext::create(nullptr, "calibrate")
                 .with_param("f32", 2.5f)
                 .with_param("u32", std::uint32_t{7})
                 .with_param("flag", true)
                 .with_param("f64", 1.0)
                 .with_param("f64", 4.0);                  // replaces
  // Built by hand from raw bytes and a schema id. Zigzag doubles a value that is not negative, so
  // the byte 10 reads back as 5.
  ctx.params.emplace("i64", params::ParamValue{{10}, 8});  // postcard zigzag 5
  ctx.params.emplace("text", params::ParamValue::from_string("5"));
  EXPECT_EQ(ctx.params.at("f32").schema_id, 9u);
  EXPECT_EQ(ctx.params.at("u32").schema_id, 3u);
  EXPECT_EQ(ctx.params.at("flag").schema_id, 11u);
  EXPECT_EQ(ctx.params.at("f64").schema_id, 10u);
  EXPECT_EQ(ctx.numeric_param("f32"), 2.5);
  EXPECT_EQ(ctx.numeric_param("i64"), 5.0);
  EXPECT_EQ(ctx.numeric_param("u32"), 7.0);
  EXPECT_EQ(ctx.numeric_param("f64"), 4.0);
  // Text is not parsed, even when it looks like a number, and a bool does not count as 0 or 1.
  // Both give the same empty result as a missing name.
  EXPECT_EQ(ctx.numeric_param("text"), std::nullopt);
  EXPECT_EQ(ctx.numeric_param("flag"), std::nullopt);
  EXPECT_EQ(ctx.numeric_param("missing"), std::nullopt);
  // Without a sink a record is dropped.
  ctx.emit_feedback(execute::feedback::ExecuteFeedback("calibrate"));
}

TEST(ActionResourceTest, PathWithOrWithoutOneLeadingSlash) {
  const std::vector<ResourceSummary> listed{{.path = "reboot/now"}, {.path = "/reboot"}, {.path = "reboot"}};
  // Both "/reboot" and "reboot" match, and the earlier entry wins. "reboot/now" is passed over
  // because the whole path has to match, not its beginning. The result points into the caller's
  // list, so it is valid only as long as that list.
  EXPECT_EQ(find_action_resource(listed, "reboot"), &listed[1]);
  EXPECT_EQ(find_action_resource(std::span(listed).subspan(2), "reboot"), &listed[2]);
  EXPECT_EQ(find_action_resource(std::span(listed).first(1), "reboot"), nullptr);
  // The slash is optional in the listed path only. A name asked for with a slash finds nothing,
  // even though "/reboot" is listed.
  EXPECT_EQ(find_action_resource(listed, "/reboot"), nullptr);
  EXPECT_EQ(find_action_resource(listed, "now"), nullptr);
}

TEST_F(ExecuteWithParamsTest, ActionWritesTrueToItsResource) {
  // No hardware information: an action still runs.
  auto dev = scripted({testing::entry("reboot", kExecute), testing::entry("power/now", kExecute),
                       testing::entry("calibrate_now", kGet | kSet)},
                      std::nullopt);
  auto ok = run(ExecuteContext::create(dev, "reboot"));
  ASSERT_TRUE(ok.ok()) << text_of(ok);
  EXPECT_EQ(ok->data(), std::nullopt);
  ASSERT_EQ(hand_->sets().size(), 1u);
  // Postcard encodes true as the single byte 1.
  EXPECT_EQ(hand_->sets()[0].second, (std::vector<std::uint8_t>{1}));

  // The two refusals differ: power has no resource of exactly that path, since power/now does not
  // count, while calibrate_now exists but lacks execute access.
  EXPECT_EQ(text_of(run(ExecuteContext::create(dev, "power"))), "Path not found: power");
  EXPECT_EQ(text_of(run(ExecuteContext::create(dev, "calibrate_now"))),
            "Access denied for 'calibrate_now': resource does not support ACTION operation");
  // Still the one set from reboot, so neither refused action wrote anything.
  EXPECT_EQ(hand_->sets().size(), 1u);
}

TEST_F(ExecuteWithParamsTest, SdkOperationWithoutExecutorIsRefused) {
  auto glove = scripted({}, info_of_type(0x0001));
  // A null executor is accepted for an SDK operation and means that none is installed, so the call
  // is refused with a message and no empty function is called.
  ExecutorSwap swap("calibrate_imu_mount", nullptr);
  EXPECT_EQ(text_of(run(ExecuteContext::create(glove, "calibrate_imu_mount"))),
            "Internal error: Operation 'calibrate_imu_mount' is not available in this build");
  EXPECT_FALSE(register_operation_executor("reboot", nullptr).ok());
}

// ---- over the device emulator (glove profile) ----

class ExecuteOnEmulatorTest : public ExecuteWithParamsTest {
 protected:
  // The glove's log loader outlives its handle and reads from the emulator.
  void TearDown() override {
    // Runs before the members are destroyed, so the emulator still exists while the tasks stop.
    // The device is null if open failed.
    if (emu_.device) stop_device_background_tasks(emu_.device->serial_number());
  }
  KivoDevice::Ptr open() {
    emu_ = testing::connect_emulated_file("glove.json");
    // A failed connection gives a null handle, so tests check dev before they use emu_.
    if (!emu_) return nullptr;
    return KivoDevice::create(emu_.device, hub_);
  }
  std::size_t set_requests() const { return emu_.sim->frames(kivo_devsim::is_rx(kSetRequest)).size(); }
  testing::EmulatedDevice emu_;
};

TEST_F(ExecuteOnEmulatorTest, RebootIsOneSetOfTrue) {
  auto dev = open();
  ASSERT_TRUE(dev);
  // Opening the device may send sets of its own, so later counts are compared with this number and
  // not with zero.
  const auto sets_before = set_requests();
  EXPECT_EQ(text_of(run(ExecuteContext::create(dev, "reboot").with_param("x", true))),
            "Internal error: Operation 'reboot' does not accept parameters, got: [\"x\"]");
  EXPECT_EQ(set_requests(), sets_before);
  EXPECT_TRUE(emu_.sim->executions().empty());

  auto done = run(ExecuteContext::create(dev, "reboot"));
  ASSERT_TRUE(done.ok()) << text_of(done);
  EXPECT_EQ(done->data(), std::nullopt);
  // The set request itself triggers the action: one more SET frame, and the emulator lists the
  // same write as one execution of reboot with the value 1.
  EXPECT_EQ(set_requests(), sets_before + 1);
  const auto runs = emu_.sim->executions();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].path, "reboot");
  EXPECT_EQ(runs[0].value, (std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace kivo_sdk::device

namespace kivo_sdk::device {
namespace {

// The device's reply carries status 3.
TEST_F(ExecuteOnEmulatorTest, RefusedActionFailsWithTheDeviceStatus) {
  auto dev = open();
  ASSERT_TRUE(dev);
  // Added after open and limited to one use, so connecting cannot spend it and the reply to reboot
  // is the one that carries status 3.
  emu_.sim->add_fault({.kind = kivo_devsim::FaultKind::Status, .msg_type = 0x23, .count = 1, .param = 3});
  const auto refused = run(ExecuteContext::create(dev, "reboot"));
  ASSERT_FALSE(refused.ok());
  // The text shows the nesting: the server status sits in the client's protocol error, which the
  // SDK passes on as an Internal error.
  EXPECT_EQ(refused.error().to_string(), "Internal error: Protocol error: Server error: 3");
}

}  // namespace
}  // namespace kivo_sdk::device
