#pragma once

#include "norvanta/hebase/bootstrap/seal/FFTLayer.h"

#include <complex>
#include <string>
#include <vector>

namespace norvanta {

class SealBootstrapUtils;

/// The FFT form of the bootstrapping transforms: each transform is factored into the
/// butterfly stages of the CKKS slot FFT (one FFTLayer per stage), the stages are
/// composed into two layers, encoded at one chain index, and applied with parallel
/// rotations. Encoded layers can be stored in a file and read back.
class FFTUtils
{
public:
  explicit FFTUtils(const SealBootstrapUtils& utils);

  /// The twiddle of position i in a stage of block length b: exp(2 pi i (5^i mod 4b)/(4b)).
  std::complex<double> psi(int b, int i) const;

  /// Stages b = n, n/2, .., 2 of coefficient-to-slot; the first carries factor/2.
  void calculateLayersCoef2Slot(std::vector<FFTLayer>& layers, double factor) const;
  /// Stages b = 2, 4, .., n of slot-to-coefficient; the last carries factor.
  void calculateLayersSlot2Coef(std::vector<FFTLayer>& layers, double factor) const;
  /// The mirror slot-to-coefficient map: a layer dropping slot 0, exchanged stages, a
  /// zeta layer that also divides out X^(N/2).
  void calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers, double factor) const;

  /// Replaces the stages by two composed layers (the first half, then the rest).
  /// @throws std::invalid_argument for fewer than two layers.
  void joinLayers(std::vector<FFTLayer>& layers) const;

  /// Encodes every layer at chainIndex with the scale plan of the transforms.
  void encodeLayers(std::vector<FFTLayer>& layers, int chainIndex, bool exactScales) const;

  void createRotationDependencyMaps(std::vector<FFTLayer>& layers) const;

  /// Applies the layers to c in order (no rescale).
  void processCiphertextByLayers(const std::vector<FFTLayer>& layers, CTile& c) const;

  void printLayers(const std::vector<FFTLayer>& layers) const;

  /// Writes layers 0 and 1 to path (under a temporary name, then renamed), behind a
  /// digest of the content.
  /// @throws std::invalid_argument unless there are two layers.
  /// @throws std::runtime_error naming the path when it cannot be written.
  void storeEncodedLayersToFile(const std::vector<FFTLayer>& layers, const std::string& path) const;

  /// Reads two layers from path; false (layers untouched) when it does not exist.
  /// @throws CacheFileMismatch (a std::runtime_error) naming the path
  ///         when its content does not match its digest.
  /// @throws std::runtime_error naming the path when it exists but cannot be read
  ///         completely, or holds bytes after the layers; layers are then untouched.
  bool loadEncodedLayersFromFile(std::vector<FFTLayer>& layers, const std::string& path) const;

  const SealBootstrapUtils& utils;
  int numSlots;
  int generator;
  int verbose;
  std::vector<FFTLayer> coef2slotLayers;
  std::vector<FFTLayer> slot2coefLayers;
  std::vector<FFTLayer> slot2coefMirrorLayers;
};

} // namespace norvanta
