// The JSON text form of a profile, its report, and profiles made for tests.

#include "norvanta/ai/HeProfile.h"

#include "norvanta/base/FileUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/SafeFileWriter.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// fromString puts this in front of the cause, so a caller sees both that loading failed and why.
const char* const LOAD_FAILED = "Loading HE profile from string failed";
const std::string TILE_SIZE_KEY = "tile_layout.t";

// Reads every entry of `text` into `p`, which starts as a copy of the profile.
void readProfile(HeProfile& p, const std::string& text)
{
  JsonWrapper jw;
  jw.load(text);
  // The prefixes and key names here have to match those toString writes; a field added to one
  // function needs its counterpart in the other.
  p.heConfReq.fromJson(jw, "he_conf_req.");
  p.measures.fromJson(jw, "measures.");
  p.contextName = jw.getString("context_name");
  p.fitMode = jw.getBool("fit_mode");
  const int numDims = jw.getDimInt("tile_layout.num_dims");
  // The text keeps only the tile sizes: each dimension comes back incomplete.
  TTShape layout;
  // Sizes are numbered from 1, as toString writes them: a layout of two dimensions is read from
  // tile_layout.t1 and then tile_layout.t2. addDim appends, so reading in ascending order restores
  // the order of the dimensions.
  for (int i = 1; i <= numDims; ++i)
    layout.addDim(TTDim(-1, jw.getDimInt(TILE_SIZE_KEY + std::to_string(i))));
  p.tileLayout = layout;
  p.modeName = jw.getString("mode_name");
  p.optimalBatchSize = jw.getInt("optimal_batch_size");
  p.isModelEncrypted = jw.getBool("model_encrypted");
  p.circuitOptimization = jw.getBool("circuit_optimization");
  p.circuitSchedulingStrategy = jw.getString("circuit_scheduling_strategy");
  p.circuitNumThreads = jw.getInt("circuit_num_threads");
  p.circuitMemoryLimit = jw.getInt64("circuit_memory_limit");
  p.circuitGpuWorkers = jw.getInt("circuit_gpu_workers");
  p.circuitGpuMemoryLimit = jw.getInt64("circuit_gpu_memory_limit");
  const int lazy = jw.getInt("lazy_mode");
  // The range is checked on the plain int, before the cast. An unknown number cast to LazyMode
  // would match no named mode, and debugPrint would report it as "none".
  if (lazy < NONE || lazy > LAZY_LOADING)
    throw std::runtime_error("Invalid lazy mode: " + std::to_string(lazy));
  p.lazyMode = static_cast<LazyMode>(lazy);
  p.lazyLoadDir = jw.getString("lazy_load_dir");
  p.baseChainIndex = jw.getInt("base_chain_index");
  p.useAesInputs = jw.getBool("use_aes_inputs");
  p.useGenericPackingInputs = jw.getBool("use_generic_packing_inputs");
  const int device = jw.getInt("optimized_device");
  // Checked before the cast for the same reason as the lazy mode: the number comes from the text
  // and need not name a device.
  validateDeviceType(device);
  p.optimizedDevice = static_cast<DeviceType>(device);
  p.hybridDeviceUtilization = jw.getBool("hybrid_device_utilization");
  // Texts written before profiles knew their model leave it unknown.
  p.modelKind.clear();
  // `p` is a copy of an existing profile, so without this the push_back below would add to the
  // shapes it already holds.
  p.inputShapes.clear();
  // This one key decides for the shapes too, since toString writes them only beside a model kind.
  if (jw.doesKeyExist("model_kind")) {
    p.modelKind = jw.getString("model_kind");
    const int count = jw.getDimInt("input_shapes.count");
    // Shape i is stored as its order followed by its entries. A first shape {1, 28, 28} has
    // input_shapes.0.order = 3 and its values under input_shapes.0.0 to input_shapes.0.2.
    for (int i = 0; i < count; ++i) {
      const std::string key = "input_shapes." + std::to_string(i) + ".";
      std::vector<int> shape(jw.getDimInt(key + "order"));
      for (std::size_t j = 0; j < shape.size(); ++j)
        shape[j] = jw.getInt(key + std::to_string(j));
      p.inputShapes.push_back(shape);
    }
  }
  // Texts written before profiles named their estimated figures name none.
  p.estimatedFigures.clear();
  // An empty list is never written, so a missing count means no figures and leaves the list just
  // cleared.
  if (jw.doesKeyExist("estimated_figures.count")) {
    const int count = jw.getDimInt("estimated_figures.count");
    for (int i = 0; i < count; ++i)
      p.estimatedFigures.push_back(jw.getString("estimated_figures." + std::to_string(i)));
  }
  // Assigned in both cases: skipping a missing key would keep the calibration of the profile being
  // overwritten.
  p.measuresCalibration =
      jw.doesKeyExist("measures_calibration") ? jw.getString("measures_calibration") : "";
  // Texts written before profiles held their inputs' range hold none.
  p.heldInputs.fromJson(jw, "held_inputs.");
}

// Text of a setting in which a negative value means it was not set: -1 gives "Default", while 0
// and 8 are printed as numbers. The 64-bit parameter takes both the thread count and the memory
// limits.
std::string orDefault(int64_t value)
{
  return value < 0 ? std::string("Default") : std::to_string(value);
}

} // namespace

// Writes the keys that readProfile reads. Groups that may be absent (model kind with shapes,
// estimated figures, calibration) are left out when empty, and readProfile turns their absence
// back into empty values.
std::string HeProfile::toString() const
{
  JsonWrapper jw;
  jw.init();
  heConfReq.toJson(jw, "he_conf_req.");
  measures.toJson(jw, "measures.");
  jw.setString("context_name", contextName);
  jw.setBool("fit_mode", fitMode);
  jw.setDimImt("tile_layout.num_dims", tileLayout.getNumDims());
  // getDim counts from 0 and the keys from 1, hence the j + 1.
  for (int j = 0; j < tileLayout.getNumDims(); ++j)
    jw.setDimImt(TILE_SIZE_KEY + std::to_string(j + 1), tileLayout.getDim(j).getTileSize());
  jw.setString("mode_name", modeName);
  jw.setInt("optimal_batch_size", optimalBatchSize);
  jw.setBool("model_encrypted", isModelEncrypted);
  jw.setBool("circuit_optimization", circuitOptimization);
  jw.setString("circuit_scheduling_strategy", circuitSchedulingStrategy);
  jw.setInt("circuit_num_threads", circuitNumThreads);
  jw.setInt64("circuit_memory_limit", circuitMemoryLimit);
  jw.setInt("circuit_gpu_workers", circuitGpuWorkers);
  jw.setInt64("circuit_gpu_memory_limit", circuitGpuMemoryLimit);
  // Modes and devices are saved as their numeric values, so renumbering either enum would change
  // the meaning of texts already saved.
  jw.setInt("lazy_mode", lazyMode);
  jw.setString("lazy_load_dir", lazyLoadDir);
  jw.setInt("base_chain_index", baseChainIndex);
  jw.setBool("use_aes_inputs", useAesInputs);
  jw.setBool("use_generic_packing_inputs", useGenericPackingInputs);
  jw.setInt("optimized_device", optimizedDevice);
  jw.setBool("hybrid_device_utilization", hybridDeviceUtilization);
  // Without a model kind the shapes are dropped from the text, even if there are some.
  if (!modelKind.empty()) {
    jw.setString("model_kind", modelKind);
    jw.setDimImt("input_shapes.count", static_cast<int>(inputShapes.size()));
    for (std::size_t i = 0; i < inputShapes.size(); ++i) {
      const std::string key = "input_shapes." + std::to_string(i) + ".";
      jw.setDimImt(key + "order", static_cast<int>(inputShapes[i].size()));
      for (std::size_t j = 0; j < inputShapes[i].size(); ++j)
        jw.setInt(key + std::to_string(j), inputShapes[i][j]);
    }
  }
  if (!estimatedFigures.empty()) {
    jw.setDimImt("estimated_figures.count", static_cast<int>(estimatedFigures.size()));
    for (std::size_t i = 0; i < estimatedFigures.size(); ++i)
      jw.setString("estimated_figures." + std::to_string(i), estimatedFigures[i]);
  }
  if (!measuresCalibration.empty())
    jw.setString("measures_calibration", measuresCalibration);
  heldInputs.toJson(jw, "held_inputs.");
  return jw.toString();
}

// Replaces this profile with the one in `text`, or leaves it untouched on failure: everything is
// read into a copy that is moved over this object only at the end.
void HeProfile::fromString(const std::string& text)
{
  // Copied rather than default-made, so that a member the text does not carry keeps its present
  // value.
  HeProfile read(*this);
  try {
    readProfile(read, text);
  } catch (const std::exception& e) {
    // The original exception stays nested for callers that unwrap it; its message is also repeated
    // in the new text for those that print only what().
    std::throw_with_nested(std::runtime_error(std::string(LOAD_FAILED) + ": " + e.what()));
  } catch (...) {
    throw std::runtime_error(std::string(LOAD_FAILED) + ": unknown exception");
  }
  // Set on the copy, so a failed read does not change the flag. It is not part of the text;
  // loading is what turns it on.
  read.lazyLoadDirFromSavedData = true;
  *this = std::move(read);
}

void HeProfile::toJsonFile(const std::string& path) const
{
  // Built before the writer exists, so a failure to make the text comes before any work on the
  // file.
  const std::string text = toString();
  SafeFileWriter writer(path);
  writer.out() << text;
  // Has to follow the write: commit() ends the writer's work on the text streamed so far.
  writer.commit();
}

void HeProfile::fromJsonFile(const std::string& path)
{
  std::ifstream in =
      FileUtils::openIfstream(path, std::ios::in | std::ios::binary,
                              std::ios_base::badbit | std::ios_base::failbit);
  std::ostringstream text;
  // Copies the whole buffer at once. An empty file sets failbit on `text`, which throws nothing
  // because its own exception mask is unset, so fromString then receives an empty string.
  text << in.rdbuf();
  fromString(text.str());
}

void HeProfile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // Returns before the title, so this verbosity prints nothing at all.
  if (verbosity == VERBOSITY_NONE)
    return;
  const auto line = [&out](const std::string& label, const std::string& value) {
    out << label << value << std::endl;
  };
  const auto flag = [](bool b) { return PrintUtils::boolToString(b); };

  PrintUtils::printTitle(out, "HE profile", title);
  out << std::endl;
  heConfReq.debugPrint("", verbosity, out);
  line("HE context name: ", contextName);
  line("Mode: ", fitMode ? "fit" : "predict");
  line("Tile layout: ", tileLayout.tileLayoutToString());
  line("Mode name: ", modeName);
  line("Is model encrypted: ", flag(isModelEncrypted));
  line("Using circuit optimization: ", flag(circuitOptimization));
  // The detailed options are listed only when the optimization is on.
  if (circuitOptimization) {
    line("Circuit scheduling strategy: ",
         circuitSchedulingStrategy.empty() ? std::string("Default") : circuitSchedulingStrategy);
    line("Circuit number of CPU workers: ", orDefault(circuitNumThreads));
    line("Circuit RAM memory limit: ", orDefault(circuitMemoryLimit));
    // Printed as a plain number, unlike its neighbours: 0 is an ordinary count here, not a sign
    // for a default.
    line("Circuit number of GPU workers: ", std::to_string(circuitGpuWorkers));
    line("Circuit GPU memory limit: ", orDefault(circuitGpuMemoryLimit));
  }
  line("Lazy mode: ", lazyMode == LAZY_ENCODING  ? "lazy encoding"
                      : lazyMode == LAZY_LOADING ? "lazy loading"
                                                 : "none");
  if (!lazyLoadDir.empty())
    line("Lazy load dir: ", lazyLoadDir);
  line("Base chain index: ", std::to_string(baseChainIndex));
  line("Use AES inputs: ", flag(useAesInputs));
  line("Use generically-packed inputs: ", flag(useGenericPackingInputs));
  line("Optimal batch size: ",
       optimalBatchSize == -1 ? std::string("N/A") : std::to_string(optimalBatchSize));
  // Every device other than DEVICE_CPU is reported as "GPU".
  line("Device optimized for: ", optimizedDevice != DEVICE_CPU ? "GPU" : "CPU");
  line("Hybrid device utilization: ", flag(hybridDeviceUtilization));
  measures.debugPrint("", verbosity, out);
  if (!measuresCalibration.empty())
    line("Time estimates from ", measuresCalibration);
  if (!estimatedFigures.empty()) {
    out << "Estimated beyond the backend's measures:" << std::endl;
    for (const std::string& figure : estimatedFigures)
      out << "  " << figure << std::endl;
  }
  // Condenses each input to one interval: the smallest of its low bounds and the largest of its
  // high bounds. With low {-1, 0.5} and high {2, 3} it prints "input 0: its 2 elements within [-1,
  // 3]". The loop counts over `low` and indexes `high` alike, so `high` needs at least as many
  // entries.
  if (!heldInputs.empty()) {
    std::ostringstream range;
    for (size_t i = 0; i < heldInputs.low.size(); ++i) {
      const std::vector<double>& low = heldInputs.low[i];
      const std::vector<double>& high = heldInputs.high[i];
      // min_element and max_element return end() for an empty vector, which must not be
      // dereferenced; 0 is printed instead.
      range << (i == 0 ? "" : "; ") << "input " << i << ": its " << low.size()
            << " elements within ["
            << (low.empty() ? 0.0 : *std::min_element(low.begin(), low.end())) << ", "
            << (high.empty() ? 0.0 : *std::max_element(high.begin(), high.end())) << "]";
    }
    line("Inputs the integer bits hold: ", range.str() + " (" + heldInputs.source + ")");
  }
}

// Builds a profile directly from its parts, without an optimiser run. Members not set here keep
// the defaults of HeProfile. A batchDim of -1 means no batch dimension and leaves optimalBatchSize
// at its default.
HeProfile HeProfile::createForTest(const HeConfigRequirement& req, const TTShape& tileLayout,
                                   const std::string& modeName, int batchDim,
                                   bool isModelEncrypted, bool circuitOptimization,
                                   LazyMode lazyMode, const std::string& contextName)
{
  if (batchDim != -1)
    tileLayout.validateDimExists(batchDim);
  // The base chain index below dereferences bootstrapConfig for a bootstrappable requirement, so
  // it has to be present.
  if (req.bootstrappable && !req.bootstrapConfig)
    throw std::invalid_argument("Cannot create a test HE profile from a bootstrappable "
                                "requirement without a bootstrap configuration");
  HeProfile p;
  p.heConfReq = req;
  p.tileLayout = tileLayout;
  p.modeName = modeName;
  // The batch fills one tile along its dimension: for tile sizes 16 and 32 and batchDim 1 the
  // batch size is 32.
  if (batchDim != -1)
    p.optimalBatchSize = tileLayout.getDim(batchDim).getTileSize();
  p.isModelEncrypted = isModelEncrypted;
  p.circuitOptimization = circuitOptimization;
  p.lazyMode = lazyMode;
  p.contextName = contextName;
  // With bootstrapping the index is the bootstrap's target; otherwise it is the full
  // multiplication depth, so a depth of 12 gives index 12.
  p.baseChainIndex =
      req.bootstrappable ? req.bootstrapConfig->targetChainIndex : req.multiplicationDepth;
  return p;
}

} // namespace norvanta
