#pragma once

#include "norvanta/base/Printable.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace norvanta {

/// A block of text rows of equal width that can be framed and printed side
/// by side with other blocks under titles.
class TextBox : public Printable
{
public:
  /// A box of the given rows, padded with blanks to the longest.
  explicit TextBox(const std::vector<std::string>& lines);

  /// A box of the lines of text (a final line break adds no empty row).
  explicit TextBox(const std::string& text);

  ~TextBox() override;

  /// Replaces the rows by the given ones, padded with blanks to the longest.
  void init(const std::vector<std::string>& lines);

  /// Frames the box with "|" at the sides and "+---+" rows above and below.
  void addBorder();

  /// Writes the title (when not empty) and the rows, each on its own line;
  /// nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the titles, each left-aligned in its box's width, then the boxes'
  /// rows side by side, with spacing blanks between neighbours. A box with
  /// fewer rows writes nothing on the rows it lacks.
  /// @throws assert_error "boxes and titles do not match" when the counts differ.
  static void printRow(std::ostream& out, const std::vector<std::string>& titles,
                       const std::vector<TextBox>& boxes, int spacing);

  const std::vector<std::string>& getLines() const { return lines_; }
  int32_t getWidth() const { return width_; }
  int32_t getHeight() const { return height_; }

private:
  std::vector<std::string> lines_;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

} // namespace norvanta
