#pragma once

#include "norvanta/base/Device.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeTraits.h"
#include "norvanta/hebase/RotateDependencyMapper.h"
#include "norvanta/base/Printable.h"
#include "norvanta/base/Saveable.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

inline const std::string SEAL_LIBRARY_NAME = "SEAL";
inline const std::string HEAAN_LIBRARY_NAME = "HEaaN";
inline const std::string CIRRA_LIBRARY_NAME = "CIRRA";
inline const std::string OPENFHE_LIBRARY_NAME = "OpenFHE";
inline const std::string LATTIGO_LIBRARY_NAME = "Lattigo";
inline const std::string MOCKUP_LIBRARY_NAME = "Mockup";
inline const std::string EMPTY_LIBRARY_NAME = "Empty";
inline const std::string CIRCUIT_LIBRARY_NAME = "Circuit";
inline const std::string CKKS_SCHEME_NAME = "CKKS";
inline const std::string TFHE_SCHEME_NAME = "TFHE";
inline const std::string BGV_SCHEME_NAME = "BGV";
inline const std::string MOCKUP_SCHEME_NAME = "Mockup";
inline const std::string EMPTY_SCHEME_NAME = "Empty";
inline const std::string CIRCUIT_SCHEME_NAME = "Circuit";

class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;
class AbstractEncoder;
class AbstractFunctionEvaluator;
class AbstractBootstrapEvaluator;
class BootstrapEvaluator;
class AbstractBitwiseEvaluator;
class MultiPartyBackend;
class OperationCounter;
class CircuitRecorder;
class DebugPartner;

/// The part of a context's state that the HeContext base holds, in one struct so
/// that it can be kept aside and put back as a whole: an operation that may be
/// refused after it has changed some of it (init, a load) restores it, so a refused
/// operation leaves the context as it was. The abort flag and the traits are not
/// part of it: neither operation changes them.
struct HeContextBaseState
{
  // The default device is a placement preference, not part of the keys or the
  // configuration: it is moved through a const context (setDefaultDevice).
  mutable DeviceType defaultDevice = DEVICE_CPU;
  mutable int32_t defaultDeviceId = 0;
  mutable bool hybridDeviceUtilization = false;
  double defaultScale = 1.0;
  int32_t contextId = -1;
  std::shared_ptr<BootstrapEvaluator> bootstrapEvaluator;
  HeConfigRequirement heConfigRequirement;
  RotateDependencyMapper rotateDependencyMapper;
  bool initialized = false;
};

/// The abstract base of every HE backend: one HE library and scheme, configured by
/// an HeConfigRequirement, initialised, and holding its keys. The context is the
/// factory of its backend's ciphertexts, plaintexts, messages, encoders and
/// evaluators; everything computed on encrypted data refers to a context, which
/// must outlive it.
///
/// A context is initialised (init, or a load) on one thread before it is shared;
/// afterwards its const operations may run from parallel loops and change nothing
/// but the abort flag.
class HeContext : public Printable, protected HeContextBaseState
{
public:
  /// The secret key of a context in the secret-key stream: only the saved-object
  /// header ("SECRETKEY" and the context id); the key material follows it and is
  /// written by the context.
  class KeySaver : public Saveable
  {
  public:
    explicit KeySaver(const HeContext& he) : he(he) {}
    ~KeySaver() override;

    /// The id of the context whose key this stands for.
    int32_t getContextId() const override;

    /// "SECRETKEY".
    std::string getClassNameImpl() const override;

    /// Writes nothing: the header alone marks the key.
    void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = std::cout) const override;

  protected:
    void saveImpl(std::ostream& out) const override;
    void loadImpl(std::istream& in) override;

  private:
    const HeContext& he;
  };

  HeContext();
  ~HeContext() override;

  HeContext(const HeContext&) = delete;
  HeContext& operator=(const HeContext&) = delete;

  // ---------------------------------------------------------------- printing

  /// Prints nothing at VERBOSITY_NONE; otherwise the title, the signature, the
  /// requirement, the default device and, for a bootstrappable context, its
  /// bootstrapping chain indices; at VERBOSITY_DETAILED and above the modulus chain
  /// when the backend reports it. Never prints key material.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the library version, then the library and scheme names, the context id
  /// and whether the context is initialised and holds a secret key.
  virtual void printSignature(std::ostream& out) const;

  // ----------------------------------------------------------- initialisation

  /// Initialises the context from `req` through the backend's initImpl. A refused
  /// init leaves the context as it was: the base's state is kept aside and put
  /// back on a throw (a backend keeps its own state until all has succeeded).
  /// @throws std::runtime_error if already initialised, or as initImpl does.
  /// @throws std::invalid_argument as HeConfigRequirement::checkValues, if the public
  ///         functions are inconsistent or not supported by this context, or as initImpl
  ///         does.
  void init(const HeConfigRequirement& req);

  /// init() with the requirement of getConfigRequirementForGenericPacking(light).
  /// @throws std::runtime_error as those two do.
  void initForGenericPacking(bool light);

  /// The requirement of a context that packs data before the model using it is
  /// known: light asks for depth 10 and the fewest feasible slots, otherwise the
  /// most slots, bootstrapping where supported and the best feasible depth.
  /// @throws std::runtime_error if the result is not feasible, or as the feasibility
  ///         queries of the backend fail.
  virtual HeConfigRequirement getConfigRequirementForGenericPacking(bool light) const;

  /// Whether this backend can satisfy `req`.
  virtual bool isConfigRequirementFeasible(const HeConfigRequirement& req) const = 0;

  /// `req` completed as this backend would meet it: a bootstrappable requirement
  /// without a bootstrap configuration gets getBootstrapChainIndexes(req).
  /// @throws std::runtime_error as getBootstrapChainIndexes does.
  virtual HeConfigRequirement getActualConfigRequirement(const HeConfigRequirement& req) const;

  /// Why this backend cannot satisfy `req`, naming the limit it breaks (for lattigo's
  /// bootstrappable sets, the fractional bits they keep); empty when it can, or when
  /// the backend does not say.
  virtual std::string explainInfeasibility(const HeConfigRequirement& req) const;

  /// The largest magnitude of values that one bootstrap under `req` keeps, as measured
  /// on this backend: values beyond it wrap or lose the precision stated for them. 1
  /// unless the backend was measured further (lattigo: 64).
  virtual double getBootstrapRange(const HeConfigRequirement& req) const;

  /// The largest error that one bootstrap under `req` leaves on values of magnitude at
  /// most `magnitude`, from the figures measured on this backend (a magnitude below 1
  /// counts as 1: the figures were taken on values filling [-1, 1]). NaN where the
  /// backend states none: beyond getBootstrapRange(req), or for a requirement it cannot
  /// bootstrap; the simulators, which add no noise, state 0 up to 2^20.
  virtual double getBootstrapError(const HeConfigRequirement& req, double magnitude) const;

  /// The largest error that the noise of products of ciphertexts (each relinearised
  /// and rescaled) leaves on values of magnitude at most 1 encrypted under `req`, and,
  /// with `rotations`, of a rotation after them (whose key switch adds more on some
  /// backends), as measured on this backend: 2^(b - f) for the requirement's f
  /// fractional bits, where the b bits that the noise takes grow with the slot count.
  /// The bounds models state on their encrypted results take it, so that a bound
  /// follows the bits the context keeps. NaN where the backend states none (here); the
  /// simulators, which add no noise, state 0.
  virtual double getOperationNoise(const HeConfigRequirement& req, bool rotations) const;

  /// The best fractional-part precision feasible under `req`.
  /// @throws std::runtime_error unless the backend implements it.
  virtual int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const;

  /// The most fractional-part precision, from `req`'s up to
  /// getBestFeasibleFractionalPartPrecision(req), whose context costs what `req`'s
  /// does: the same figures from adjustEstimatedMeasures. Compile raises a profile's
  /// precision to it, so that the profile's figures are those of the context it makes.
  /// Here the best feasible, as for a backend whose figures do not follow the precision.
  /// @throws std::runtime_error unless the backend implements
  ///         getBestFeasibleFractionalPartPrecision.
  virtual int getBestFractionalPartPrecisionAtSameCost(const HeConfigRequirement& req) const;

  /// The largest multiplication depth feasible under `req`.
  /// @throws std::runtime_error unless the backend implements it.
  virtual int getBestFeasibleMulDepth(const HeConfigRequirement& req) const;

  /// The fewest slots (4, 8, ..., 65536) for which `req` is feasible, or -1.
  /// @throws std::invalid_argument if the precision or depth of `req` is not set.
  virtual int getMinFeasibleNumSlots(const HeConfigRequirement& req) const;

  /// @throws std::runtime_error "HE context has not been initialized yet" unless
  ///         initialised.
  void validateInit() const;

  /// @throws std::runtime_error "HE context has already been initialized" if
  ///         initialised.
  void validateNotInit() const;

  /// Sets up bootstrapping after a backend's init: completes the bootstrap
  /// configuration and creates the bootstrap evaluator. Does nothing for a context
  /// that is not bootstrappable.
  /// @throws assert_error if automatic bootstrapping is asked without
  ///         bootstrapping, or the backend cannot bootstrap CKKS.
  void initBootstrap();

  /// Creates the bootstrap evaluator of a bootstrappable context, replacing any
  /// previous one; does nothing otherwise.
  /// @throws std::runtime_error as the backend's evaluator factory does.
  void initBootstrapEvaluator();

  /// Builds the rotation map for the requirement's slot count from `steps`, or
  /// from the public functions' rotation steps when `steps` is empty.
  /// @throws std::invalid_argument if the requirement's slot count is below 1.
  void initRotateDependencyMapper(const std::vector<int>& steps);

  // -------------------------------------------------------------- factories

  /// A new, empty backend ciphertext of this context.
  virtual std::shared_ptr<AbstractCiphertext> createAbstractCipher() const = 0;

  /// A new, empty backend plaintext of this context.
  virtual std::shared_ptr<AbstractPlaintext> createAbstractPlain() const = 0;

  /// A new, empty message of this context (a VectorMessage by default).
  virtual std::shared_ptr<AbstractMessage> createAbstractMessage() const;

  /// A new backend encoder; every call returns a new object, so a caller may
  /// change its settings without affecting anyone else.
  virtual std::shared_ptr<AbstractEncoder> getEncoder() const = 0;

  /// A new function evaluator over this context.
  virtual std::shared_ptr<AbstractFunctionEvaluator> getFunctionEvaluator();

  /// The backend's evaluator of integer and logical operations on bit-encoded
  /// ciphertexts (callers test the trait supportsBitwiseOperations first).
  /// @throws std::runtime_error "This HeContext cannot provide BitwiseEvaluator": no
  ///         context provides one here.
  virtual std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator() const;

  /// The backend's part of the multi-party protocols: its messages, its shares of key
  /// generation and decryption (math/protocol/ runs the rounds around it).
  /// @throws std::runtime_error "This HeContext cannot provide multi-party protocols"
  ///         unless the backend has them (a backend may name where they are offered).
  virtual const MultiPartyBackend& getMultiParty() const;

  /// A new backend bootstrap evaluator for `config`.
  /// @throws std::runtime_error "This HE context does not support bootstrap" unless
  ///         the backend bootstraps.
  virtual std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const;

  // ---------------------------------------------------------------- queries

  /// Whether the context holds a secret key.
  virtual bool hasSecretKey() const = 0;

  /// The number of slots of every ciphertext of this context.
  virtual int slotCount() const = 0;

  /// The bytes that a ciphertext tile of this context holds at least: two
  /// polynomials of twice slotCount() coefficients, a 64-bit word each for the
  /// one prime of the lowest chain index. Memory checks cost a tile no lower, so
  /// that a backend that estimates nothing (the simulator) is still counted.
  uint64_t getCiphertextFloorBytes() const;

  /// The memory that a call's work on this context takes beside its results while
  /// it runs: the backend's scratch buffers on each thread the call may use, what a
  /// thread's first call makes for it, and the room the backend's heap must grow by
  /// to take them. Checks of memory count it beside the results' estimate. 0 by
  /// default: a backend whose scratch the estimates of its results already cover.
  virtual uint64_t getWorkspaceBytes() const;

  /// The chain index of fresh ciphertexts.
  virtual int getTopChainIndex() const = 0;

  /// The security level in bits (0: insecure).
  virtual int getSecurityLevel() const = 0;

  /// The primes of the modulus chain.
  /// @throws std::runtime_error unless the backend reports them.
  virtual std::shared_ptr<std::vector<uint64_t>> getModulusChain() const;

  /// Replaces the modulus chain.
  /// @throws std::runtime_error unless the backend supports it.
  virtual void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain);

  /// The number of devices of the given type: 1 CPU, no GPU by default.
  virtual int getNumDevicesOfType(DeviceType type) const;

  /// Sets the device of new ciphertexts and plaintexts. Type and id are stored
  /// first, so they stay set when the hybrid flag is refused. A holder of a const
  /// context (a model placing its layers) may move it, and puts it back.
  /// @throws std::runtime_error if `hybridUtilization` is asked with a non-CPU
  ///         default device.
  virtual void setDefaultDevice(DeviceType type, int deviceId,
                                bool hybridUtilization = false) const;

  /// The default scale for encoding.
  virtual double getDefaultScale() const;

  /// Sets the default scale for encoding.
  /// @throws std::invalid_argument unless `scale` is positive and finite.
  virtual void setDefaultScale(double scale);

  /// The HE library's name, e.g. "SEAL".
  virtual std::string getLibraryName() const = 0;

  /// The scheme's name, e.g. "CKKS".
  virtual std::string getSchemeName() const = 0;

  /// A text that tells contexts apart well enough to find a stored one again.
  virtual std::string getSignature() const;

  /// Measured costs of the backend's operations, by measure name.
  /// @throws std::runtime_error unless the backend implements it.
  virtual std::map<std::string, int64_t> getEstimatedMeasures() const;

  /// `measures` (this backend's getEstimatedMeasures) as they apply to a context made
  /// for `req`, whose parameters may price some operations differently from those
  /// measured (lattigo's key switching, say). Here `measures` unchanged.
  virtual std::map<std::string, int64_t>
  adjustEstimatedMeasures(const HeConfigRequirement& req,
                          std::map<std::string, int64_t> measures) const;

  /// The largest value a slot may hold, indexed by chain index.
  /// @throws std::runtime_error unless the backend implements it.
  virtual std::vector<double> getMaxAllowedValues() const;

  /// The largest allowed value over the chain indices lowerChainIndex up to (not
  /// including) higherChainIndex; the value at that index when both are equal.
  /// @throws std::runtime_error if lowerChainIndex > higherChainIndex.
  /// @throws std::invalid_argument if an index lies outside getMaxAllowedValues().
  virtual double getMaxAllowedValueByRange(int higherChainIndex, int lowerChainIndex) const;

  /// The largest value a slot may hold at `chainIndex`.
  /// @throws std::invalid_argument if chainIndex lies outside getMaxAllowedValues().
  /// @throws std::runtime_error unless the backend reports the values.
  virtual double getMaxAllowedValue(int chainIndex) const;

  /// The largest value that may pass a bootstrap.
  /// @throws std::runtime_error unless the backend implements it.
  virtual double getMaxAllowedBsValue() const;

  /// A new, uninitialised context of the same backend.
  /// @throws std::runtime_error unless the backend implements it.
  virtual std::shared_ptr<HeContext> clone() const;

  /// The exact scale of ciphertexts at `chainIndex`.
  /// @throws std::runtime_error unless the backend implements it.
  virtual double getAccurateScale(int chainIndex) const;

  /// The lowest chain index from which a tile can still be bootstrapped.
  /// @throws std::runtime_error unless the backend implements it.
  virtual int getMinChainIndexForBootstrapping() const;

  /// The chain index a bootstrap produces.
  /// @throws std::runtime_error unless the backend implements it.
  virtual int getChainIndexAfterBootstrapping() const;

  /// The bootstrap configuration a context of this backend holds once initialised with
  /// the bootstrappable `req`: the requirement's own (or the default one) with the chain
  /// index it bootstraps at and the one a bootstrap yields, as init sets them. The
  /// profile search plans with it, so that its dry run bootstraps where the context will.
  /// Checks that `req` is bootstrappable, then asks getBootstrapChainIndexesImpl.
  /// @throws std::invalid_argument "<library>_<scheme> has no bootstrap chain indexes for
  ///         a requirement that is not bootstrappable".
  /// @throws std::runtime_error as getBootstrapChainIndexesImpl does: naming the backend
  ///         and the reason for a requirement it cannot bootstrap, and in the base, which
  ///         implements none.
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const;

  /// @throws std::runtime_error unless the backend implements it.
  virtual int getMinSupportedNumSlots() const;

  /// @throws std::runtime_error unless the backend implements it.
  virtual int getMaxSupportedNumSlots() const;

  /// Whether a rotation key for `rotation` exists.
  /// @throws std::runtime_error unless the backend implements it.
  virtual bool isRotationExist(int rotation) const;

  /// Whether this backend can provide the public keys `pf` asks for.
  virtual bool publicFunctionsSupported(const PublicFunctions& pf) const = 0;

  /// Checks that the context can be saved with the public functions `pf`.
  /// @throws std::invalid_argument if `pf` is not supported, or is not a subset of
  ///         the public functions the context was initialised with.
  virtual void assertSavePublicFunctionsSupported(const PublicFunctions& pf) const;

  /// @throws std::runtime_error unless the backend implements it.
  virtual void genRotKeysFromHierarchicalKeys();

  /// Waits for the GPU; does nothing by default.
  virtual void cudaDeviceSynchronize() const;

  /// Selects the GPU; does nothing by default.
  virtual void setCudaDeviceId(std::optional<int> deviceId);

  /// Does nothing by default.
  virtual void setAlwaysSyncMovingToGpu(bool value);

  /// False by default.
  virtual bool getAlwaysSyncMovingToGpu() const;

  /// @throws std::runtime_error: no backend provides it.
  virtual std::vector<int> getRotationStepsForBootstraping();

  // ----------------------------------------------------------- capabilities
  // What only some simulation contexts offer, asked for instead of testing the
  // context's class: each is null unless the context has the capability.

  /// The counter of operations of a context that counts what a run would cost.
  virtual const OperationCounter* getOperationCounter() const;

  /// The recorder of the context that records a circuit instead of computing.
  virtual const CircuitRecorder* getCircuitRecorder() const;

  /// The partner access of the context that runs every computation twice.
  virtual const DebugPartner* getDebugPartner() const;

  // ---------------------------------------------------- registry and saving

  /// The registry of backend prototypes, by getContextFileHeaderCode().
  static std::map<std::string, std::shared_ptr<const HeContext>>& getRegisteredHeContextMap();

  /// Registers a prototype and takes ownership of it; called from static
  /// initialisers. Returns true, or false (the prototype is then deleted) when the
  /// environment variable NORVANTA_DISABLED_BACKENDS names its library.
  /// @throws std::runtime_error "Duplicate context <key>" if the key is taken (the
  ///         prototype is then deleted).
  static bool internalRegisterContext(const HeContext* prototype);

  /// Whether `name` (library, "_", scheme) is registered.
  static bool isRegisteredHeContext(const std::string& name);

  /// A new, uninitialised context of the registered backend `name`.
  /// @throws std::runtime_error if `name` is not registered.
  static std::shared_ptr<HeContext> getRegisteredHeContext(const std::string& name);

  /// A new context of backend `name`, initialised with `req`.
  /// @throws std::runtime_error if `name` is not registered, or as init fails.
  /// @throws std::invalid_argument as init does.
  static std::shared_ptr<HeContext> create(const std::string& name,
                                           const HeConfigRequirement& req);

  /// A new, uninitialised context of the first registered name of `names`.
  /// @throws std::invalid_argument "No suitable HE context found" if none is.
  static std::shared_ptr<HeContext> create(const std::vector<std::string>& names);

  /// Writes the context with the public keys `pf` asks for; returns the bytes
  /// written. Nothing is written when the save is refused.
  /// @throws std::runtime_error if not initialised.
  /// @throws std::invalid_argument if `pf` cannot be saved (see
  ///         assertSavePublicFunctionsSupported).
  std::streamoff save(std::ostream& out, const PublicFunctions& pf) const;

  /// save(out, getPublicFunctions()).
  std::streamoff save(std::ostream& out) const;

  /// save() into a binary file at `path`.
  /// @throws std::runtime_error if the file cannot be opened or written, or as save.
  std::streamoff saveToFile(const std::string& path, const PublicFunctions& pf) const;

  /// save() into a binary file at `path`.
  /// @throws std::runtime_error if the file cannot be opened or written, or as save.
  std::streamoff saveToFile(const std::string& path) const;

  /// Reads a saved context of this backend into this uninitialised context and
  /// returns the bytes read. A refused load leaves the context as it was,
  /// context id included.
  /// @throws std::runtime_error if the header is not that of a context, the context
  ///         is initialised, the saved context is of another backend, or the stream
  ///         is corrupt or short.
  std::streamoff load(std::istream& in);

  /// load() from a binary file at `path`, which must hold the context and nothing else.
  /// @throws std::invalid_argument if the path holds a NUL.
  /// @throws std::runtime_error if the file cannot be opened or read, holds bytes after
  ///         the context ("The file holds <n> bytes after the object ..."), or as load.
  std::streamoff loadFromFile(const std::string& path);

  /// Writes the secret-key stream: the "SECRETKEY" header, the seed-only flag, and
  /// (in the backend) the key or its seed.
  /// @throws std::runtime_error if `seedOnly` is asked of a backend without seeds.
  virtual void saveSecretKey(std::ostream& out, bool seedOnly = false);

  /// Reads the secret-key stream written by saveSecretKey.
  /// @throws std::runtime_error if it belongs to another context or was written
  ///         with the other seed-only setting.
  virtual void loadSecretKey(std::istream& in, bool seedOnly = false);

  /// saveSecretKey() into a file created owner-only (mode 0600); a symbolic link
  /// at `path` is refused, not followed.
  /// @throws std::runtime_error if the file cannot be created or written, or as
  ///         saveSecretKey.
  void saveSecretKeyToFile(const std::string& path, bool seedOnly = false);

  /// loadSecretKey() from a binary file, which must hold the key and nothing else.
  /// @throws std::invalid_argument if the path holds a NUL.
  /// @throws std::runtime_error if the file cannot be opened or read, holds bytes after
  ///         the key, or as loadSecretKey.
  void loadSecretKeyFromFile(const std::string& path, bool seedOnly = false);

  // ------------------------------------------------------------ accessors

  /// The library and scheme names joined by "_": the registry key and the code at
  /// the start of a saved context's body.
  std::string getContextFileHeaderCode() const;

  /// The id of this context's key set; written into every object saved under it.
  int getContextId() const { return contextId; }

  /// The requirement the context was initialised with.
  const HeConfigRequirement& getHeConfigRequirement() const { return heConfigRequirement; }

  /// The public functions the context was initialised with.
  const PublicFunctions& getPublicFunctions() const { return heConfigRequirement.publicFunctions; }

  /// The capabilities of the backend.
  const HeTraits& getTraits() const { return traits; }

  /// Whether init or a load has succeeded.
  bool isInitialized() const { return initialized; }

  /// Whether the context was initialised as bootstrappable.
  bool getBootstrappable() const { return heConfigRequirement.bootstrappable; }

  /// Whether tiles bootstrap themselves at the minimal chain index.
  bool getAutomaticBootstrapping() const { return heConfigRequirement.automaticBootstrapping; }

  /// Whether the requirement holds a multi-party configuration.
  bool isMultiParty() const { return heConfigRequirement.multiPartyConfig.has_value(); }

  /// Makes a loaded multi-party context that of participant `id`, who took no part in
  /// key generation: such a participant loads the context a key owner saved afterwards
  /// (with the agreed id and the public keys) and then acts under its own id, for
  /// example as the ciphertext holder of a decryption.
  /// @throws std::runtime_error "HeContext::setOutsideParticipantId - the context is not
  ///         multi-party"; std::invalid_argument "HeContext::setOutsideParticipantId -
  ///         participant <id> is a key owner, the initiator or the aggregator" (nothing
  ///         changes then).
  void setOutsideParticipantId(int id);

  /// The device of new ciphertexts and plaintexts.
  Device getDefaultDevice() const { return Device(defaultDevice, defaultDeviceId); }

  /// Whether a GPU may be used beside the CPU.
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }

  /// Turns automatic bootstrapping on or off.
  /// @throws std::runtime_error if turned on for a context that is not bootstrappable.
  void setAutomaticBootstrapping(bool v);

  /// The bootstrap configuration of the requirement.
  /// @throws std::runtime_error if the context is not bootstrappable.
  const BootstrapConfig& getBootstrapConfig() const;

  /// The bootstrap evaluator of a bootstrappable context.
  /// @throws std::runtime_error if the context is not bootstrappable, or has no
  ///         evaluator yet (a bootstrapping key derived on request).
  const BootstrapEvaluator& getBootstrapEvaluator() const;

  /// Appends to `steps` the available rotation steps that compose `rotation`;
  /// false when it cannot be composed.
  /// @throws std::runtime_error if the rotation map was never built.
  bool composeRotate(int rotation, std::vector<int>& steps) const;

  /// Whether `rotation` can be composed of the available rotation steps.
  /// @throws std::runtime_error if the rotation map was never built.
  bool canComposeRotate(int rotation) const;

  /// Checks `chainIndex` against [0, top] and, when currentChainIndex >= 0,
  /// against the current chain index.
  /// @throws std::invalid_argument with the offending values.
  void validateChainIndex(int chainIndex, int currentChainIndex = -1) const;

  /// Checks that an object of `other` may be combined with objects of this
  /// context: both are the same context. `what` names the object in the message.
  /// @throws std::invalid_argument naming both context ids.
  void validateSameContext(const HeContext& other, const std::string& what) const;

  /// Raises the abort flag (callable on a const context, from any thread).
  void raiseAbortFlag() const;

  /// Whether the abort flag was raised.
  bool wasAbortFlagRaised() const;

protected:
  /// 2^(b - f) for req's f fractional bits, with b = bitsAt1024Slots plus
  /// bitsPerDoubling for each doubling of req's slots from 1024 (less for each halving):
  /// how a backend states getOperationNoise from its measurements. NaN for a
  /// requirement whose slots or fractional bits are not set.
  static double measuredOperationNoise(const HeConfigRequirement& req, double bitsAt1024Slots,
                                       double bitsPerDoubling);

  /// The work of init: the base part validates the requirement, then stores the
  /// actual requirement and default device, builds the rotation map for custom
  /// rotations and draws the context id; a backend's override calls it first and
  /// then derives parameters and generates keys. Runs only under init, which
  /// restores the base's state when it throws.
  /// @throws std::invalid_argument if the public functions are inconsistent or not
  ///         supported by this context.
  virtual void initImpl(const HeConfigRequirement& req);

  /// Stores the backend's getMinChainIndexForBootstrapping() and
  /// getChainIndexAfterBootstrapping() in the bootstrap configuration, as initBootstrap
  /// does after creating the evaluator; for a backend that creates its evaluator later.
  /// @throws std::runtime_error as those two do.
  /// @throws assert_error if the requirement holds no bootstrap configuration.
  void completeBootstrapConfig();

  /// The backend's part of getBootstrapChainIndexes, for a requirement already known to
  /// be bootstrappable.
  /// @throws std::runtime_error "getBootstrapChainIndexes given HeConfigRequirement is
  ///         not implemented" in the base.
  virtual BootstrapConfig getBootstrapChainIndexesImpl(const HeConfigRequirement& req) const;

  /// Writes the common part of a saved context; a backend's saveImpl calls it
  /// first and then writes its own part.
  /// @throws std::runtime_error if not initialised.
  /// @throws std::invalid_argument if `pf` cannot be saved.
  virtual void saveImpl(std::ostream& out, const PublicFunctions& pf) const;

  /// Reads the common part of a saved context; a backend's loadImpl calls it first,
  /// reads its own part, then calls initBootstrapEvaluator().
  /// @throws std::runtime_error if initialised, of another backend, or corrupt (a
  ///         slot count outside 1 to 2^24, or refused by validateSavedNumSlots,
  ///         included).
  virtual void loadImpl(std::istream& in);

  /// Called by loadImpl with the saved slot count (already within 1 to 2^24) before
  /// anything is sized from it: a backend refuses what its init would not accept.
  /// The base, which the simulators keep, accepts up to 2^20.
  /// @throws std::runtime_error "Invalid number of slots <n> in a saved context:
  ///         expected 1 to 1048576".
  virtual void validateSavedNumSlots(int numSlots) const;

  /// The rule of the backends whose slot count is half a ring dimension.
  /// @throws std::runtime_error "Invalid number of slots <n> in a saved <backend>
  ///         context: expected a power of two up to <maxSlots>" unless `numSlots` is
  ///         a power of two up to `maxSlots`.
  static void validateSavedPowerOfTwoSlots(int numSlots, int maxSlots, const std::string& backend);

  using BaseState = HeContextBaseState;

  /// A copy of the state this base holds.
  BaseState getBaseState() const;

  /// Puts back a state taken by getBaseState().
  void restoreBaseState(BaseState state);

  mutable std::atomic<bool> abortFlag{false};
  HeTraits traits;

private:
  // Set while init runs, so that a backend calling init instead of initImpl from
  // its initImpl gets an error instead of endless recursion.
  bool initRunning = false;

  friend void adoptJointContextId(HeContext& he, int32_t id);
};

/// Gives `he` the context id that multi-party key generation agrees on, so that what
/// one participant saves loads in the contexts of all; the only change of a context id
/// after init.
void adoptJointContextId(HeContext& he, int32_t id);

} // namespace norvanta

namespace norvanta {

/// Reads a saved context whose backend is found in the registry by the code saved
/// with it; the stream is rewound to where the saved context starts before the
/// backend reads it.
/// @throws std::runtime_error if the header is not that of a context, the backend
///         is not registered, or the stream is corrupt or short.
std::shared_ptr<HeContext> loadHeContext(std::istream& in);

/// loadHeContext() from a binary file, which must hold the context and nothing else.
/// @throws std::invalid_argument if the path holds a NUL.
/// @throws std::runtime_error if the file cannot be opened or read, holds bytes after
///         the context, or as loadHeContext.
std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& path);

} // namespace norvanta
