/*
 * Keeps text rows padded to one common width, so that a frame can be added and several boxes
 * printed side by side. Both constructors go through init, which sets the rows, width and height
 * together; addBorder changes all three in step, and the printing methods only read them.
 */
#include "norvanta/base/TextBox.h"

#include "norvanta/base/AlwaysAssert.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace norvanta {

namespace {

// A final line break adds no row but inner empty lines stay: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

} // namespace

TextBox::TextBox(const std::vector<std::string>& lines) { init(lines); }

TextBox::TextBox(const std::string& text) { init(splitLines(text)); }

TextBox::~TextBox() = default;

void TextBox::init(const std::vector<std::string>& lines)
{
  lines_ = lines;
  height_ = static_cast<int32_t>(lines_.size());
  size_t width = 0;
  for (const std::string& l : lines_)
    width = std::max(width, l.size());
  width_ = static_cast<int32_t>(width);
  // The width is the longest row's, so resize only ever pads and cuts nothing.
  for (std::string& l : lines_)
    l.resize(width, ' ');
}

void TextBox::addBorder()
{
  for (std::string& l : lines_)
    l = "|" + l + "|";
  // The edge needs the width from before the frame: a box 3 wide and 2 high gets "+---+" and ends
  // up 5 wide and 4 high.
  std::string edge = "+" + std::string(width_, '-') + "+";
  lines_.insert(lines_.begin(), edge);
  lines_.push_back(edge);
  width_ += 2;
  height_ += 2;
}

void TextBox::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << "\n";
  for (const std::string& l : lines_)
    out << l << "\n";
}

void TextBox::printRow(std::ostream& out, const std::vector<std::string>& titles,
                       const std::vector<TextBox>& boxes, int spacing)
{
  always_assert_msg(titles.size() == boxes.size(), "boxes and titles do not match");
  // A negative spacing would convert to a huge string length, so it counts as no gap.
  const std::string gap = spacing > 0 ? std::string(spacing, ' ') : std::string();
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (i > 0)
      out << gap;
    out << std::left << std::setw(boxes[i].width_) << titles[i];
  }
  out << std::endl;
  int32_t height = 0;
  for (const TextBox& b : boxes)
    height = std::max(height, b.height_);
  for (int32_t r = 0; r < height; ++r) {
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (i > 0)
        out << gap;
      if (r < boxes[i].height_)
        out << boxes[i].lines_[r];
    }
    out << std::endl;
  }
}

} // namespace norvanta
