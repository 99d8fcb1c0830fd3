/*
 * Tests reading and writing of NPY arrays and NPZ archives. The NumpyFiles tests share arrays and
 * a JSON listing made by a Python script; they compare what our readers return with the listed
 * dtype, shape and SHA-256, and hand archives written by us to a second script for the same
 * comparison. The remaining tests work in memory: npy_with builds small files around a given
 * header text, and the results or the exact errors are checked.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "formats_test_support.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_formats/tensorfile/npy.hpp"
#include "kivo_formats/tensorfile/npz.hpp"

namespace {

using namespace kivo_formats::tensorfile;
using kivo_formats::archive::ZipMethod;
using kivo_formats_test::TempDir;

// The directory and the listing are static, so the script runs once for the whole suite. The tests
// must only read them; the one that writes files makes a directory of its own.
class NumpyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The script has to finish before arrays.json can be read. If it fails, the assertion returns
    // from this function with listing_ still null, which the teardown can delete without harm.
    ASSERT_EQ(kivo_formats_test::run_script("make_npy.py", {dir_->path().string()}), 0);
    listing_ = new nlohmann::json(kivo_formats_test::read_json(*dir_ / "arrays.json"));
  }
  static void TearDownTestSuite() {
    delete listing_;
    delete dir_;
  }
  // Compares one array with its entry in the listing. The data is compared through its digest, so
  // the listing needs no copy of the bytes. The checks are not fatal, so one mismatch does not
  // hide the others.
  static void expect_as_listed(const NpyArray& a, const nlohmann::json& want) {
    EXPECT_EQ(npy_descr(a.dtype), want["descr"].get<std::string>());
    EXPECT_EQ(a.shape, want["shape"].get<std::vector<std::uint64_t>>());
    EXPECT_FALSE(a.fortran_order);
    EXPECT_EQ(kivo_formats::digest::sha256_hex(a.data), want["sha256"].get<std::string>());
  }

  static inline TempDir* dir_ = nullptr;
  static inline nlohmann::json* listing_ = nullptr;
};

TEST_F(NumpyFiles, NpSaveFilesReadEqual) {
  // The keys of the listing are the file names without their extension, so an array added to the
  // listing is covered here without a change.
  for (const auto& [name, want] : listing_->items()) {
    SCOPED_TRACE(name);
    const auto file = kivo_formats_test::read_bytes(*dir_ / (name + ".npy"));
    auto a = read_npy(file);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    expect_as_listed(*a, want);
  }
}

// The values themselves, against the formula of make_npy.py (f64 within
// 1e-12 relative: numpy's sin and the C library's may differ in the last
// bit).
TEST_F(NumpyFiles, TypedElementsMatchTheGeneratingFormula) {
  auto u8 = read_npy(kivo_formats_test::read_bytes(*dir_ / "u1_vec.npy"))->as_u8();
  ASSERT_TRUE(u8.ok());
  ASSERT_EQ(u8->size(), 744u);
  // The remainder keeps the expected value within a byte: element 37 is 37 * 7 + 2 = 261, stored
  // as 5.
  for (std::size_t i = 0; i < u8->size(); ++i) ASSERT_EQ((*u8)[i], (i * 7 + 2) % 256) << i;

  auto f8 = read_npy(kivo_formats_test::read_bytes(*dir_ / "f8_mat.npy"))->as_f64();
  ASSERT_TRUE(f8.ok());
  ASSERT_EQ(f8->size(), 256u * 40u);
  for (std::size_t i = 0; i < f8->size(); ++i) {
    const double x = static_cast<double>(i);
    const double want = std::sin(x * 0.37 + 1) * 1e3 / (1 + x);
    // The tolerance has a floor of 1e-12, so it is relative only for values above 1. Element 0 is
    // sin(1) * 1000, about 841.47, and may differ by about 8.4e-10; from element 1000 on the
    // values are below 1 and the floor applies.
    ASSERT_NEAR((*f8)[i], want, 1e-12 * std::max(1.0, std::abs(want))) << i;
  }

  auto scalar = read_npy(kivo_formats_test::read_bytes(*dir_ / "f4_scalar.npy"));
  ASSERT_TRUE(scalar.ok());
  EXPECT_TRUE(scalar->shape.empty());
  // A scalar has no dimensions but still one element, the product over an empty shape.
  EXPECT_EQ(scalar->as_f32()->size(), 1u);
  // An array is read only as its own element type.
  ASSERT_FALSE(scalar->as_f64().ok());
  // The error names the stored dtype first and the requested one second.
  EXPECT_EQ(scalar->as_f64().error(), (TensorFileError::WrongDtype{"<f4", "<f8"}));
}

TEST_F(NumpyFiles, Versions2And3ReadLikeVersion1) {
  for (const char* file : {"f8_mat_v2.npy", "f8_mat_v3.npy"}) {
    auto a = read_npy(kivo_formats_test::read_bytes(*dir_ / file));
    ASSERT_TRUE(a.ok()) << file << ": " << a.error().to_string();
    // Both files are held against the entry of the version 1 file, so a different header version
    // must not change dtype, shape or data.
    expect_as_listed(*a, (*listing_)["f8_mat"]);
  }
}

TEST_F(NumpyFiles, SavezArchivesReadEqual) {
  for (const char* file : {"all.npz", "all_compressed.npz"}) {
    SCOPED_TRACE(file);
    auto npz = NpzReader::open(*dir_ / file);
    ASSERT_TRUE(npz.ok()) << npz.error().to_string();
    for (const auto& [name, want] : listing_->items()) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(npz->contains(name));
      // The last argument caps the size of the member: 1 << 20 is 1048576 bytes, ample for the
      // 81920 data bytes of f8_mat.
      auto a = npz->read(name, 1 << 20);
      ASSERT_TRUE(a.ok()) << a.error().to_string();
      expect_as_listed(*a, want);
    }
    EXPECT_FALSE(npz->contains("z_threshold"));
    // A missing name is reported as an error of its own, carrying the name asked for.
    EXPECT_EQ(npz->read("z_threshold", 1 << 20).error(), TensorFileError::MissingArray{"z_threshold"});
    // A member over the cap is refused by the archive.
    EXPECT_EQ(npz->read("f8_mat", 1000).error().name(), "Archive");
  }
}

// Our NPZ, stored and deflated, loaded by numpy.load.
TEST_F(NumpyFiles, OurNpzLoadsInNumpy) {
  for (const auto method : {ZipMethod::Stored, ZipMethod::Deflate}) {
    // Each method gets a fresh directory, so the second round cannot pick up the archive or the
    // JSON of the first.
    TempDir out;
    const auto path = out / "ours.npz";
    {
      // The writer lives in an inner block and is destroyed before the script opens the file.
      auto w = NpzWriter::create(path);
      ASSERT_TRUE(w.ok());
      for (const auto& [name, want] : listing_->items()) {
        auto a = read_npy(kivo_formats_test::read_bytes(*dir_ / (name + ".npy")));
        ASSERT_TRUE(a.ok());
        // The order of calls for each array is open_array, begin, the data through extend, then
        // finish_array; finish closes the archive once after the last array.
        ASSERT_TRUE(w->open_array(name, method).ok());
        ASSERT_TRUE(w->begin(a->dtype, a->shape).ok());
        // The data in two pieces.
        const std::size_t half = a->data.size() / 2;
        // The cut goes by bytes, not elements: a four-byte scalar is passed as two pieces of two
        // bytes, so the raw form of extend has to accept a piece that ends inside an element.
        ASSERT_TRUE(w->extend(std::span(a->data).first(half)).ok());
        ASSERT_TRUE(w->extend(std::span(a->data).subspan(half)).ok());
        ASSERT_TRUE(w->finish_array().ok());
      }
      ASSERT_TRUE(w->finish().ok());
    }
    ASSERT_EQ(kivo_formats_test::run_script("check_npz.py", {path.string(), (out / "check.json").string()}), 0);
    const auto check = kivo_formats_test::read_json(out / "check.json");
    // Equal sizes together with the lookup of each listed name below show that no array is missing
    // and none was added.
    ASSERT_EQ(check.size(), listing_->size());
    for (const auto& [name, want] : listing_->items()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(check[name]["descr"], want["descr"]);
      EXPECT_EQ(check[name]["shape"], want["shape"]);
      EXPECT_EQ(check[name]["sha256"], want["sha256"]);
    }
  }
}

// Mixes refused calls into the writing of one array. Each refused call must leave the writer as it
// was, because the same array is then completed and read back equal.
TEST(NpzWriter, TypedValuesAndStepFaults) {
  auto w = NpzWriter::in_memory();
  const std::uint64_t shape[] = {3};
  const float values[] = {1.5f, -2.0f, 0.25f};
  ASSERT_TRUE(w.open_array("z").ok());
  // A second array cannot be opened while "z" is still open.
  EXPECT_EQ(w.open_array("y").error().name(), "NpzWriter");
  ASSERT_TRUE(w.begin(NpyDtype::F32, shape).ok());
  const double wrong[] = {1.0};
  // The dtype was fixed by begin as F32, so doubles are refused whatever their number; the error
  // gives the declared dtype, then the one passed.
  EXPECT_EQ(w.extend(std::span<const double>(wrong)).error(), (TensorFileError::WrongDtype{"<f4", "<f8"}));
  ASSERT_TRUE(w.extend(std::span<const float>(values).first(2)).ok());
  // Two floats are 8 of the 12 bytes that the shape of three needs. The array stays open after
  // this refusal.
  EXPECT_EQ(w.finish_array().error(), (TensorFileError::DataLength{8, 12}));
  // Three more floats would bring the total to 8 + 12 = 20 bytes. Nothing of them may be kept: the
  // single float added next has to bring the total to exactly 12.
  EXPECT_EQ(w.extend(std::span<const float>(values)).error(), (TensorFileError::DataLength{20, 12}));
  ASSERT_TRUE(w.extend(std::span<const float>(values).subspan(2)).ok());
  ASSERT_TRUE(w.finish_array().ok());
  ASSERT_TRUE(w.finish().ok());
  const auto bytes = w.take_bytes();
  auto npz = NpzReader::open_bytes(bytes);
  ASSERT_TRUE(npz.ok());
  auto a = npz->read("z", 1000);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a->as_f32(), std::vector<float>(std::begin(values), std::end(values)));
}

// An NPY file of version 1.0 with the given header text and data length.
std::vector<std::uint8_t> npy_with(std::string_view dict, std::size_t data_bytes) {
  // Six magic bytes, the version as major and minor, then the dictionary length in two bytes, low
  // byte first. The dictionary therefore starts at offset 10. No padding is added, so the tests
  // using this also show that the reader does not insist on it.
  std::vector<std::uint8_t> f = {0x93,
                                 'N',
                                 'U',
                                 'M',
                                 'P',
                                 'Y',
                                 1,
                                 0,
                                 static_cast<std::uint8_t>(dict.size()),
                                 static_cast<std::uint8_t>(dict.size() >> 8)};
  f.insert(f.end(), dict.begin(), dict.end());
  // The added data bytes are zero; these tests depend on their number only.
  f.resize(f.size() + data_bytes);
  return f;
}

TEST(NpyHeader, AcceptedSpellings) {
  // The cases vary quotes, key order, spaces, the trailing comma and newline, and the byte order
  // mark of u1. Each data length fits its shape: (2, 3) of u1 needs 6 bytes, the scalar f8 needs
  // 8, and (0, 5) needs none because one dimension is zero.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"{'descr': '|u1', 'fortran_order': False, 'shape': (3,), }\n", 3},
      {"{'descr': '<u1', 'fortran_order': False, 'shape': (3,)}", 3},
      {"{\"shape\": (2, 3), \"descr\": \"u1\", \"fortran_order\": True}   \n", 6},
      {"{'descr': '<f8', 'fortran_order': False, 'shape': (), }\n", 8},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (0, 5), }\n", 0},
  };
  for (const auto& [dict, bytes] : cases) {
    auto a = read_npy(npy_with(dict, bytes));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(a.ok()) << dict << ": " << a.error().to_string();
  }
}

TEST(NpyHeader, RefusedHeadersEachWithTheirText) {
  // Two cases look alike but fail at different steps. 4294967296 fits in 64 bits, and only the
  // product of the two, 2^64, overflows; 99999999999999999999 is already too large as a single
  // dimension. The last two cases put 11 and 13 bytes behind a shape that needs 3 * 4 = 12, so
  // data must be neither short nor long.
  const std::tuple<std::string_view, std::size_t, std::string_view> cases[] = {
      {"{'descr': '>f4', 'fortran_order': False, 'shape': (3,), }", 12, "unsupported NPY dtype '>f4'"},
      {"{'descr': '<i4', 'fortran_order': False, 'shape': (3,), }", 12, "unsupported NPY dtype '<i4'"},
      {"{'descr': '<f4', 'fortran_order': False, }", 4, "NPY header: missing key"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (1,), 'x': 1}", 4, "NPY header: unexpected key 'x'"},
      {"{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (1,)}", 4,
       "NPY header: key 'descr' repeated"},
      {"{'descr': '<f4', 'fortran_order': 0, 'shape': (1,)}", 4, "NPY header: 'fortran_order' is not True or False"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (5)}", 20,
       "NPY header: one-dimensional shape without its comma"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (-1,)}", 4, "NPY header: shape dimension is not a number"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296)}", 0,
       "NPY array: shape element count overflows"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999,)}", 0,
       "NPY header: shape dimension does not fit in 64 bits"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3,)} x", 12, "NPY header: text after the dictionary"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3,)}", 11,
       "array data is 11 bytes, its shape and dtype need 12"},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3,)}", 13,
       "array data is 13 bytes, its shape and dtype need 12"},
  };
  for (const auto& [dict, bytes, text] : cases) {
    auto a = read_npy(npy_with(dict, bytes));
    ASSERT_FALSE(a.ok()) << dict;
    // The whole text is compared, so a change to the wording of an error has to be made here too.
    EXPECT_EQ(a.error().to_string(), text);
  }
}

TEST(NpyHeader, MagicVersionAndLength) {
  auto good = npy_with("{'descr': '|u1', 'fortran_order': False, 'shape': (1,)}", 1);
  auto bad_magic = good;
  // The bytes changed in this test follow the layout of npy_with: 1 lies in the magic, 6 is the
  // major version and 8 the low byte of the header length.
  bad_magic[1] = 'n';
  EXPECT_EQ(read_npy(bad_magic).error(), TensorFileError::NotNpy{});
  auto v4 = good;
  v4[6] = 4;
  EXPECT_EQ(read_npy(v4).error(), (TensorFileError::NpyVersion{4, 0}));
  auto long_header = good;
  // The length becomes 255, while the whole file has 10 + 55 + 1 = 66 bytes.
  long_header[8] = 0xFF;
  EXPECT_EQ(read_npy(long_header).error(), TensorFileError::NpyHeader{"file ends inside the header"});
  // Seven bytes hold the full magic but not the complete version, and are still reported as not
  // being NPY.
  EXPECT_EQ(read_npy(std::span(good).first(7)).error(), TensorFileError::NotNpy{});
}

// Written headers are numpy's dictionary padded with spaces to a multiple of
// 64 bytes, ending in a newline.
TEST(NpyWriter, HeadersArePaddedTo64Bytes) {
  const std::pair<std::vector<std::uint64_t>, std::string_view> cases[] = {
      {{}, "'shape': (), }"}, {{744}, "'shape': (744,), }"}, {{256, 40}, "'shape': (256, 40), }"}};
  for (const auto& [shape, text] : cases) {
    auto h = npy_header(NpyDtype::F32, shape);
    ASSERT_TRUE(h.ok());
    // The multiple of 64 counts the whole header, including the ten bytes before the dictionary.
    EXPECT_EQ(h->size() % 64, 0u);
    EXPECT_EQ(h->back(), '\n');
    const std::string s(h->begin() + 10, h->end());
    // rfind with position 0 can match only at the start, so the result 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(s.rfind("{'descr': '<f4', 'fortran_order': False, ", 0), 0u) << s;
    EXPECT_NE(s.find(text), std::string::npos) << s;
    auto parsed = parse_npy_header(*h);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->shape, shape);
    // The data follows the header directly, so the parsed offset has to equal the header size,
    // padding included.
    EXPECT_EQ(parsed->data_offset, h->size());
  }
  const std::uint8_t three[3] = {1, 2, 3};
  const std::uint64_t shape4[] = {4};
  EXPECT_EQ(write_npy(NpyDtype::U8, shape4, three).error(), (TensorFileError::DataLength{3, 4}));
}

}  // namespace
