/*
 * Supplies process-wide developer switches and numbers whose values come from a JSON file, not
 * from code. A function-local table gives each flag a name, a type word and a description. The
 * constructor loads the file, and a lazily built shared object hands the result to the rest of the
 * program. Each accessor then looks its flag up by name and converts it at the time of the call,
 * so a flag of the wrong type surfaces when it is read. The name literal is the only link between
 * table, accessor and file.
 */
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/Directories.h"

#include <nlohmann/json.hpp>

namespace norvanta {

namespace {

// Built on first use so that no static initialiser of another unit can see an
// empty scheme.
const JsonScheme& flagsScheme()
{
  // Each entry is name, type word, description. No value is stored here, so a default mentioned in
  // a description is only text and the flags file has to supply it. A rename must be made here, in
  // the accessor's literal and in the flags file together, since the compiler compares none of
  // them.
  static const JsonScheme built = {
      {"pruneZeroPTiles", "bool",
       "When this flag is set, ptiles that are known to be all-zero may be skipped during some calculations, such as matrix multiplication. Defaults to false."},
      {"lazyGpu", "bool",
       ""},
      {"newScaleHandleAlgorithm", "bool",
       "use the new scale handle algorithm"},
      {"useTTTileMappingRepository", "bool",
       ""},
      {"extendedBootstrapping", "bool",
       ""},
      {"transformerUseSplitDims", "bool",
       "Whether transformer runs pack data with split dims."},
      {"useCircuitMTileNodes", "bool",
       ""},
      {"useGpuOptimizedDiagonalizedMatVecMul", "bool",
       "When on, the diag-mat-vec uses an algorithm optimized for GPU with lazy encoding, but it works in single thread."},
      {"timeEachTcNodeSeparately", "bool",
       "Whether internal timer profiling is applied to each node separately. When on, when running a tensor circuit with verbosity will have each node outputted with its timer information. This is useful for analysis but for large circuits (>2000 tensor nodes) may cause overhead."},
      {"cachedCircuitSave", "bool",
       "If true, running in circuit mode will save it to cachedCircuitPath."},
      {"cachedCircuitLoad", "bool",
       "If true, running in circuit mode will load from cache instead of recording."},
      {"cachedCircuitPath", "string",
       "The path to save / load the circuit into / from."},
      {"leveledRawValuesSimpleDupCompression", "bool",
       "Whether to compress circuit InputPtxt nodes using repeated real values. If true, LeveledRawValues will use a simple compression that looks for repeated sequences. See Types for consts defining sequence size."},
      {"allowPolyNormalization", "bool",
       "Whether polynomial nodes may be normalized to save multiplication depth. If true, polynomials may sometimes be normalized, depending on other considerations. See ActivationLayer. If false, they'll never be normalized."},
      {"multiTcNodeActivationCompression", "bool",
       "Whether packing compression is performed before groups of activation nodes. If true, groups of TcNodes (layers) identified as belonging to the same activation will perform compression in the beginning, and decompress in the output."},
      {"transformerComplexPackedMode", "TransformerComplexPackedMode",
       "Type of complex packing used."},
      {"multiMemGpuCount", "int",
       "In the gpu_mem scheduling policy, how many gpus to use."},
      {"runPlainLayersOnHeInput", "bool",
       "This flag is only relevant when running a neural network. When this flag is set, we run the input of each layer of the neural network both in a plaintext version of the layer, with plaintext input, and in an HE version of the layer. We then report the difference between the results of the two runs. Defaults to false"},
      {"numUnfoldIterations", "int",
       "This flag is only relevant when running a generation neural network. It specifies the number of times the generation circuit should be run during inference. Defaults to -1, meaning that all updates that are applied on generation circuits are skipped."},
      {"outputNodesEps", "double",
       "After a NeuralNet run ends, this parameter specifies the maximum allowed error between the resulting output values and the expected output values, if such expected outputs are provided. The error between two vectors v1 and v2 is measured as mean_square(v1-v2)/(mean_square(v1)+mean-square(v2)). If \"outputNodesEps\" is -1, the error test is skipped and no error will be thrown due to a difference between the FHE and onnx outputs."},
      {"intermediateNodesAbsErrEps", "double",
       "When testing actual intermediate results vs expected intermediate results during a NeuralNet run, this parameter specifies the maximum allowed absolute error between any two values in the actual result and the expected result."},
      {"intermediateNodesRelErrEps", "double",
       "When testing actual intermediate results vs expected intermediate results during a NeuralNet run, this parameter specifies the maximum allowed relative error between any two values in the actual result and the expected result. This parameter defaults to 2, meaning that the test never fails, because the relative error is never more than 2 by definition."},
      {"mockupOverflowWarning", "bool",
       "If this parameter is true perform check whether the data in the MockupCiphertext went outside of the supported range"}};
  return built;
}

} // namespace

// Binds to the same object that getScheme returns. The binding happens during this unit's static
// initialisation, so a static initialiser elsewhere cannot rely on it having run yet, while
// flagsScheme works at any time.
const JsonScheme& InternalFlags::scheme = flagsScheme();

// The base part is complete when this body runs, so a virtual call to getScheme during load
// already reaches the override below. Each object constructed reads the file afresh and is
// separate from the shared one. A failed load throws, leaving no half-filled object.
InternalFlags::InternalFlags() { load(getResourcesDir() + "/default_norvanta_config.json"); }

// Goes through the function rather than the static reference, so it works even before that
// reference is bound.
const JsonScheme& InternalFlags::getScheme() const { return flagsScheme(); }

InternalFlags& norvantaInternalFlags()
{
  // Loaded on first use rather than during static initialisation, where a
  // missing file could only terminate the process.
  static InternalFlags flags;
  // The language guarantees that simultaneous first calls build the object once, the others
  // waiting for it. That covers construction only: changes made later through the returned
  // reference are not synchronised here.
  return flags;
}

TransformerComplexPackedMode InternalFlags::transformerComplexPackedMode() const
{
  // The raw JSON value is compared instead of being converted to a string first. A number, null or
  // other non-string value therefore equals none of the texts and throws no type error.
  const nlohmann::json& value = getJsonValue("transformerComplexPackedMode");
  if (value == "none")
    return TransformerComplexPackedMode::NONE;
  if (value == "other_dim")
    return TransformerComplexPackedMode::OTHER_DIM;
  if (value == "common_dim")
    return TransformerComplexPackedMode::COMMON_DIM;
  // Reached by unrecognised values. The comparison is exact and case-sensitive: "common_dim" gives
  // COMMON_DIM, but "Common_Dim" passes all three tests and ends here as NONE, without an error.
  return TransformerComplexPackedMode::NONE;
}

// Like the accessors below, this keeps no copy of its own, so a caller that needs one consistent
// value throughout a computation should read it once and hold it.
bool InternalFlags::pruneZeroPTiles() const { return getBool("pruneZeroPTiles"); }

bool InternalFlags::lazyGpu() const { return getBool("lazyGpu"); }

bool InternalFlags::newScaleHandleAlgorithm() const { return getBool("newScaleHandleAlgorithm"); }

bool InternalFlags::useTTTileMappingRepository() const { return getBool("useTTTileMappingRepository"); }

bool InternalFlags::extendedBootstrapping() const { return getBool("extendedBootstrapping"); }

bool InternalFlags::transformerUseSplitDims() const { return getBool("transformerUseSplitDims"); }

bool InternalFlags::useCircuitMTileNodes() const { return getBool("useCircuitMTileNodes"); }

bool InternalFlags::useGpuOptimizedDiagonalizedMatVecMul() const { return getBool("useGpuOptimizedDiagonalizedMatVecMul"); }

bool InternalFlags::timeEachTcNodeSeparately() const { return getBool("timeEachTcNodeSeparately"); }

// Independent of cachedCircuitLoad: no accessor here excludes having both on or checks that
// cachedCircuitPath is set.
bool InternalFlags::cachedCircuitSave() const { return getBool("cachedCircuitSave"); }

bool InternalFlags::cachedCircuitLoad() const { return getBool("cachedCircuitLoad"); }

std::string InternalFlags::cachedCircuitPath() const { return getString("cachedCircuitPath"); }

bool InternalFlags::leveledRawValuesSimpleDupCompression() const { return getBool("leveledRawValuesSimpleDupCompression"); }

bool InternalFlags::allowPolyNormalization() const { return getBool("allowPolyNormalization"); }

bool InternalFlags::multiTcNodeActivationCompression() const { return getBool("multiTcNodeActivationCompression"); }

int InternalFlags::multiMemGpuCount() const { return getInt("multiMemGpuCount"); }

bool InternalFlags::runPlainLayersOnHeInput() const { return getBool("runPlainLayersOnHeInput"); }

// The scheme gives -1 the meaning "skip the updates", so a caller must test for it before using
// the value as a loop count.
int InternalFlags::numUnfoldIterations() const { return getInt("numUnfoldIterations"); }

// The scheme measures error as mean_square(v1-v2) divided by the sum of both mean squares. For v1
// = (3) and v2 = (-3) that is 36 / (9 + 9) = 2, its largest possible value, so a tolerance of 2
// accepts every finite result. The value -1 means no test, not a tolerance.
double InternalFlags::outputNodesEps() const { return getDouble("outputNodesEps"); }

double InternalFlags::intermediateNodesAbsErrEps() const { return getDouble("intermediateNodesAbsErrEps"); }

double InternalFlags::intermediateNodesRelErrEps() const { return getDouble("intermediateNodesRelErrEps"); }

bool InternalFlags::mockupOverflowWarning() const { return getBool("mockupOverflowWarning"); }

} // namespace norvanta
