/*
 * Checks the fixed table of paper sizes, the lookup in it, and the conversion of an entry to and
 * from a kavrone::any. A lookup goes by name first and falls back to the size when the name is
 * unknown. The conversion has to survive a round trip and to tolerate members of the wrong kind,
 * since stored data is read through it.
 */
#include "libipp/media.h"

#include <gtest/gtest.h>

#include <string>

#include "kavrone/json.h"

namespace {

using ipp::media;

TEST(ipp_media, table) {
  ASSERT_EQ(media::all().size(), 12U);
  EXPECT_EQ(media::letter().name, "na_letter_8.5x11in");
  // 14 inches at 72 points each make 1008.
  EXPECT_EQ(media::legal().height_points, 1008);
  EXPECT_EQ(media::a4().tag, 9);
  EXPECT_EQ(media::index_3x5().width, 7630);
  EXPECT_EQ(media::index_4x6().width_points, 289);
  EXPECT_EQ(media::index_4x6().height_points, 431);
  EXPECT_EQ(media::number_10().klass, 2);
  EXPECT_EQ(media::dl().name, "iso_dl_110x220mm");
  for (std::size_t i = 0; i < media::all().size(); ++i) {
    EXPECT_TRUE(media::all()[i].margins.empty());
    // Compares every pair once; no two entries may share a type.
    for (std::size_t j = i + 1; j < media::all().size(); ++j) EXPECT_NE(media::all()[i].type, media::all()[j].type);
  }
}

TEST(ipp_media, find) {
  // Sizes are in hundredths of a millimetre. A4 is still found when both sides are off by 1, but
  // not when the width is off by 2. The last row has extremes whose difference from a table size
  // does not fit in 32 bits.
  const struct {
    std::string name;
    std::int32_t width, height;
    const char* found;  // null: nothing
  } rows[] = {
      {"", 21590, 27940, "na_letter_8.5x11in"},
      {"", 21590, 35560, "na_legal_8.5x14in"},
      {"", 21000, 29700, "iso_a4_210x297mm"},
      {"", 21001, 29699, "iso_a4_210x297mm"},
      {"", 21002, 29700, nullptr},
      {"a4", 21590, 27940, "iso_a4_210x297mm"},  // the name wins over the size
      {"a4", 0, 0, "iso_a4_210x297mm"},
      {"index-4x6", 0, 0, "na_index-4x6_4x6in"},
      {"tabloid", 14800, 21000, "iso_a5_148x210mm"},  // no such name: the size decides
      {"tabloid", 1, 1, nullptr},
      {"", INT32_MIN, INT32_MAX, nullptr},
  };
  for (const auto& r : rows) {
    // Starts with a marker name, so a failed lookup that wrote to its output would be caught.
    media found("untouched", 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(media::find(r.name, r.width, r.height, found), r.found != nullptr) << r.name << r.width;
    EXPECT_EQ(found.name, r.found ? r.found : "untouched") << r.name << r.width;
  }
}

TEST(ipp_media, any_form) {
  const kavrone::any a4 = media::a4().to_any();
  // An empty margin list is left out, not stored as an empty array.
  EXPECT_FALSE(a4.is_member("margins"));
  const media back(a4);
  EXPECT_EQ(back.name, media::a4().name);
  EXPECT_EQ(back.to_any(), a4);

  media with_margins = media::letter();
  with_margins.margins.emplace_back(635, 1, 2, 3);
  with_margins.margins.emplace_back();
  const kavrone::any stored = with_margins.to_any();
  ASSERT_EQ(stored["margins"].size(), 2U);
  EXPECT_EQ(stored["margins"][0]["left"], 635);
  const media read(stored);
  ASSERT_EQ(read.margins.size(), 2U);
  EXPECT_EQ(read.margins[0], ipp::margins(635, 1, 2, 3));

  // Members of the wrong kind read as 0; the name goes through the text form.
  const kavrone::any odd = kavrone::json::inflate(
      R"({"name": 12, "width": "21000", "height": 29700.5, "tag": 70,
          "margins": [{"left": true, "top": 4294967297, "right": null}, 7]})");
  const media m(odd);
  EXPECT_EQ(m.name, "12");
  // Text is not converted to a number, and neither is the fractional height below cut to 29700.
  EXPECT_EQ(m.width, 0);
  EXPECT_EQ(m.height, 0);
  EXPECT_EQ(m.tag, 70);
  ASSERT_EQ(m.margins.size(), 2U);
  // 4294967297 is 2 to the power 32 plus 1, which leaves 1.
  EXPECT_EQ(m.margins[0], ipp::margins(0, 1, 0, 0));  // the low 32 bits
  // The bare 7 is not an object, yet it keeps its place in the list as default margins.
  EXPECT_EQ(m.margins[1], ipp::margins());
  EXPECT_EQ(media(kavrone::any()).name, "");
}

}  // namespace
