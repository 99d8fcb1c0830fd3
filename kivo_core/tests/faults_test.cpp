/*
 * Checks the fault catalogues of two devices, glove and joint, the splitting of a 16-bit fault
 * code into its parts, and the glove's table of module IDs. Some tests compare hand-picked codes,
 * names and texts with literals. A parameterized test walks one whole catalogue per run and holds
 * it against the code layout and an expected shape. Small helpers choose the glove or joint
 * functions from an enum, so both devices go through the same assertions. The tests share no
 * changing state and can run in any order, but sizes, groups, gaps and shared codes are spelled
 * out here and must be updated together with the tables.
 */
#include "kivo_core/faults.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_core {
namespace {

enum class Catalogue { Glove, Joint };

// Returns a pointer that is null when the code is absent from the chosen catalogue, so callers
// check it before reading an entry.
const HmsFaultInfo* lookup(Catalogue c, std::uint16_t code) {
  return c == Catalogue::Glove ? glove_fault_info(code) : joint_fault_info(code);
}

std::span<const HmsFaultInfo> table(Catalogue c) {
  return c == Catalogue::Glove ? glove_fault_catalogue() : joint_fault_catalogue();
}

std::string label(Catalogue c) { return c == Catalogue::Glove ? "glove" : "joint"; }

struct FaultLookupCase {
  Catalogue catalogue;
  std::uint16_t code;
  std::optional<std::string_view> name;  // nullopt: not in the catalogue
};

TEST(FaultCatalogue, LookupFindsExactlyTheCataloguedCodes) {
  const FaultLookupCase cases[] = {
      {Catalogue::Glove, 0x2205, "EmfTxCoilOpen"},
      {Catalogue::Glove, 0x2206, std::nullopt},  // the gap in the error group
      {Catalogue::Glove, 0x2207, "EmfDacFailed"},
      {Catalogue::Glove, 0x2210, "HardwareFault"},
      {Catalogue::Glove, 0x0001, "TestWarning"},
      {Catalogue::Glove, 0x0000, std::nullopt},
      {Catalogue::Glove, 0x2211, std::nullopt},
      {Catalogue::Glove, 0x1001, std::nullopt},  // a joint-only code
      {Catalogue::Glove, 0xFFFF, std::nullopt},
      {Catalogue::Joint, 0x0001, "TestWarning"},
      {Catalogue::Joint, 0x0016, "Enc1AutocalFailed"},
      {Catalogue::Joint, 0x0017, std::nullopt},
      {Catalogue::Joint, 0x2106, "Enc1CommStuck"},
      {Catalogue::Joint, 0x2122, "InitAbortMotorEncoderSpi"},
      {Catalogue::Joint, 0x2123, std::nullopt},
      {Catalogue::Joint, 0x3210, "PhaseSeqModelMismatch"},
      {Catalogue::Joint, 0x0000, std::nullopt},
      {Catalogue::Joint, 0x2202, std::nullopt},  // a glove-only code
      {Catalogue::Joint, 0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace prints the code in decimal, so a failure for 0x2205 shows as "glove 8709".
    SCOPED_TRACE(label(c.catalogue) + " " + std::to_string(c.code));
    const HmsFaultInfo* info = lookup(c.catalogue, c.code);
    // An empty name means the lookup must miss. The continue keeps the name and the null pointer
    // from being dereferenced below.
    if (!c.name) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, *c.name);
    EXPECT_EQ(info->code, c.code);
  }
}

// A code has a meaning only together with its device: 0x0102 finds an entry in both catalogues,
// under different names.
TEST(FaultCatalogue, SharedCodeMeansDifferentFaultsPerDevice) {
  const HmsFaultInfo* glove = glove_fault_info(0x0102);
  const HmsFaultInfo* joint = joint_fault_info(0x0102);
  ASSERT_NE(glove, nullptr);
  ASSERT_NE(joint, nullptr);
  EXPECT_EQ(glove->name, "ImuDegraded");
  EXPECT_EQ(joint->name, "IwdgResetDetected");

  std::set<std::uint16_t> glove_codes;
  for (const auto& f : glove_fault_catalogue()) glove_codes.insert(f.code);
  std::vector<std::uint16_t> shared;
  for (const auto& f : joint_fault_catalogue()) {
    if (glove_codes.count(f.code) != 0) shared.push_back(f.code);
  }
  // The vector is filled in the joint table's order, so this comparison checks order as well as
  // content. A code added to both catalogues has to be added to this list too.
  EXPECT_EQ(shared, (std::vector<std::uint16_t>{0x0001, 0x0101, 0x0102}));
}

// Unlike the lookup, which gives null on a miss, the name function gives the text "Unknown", so
// its result needs no null check.
TEST(FaultCatalogue, JointFaultNameFallsBackToUnknown) {
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {0x2106, "Enc1CommStuck"}, {0x0001, "TestWarning"}, {0x3201, "TestFatal"},
      {0x0000, "Unknown"},       {0x2123, "Unknown"},     {0x2206, "Unknown"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(joint_fault_name(code), name) << code;
  }
}

TEST(FaultCatalogue, LookupReturnsTheTableEntryItself) {
  auto glove = glove_fault_catalogue();
  const HmsFaultInfo* info = glove_fault_info(0x2205);
  ASSERT_NE(info, nullptr);
  // The pointer has to lie in the half-open range of the table's storage, which a copy of the
  // entry would not.
  EXPECT_GE(info, glove.data());
  EXPECT_LT(info, glove.data() + glove.size());
  // Stable across calls: callers may keep the reference.
  EXPECT_EQ(glove_fault_info(0x2205), info);
}

TEST(FaultCatalogue, EntryTextsInBothLanguages) {
  const HmsFaultInfo* coil = glove_fault_info(0x2205);
  ASSERT_NE(coil, nullptr);
  EXPECT_EQ(coil->severity, "Error");
  EXPECT_EQ(coil->clear_policy, "NonClearable");
  EXPECT_FALSE(coil->is_test);
  EXPECT_EQ(coil->desc, "EMF transmit coil open");
  EXPECT_EQ(coil->cause,
            "The feedback of this EMF transmit axis stayed too low, which indicates an open transmit coil or a "
            "disconnected cable; the axis was turned off. Fingertip pose is not reliable.");
  EXPECT_EQ(coil->resolution, "Restart the glove. If the fault recurs, contact support.");
  EXPECT_EQ(coil->desc_zh, "EMF 发射线圈开路");
  EXPECT_EQ(coil->cause_zh,
            "该 EMF 发射轴的反馈电流持续过低，说明发射线圈开路或连线脱落，该轴已被关断。指尖位姿不可信。");
  EXPECT_EQ(coil->resolution_zh, "重启手套。仍复现时联系技术支持。");

  const HmsFaultInfo* iwdg = joint_fault_info(0x1104);
  ASSERT_NE(iwdg, nullptr);
  EXPECT_EQ(iwdg->name, "IwdgProtectiveMode");
  EXPECT_EQ(iwdg->severity, "DeferredStop");
  EXPECT_EQ(iwdg->clear_policy, "ManualClear");
  EXPECT_EQ(iwdg->desc, "Repeated watchdog resets; minimal-service mode is active");
  EXPECT_EQ(iwdg->cause,
            "After three consecutive independent-watchdog resets, the device disabled motor control and retained "
            "only communication and firmware-update functions.");
  EXPECT_EQ(iwdg->desc_zh, "连续看门狗复位，已进入最小服务模式");
  EXPECT_EQ(iwdg->resolution_zh, "通过 OTA 刷新固件修复；或断电重启清除计数（缺陷未修复会再次进入）");

  const HmsFaultInfo* fatal = joint_fault_info(0x3202);
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->severity, "Fatal");
  EXPECT_EQ(fatal->clear_policy, "NonClearable");
  EXPECT_EQ(fatal->cause_zh, "过流累计 ≥3 次");
}

// The top nibble is the severity, the next one the clear policy, and the low byte two decimal
// digits. For 0x2122 that gives 2, 1 and 22; reading the low byte as plain binary would give 34.
TEST(FaultCodeLayout, SplitsSeverityPolicyAndDecimalRunningNumber) {
  struct Case {
    std::uint16_t code;
    std::uint8_t severity, clear_policy, running_number;
  };
  const Case cases[] = {
      {0x0001, 0, 0, 1}, {0x0016, 0, 0, 16}, {0x2210, 2, 2, 10}, {0x3201, 3, 2, 1}, {0x2122, 2, 1, 22},
  };
  for (const auto& c : cases) {
    const FaultCodeParts p = split_fault_code(c.code);
    EXPECT_EQ(p.severity, c.severity) << c.code;
    EXPECT_EQ(p.clear_policy, c.clear_policy) << c.code;
    EXPECT_EQ(p.running_number, c.running_number) << c.code;
  }
}

// Invariants that every catalogue entry must keep, checked against the code
// layout: severity class and clear policy are nibbles of the code, the test
// codes are running number 01 of each group, running numbers count up from 01.
struct CatalogueShape {
  Catalogue catalogue;
  // Exact number of entries, so adding or removing one fails the test until this is changed.
  std::size_t size;
  // The words belong to the device, since the same class number reads differently: 2 is "Error"
  // for the glove and "ImmediateStop" for the joint.
  std::map<std::uint8_t, std::string_view> severity_words;
  std::set<std::uint8_t> groups;                // high byte of the codes
  std::set<std::uint16_t> missing_in_sequence;  // gaps allowed in the running numbers
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// CatalogueShape. Without it, failures would show the parameter as raw bytes.
void PrintTo(const CatalogueShape& shape, std::ostream* os) { *os << label(shape.catalogue) << " catalogue"; }

const std::map<std::uint8_t, std::string_view> kClearPolicyWords = {
    {0, "AutoClear"}, {1, "ManualClear"}, {2, "NonClearable"}};

class CatalogueInvariants : public ::testing::TestWithParam<CatalogueShape> {};

TEST_P(CatalogueInvariants, EveryEntryIsConsistent) {
  const CatalogueShape& shape = GetParam();
  auto entries = table(shape.catalogue);
  ASSERT_EQ(entries.size(), shape.size);

  std::set<std::uint16_t> codes;
  std::set<std::string_view> names;
  std::map<std::uint8_t, std::vector<int>> running_numbers;
  // Starting at 0 with a strict comparison also rules out 0x0000 as a catalogued code.
  std::uint16_t previous = 0;
  for (const HmsFaultInfo& f : entries) {
    SCOPED_TRACE(label(shape.catalogue) + " " + std::string(f.name));
    EXPECT_TRUE(codes.insert(f.code).second) << "duplicate code";
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate name";
    EXPECT_GT(f.code, previous) << "not in ascending order";
    previous = f.code;

    const FaultCodeParts parts = split_fault_code(f.code);
    // Asserted before at(), which would throw on a severity class the device has no word for.
    ASSERT_TRUE(shape.severity_words.count(parts.severity));
    EXPECT_EQ(f.severity, shape.severity_words.at(parts.severity));
    ASSERT_TRUE(kClearPolicyWords.count(parts.clear_policy));
    EXPECT_EQ(f.clear_policy, kClearPolicyWords.at(parts.clear_policy));

    // Holds in both directions: number 01 must be flagged as a test, and no other number may be.
    // The next check ties the name prefix to the same flag.
    EXPECT_EQ(f.is_test, parts.running_number == 1);
    EXPECT_EQ(f.name.starts_with("Test"), f.is_test);
    // The low byte is written as two decimal digits.
    EXPECT_LE(f.code & 0xF, 9);
    EXPECT_LE((f.code >> 4) & 0xF, 9);

    for (std::string_view text : {f.name, f.desc, f.cause, f.resolution, f.desc_zh, f.cause_zh, f.resolution_zh}) {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find('\n'), std::string_view::npos);
      EXPECT_NE(text.front(), ' ') << "leading blank";
      EXPECT_NE(text.back(), ' ') << "trailing blank";
    }

    const HmsFaultInfo* found = lookup(shape.catalogue, f.code);
    // Compares addresses, so the loop must take entries by reference; a copy would never match.
    EXPECT_EQ(found, &f);
    // Keyed by the high byte, so 0x2205 goes to group 0x22 as 5. Numbers keep their table order,
    // which the sequence check below relies on.
    running_numbers[static_cast<std::uint8_t>(f.code >> 8)].push_back(parts.running_number);
  }

  std::set<std::uint8_t> groups;
  for (const auto& [group, numbers] : running_numbers) {
    groups.insert(group);
    int expected = 1;
    for (int n : numbers) {
      // Rebuilds the code from the expected number and skips the allowed gaps. In glove group
      // 0x22, after 5 the candidate 6 gives 0x2206, which is listed, so 7 is expected next; 10
      // becomes the digits 1 and 0, giving 0x2210. An unlisted gap also fails the later entries of
      // its group.
      while (shape.missing_in_sequence.count(
                 static_cast<std::uint16_t>(group << 8 | (expected / 10) << 4 | expected % 10)) != 0) {
        ++expected;
      }
      EXPECT_EQ(n, expected) << "group " << int(group);
      ++expected;
    }
  }
  // Catches a group that vanished entirely or appeared unannounced, which the walk over existing
  // groups cannot notice.
  EXPECT_EQ(groups, shape.groups);
}

// Runs the test once per shape. The lambda supplies the suffix of each test name, so labels must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, CatalogueInvariants,
    ::testing::Values(
        CatalogueShape{Catalogue::Glove, 14, {{0, "Warning"}, {2, "Error"}}, {0x00, 0x01, 0x02, 0x22}, {0x2206}},
        CatalogueShape{Catalogue::Joint,
                       60,
                       {{0, "Warning"}, {1, "DeferredStop"}, {2, "ImmediateStop"}, {3, "Fatal"}},
                       {0x00, 0x01, 0x10, 0x11, 0x20, 0x21, 0x32},
                       {}}),
    [](const auto& info) { return label(info.param.catalogue); });

TEST(GloveModules, LookupByIdAndMisses) {
  const GloveModuleInfo* pinky = glove_module_info(35);
  ASSERT_NE(pinky, nullptr);
  EXPECT_EQ(pinky->name, "IMU_PINKY");
  EXPECT_EQ(pinky->description, "Pinky IMU");

  const GloveModuleInfo* main_board = glove_module_info(0);
  ASSERT_NE(main_board, nullptr);
  EXPECT_EQ(main_board->name, "MAIN");
  EXPECT_EQ(main_board->description, "Main board");

  // The misses sit at the edges of the gaps between ID blocks, such as 3 and 9, just past the last
  // ID, 35, and at the top of the range.
  for (std::uint8_t id : {3, 9, 14, 25, 29, 36, 255}) {
    EXPECT_EQ(glove_module_info(id), nullptr) << int(id);
  }
}

TEST(GloveModules, TableIsTheEighteenModulesInOrder) {
  const std::vector<std::uint8_t> ids = {0, 1, 2, 10, 11, 12, 13, 20, 21, 22, 23, 24, 30, 31, 32, 33, 34, 35};
  auto modules = glove_module_table();
  // Asserted first because the loop indexes the table by the length of the expected list.
  ASSERT_EQ(modules.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(modules[i].id, ids[i]);
    EXPECT_FALSE(modules[i].name.empty());
    EXPECT_FALSE(modules[i].description.empty());
  }
  // Every one of the 256 IDs finds its own entry or nothing.
  for (int id = 0; id <= 255; ++id) {
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop;
    // it is narrowed just for the call.
    const GloveModuleInfo* m = glove_module_info(static_cast<std::uint8_t>(id));
    const bool listed = std::find(ids.begin(), ids.end(), id) != ids.end();
    ASSERT_EQ(m != nullptr, listed) << id;
    if (m != nullptr) {
      EXPECT_EQ(m->id, id);
    }
  }
}

}  // namespace
}  // namespace kivo_core
