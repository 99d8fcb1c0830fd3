/*
 * Tests the safetensors parser and writer in two ways. A round trip with a reference script checks
 * that each side reads the files of the other, using a JSON listing of dtypes, shapes and digests.
 * The other tests build small files in memory, mostly with st_file, and check which error a
 * malformed length, header or tensor layout gives, often down to its exact text.
 */
#include <gtest/gtest.h>

#include "formats_test_support.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_formats/tensorfile/safetensors.hpp"

namespace {

using namespace kivo_formats::tensorfile;
using kivo_formats_test::TempDir;

// A file of a header text (not padded) followed by data_len zero bytes.
std::vector<std::uint8_t> st_file(std::string_view header, std::size_t data_len) {
  std::vector<std::uint8_t> f;
  // The header length comes first as eight bytes, lowest first: "{}" gives a 2 followed by seven
  // zeros.
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
  f.insert(f.end(), header.begin(), header.end());
  f.resize(f.size() + data_len);
  return f;
}

void expect_as_listed(const SafeTensors& st, const nlohmann::json& listing) {
  // This has to be fatal because the next line dereferences the metadata. It ends only this
  // helper, though; the calling test goes on.
  ASSERT_TRUE(st.metadata.has_value());
  EXPECT_EQ(nlohmann::json(*st.metadata), listing["metadata"]);
  // With equal counts, finding every listed name below also shows that the parser returned no
  // tensor beyond the listing.
  ASSERT_EQ(st.tensors.size(), listing["tensors"].size());
  for (const auto& [name, want] : listing["tensors"].items()) {
    SCOPED_TRACE(name);
    const StTensor* t = st.find(name);
    // find returns a pointer that is used right below, so a null result must end the helper here.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(st_dtype_name(t->dtype), want["dtype"].get<std::string>());
    EXPECT_EQ(t->shape, want["shape"].get<std::vector<std::uint64_t>>());
    EXPECT_EQ(kivo_formats::digest::sha256_hex(t->data), want["sha256"].get<std::string>());
  }
}

// A file from the reference writer (metadata, header padding, header order
// unlike offset order) reads equal; our file of the same tensors reads
// equal in the reference reader.
TEST(Safetensors, ReadsTheReferenceFileAndTheReferenceReadsOurs) {
  TempDir dir;
  // The first argument selects the mode; in either mode the script is given a tensor file and then
  // the JSON listing that is read back afterwards.
  ASSERT_EQ(kivo_formats_test::run_script("st_ref.py",
                                          {"write", (dir / "ref.safetensors").string(), (dir / "ref.json").string()}),
            0);
  const auto file = kivo_formats_test::read_bytes(dir / "ref.safetensors");
  const auto listing = kivo_formats_test::read_json(dir / "ref.json");
  auto st = parse_safetensors(file);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  expect_as_listed(*st, listing);
  // "a.mask" would come first by name, so this sees whether the parser sorts the tensors.
  EXPECT_EQ(st->tensors.front().name, "mu_head.weight");  // header order kept

  std::vector<StTensorToWrite> to_write;
  for (const auto& t : st->tensors) to_write.push_back({t.name, t.dtype, t.shape, t.data});
  auto ours = write_safetensors(to_write, &*st->metadata);
  ASSERT_TRUE(ours.ok()) << ours.error().to_string();
  kivo_formats_test::write_bytes(dir / "ours.safetensors", *ours);
  ASSERT_EQ(kivo_formats_test::run_script("st_ref.py",
                                          {"read", (dir / "ours.safetensors").string(), (dir / "ours.json").string()}),
            0);
  const auto back = kivo_formats_test::read_json(dir / "ours.json");
  EXPECT_EQ(back["metadata"], listing["metadata"]);
  // The written header must be padded so that its length is a multiple of 8.
  EXPECT_EQ(back["header_len"].get<std::uint64_t>() % 8, 0u);
  // Data in name order.
  std::uint64_t offset = 0;
  // The names are listed in sorted order. The first tensor has to begin at 0 and each later one
  // where the one before it ends, so a gap, an overlap or another order fails at the name
  // concerned.
  for (const auto& name : {"a.mask", "mu_head.weight", "scale", "steps"}) {
    EXPECT_EQ(back["tensors"][name]["begin"], offset) << name;
    offset = back["tensors"][name]["end"];
    EXPECT_EQ(back["tensors"][name]["sha256"], listing["tensors"][name]["sha256"]);
    EXPECT_EQ(back["tensors"][name]["shape"], listing["tensors"][name]["shape"]);
  }
  // Our own file also goes through our own parser, held against the same listing as the reference
  // file.
  auto again = parse_safetensors(*ours);
  ASSERT_TRUE(again.ok());
  expect_as_listed(*again, listing);
}

TEST(Safetensors, NoMetadataAndNoTensors) {
  auto empty = write_safetensors({});
  ASSERT_TRUE(empty.ok());
  // Eight length bytes, the two characters of the empty header and six bytes of padding make 16.
  EXPECT_EQ(empty->size(), 16u);  // "{}" padded to 8
  auto st = parse_safetensors(*empty);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->metadata.has_value());
  EXPECT_TRUE(st->tensors.empty());
}

TEST(Safetensors, RefusedFilesEachWithTheirText) {
  // The middle number is the count of data bytes after the header. Ranges [0,8] and [4,12]
  // overlap; [0,4] and [8,12] leave bytes 4..8 without an owner, and [0,8] in 12 bytes leaves the
  // last four. [8,4] ends before it begins. The two overflow cases differ in their step:
  // 4294967296 squared is 2^64 and overflows as a count, while 4611686018427387904 is 2^62 and
  // overflows only when multiplied by the 4 bytes of F32. Both give the same text.
  const std::tuple<std::string_view, std::size_t, std::string_view> cases[] = {
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       12, "tensor b: data overlaps tensor a"},
      {R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8,
       "tensor a: data_offsets [0, 16] outside the 8 data bytes"},
      {R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", 8,
       "tensor a: data_offsets [8, 4] outside the 8 data bytes"},
      {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
       12, "safetensors data bytes 4..8 belong to no tensor"},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 12,
       "safetensors data bytes 8..12 belong to no tensor"},
      {R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0,
       "tensor a: shape element count overflows"},
      {R"({"a":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]}})", 0,
       "tensor a: shape element count overflows"},
      {R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8,
       "tensor a: 8 data bytes, its shape and dtype need 12"},
      {R"({"a":{"dtype":"F128","shape":[1],"data_offsets":[0,16]}})", 16, "tensor a: unknown dtype F128"},
      {R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"a":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
       2, "safetensors header: \"a\" given twice"},
      {R"({"__metadata__":{"k":"1","k":"2"}})", 0, "safetensors header: \"__metadata__.k\" given twice"},
      {R"({"a":{"dtype":"U8","dtype":"U8","shape":[1],"data_offsets":[0,1]}})", 1,
       "safetensors header: tensor a: dtype given twice"},
      {R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":1}})", 1,
       "safetensors header: tensor a: unknown key x"},
      {R"({"a":{"dtype":"U8","shape":[1]}})", 0, "safetensors header: tensor a: missing data_offsets"},
      {R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", 1,
       "safetensors header: tensor a: data_offsets has 3 values, not 2"},
  };
  for (const auto& [header, data_len, text] : cases) {
    auto st = parse_safetensors(st_file(header, data_len));
    ASSERT_FALSE(st.ok()) << header;
    // The texts name the tensor or key at fault and are compared in full, so rewording an error
    // means changing its case here.
    EXPECT_EQ(st.error().to_string(), text);
  }
}

TEST(Safetensors, MalformedJsonIsAHeaderError) {
  // An unclosed object, an array at the top, a metadata value that is no string, a negative
  // dimension and text after the object. The offsets of the negative dimension case also lie
  // outside its zero data bytes, so the header error has to be found first.
  for (const std::string_view header :
       {std::string_view("{"), std::string_view("[]"), std::string_view(R"({"__metadata__":{"k":1}})"),
        std::string_view(R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})"), std::string_view("{} x")}) {
    auto st = parse_safetensors(st_file(header, 0));
    ASSERT_FALSE(st.ok()) << header;
    // Only the name of the error is compared, so its detail text may change freely.
    EXPECT_EQ(st.error().name(), "HeaderJson") << header << ": " << st.error().to_string();
  }
}

TEST(Safetensors, HeaderLengthBounds) {
  // One byte short of the eight that hold the length.
  EXPECT_EQ(parse_safetensors(std::vector<std::uint8_t>(7)).error().to_string(),
            "safetensors file of 7 bytes has no header length");
  auto past = st_file("{}", 0);
  past[0] = 3;  // 3 header bytes, 2 present
  EXPECT_EQ(parse_safetensors(past).error().to_string(),
            "safetensors header length 3 runs past the end of the 10-byte file");
  std::vector<std::uint8_t> huge(16);
  // One above the limit. The file has only 16 bytes, so this length also runs past its end; the
  // expected text shows that the limit is tested first.
  const std::uint64_t n = 100'000'001;
  for (int i = 0; i < 8; ++i) huge[i] = static_cast<std::uint8_t>(n >> (8 * i));
  EXPECT_EQ(parse_safetensors(huge).error().to_string(),
            "safetensors header length 100000001 above the limit of 100000000");
  // Adding the eight length bytes to this value in 64 bits would wrap round to 7 and look as if it
  // fitted in the file. The limit has to refuse it before any such sum is trusted.
  std::vector<std::uint8_t> wrap(16, 0xFF);  // length 2^64 - 1
  EXPECT_EQ(parse_safetensors(wrap).error().name(), "HeaderTooLarge");
}

TEST(Safetensors, WriterRefusesRepeatedNamesAndShortData) {
  const std::uint8_t four[4] = {};
  // Both entries are valid on their own, four U8 values in four bytes, so the repeated name is the
  // only fault.
  const StTensorToWrite twice[] = {{"x", StDtype::U8, {4}, four}, {"x", StDtype::U8, {4}, four}};
  EXPECT_EQ(write_safetensors(twice).error(), TensorFileError::RepeatedName{"x"});
  // Two F32 values need 8 bytes and only 4 are given; the error carries the given length and then
  // the needed one.
  const StTensorToWrite short_data[] = {{"w", StDtype::F32, {2}, four}};
  EXPECT_EQ(write_safetensors(short_data).error(), (TensorFileError::TensorLength{"w", 4, 8}));
}

}  // namespace
