#pragma once
// The paper sizes the system knows: the IPP media name, the size in hundredths of a
// millimetre and in points, the Windows paper-size code the printing side uses, and the
// fixed table of twelve sizes with a look-up by name fragment or by size. Media travel
// inside stored printer and job objects and RPC parameters as kavrone::any objects.
//
//   ipp::media found;
//   if (ipp::media::find("", 21000, 29700, found)) use(found.name);  // iso_a4_210x297mm
//
// The table is built on first use, thread-safely; everything else is plain data.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kavrone/any.h"

namespace ipp {

// Page margins in hundredths of a millimetre.
struct margins {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  margins() = default;
  margins(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom)
      : left(left), top(top), right(right), bottom(bottom) {}
  // Each of "left", "top", "right", "bottom" that is an integer gives its low 32 bits;
  // anything else (missing, another kind, a value that is no object) gives 0. Never fails.
  explicit margins(const kavrone::any& from);
  // {"left", "top", "right", "bottom"} as integers.
  kavrone::any to_any() const;

  friend bool operator==(const margins&, const margins&) = default;
};

class media {
public:
  // Empty name, every number 0, no margins.
  media() = default;
  media(std::string name, std::int32_t klass, std::int32_t type, std::int32_t width, std::int32_t height,
        std::int32_t width_points, std::int32_t height_points, std::int32_t tag);
  media(const media&) = default;
  media& operator=(const media&) = default;
  // "name" through the any's text form; the numbers when they are integers, else 0; one
  // margins record per element of "margins".
  explicit media(const kavrone::any& from);
  virtual ~media() = default;

  // Writes "name", "klass", "type", "width", "height", "width_points", "height_points",
  // "margins" (only when there are margins) and "tag" into `out`, made an object first.
  virtual void to_any(kavrone::any& out) const;
  kavrone::any to_any() const {
    kavrone::any out = kavrone::any::object();
    to_any(out);
    return out;
  }

  // The first table entry, in all() order, whose name contains `name` (when not empty) or
  // else whose size is within one hundredth of a millimetre of width by height; copied into
  // `result`. False, with `result` untouched, when none matches.
  static bool find(const std::string& name, std::int32_t width, std::int32_t height, media& result);

  // The table, in its fixed order.
  static const std::vector<media>& all();
  static const media& letter();
  static const media& legal();
  static const media& a3();
  static const media& a4();
  static const media& a5();
  static const media& a6();
  static const media& index_3x5();
  static const media& index_4x6();
  static const media& photo_5x7();
  static const media& photo_l();
  static const media& number_10();
  static const media& dl();

  std::string name;
  // 0 document sizes, 1 small and photo sizes, 2 envelopes.
  std::int32_t klass = 0;
  // Unique per table entry.
  std::int32_t type = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t width_points = 0;
  std::int32_t height_points = 0;
  std::deque<ipp::margins> margins;
  // Windows' paper-size code (DEVMODE dmPaperSize), 0 when it has none; kept as data.
  std::int32_t tag = 0;
};

}  // namespace ipp
