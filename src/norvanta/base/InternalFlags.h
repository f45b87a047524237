#pragma once

#include "norvanta/base/JsonBasedParameters.h"

#include <string>

namespace norvanta {

/// How transformer runs pack complex values; the flags file holds the texts
/// "none", "other_dim" and "common_dim".
enum class TransformerComplexPackedMode
{
  NONE = 0,
  OTHER_DIM = 1,
  COMMON_DIM = 2
};

/// The developer flags: switches and numbers that select experimental
/// algorithms, diagnostics and tolerances. The values come only from the
/// flags file "default_norvanta_config.json" in the resources directory; no
/// default is held in code, and the file is expected to name every flag.
///
/// The process-wide object is norvantaInternalFlags(). Reading it from many
/// threads is safe while nobody changes it.
class InternalFlags : public JsonBasedParameters
{
public:
  /// The scheme of the 23 flags, listed by name.
  static const JsonScheme& scheme;

  /// Loads getResourcesDir() + "/default_norvanta_config.json" non-strictly:
  /// members the scheme does not name are kept too. A flag of the wrong JSON
  /// type is reported when it is read, not here.
  /// @throws std::runtime_error "Failed to open file <path>" when the file
  ///         cannot be opened; nlohmann::json::parse_error when it is not JSON.
  InternalFlags();

  /// Returns InternalFlags::scheme.
  const JsonScheme& getScheme() const override;

  /// Returns the flag pruneZeroPTiles (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool pruneZeroPTiles() const;

  /// Returns the flag lazyGpu (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool lazyGpu() const;

  /// Returns the flag newScaleHandleAlgorithm (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool newScaleHandleAlgorithm() const;

  /// Returns the flag useTTTileMappingRepository (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool useTTTileMappingRepository() const;

  /// Returns the flag extendedBootstrapping (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool extendedBootstrapping() const;

  /// Returns the flag transformerUseSplitDims (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool transformerUseSplitDims() const;

  /// Returns the flag useCircuitMTileNodes (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool useCircuitMTileNodes() const;

  /// Returns the flag useGpuOptimizedDiagonalizedMatVecMul (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool useGpuOptimizedDiagonalizedMatVecMul() const;

  /// Returns the flag timeEachTcNodeSeparately (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool timeEachTcNodeSeparately() const;

  /// Returns the flag cachedCircuitSave (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool cachedCircuitSave() const;

  /// Returns the flag cachedCircuitLoad (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool cachedCircuitLoad() const;

  /// Returns the flag cachedCircuitPath (string).
  /// @throws the JSON errors of JsonBasedParameters::getString.
  std::string cachedCircuitPath() const;

  /// Returns the flag leveledRawValuesSimpleDupCompression (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool leveledRawValuesSimpleDupCompression() const;

  /// Returns the flag allowPolyNormalization (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool allowPolyNormalization() const;

  /// Returns the flag multiTcNodeActivationCompression (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool multiTcNodeActivationCompression() const;

  /// Returns the packing mode: "none", "other_dim" or "common_dim"; any other
  /// value, of whatever JSON type, reads as NONE.
  /// @throws the JSON errors 305 and 403 of JsonBasedParameters.
  TransformerComplexPackedMode transformerComplexPackedMode() const;

  /// Returns the flag multiMemGpuCount (int).
  /// @throws the JSON errors of JsonBasedParameters::getInt.
  int multiMemGpuCount() const;

  /// Returns the flag runPlainLayersOnHeInput (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool runPlainLayersOnHeInput() const;

  /// Returns the flag numUnfoldIterations (int).
  /// @throws the JSON errors of JsonBasedParameters::getInt.
  int numUnfoldIterations() const;

  /// Returns the flag outputNodesEps (double).
  /// @throws the JSON errors of JsonBasedParameters::getDouble.
  double outputNodesEps() const;

  /// Returns the flag intermediateNodesAbsErrEps (double).
  /// @throws the JSON errors of JsonBasedParameters::getDouble.
  double intermediateNodesAbsErrEps() const;

  /// Returns the flag intermediateNodesRelErrEps (double).
  /// @throws the JSON errors of JsonBasedParameters::getDouble.
  double intermediateNodesRelErrEps() const;

  /// Returns the flag mockupOverflowWarning (bool).
  /// @throws the JSON errors of JsonBasedParameters::getBool.
  bool mockupOverflowWarning() const;
};

/// Returns the process-wide flags, loaded on first use (so a missing or
/// malformed flags file is an error the caller can catch; a later call tries
/// again). Changes made through the reference reach every later reader.
/// @throws as InternalFlags() while the object has not been loaded.
InternalFlags& norvantaInternalFlags();

} // namespace norvanta
