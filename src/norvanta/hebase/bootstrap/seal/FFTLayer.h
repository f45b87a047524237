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
/// A layer with many offsets (a joined run of butterfly stages spans a contiguous
/// range of multiples of a power of two s) is applied by baby and giant steps: an
/// offset r = j s splits into (j0 + g B) s + b s with 0 <= b < B, so only the B - 1
/// baby rotations b s of the input are computed, each group g sums its products
/// with plaintexts shifted in the clear by -(j0 + g B) s, and the groups are joined
/// by rotations of powers of two B s, 2 B s, ... in a tree whose last two halves are
/// rotated to their places (by j0 s and (j0 + t B) s) side by side. That needs a few dozen key switches where the direct form needs one per
/// offset; the direct form is kept where the split would not halve the count.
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

  /// Encodes every coefficient vector at chainIndex with scale (shifted under the
  /// plan once the DAG chose baby and giant steps).
  void encodeLayer(int chainIndex, double scale);

  /// Chooses between the direct form and baby and giant steps (see the class
  /// comment), builds the DAG of the rotations the chosen form needs (every encoded
  /// offset, or the baby offsets) and, for baby and giant steps, shifts the
  /// plaintexts in place. Runs once.
  /// @throws std::runtime_error "expecting positive rotations and got <k>" or
  ///         "unreachable rotations" (after printing the count of unreachable offsets).
  void createRotationDependencyMap();

  void printDependencyDAG() const;

  /// out[r] = c rotated by r for every offset r of the DAG (out holds n entries):
  /// every encoded offset in the direct form, the baby offsets otherwise.
  /// @throws std::invalid_argument if out holds fewer than n entries.
  /// @throws std::runtime_error if the DAG does not reach every encoded offset.
  void getAllRotationsOf(const CTile& c, std::vector<std::shared_ptr<CTile>>& out) const;

  /// c becomes the layer applied to c (no rescale).
  /// @throws std::runtime_error "empty layer" without plaintexts (c unchanged), or
  ///         as getAllRotationsOf.
  void processCiphertextByLayer(CTile& c) const;

  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  /// Writes int32 count, then per encoded offset its int32 offset and its saved,
  /// unshifted PTile as a string (BinIoUtils::writeString), so that a reader finds
  /// every plaintext without parsing the ones before it.
  void storeEncodedLayerToFile(std::ostream& out) const;

  /// Reads what storeEncodedLayerToFile wrote, loading the plaintexts in parallel
  /// and shifting them as encodeLayer does; on failure the layer is unchanged.
  /// @throws std::runtime_error on a short read, a count above n, an offset outside
  ///         [0, n) or repeated, a plaintext longer than a plaintext of this context
  ///         can be, or as PTile loading.
  void loadEncodedLayerFromFile(std::istream& in);

  const SealBootstrapUtils& utils;
  int numSlots;
  std::map<int, std::vector<std::complex<double>>> coefsPerRot;
  /// The plaintext of each offset (shifted under baby and giant steps, see shifted).
  std::map<int, PTile> encodedPerRot;
  std::map<int, int> rotationParent;
  std::map<int, int> rotationStep;
  std::map<int, int> rotationLevel;
  int verbose;

  /// The baby and giant step plan: babyCount B (0: the direct form), babyStride s and
  /// giantStart j0 s (signed).
  int babyCount = 0;
  int babyStride = 0;
  int giantStart = 0;

  /// Whether encodedPerRot holds each plaintext shifted in the clear by -(j0 + g B) s,
  /// the form baby and giant steps multiply by. The layer keeps one form only: the
  /// shifted one replaces the plain one once the plan is made.
  bool shifted = false;

private:
  struct Split
  {
    int group;
    int baby;
    int shift;
  };
  /// Where offset r goes under the current plan (baby offset reduced into [0, n)).
  Split split(int r) const;
  void planBabyGiantSteps();
  /// Brings every plaintext to the shifted form (nothing when it is in it).
  void shiftPlaintexts();
  /// p's slots moved left by `by`: a rotation in place where the backend rotates
  /// plaintexts exactly, else decoded (or taken from coefs), moved and encoded again.
  void moveSlots(PTile& p, int by, const std::vector<std::complex<double>>* coefs) const;
  void applyBabyGiantSteps(CTile& c) const;
};

} // namespace norvanta
