/*
 * Holds the fixed table of paper sizes and finds the entry for what a client asks for, by name or
 * by size. The table is built on the first call to all() and shared from then on; the named
 * accessors return references into it by position. Media and margins also convert to and from
 * stored objects, and a stored media brings its own numbers instead of looking them up in the
 * table.
 */
#include "libipp/media.h"

#include <cstdlib>
#include <utility>

namespace ipp {

namespace {

std::int32_t integer_member(const kavrone::any& from, const char* key) {
  const kavrone::any& member = from[key];
  return member.is_integer() ? member.to_int32() : 0;
}

}  // namespace

margins::margins(const kavrone::any& from)
    : left(integer_member(from, "left")),
      top(integer_member(from, "top")),
      right(integer_member(from, "right")),
      bottom(integer_member(from, "bottom")) {}

kavrone::any margins::to_any() const {
  kavrone::any out = kavrone::any::object();
  out["left"] = left;
  out["top"] = top;
  out["right"] = right;
  out["bottom"] = bottom;
  return out;
}

media::media(std::string name, std::int32_t klass, std::int32_t type, std::int32_t width, std::int32_t height,
             std::int32_t width_points, std::int32_t height_points, std::int32_t tag)
    : name(std::move(name)),
      klass(klass),
      type(type),
      width(width),
      height(height),
      width_points(width_points),
      height_points(height_points),
      tag(tag) {}

// Reads the keys that to_any writes; a field added to one has to be added to the other.
media::media(const kavrone::any& from)
    : name(from["name"].to_string()),
      klass(integer_member(from, "klass")),
      type(integer_member(from, "type")),
      width(integer_member(from, "width")),
      height(integer_member(from, "height")),
      width_points(integer_member(from, "width_points")),
      height_points(integer_member(from, "height_points")),
      tag(integer_member(from, "tag")) {
  for (const kavrone::any& m : from["margins"]) margins.emplace_back(m);
}

void media::to_any(kavrone::any& out) const {
  if (!out.is_object()) out = kavrone::any::object();
  out["name"] = name;
  out["klass"] = klass;
  out["type"] = type;
  out["width"] = width;
  out["height"] = height;
  out["width_points"] = width_points;
  out["height_points"] = height_points;
  for (const auto& m : margins) out["margins"].push_back(m.to_any());
  out["tag"] = tag;
}

// Row order matters: the accessors index by position and find returns the first match, so a new
// row belongs at the end. Width and height come in hundredths of a millimetre, then in points of
// 1/72 inch: letter's 8.5 in is 21590 and 612.
const std::vector<media>& media::all() {
  // The card and photo sizes keep the numbers the stored objects already carry (7630, not
  // 7620; 289 by 431 points, not 288 by 432).
  static const std::vector<media> table = {
      media("na_letter_8.5x11in", 0, 5, 21590, 27940, 612, 792, 1),
      media("na_legal_8.5x14in", 0, 4, 21590, 35560, 612, 1008, 5),
      media("iso_a3_297x420mm", 0, 11, 29700, 42000, 842, 1190, 8),
      media("iso_a4_210x297mm", 0, 0, 21000, 29700, 595, 842, 9),
      media("iso_a5_148x210mm", 1, 1, 14800, 21000, 420, 595, 11),
      media("iso_a6_105x148mm", 1, 2, 10500, 14800, 297, 420, 70),
      media("na_index-3x5_3x5in", 1, 7, 7630, 12700, 216, 360, 0),
      media("na_index-4x6_4x6in", 1, 9, 10160, 15240, 289, 431, 0),
      media("na_5x7_5x7in", 1, 10, 12700, 17780, 360, 504, 0),
      media("oe_photo-l_3.5x5in", 1, 8, 8890, 12700, 252, 360, 0),
      media("na_number-10_4.125x9.5in", 2, 6, 10477, 24130, 297, 684, 20),
      media("iso_dl_110x220mm", 2, 3, 11000, 22000, 312, 624, 27),
  };
  return table;
}

const media& media::letter() { return all()[0]; }
const media& media::legal() { return all()[1]; }
const media& media::a3() { return all()[2]; }
const media& media::a4() { return all()[3]; }
const media& media::a5() { return all()[4]; }
const media& media::a6() { return all()[5]; }
const media& media::index_3x5() { return all()[6]; }
const media& media::index_4x6() { return all()[7]; }
const media& media::photo_5x7() { return all()[8]; }
const media& media::photo_l() { return all()[9]; }
const media& media::number_10() { return all()[10]; }
const media& media::dl() { return all()[11]; }

// The name takes precedence over the size, and result is written only on a match.
bool media::find(const std::string& name, std::int32_t width, std::int32_t height, media& result) {
  const auto& table = all();
  if (!name.empty()) {
    for (const auto& m : table) {
      // Part of a name is enough and the first row wins: na_index gives the 3x5 card, not the 4x6.
      // A name that matches nothing falls through to the sizes.
      if (m.name.find(name) != std::string::npos) {
        result = m;
        return true;
      }
    }
  }
  for (const auto& m : table) {
    // A slack of one absorbs rounding: 4.125 in is 10477.5, so a client's 10478 still matches the
    // table's 10477. Widening to 64 bits keeps the subtraction from overflowing on extreme input.
    if (std::llabs(std::int64_t{m.width} - width) <= 1 && std::llabs(std::int64_t{m.height} - height) <= 1) {
      result = m;
      return true;
    }
  }
  return false;
}

}  // namespace ipp
