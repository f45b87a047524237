#pragma once

#include <cstdint>

namespace norvanta {

/// How numbers and arrays appear in the library's printouts. Exactly one instance
/// exists per process (getPrintOptions()); it has no lock, so code that changes an
/// option while other threads print is responsible for the ordering.
struct PrintOptions
{
  /// How many elements from the start of an array are printed.
  int32_t numPrintedElements = 4;
  /// How many further elements from the end of an array are printed.
  int32_t numPrintedLastElements = 1;
  /// When false, complex numbers are printed as their real part only.
  bool printComplexNumbers = true;
  /// When true, doubles use general notation; when false, fixed-point notation.
  bool useScientificNotation = true;
  /// Significant digits (general notation) or digits after the point (fixed).
  int32_t precision = 3;
  /// Width of one cell of printed tables of numbers.
  int32_t tableCellWidth = 5;
  /// When not 1, some ciphertext prints also show the values multiplied by it.
  double factor = 1.0;
  /// When true, some ciphertext prints include the ciphertext itself.
  bool printEncryptedContent = false;
  /// When true, tile-tensor prints add a demonstration of the tiles.
  bool ttDemoTiles = false;
  /// When true, printComplexArray writes each element's index and ":" before it.
  bool printIndices = false;
};

/// Returns the process-wide print options; a change affects every later print.
PrintOptions& getPrintOptions();

} // namespace norvanta
