#pragma once

#include <vector>

namespace norvanta {

class HeContext;

/// What the encryption noise and the rounding of doubles do to the sums that the
/// statistics decrypt, as the decrypted slots show it: the outputs withhold a figure that
/// they could move beyond its precision.
class StatisticNoise
{
public:
  StatisticNoise() = delete;

  /// How many standard deviations of the noise a returned figure stays within.
  static constexpr double DEVIATIONS = 5;

  /// The encryption noise of one slot of a decrypted sum of squares: every slot of such a
  /// sum adds non-negative terms, so its negative slots show the noise of its last
  /// product (the rows' slots and the empty ones alike). Their root mean square; 0
  /// without any.
  static double slotNoise(const std::vector<double>& slots);

  /// What encoding rounds off a slot's value at a chain index: a scalar meets the centred
  /// values as a plaintext (zero outside the rows), whose every slot is off by about
  /// this. The root mean square over the slots of a pattern of zeros and ones.
  static double encodingNoise(const HeContext& he, int chainIndex);

  /// How far the centred values x - mean may be off beside the encryption noise, for a
  /// column of that mean on a context of that many slots: the rounding of doubles where
  /// the values, the metadata's limits and sums were formed and encoded (a few units of
  /// the last place of the mean, times the depth of the encoder's transform), which a
  /// simulator shows nowhere else.
  static double centredRounding(double mean, int slots);
};

} // namespace norvanta
