/*
 * Checks the mapping between a hand model and its flat vector of 61 values, and the labels,
 * default bounds and contact reports that share the vector's order. Six transmitter values come
 * first, then five finger blocks of eleven, so a change to the order touches index tables in
 * several tests. The models come from two built-in documents picked by a bool. The bounds tests
 * pass the output of to_vec and default_bounds on to validate_bounds and bound_contacts.
 */
#include "kivo_caliber/hand_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo_testing/caliber/caliber_test_models.hpp"

namespace kivo_caliber {
namespace {

using testing::document_model;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// from_vec needs a template model because the vector does not hold the whole hand: 6 + 5 * 11 = 61
// values leave no room for the y of meta_pos, which has to survive the round trip by another
// route.
TEST(HandModelVector, FromVecOfToVecKeepsEveryValueAndMetaY) {
  for (const bool b : {false, true}) {
    const HandModel m = document_model(b);
    const std::vector<double> x = m.to_vec();
    ASSERT_EQ(x.size(), NUM_PARAMS);
    EXPECT_EQ(HandModel::from_vec(m, x), m);
  }
  // Document B has non-zero meta_pos y: they come from the template, not the
  // values.
  const HandModel b = document_model(true);
  HandModel zero_y = b;
  // If to_vec carried y, the zeros written here would come back and the comparison with b would
  // fail.
  for (std::size_t f = 0; f < kFingerCount; ++f) zero_y.finger(f).meta_pos.y() = 0;
  const HandModel back = HandModel::from_vec(b, zero_y.to_vec());
  EXPECT_EQ(back, b);
  EXPECT_EQ(back.thumb.meta_pos.y(), 8.13);
  EXPECT_EQ(back.fingers[1].meta_pos.y(), -8.34);
}

TEST(HandModelVector, LayoutPutsEachFingerAtItsBlock) {
  const HandModel m = testing::document_model(true);
  const std::vector<double> x = m.to_vec();
  EXPECT_EQ(x[0], m.emf_tx_pos.x());
  EXPECT_EQ(x[5], m.emf_tx_rpy.z());
  // Blocks start at 6 + 11 * f, so the last one covers 50 to 60 and ends the vector.
  const std::size_t starts[] = {6, 17, 28, 39, 50};
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerParams& p = m.finger(f);
    const std::size_t s = starts[f];
    ASSERT_EQ(finger_block_start(f), s);
    const double expected[11] = {p.meta_pos.x(),   p.meta_pos.z(),   p.bones.proximal, p.bones.middle,
                                 p.bones.distal,   p.emf_rx_pos.x(), p.emf_rx_pos.y(), p.emf_rx_pos.z(),
                                 p.emf_rx_rpy.x(), p.emf_rx_rpy.y(), p.emf_rx_rpy.z()};
    for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(x[s + k], expected[k]) << "finger " << f << " entry " << k;
  }
}

TEST(HandModelVector, WrongValueCountIsACallersFault) {
  const HandModel m = document_model(false);
  // One short, one long and empty: the length has to match exactly, not just reach a minimum. A
  // wrong length throws, unlike the bounds functions below, which return an error value.
  for (const std::size_t n : {60u, 62u, 0u}) {
    const std::vector<double> values(n, 1.0);
    try {
      (void)HandModel::from_vec(m, values);
      ADD_FAILURE() << n << " values accepted";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "hand model parameter length " + std::to_string(n) + " does not match NUM_PARAMS 61");
    }
  }
  EXPECT_THROW((void)m.finger(5), std::logic_error);
}

TEST(HandModelLabels, NamesAndUnitsInVectorOrder) {
  const auto labels = parameter_labels();
  ASSERT_EQ(labels.size(), NUM_PARAMS);
  struct Expected {
    std::size_t index;
    const char* name;
    const char* unit;
  };
  // Index 20 is 17 + 3, the fourth entry of the second block, hence index.bones.middle; 57 is 50 +
  // 7, the last position entry of pinky.
  const Expected cases[] = {
      {0, "emf_tx_pos.x", "mm"},           {2, "emf_tx_pos.z", "mm"},
      {3, "emf_tx_rpy.roll", "rad"},       {5, "emf_tx_rpy.yaw", "rad"},
      {6, "thumb.meta_pos.x", "mm"},       {7, "thumb.meta_pos.z", "mm"},
      {11, "thumb.emf_rx_pos.x", "mm"},    {14, "thumb.emf_rx_rpy.roll", "rad"},
      {20, "index.bones.middle", "mm"},    {28, "middle.meta_pos.x", "mm"},
      {39, "ring.meta_pos.x", "mm"},       {57, "pinky.emf_rx_pos.z", "mm"},
      {60, "pinky.emf_rx_rpy.yaw", "rad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels[c.index].name, c.name) << c.index;
    EXPECT_EQ(labels[c.index].unit, c.unit) << c.index;
  }
  // A set drops repeats, so a full count proves that no two parameters share a name.
  std::set<std::string> names;
  for (const auto& l : labels) names.insert(l.name);
  EXPECT_EQ(names.size(), NUM_PARAMS);
}

TEST(HandModelLabels, ComparisonPairsStartAndFitted) {
  const HandModel a = document_model(false);
  const HandModel b = document_model(true);
  const auto rows = parameter_comparison(a, b);
  ASSERT_EQ(rows.size(), NUM_PARAMS);
  EXPECT_EQ(rows[6].name, "thumb.meta_pos.x");
  EXPECT_EQ(rows[6].unit, "mm");
  EXPECT_EQ(rows[6].start, 34.434);
  EXPECT_EQ(rows[6].fitted, 16.66);
}

TEST(HandModelBounds, RelativeAroundTheStartAbsoluteElsewhere) {
  HandModel m = document_model(false);
  // An off-centre start tells a box around the start from one around zero: 12.5 gives -187.5 to
  // 212.5 rather than -200 to 200.
  m.emf_tx_pos.x() = 12.5;
  const auto r = m.default_bounds();
  ASSERT_TRUE(r) << r.error();
  const auto& lo = r->lower;
  const auto& hi = r->upper;
  ASSERT_EQ(lo.size(), NUM_PARAMS);
  ASSERT_EQ(hi.size(), NUM_PARAMS);
  EXPECT_EQ(lo[0], -187.5);
  EXPECT_EQ(hi[0], 212.5);
  EXPECT_EQ(lo[1], 30.0 - 200);
  EXPECT_DOUBLE_EQ(lo[7], -128.893);
  EXPECT_DOUBLE_EQ(hi[7], 71.107);
  EXPECT_EQ(lo[3], -M_PI);
  EXPECT_EQ(hi[5], M_PI);
  // Per-finger absolute boxes: entries 2..10 of a block, thumb then finger.
  const double pi6 = 0.5235987755982988, pi12 = 0.2617993877991494;
  const double thumb[9][2] = {{1, 200}, {1, 200},    {1, 200},    {-10, 10},  {-20, 0},
                              {0, 30},  {-pi6, pi6}, {-pi6, pi6}, {-pi6, pi6}};
  const double finger[9][2] = {{1, 200}, {1, 200},      {1, 200},      {-5, 5},      {-10, 0},
                               {10, 20}, {-pi12, pi12}, {-pi12, pi12}, {-pi12, pi12}};
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const std::size_t s = finger_block_start(f);
    const double(&box)[9][2] = f == 0 ? thumb : finger;
    // The first two entries of a block, meta_pos x and z, may move 100 either way from the start;
    // the nine after them use the absolute table.
    EXPECT_EQ(lo[s], m.to_vec()[s] - 100);
    EXPECT_EQ(hi[s + 1], m.to_vec()[s + 1] + 100);
    for (std::size_t k = 0; k < 9; ++k) {
      EXPECT_EQ(lo[s + 2 + k], box[k][0]) << f << "/" << k;
      EXPECT_EQ(hi[s + 2 + k], box[k][1]) << f << "/" << k;
    }
  }
}

// The built-in documents start inside their own default box (the coil
// offsets and the thumb's coil yaw of -0.4 included).
TEST(HandModelBounds, DocumentsStartInsideTheirBox) {
  for (const bool b : {false, true}) {
    const HandModel m = document_model(b);
    const auto box = m.default_bounds();
    ASSERT_TRUE(box);
    const auto x = m.to_vec();
    const auto ok = validate_bounds(x, box->lower, box->upper);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    EXPECT_TRUE(bound_contacts(x, box->lower, box->upper).empty());
  }
}

TEST(HandModelBounds, ValidateReportsTheFirstFault) {
  struct Case {
    std::vector<double> x0, lower, upper;
    const char* error;  // nullptr: passes
  };
  const std::vector<double> v61(61, 0.0), v60(60, 0.0);
  // Where a row has two faults, one takes precedence: with x0 and lower both NaN, x0 is named, and
  // with 0.5 against the crossed bounds 2 and 1, the crossing is named although 0.5 is also below
  // 2. Infinite bounds mean no limit and pass, whereas an infinite x0 is refused. Equal bounds
  // pass when x0 sits on them.
  const Case cases[] = {
      {v61, v60, v61, "x0/lower length mismatch: 61 != 60"},
      {v61, v61, v60, "x0/upper length mismatch: 61 != 60"},
      {{kNaN}, {kNaN}, {1}, "x0[0] is not finite: NaN"},
      {{-kInf}, {-kInf}, {1}, "x0[0] is not finite: -inf"},
      {{0.5, 0}, {0, kNaN}, {1, 1}, "lower[1] is NaN"},
      {{0.5}, {0}, {kNaN}, "upper[0] is NaN"},
      {{0.5}, {2}, {1}, "invalid bounds at index 0: lower 2 exceeds upper 1"},
      {{1.5}, {0}, {1}, "x0[0]=1.5 is outside bounds [0, 1]"},
      {{0, 1e-7}, {0, 0.2}, {0, 1}, "x0[1]=0.0000001 is outside bounds [0.2, 1]"},
      {{-5}, {-kInf}, {0}, nullptr},
      {{3}, {3}, {3}, nullptr},
      {{3}, {-kInf}, {kInf}, nullptr},
      {{}, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = validate_bounds(c.x0, c.lower, c.upper);
    if (c.error) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(HandModelBounds, ContactsOfFingerParameters) {
  const HandModel m = document_model(false);
  const auto box = *m.default_bounds();
  std::vector<double> x = m.to_vec();
  x[0] = box.lower[0];                 // transmitter: never reported
  x[6 + 11 + 2] = 1.0;                 // index.bones.proximal on its lower bound
  x[6 + 7] = box.upper[6 + 7] - 5e-8;  // thumb.emf_rx_pos.z near its upper bound
  x[6 + 11 * 4 + 4] = 1.0 + 2e-7;      // pinky.bones.distal 2e-7 inside
  const auto rows = bound_contacts(x, box.lower, box.upper);
  // Two of the four planted values count. A distance of 5e-8 is a contact and 2e-7 is not, so the
  // tolerance lies between them. Rows follow vector order, entry 13 before entry 19, not the order
  // of planting.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "thumb.emf_rx_pos.z");
  EXPECT_EQ(rows[0].detail, "upper [0.000000, 30.000000]");
  EXPECT_EQ(rows[0].unit, "mm");
  EXPECT_NEAR(rows[0].margin, 5e-8, 1e-15);
  EXPECT_EQ(rows[1].name, "index.bones.proximal");
  EXPECT_EQ(rows[1].status, "fail");
  EXPECT_EQ(rows[1].unit, "mm");
  EXPECT_EQ(rows[1].detail, "lower [1.000000, 200.000000]");
  EXPECT_EQ(rows[1].value, 1.0);
  EXPECT_EQ(rows[1].margin, 0.0);

  // Angles are in rad; a value below its lower bound still reports a
  // (negative) margin; the solver's joint angles after index 60 are never
  // looked at, and the scan stops at the shortest vector.
  std::vector<double> lo = box.lower, hi = box.upper;
  x = m.to_vec();
  // The lower bound is -pi/12, about -0.262, so the margin comes to about -0.738. The entry pushed
  // next lies far outside its own bounds, to show that index 61 is skipped.
  x[60] = -1.0;
  x.push_back(100.0);
  lo.push_back(0.0);
  hi.push_back(1.0);
  const auto past = bound_contacts(x, lo, hi);
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(past[0].name, "pinky.emf_rx_rpy.yaw");
  EXPECT_EQ(past[0].unit, "rad");
  EXPECT_EQ(past[0].detail, "lower [-0.261799, 0.261799]");
  EXPECT_LT(past[0].margin, 0.0);
  // With lower cut to 60 entries the scan ends at index 59 and no longer reaches the violation at
  // index 60.
  EXPECT_TRUE(bound_contacts(x, std::span(lo).first(60), hi).empty());
}

}  // namespace
}  // namespace kivo_caliber
