// The check of a whole set of run requirements against its context option (the batch
// size's checks are the batch plan's), and the report of the effective requirements.

#include "norvanta/ai/HeRunRequirements.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/PrintUtils.h"

#include <ostream>
#include <stdexcept>

namespace norvanta {

namespace {

const char* const AES_ENCRYPT_LIMIT =
    "When using AES inputs, cannot set limitations related to inputs encryption time at "
    "client-side";

// Throws, so validation stops at the first broken rule and the order of the checks decides which
// message the caller sees.
void refuse(const std::string& message) { throw std::invalid_argument(message); }

} // namespace

// Checks the rules on mode and target first, then slots and the explicit requirement, then the
// tile layout. It changes nothing and throws std::invalid_argument at the first conflict.
void HeRunRequirements::validate(bool fitMode) const
{
  const HeContextOptions& options = getHeContextOptions();
  if (options.empty())
    refuse("HE run requirements must indicate at least one HE context option.");
  if (options.size() > 1)
    refuse("HE run requirements currently support indicating exactly one HE context option, "
           "while " +
           std::to_string(options.size()) +
           " options given. Please provide exactly one HE context option.");
  // Exactly one option is left at this point, and setHeContextOptions refuses null entries, so the
  // index and the dereference hold for options set by the caller.
  const HeContext& option = *options[0];

  // Fit mode is looked at before AES, so with both set the target has already been checked and
  // only the encryption time limit remains to be refused.
  if (fitMode) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      refuse("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported");
    // Limits on model, input, output and context memory, and on predict, fit, init and decrypt
    // time, are not part of this test and may stay set in fit mode.
    if (maxInferenceMemory != NO_LIMIT || maxClientInferenceMemory != NO_LIMIT ||
        maxInferenceCpuTime != NO_LIMIT || maxClientInferenceCpuTime != NO_LIMIT ||
        maxBatchMemory != NO_LIMIT)
      refuse("In fit mode, cannot set limitations related to inference, or to batch memory");
    if (useAesInputs && maxEncryptInputCpuTime != NO_LIMIT)
      refuse(AES_ENCRYPT_LIMIT);
  } else if (useAesInputs) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      refuse("When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target "
             "supported");
    if (maxEncryptInputCpuTime != NO_LIMIT)
      refuse(AES_ENCRYPT_LIMIT);
  }

  // The system specification serves the end-to-end latency alone.
  const bool latencyTarget =
      !fitMode && !useAesInputs && optimizationTarget == END_TO_END_LATENCY_PER_SAMPLE;
  // Target and specification must come together: latency without a specification is refused here,
  // and a specification given in any other case is refused next. With AES inputs or in fit mode
  // latencyTarget is false, so a specification is refused there too.
  if (latencyTarget && !hasSystemSpec)
    refuse("Must specify system specifications when optimization target is "
           "END_TO_END_LATENCY_PER_SAMPLE");
  if (!latencyTarget && hasSystemSpec)
    refuse("Specifying system specifications is only supported when optimization target is "
           "END_TO_END_LATENCY_PER_SAMPLE");

  validateSlots(option);
  validateFixedTileLayout(option);
}

void HeRunRequirements::validateSlots(const HeContext& option) const
{
  const int minSlots = option.getMinSupportedNumSlots();
  const int maxSlots = option.getMaxSupportedNumSlots();
  if (hasFixedNumSlots()) {
    const int fixed = getFixedNumSlots();
    // Both ends are inclusive: with a supported range of 1024 to 32768, fixing 1024 passes and 512
    // is refused.
    if (fixed < minSlots)
      refuse("Cannot fix " + std::to_string(fixed) +
             " slots, minimal number of slots supported is " + std::to_string(minSlots));
    if (fixed > maxSlots)
      refuse("Cannot fix " + std::to_string(fixed) +
             " slots, maximal number of slots supported is " + std::to_string(maxSlots));
  }
  if (circuitOptimization && hybridDeviceUtilization)
    refuse("Hybrid devices utilization policy is currently not supported for a model with "
           "circuit optimization");
  if (explicitHeConfReq)
    validateExplicitRequirement(option);
  if (optimizedDevice == DEVICE_GPU && !option.getTraits().hasGpuMeasures())
    refuse("HE run requirements cannot include requirement to optimize for GPU as GPU measures "
           "are not present for the HE context option: " +
           option.getContextFileHeaderCode());
}

void HeRunRequirements::validateExplicitRequirement(const HeContext& option) const
{
  // Feasibility comes first, so a requirement the option cannot meet is reported before any clash
  // with separately set values.
  if (!option.isConfigRequirementFeasible(*explicitHeConfReq))
    refuse("HE run requirements include an explicit HE config requirement which is not "
           "feasible with the HE context option: " +
           option.getContextFileHeaderCode());
  // A separately set value is refused even when it equals the one in the explicit requirement,
  // since only its being set is tested.
  const auto userValue = [](const char* what) {
    return std::string("HE run requirements cannot include requirement for ") + what +
           " when setting an explicit HE config requirement.";
  };
  // The fields are read directly, with -1 meaning that no value was given; a security level of 0
  // therefore counts as given and is refused.
  if (securityLevel != -1)
    refuse(userValue("security level"));
  if (integerPartPrecision != -1)
    refuse(userValue("integer part precision"));
  if (fractionalPartPrecision != -1)
    refuse(userValue("fractional part precision"));
  if (fixedNumSlots != -1)
    refuse(userValue("fixed number of slots"));
}

// Requires the tile's slot count to lie in the option's range and to equal any slot count given
// elsewhere. When validate calls this, validateSlots has already run, so a fixed number and an
// explicit requirement are not both present at the last two checks.
void HeRunRequirements::validateFixedTileLayout(const HeContext& option) const
{
  if (!fixedTileLayout)
    return;
  const int slots = fixedTileLayout->getNumSlotsInTile();
  const std::string layout = fixedTileLayout->toString(VERBOSITY_REGULAR);
  const int minSlots = option.getMinSupportedNumSlots();
  const int maxSlots = option.getMaxSupportedNumSlots();
  if (slots < minSlots)
    refuse("Cannot fix tile layout to " + layout + ", minimal number of slots supported is " +
           std::to_string(minSlots));
  if (slots > maxSlots)
    refuse("Cannot fix tile layout to " + layout + ", maximal number of slots supported is " +
           std::to_string(maxSlots));
  // A fixed number may stand beside a tile layout if they agree: a layout of 8192 slots passes
  // with 8192 fixed, while 4096 fixed is refused.
  if (fixedNumSlots != -1 && fixedNumSlots != slots)
    refuse("Cannot fix tile layout to " + layout + " while setting a fixed number of slots of " +
           std::to_string(fixedNumSlots));
  if (explicitHeConfReq && explicitHeConfReq->numSlots != slots)
    refuse("Cannot fix tile layout to " + layout +
           " while setting a requirement for explicit HE config requirement with " +
           std::to_string(explicitHeConfReq->numSlots) + " slots");
}

// Prints the values as they stand without validating them, so it can also show requirements that
// validate would refuse. An empty lazy load directory, unset limits and a bootstrapping preference
// that is off get no line.
void HeRunRequirements::debugPrint(std::ostream& out) const
{
  const auto line = [&out](const std::string& label, const std::string& value) {
    out << label << value << std::endl;
  };
  const auto flag = [](bool b) { return PrintUtils::boolToString(b); };

  out << "*** Effective HE run requirements: ***" << std::endl;
  switch (optimizationTarget) {
  case SERVER_SIDE_CPU_PER_SAMPLE:
    line("Optimization target: ", "server-side CPU consumption per sample");
    break;
  case CLIENT_SIDE_CPU_PER_SAMPLE:
    line("Optimization target: ", "client-side CPU consumption per sample");
    break;
  // Takes END_TO_END_LATENCY_PER_SAMPLE and any value without a case of its own.
  default:
    line("Optimization target: ", "end-to-end latency per sample");
    break;
  }
  // The batch size as asked: what a compile makes of it is the batch plan's.
  line("Batch size: ", noFixedBatchSize        ? std::string("not fixed")
                       : userProvidedBatchSize() ? std::to_string(batchSize)
                                                 : std::to_string(defaultBatchSize));
  line("Model encrypted: ", flag(modelEncrypted));
  line("Lazy mode: ", lazyMode == LAZY_ENCODING  ? "lazy encoding"
                      : lazyMode == LAZY_LOADING ? "lazy loading"
                                                 : "none");
  if (!lazyLoadDir.empty())
    line("Lazy load dir: ", lazyLoadDir);
  line("Use AES inputs: ", flag(useAesInputs));
  line("Use generically-packed inputs: ", flag(useGenericPackingInputs));
  line("Device to optimize: ", optimizedDevice == DEVICE_CPU ? "CPU" : "GPU");
  line("Hybrid device utilization: ", flag(hybridDeviceUtilization));
  std::string names;
  // Goes over the whole list rather than its first entry, so a list that validate would refuse for
  // its length is still shown in full.
  for (const auto& option : getHeContextOptions())
    names += option->getContextFileHeaderCode() + " ";
  line("HE context options: ", names.empty() ? std::string("None") : names);
  // validate refuses separate security and precision values beside an explicit requirement, so the
  // report prints one or the other.
  if (explicitHeConfReq) {
    out << "Explicit HE config requirement:" << std::endl;
    out << *explicitHeConfReq << std::endl;
  } else {
    line("Security level: ",
         std::to_string(getSecurityLevel()) + (getSecurityLevel() == 0 ? " (insecure)" : ""));
    line("Integer part precision: ", std::to_string(getIntegerPartPrecision()));
    line("Fractional part precision: ", std::to_string(getFractionalPartPrecision()));
  }
  // Memory and time limits share one signed 64-bit column, so a single loop can drop the unset
  // ones; the table's order is the order of the report.
  const std::pair<const char*, int64_t> limits[] = {
      {"Maximal model memory (bytes): ", maxModelMemory},
      {"Maximal input memory (bytes): ", maxInputMemory},
      {"Maximal output memory (bytes): ", maxOutputMemory},
      {"Maximal context memory (bytes): ", maxContextMemory},
      {"Maximal batch memory (input + output, bytes): ", maxBatchMemory},
      {"Maximal client-side inference memory (input + output + context, bytes): ",
       maxClientInferenceMemory},
      {"Maximal inference memory (input + output + model + context, bytes): ", maxInferenceMemory},
      {"Maximal predict CPU time (micro-seconds): ", maxPredictCpuTime},
      {"Maximal fit CPU time (micro-seconds): ", maxFitCpuTime},
      {"Maximal init model CPU time (micro-seconds): ", maxInitModelCpuTime},
      {"Maximal encrypt input CPU time (micro-seconds): ", maxEncryptInputCpuTime},
      {"Maximal decrypt output CPU time (micro-seconds): ", maxDecryptOutputCpuTime},
      {"Maximal client-side inference CPU time (encrypt input + decrypt output, micro-seconds): ",
       maxClientInferenceCpuTime},
      {"Maximal inference CPU time (encrypt input + predict + decrypt output, micro-seconds): ",
       maxInferenceCpuTime},
  };
  for (const auto& [label, value] : limits)
    if (value != NO_LIMIT)
      line(label, std::to_string(value));
  line("Run exhaustive search: ", flag(exhaustiveSearch));
  // A missing line means the preference is off, unlike the two search flags around it, which are
  // printed either way.
  if (preferNonBootstrapping)
    line("Prefer profiles without bootstrapping: ", flag(preferNonBootstrapping));
  line("Run parallel search: ", flag(parallelSearch));
}

} // namespace norvanta
