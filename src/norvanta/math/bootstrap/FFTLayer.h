#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"

#include <complex>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class SealBootstrapUtils;

/// One sparse linear map on the n slots of a ciphertext, a sum of rotations each
/// multiplied slot-wise by a coefficient vector: y[k] = sum_r c_r[k] x[(k + r) mod n].
/// The rotated copies it needs are computed in parallel along a dependency DAG in
/// which every offset is one rotation by a signed power of two from another.
///
/// Calling order: coefficients (getCoefsForRot or mergeWith), encodeLayer,
/// createRotationDependencyMap, then processCiphertextByLayer any number of times; a
/// layer read by loadEncodedLayerFromFile skips the first two steps.
class FFTLayer
{
public:
  explicit FFTLayer(const SealBootstrapUtils& utils);

  /// The coefficient vector of offset rot mod n, inserted as zeros when absent.
  /// The reference stays valid while other offsets are inserted.
  std::vector<std::complex<double>>& getCoefsForRot(int rot);

  /// result's coefficients become those of "this layer, then other".
  void mergeWith(const FFTLayer& other, FFTLayer& result) const;

  /// Encodes every coefficient vector at chainIndex with scale.
  void encodeLayer(int chainIndex, double scale);

  /// Builds the DAG from the encoded offsets (once).
  /// @throws std::runtime_error "expecting positive rotations and got <k>" or
  ///         "unreachable rotations" (after printing the count of unreachable offsets).
  void createRotationDependencyMap();

  void printDependencyDAG() const;

  /// out[r] = c rotated by r for every offset r of the DAG (out holds n entries).
  /// @throws std::invalid_argument if out holds fewer than n entries.
  /// @throws std::runtime_error if the DAG does not reach every encoded offset.
  void getAllRotationsOf(const CTile& c, std::vector<std::shared_ptr<CTile>>& out) const;

  /// c becomes the layer applied to c (no rescale).
  /// @throws std::runtime_error "empty layer" without plaintexts (c unchanged), or
  ///         as getAllRotationsOf.
  void processCiphertextByLayer(CTile& c) const;

  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  /// Writes int32 count, then (int32 offset, saved PTile) per encoded offset.
  void storeEncodedLayerToFile(std::ostream& out) const;

  /// Reads what storeEncodedLayerToFile wrote; on failure the layer is unchanged.
  /// @throws std::runtime_error on a short read, a count above n or an offset
  ///         outside [0, n) or repeated, or as PTile loading.
  void loadEncodedLayerFromFile(std::istream& in);

  const SealBootstrapUtils& utils;
  int numSlots;
  std::map<int, std::vector<std::complex<double>>> coefsPerRot;
  std::map<int, PTile> encodedPerRot;
  std::map<int, int> rotationParent;
  std::map<int, int> rotationStep;
  std::map<int, int> rotationLevel;
  int verbose;
};

} // namespace norvanta
