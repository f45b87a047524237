#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace norvanta {

class CTile;
class NumberConfig;

/// Turns encrypted bits (tiles of 0/1 values, least significant bit first) into encrypted
/// numbers laid out as a NumberConfig describes: bits, integers, fixed point, IEEE 754 half
/// or single precision. CKKS arithmetic on whole tiles; the results are approximate.
///
/// The bootstrap steps of the fixed-point and float paths bootstrap the caller's bit tiles
/// in place (their values stay, their chain index rises).
class NumbersExtractor
{
public:
  using Bits = std::vector<std::shared_ptr<CTile>>;

  /// One tile per number, in order. @throws assert_error "bits.size() % bitsPerVal == 0".
  static Bits extract(const Bits& bits, const NumberConfig& config);
  /// @throws std::runtime_error "Unknown or unsupported number configuration".
  static std::shared_ptr<CTile> extractSingleVal(const Bits& bits, const NumberConfig& config);
  /// The input tile itself. @throws assert_error "bits.size() == 1".
  static std::shared_ptr<CTile> extractBit(const Bits& bits);
  static std::shared_ptr<CTile> extractInteger(const Bits& bits, bool isSigned);
  static std::shared_ptr<CTile> extractFixedPoint(const Bits& bits, bool isSigned,
                                                  size_t fractionalPartBits);
  static std::shared_ptr<CTile> extractWeightedBits(const Bits& bits, bool complement,
                                                    size_t fractionalPartBits, bool multiplyByBit);
  static std::shared_ptr<CTile> extractFloat(const Bits& bits);
  static std::shared_ptr<CTile> extractFloatFrac(const Bits& bits);
  static CTile extractFloat16Exp(const Bits& bits);
  static CTile extractFloat32Exp(const Bits& bits);
  static Bits getPoweredBits(const Bits& bits);
  static std::shared_ptr<CTile> bitPower(int base, const CTile& bit);
  static std::shared_ptr<CTile> getSign(const CTile& bit);
  static std::shared_ptr<CTile> oneMinus(const CTile& bit);
  /// Bootstraps every tile when bits[0] is 0 <= d < minLevels above the minimum.
  static void bootstrap(const Bits& bits, size_t minLevels);
  static void bootstrap(CTile& tile, size_t minLevels);
};

} // namespace norvanta
