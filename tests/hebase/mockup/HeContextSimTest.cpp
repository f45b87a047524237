/*
 * Checks the behaviour that contexts share, using the clear-value simulator as backend:
 * initialisation, devices, chain index rules, saving and loading, secret keys, bootstrapping
 * settings and the registry. Most tests build a context with one of the simulator helpers, provoke
 * a refusal and compare its message through errorOf, which gives "<no throw>" when nothing was
 * thrown. Many then check that the refused call changed nothing. Saved contexts and secret keys
 * travel in separate streams, so a loaded context needs its key loaded afterwards.
 */
#include "norvanta/hebase/CTile.h"
#include "hebase/Requirements.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/NativeFunctionEvaluator.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include "hebase/SeenContext.h"
#include "base/TestHelpers.h"
#include "base/ScratchDir.h"

#include <gtest/gtest.h>

#include <set>

#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace norvanta;
using testutil::errorOf;
using testutil::SeenContext;
using testutil::seenContext;

// The shared behaviour of every context, seen through the clear-value simulator:
// everything here is the base's, the simulator only fills in the backend.

namespace {

std::shared_ptr<MockupContext> simulator(const HeConfigRequirement& req)
{
  // The cast gives a null pointer if the registered context were of another class, so the tests
  // rely on Mockup_Mockup being a MockupContext.
  return std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
}

std::shared_ptr<MockupContext> simulator(int slots = 8, int depth = 5)
{
  return simulator(HeConfigRequirement::insecure(slots, depth, 40, 10));
}

// The steps need CUSTOM_ROTATIONS beside them: init refuses a requirement that lists rotation
// steps without it.
HeConfigRequirement customRotations(const std::vector<int>& steps)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 5, 40, 10);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps(steps);
  return req;
}

} // namespace

TEST(HeContextSimTest, ASecondInitIsRefusedAndKeepsTheFirst)
{
  auto he = simulator(8, 5);
  int id = he->getContextId();
  // The second requirement differs in both slots and depth, so a partly applied init would show in
  // the checks below.
  EXPECT_EQ(errorOf([&] { he->init(HeConfigRequirement::insecure(16, 2, 40, 10)); }),
            "HE context has already been initialized");
  EXPECT_EQ(he->getContextId(), id);
  EXPECT_EQ(he->slotCount(), 8);
  EXPECT_EQ(he->getTopChainIndex(), 5);

  MockupContext fresh;
  // The refusal says which calls give an initialised context.
  EXPECT_EQ(errorOf([&] { fresh.validateInit(); }),
            "HE context has not been initialized yet: call its init with an HeConfigRequirement "
            "first, or use a context made initialized: HeModel.create_context(profile) for a "
            "model's profile, load_he_context_from_file for a saved one");
}

TEST(HeContextSimTest, MultiPartyContextIdsTellGroupsApart)
{
  // Every participant of a group starts with the same id; groups whose owners, owner
  // order, initiator or aggregator differ start with different ids (a plain XOR of the
  // owners gave {1, 2, 3} and {5, 4, 1} both 0).
  auto idOf = [](std::vector<int> owners, int participant, int initiator, int aggregator) {
    // Builds the context as one participant of the group would and returns the id it starts with.
    return simulator(testutil::participantOf(HeConfigRequirement::insecure(8, 2, 40, 10),
                                             participant, owners, initiator, aggregator))
        ->getContextId();
  };
  const int base = idOf({1, 2, 3}, 1, 1, 3);
  EXPECT_EQ(idOf({1, 2, 3}, 2, 1, 3), base);
  EXPECT_EQ(idOf({1, 2, 3}, 3, 1, 3), base);
  std::set<int> ids{base};
  // Against the base, these change the owners (twice), the owner order, the initiator and the
  // aggregator, in that order.
  for (int id : {idOf({5, 4, 1}, 5, 5, 1), idOf({4, 5, 6}, 4, 4, 6), idOf({3, 2, 1}, 3, 1, 3),
                 idOf({1, 2, 3}, 1, 2, 3), idOf({1, 2, 3}, 1, 1, 2)}) {
    EXPECT_GE(id, 0);
    // insert reports false in second when the id is already in the set, so this compares each id
    // with the base and with the ones before it.
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
}

TEST(HeContextSimTest, DefaultDeviceAndHybridUse)
{
  auto he = simulator();
  // Hybrid use means a CPU default with bootstrapping moved to a GPU, so it makes no sense with a
  // GPU as the default.
  EXPECT_EQ(errorOf([&] { he->setDefaultDevice(DEVICE_GPU, 1, true); }),
            "Hybrid utilization of different device types is applicable only for DEVICE_CPU as "
            "the default device type");
  // A refused call changes nothing, and a device type outside the members is refused.
  EXPECT_EQ(he->getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_FALSE(he->getHybridDeviceUtilization());
  EXPECT_EQ(errorOf([&] { he->setDefaultDevice(static_cast<DeviceType>(7), 0); }),
            "Invalid DeviceType 7: expected DEVICE_CPU (0) or DEVICE_GPU (1)");
  EXPECT_EQ(he->getDefaultDevice(), Device(DEVICE_CPU, 0));
  // Going through the GPU and back shows that hybrid use depends on the device type given in the
  // same call, not on earlier ones.
  he->setDefaultDevice(DEVICE_GPU, 1, false);
  he->setDefaultDevice(DEVICE_CPU, 0, true);
  EXPECT_TRUE(he->getHybridDeviceUtilization());

  // An encoder takes the context's device when it is made, and keeps it.
  Encoder enc(*he);
  he->setDefaultDevice(DEVICE_GPU, 0, false);
  EXPECT_EQ(enc.getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(Encoder(*he).getDefaultDevice(), Device(DEVICE_GPU, 0));
}

TEST(HeContextSimTest, MaxAllowedValuesByRange)
{
  auto he = simulator(8, 3);
  // One value for each chain index: depth 3 has the indexes 0 to 3.
  he->setMaxAllowedValues({1, 5, 2, 9});
  EXPECT_EQ(he->getMaxAllowedValueByRange(3, 3), 9);
  // The higher index comes first. Over 3 down to 0 the answer is 5, the largest value at indexes 0
  // to 2, and not the 9 held at index 3; a range of one index gives that index's own value.
  EXPECT_EQ(he->getMaxAllowedValueByRange(3, 0), 5);
  EXPECT_EQ(he->getMaxAllowedValueByRange(2, 2), 2);
  EXPECT_EQ(he->getMaxAllowedValue(3), 9);
  EXPECT_EQ(errorOf([&] { he->getMaxAllowedValueByRange(2, 3); }),
            "When getting max allowed values by range, the lower chain index must not be higher "
            "than the higher chain index");
  // 4 is one above the top index, and the range form checks its higher index in the same way.
  EXPECT_THROW(he->getMaxAllowedValue(4), std::invalid_argument);
  EXPECT_THROW(he->getMaxAllowedValue(-1), std::invalid_argument);
  EXPECT_THROW(he->getMaxAllowedValueByRange(4, 0), std::invalid_argument);
}

TEST(HeContextSimTest, FeasibilitySearches)
{
  MockupContext he;
  // Both slots and depth are left unset as -1. The search is there to find the slots, but it can't
  // start without a depth.
  HeConfigRequirement req = HeConfigRequirement::insecure(-1, -1, 40, 10);
  EXPECT_EQ(errorOf([&] { he.getMinFeasibleNumSlots(req); }),
            "getMinFeasibleNumSlots() expects all of the requirement's parameters aside from "
            "\"numSlots\" to be set.");
  req.multiplicationDepth = 3;
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), 4);
  // The simulator is feasible only without security: no slot count helps.
  req.securityLevel = 128;
  // -1 reports that no slot count is feasible, where the call for generic packing below throws
  // instead.
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), -1);
  EXPECT_EQ(errorOf([&] { he.getConfigRequirementForGenericPacking(true); }),
            "No Mockup_Mockup context for generic packing is feasible at any slot count with 40 "
            "fractional and 10 integer bits at 128-bit security; set an explicit HE config "
            "requirement for generic packing instead");
}

TEST(HeContextSimTest, ChainIndexValidation)
{
  auto he = simulator(8, 5);
  struct Case
  {
    int chainIndex, current;
    std::string error;
  };
  // A current index of -1 switches off the second check, so {4, -1} passes where {4, 3} fails. The
  // range is checked regardless, as {6, -1} shows, and an index equal to the current one is
  // accepted.
  for (const Case& c : std::vector<Case>{
           {-1, 5, "Given chain index is out of range. Given chain index: -1, allowed range: [0, 5]"},
           {6, -1, "Given chain index is out of range. Given chain index: 6, allowed range: [0, 5]"},
           {4, 3,
            "Given chain index is larger than the current chain index. Given chain index: 4, "
            "current chain index: 3"},
           {4, -1, "<no throw>"},
           {0, 0, "<no throw>"},
           {5, 5, "<no throw>"}}) {
    EXPECT_EQ(errorOf([&] { he->validateChainIndex(c.chainIndex, c.current); }), c.error)
        << c.chainIndex << " " << c.current;
  }
}

TEST(HeContextSimTest, BootstrappingSettings)
{
  auto plain = simulator();
  EXPECT_EQ(errorOf([&] { plain->setAutomaticBootstrapping(true); }),
            "This HeContext does not support bootstrapping.");
  // Turning the setting off is accepted without bootstrapping support; just turning it on is
  // refused.
  plain->setAutomaticBootstrapping(false);
  EXPECT_EQ(errorOf([&] { plain->getBootstrapConfig(); }),
            "This HE context does not support bootstrap");
  EXPECT_EQ(errorOf([&] { plain->getBootstrapEvaluator(); }),
            "This HE context does not support bootstrap");
  // Not bootstrappable and not automatic: nothing to set up.
  plain->initBootstrap();

  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  req.bootstrappable = true;
  // An unchanged BootstrapConfig leaves its chain indexes unset, so what is read back below was
  // filled in during init.
  req.bootstrapConfig = BootstrapConfig();
  auto he = simulator(req);
  // The unset chain indexes of the configuration are completed by the backend.
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, 4);
  EXPECT_EQ(he->getBootstrapConfig().minChainIndexForBootstrapping, 0);
  he->setAutomaticBootstrapping(true);
  EXPECT_TRUE(he->getAutomaticBootstrapping());
}

TEST(HeContextSimTest, NativeFunctionEvaluatorIsNotImplemented)
{
  auto he = simulator();
  NativeFunctionEvaluator eval(*he);
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, 2.0);
  // The tile is properly encrypted, so the error comes from the operation itself and not from an
  // unfilled ciphertext.
  EXPECT_EQ(errorOf([&] { eval.powerInPlace(c, 3); }), "not implemented");
  EXPECT_EQ(errorOf([&] { eval.totalProduct(c, {c, c}); }), "not implemented");
}

TEST(HeContextSimTest, SavingWithASubsetOfThePublicFunctions)
{
  auto he = simulator(customRotations({1, 2, 4}));
  PublicFunctions subset = he->getPublicFunctions();
  // Same steps as the context's own but one fewer and in another order, which still counts as a
  // subset.
  subset.setRotationSteps({4, 1});
  PublicFunctions tooMuch = he->getPublicFunctions();
  tooMuch.setRotationSteps({3});

  std::stringstream refused;
  EXPECT_EQ(errorOf([&] { he->save(refused, tooMuch); }),
            "The PublicFunctions to be saved must be a subset of the PublicFunctions used to "
            "initialized this HeContext");
  // The subset check comes before the first byte is written, so a refused save leaves the stream
  // untouched.
  EXPECT_TRUE(refused.str().empty());

  std::stringstream ss;
  he->save(ss, subset);
  auto loaded = loadHeContext(ss);
  EXPECT_EQ(loaded->getPublicFunctions(), subset);
  EXPECT_EQ(loaded->getContextId(), he->getContextId());
  // The loaded rotation map knows only the saved steps.
  std::vector<int> steps;
  // Step 2 was not saved, so the loaded context builds it as 1 + 1, while the original below still
  // rotates by 2 directly.
  EXPECT_TRUE(loaded->composeRotate(2, steps));
  EXPECT_EQ(steps, (std::vector<int>{1, 1}));
  // Emptied so that the next expectation sees the steps of its own call alone.
  steps.clear();
  EXPECT_TRUE(he->composeRotate(2, steps));
  EXPECT_EQ(steps, (std::vector<int>{2}));
}

TEST(HeContextSimTest, RotationMapOfDefaultRotationsExistsOnlyAfterALoad)
{
  auto he = simulator(8, 2);
  std::vector<int> steps;
  EXPECT_EQ(errorOf([&] { he->composeRotate(1, steps); }), "RotateDependencyMapper not initialized");

  std::stringstream ss;
  he->save(ss);
  MockupContext loaded;
  loaded.load(ss);
  // With 8 slots, 8 is one full turn and -16 is two the other way. They move nothing and need no
  // rotation step, whereas 1 can't be composed here.
  EXPECT_TRUE(loaded.canComposeRotate(8));
  EXPECT_TRUE(loaded.canComposeRotate(-16));
  EXPECT_FALSE(loaded.canComposeRotate(1));
}

TEST(HeContextSimTest, ARefusedLoadLeavesTheContextAsItWas)
{
  auto he = simulator(8, 2);
  std::stringstream ss;
  he->save(ss);
  std::string bytes = ss.str();

  MockupContext target;
  int idBefore = target.getContextId();
  // Three bytes short, so that much of the form has been read when the failure comes.
  std::istringstream truncated(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(target.load(truncated), std::runtime_error);
  EXPECT_FALSE(target.isInitialized());
  EXPECT_EQ(target.getContextId(), idBefore);

  std::istringstream whole(bytes);
  // The same object takes the whole form afterwards, so the failed attempt has left nothing behind
  // that makes it look initialised.
  target.load(whole);
  EXPECT_EQ(target.getHeConfigRequirement(), he->getHeConfigRequirement());
  std::istringstream again(bytes);
  EXPECT_EQ(errorOf([&] { target.load(again); }), "HE context has already been initialized");
}

TEST(HeContextSimTest, ASlotCountBeyondWhatALoadTakesIsNotSaved)
{
  // The simulator allocates nothing per slot before it encrypts; a form claiming such
  // a count anyway is refused by the load (HeContextTest).
  auto he = simulator(1 << 30, 2);
  std::stringstream ss;
  EXPECT_EQ(errorOf([&] { he->save(ss); }),
            "This context cannot be saved, since loading it would fail: Invalid number of slots 1073741824 in a "
            "saved context: expected 1 to 1048576");
  EXPECT_TRUE(ss.str().empty());
}

TEST(HeContextSimTest, SecretKeyStreams)
{
  auto he = simulator();
  std::ostringstream seeds;
  // The refusal comes before any output, as the empty stream below shows.
  EXPECT_EQ(errorOf([&] { he->saveSecretKey(seeds, true); }),
            "this HeContext does not support secret key I/O using seeds");
  EXPECT_TRUE(seeds.str().empty());

  std::stringstream ctx, key;
  he->save(ctx);
  he->saveSecretKey(key);
  std::string keyBytes = key.str();

  auto loaded = loadHeContext(ctx);
  // The bytes are good and only the seedOnly argument disagrees with the flag stored in them.
  std::istringstream wrongFlag(keyBytes);
  EXPECT_EQ(errorOf([&] { loaded->loadSecretKey(wrongFlag, true); }),
            "expecting seedOnly=true, but the given stream has seedOnly=false");
  EXPECT_FALSE(loaded->hasSecretKey());

  // The key of one context is refused by another.
  auto other = simulator();
  std::stringstream otherCtx;
  other->save(otherCtx);
  auto otherLoaded = loadHeContext(otherCtx);
  std::istringstream foreign(keyBytes);
  EXPECT_THROW(otherLoaded->loadSecretKey(foreign), std::runtime_error);
  EXPECT_FALSE(otherLoaded->hasSecretKey());

  // Each istringstream starts from the kept bytes, because a refused load may already have read
  // part of its stream.
  std::istringstream right(keyBytes);
  loaded->loadSecretKey(right);
  EXPECT_TRUE(loaded->hasSecretKey());
}

TEST(HeContextSimTest, SecretKeyFilesAreOwnerOnlyAndNeverFollowALink)
{
  testutil::ScratchDir dir;
  auto he = simulator();
  std::string path = dir.path() + "/key.bin";
  he->saveSecretKeyToFile(path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds. 0600 is
  // read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is rewritten owner-only, whatever its mode was.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  he->saveSecretKeyToFile(path);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string target = dir.path() + "/elsewhere";
  std::string link = dir.path() + "/link.bin";
  // The link points to a file that doesn't exist. Writing through it would create that file, so
  // its absence below shows that nothing was written there.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THROW(he->saveSecretKeyToFile(link), std::runtime_error);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  std::stringstream ctx;
  he->save(ctx);
  auto loaded = loadHeContext(ctx);
  loaded->loadSecretKeyFromFile(path);
  EXPECT_TRUE(loaded->hasSecretKey());
}

TEST(HeContextSimTest, TileLoadersCheckTheClass)
{
  auto he = simulator();
  PTile p(*he);
  Encoder(*he).encode(p, 1.0);
  std::stringstream ss;
  p.save(ss);
  // The stream names the class it holds, so the mismatch is reported by name instead of plaintext
  // bytes being read as a ciphertext.
  EXPECT_EQ(errorOf([&] { loadCTile(*he, ss); }),
            "Expected input to contain an object of type CTile. Instead found PTile");
}

TEST(HeContextSimTest, SummaryPrint)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  auto he = simulator(req);
  std::ostringstream none;
  // VERBOSITY_NONE suppresses everything, the title included.
  he->debugPrint("title", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());

  std::ostringstream out;
  he->debugPrint("my context", VERBOSITY_REGULAR, out);
  std::string s = out.str();
  // rfind with position 0 can match at the very start alone, which makes this a check that the
  // output begins with the title.
  EXPECT_EQ(s.rfind("my context\n", 0), 0u);
  EXPECT_NE(s.find("Mockup context. Context id=" + std::to_string(he->getContextId()) +
                   " (WITH SECRET KEY)\n"),
            std::string::npos);
  EXPECT_NE(s.find("He configuration requirement:\n"), std::string::npos);
  EXPECT_NE(s.find("Default device: CPU0\n"), std::string::npos);
  EXPECT_NE(s.find("Min chain index for bootstrapping: " +
                   std::to_string(he->getMinChainIndexForBootstrapping()) +
                   "\nChain index after bootstrapping: " +
                   std::to_string(he->getChainIndexAfterBootstrapping()) + "\n"),
            std::string::npos);

  // The modulus chain shows only at the detailed level, and only where reported.
  EXPECT_EQ(s.find("Modulus chain"), std::string::npos);
  // The traits are a copy, so the change takes effect when they are handed back through
  // imitateTraits.
  HeTraits traits = he->getTraits();
  traits.setSupportsModulusChainReporting(true);
  he->imitateTraits(traits);
  // 1099511922689 is slightly above 2^40 = 1099511627776 and so needs 41 bits; 5 is 101 in binary,
  // 3 bits.
  he->setModulusChain(
      std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{1099511922689ULL, 5}));
  std::ostringstream regular, detailed;
  he->debugPrint("", VERBOSITY_REGULAR, regular);
  he->debugPrint("", VERBOSITY_DETAILED, detailed);
  EXPECT_EQ(regular.str().find("Modulus chain"), std::string::npos);
  std::string d = detailed.str();
  size_t at = d.find("Modulus chain:\n");
  ASSERT_NE(at, std::string::npos) << d;
  // Compared up to the end of the output, so the chain must also be the last thing printed.
  EXPECT_EQ(d.substr(at), "Modulus chain:\n [0]=1099511922689 (41 bits)\n [1]=5 (3 bits)\n");
}

TEST(HeContextSimTest, FileForms)
{
  testutil::ScratchDir dir;
  auto he = simulator(customRotations({1, 2}));
  PublicFunctions tooMuch = he->getPublicFunctions();
  tooMuch.setRotationSteps({3});
  std::string refused = dir.path() + "/refused.bin";
  // The public functions are checked before the file is opened for writing.
  EXPECT_THROW(he->saveToFile(refused, tooMuch), std::invalid_argument);
  EXPECT_NE(::access(refused.c_str(), F_OK), 0); // no file is left behind

  std::string path = dir.path() + "/context.bin";
  he->saveToFile(path);
  auto loaded = loadHeContextFromFile(path);
  EXPECT_EQ(loaded->getHeConfigRequirement(), he->getHeConfigRequirement());
  // Two ways to the same result: loadHeContextFromFile picks the class from the file, while
  // loadFromFile fills an object that already exists.
  MockupContext direct;
  direct.loadFromFile(path);
  EXPECT_EQ(direct.getContextId(), he->getContextId());

  Encoder enc(*he);
  CTile c(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{4, 5});
  enc.encrypt(c, p);
  c.saveToFile(dir.path() + "/c.bin");
  p.saveToFile(dir.path() + "/p.bin");
  EXPECT_EQ(Encoder(*loaded).decodeDouble(*loadPTileFromFile(*loaded, dir.path() + "/p.bin"))[1],
            5);
  auto lc = loadCTileFromFile(*loaded, dir.path() + "/c.bin");
  // The loaded context has not been given a secret key, so the ciphertext is checked by its chain
  // index and not by decryption.
  EXPECT_EQ(lc->getChainIndex(), c.getChainIndex());
  EXPECT_THROW(loadCTileFromFile(*loaded, dir.path() + "/p.bin"), std::runtime_error);
}

TEST(HeContextSimTest, BootstrapEvaluatorFacade)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  auto he = simulator(req);

  // Three of the four combinations of the two transform flags are accepted.
  for (bool coef2slot : {false, true}) {
    for (bool slot2coef : {false, true}) {
      // A copy for each round, so flags from one combination don't carry over to the next.
      BootstrapConfig config = he->getBootstrapConfig();
      config.useCoef2SlotFft = coef2slot;
      config.useSlot2CoefFft = slot2coef;
      // The refused combination is slot2coef without coef2slot; both, neither, or coef2slot alone
      // are fine.
      std::string expected = !coef2slot && slot2coef
                                 ? "!coef2slotViaFFT & slot2coefViaFFT not supported together"
                                 : "<no throw>";
      // The temporary exists just to run the constructor, where the flags are checked.
      EXPECT_EQ(errorOf([&] { BootstrapEvaluator(*he, config); }), expected)
          << coef2slot << slot2coef;
    }
  }

  // Operations a backend does not offer fail with the base's messages.
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, 1.0, 2);
  EXPECT_EQ(errorOf([&] { he->getBootstrapEvaluator().bootstrapMockup(c); }),
            "bootstrapMockup not implemented");
  EXPECT_EQ(he->getBootstrapEvaluator().getAbstractBootstrapEvaluator()
                .getMinChainIndexForBootstrapping(),
            he->getMinChainIndexForBootstrapping());

  // A context that cannot bootstrap CKKS is refused, whatever evaluator it is given.
  auto impl = he->createAbstractBootstrapEvaluator(he->getBootstrapConfig());
  // Changed after impl was created, so the refusal below concerns the context and not a missing
  // evaluator.
  HeTraits traits = he->getTraits();
  traits.setSupportsCKKSBootstrapping(false);
  he->imitateTraits(traits);
  EXPECT_EQ(errorOf([&] { BootstrapEvaluator(*he, he->getBootstrapConfig(), impl); }),
            "Expecting HeContext that supports CKKS Bootstrapping, and given Mockup-Mockup");
}

TEST(HeContextSimTest, HybridUseBootstrapsOnAGpuAndReturns)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  // A bootstrap is priced by the device it ran on.
  const std::map<std::string, int64_t> times = {{"time.bootstrap.8.4", 1},
                                                {"time_gpu.bootstrap.8.4", 100}};
  for (bool hybrid : {false, true}) {
    // A new context for each round gives statistics that hold this round's bootstrap alone.
    auto he = simulator(req);
    he->setDefaultDevice(DEVICE_CPU, 0, hybrid);
    CTile c(*he);
    // Encrypted at index 1, below the target index 4 that bootstrapping raises it to.
    Encoder(*he).encodeEncrypt(c, 1.0, 1);
    he->startOperationCountTrack();
    c.bootstrap();
    // The two prices tell where the work was done: 1 from the CPU entry, 100 from the GPU entry.
    // The 8.4 in the keys matches the 8 slots and the target index 4.
    EXPECT_EQ(he->getRunStats()->getOperationTotalCpuTime(times, RunStats::BOOTSTRAP, 0),
              hybrid ? 100 : 1);
    // With hybrid use the tile was on a GPU for the bootstrap, but it is back on the CPU
    // afterwards in both rounds.
    EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_CPU, 0));

    // A tile already on a GPU stays where it is.
    c.toDevice(DEVICE_GPU, 0);
    // The first bootstrap left the tile at index 4, so it is lowered to give the second one
    // something to raise.
    c.setChainIndex(1);
    c.bootstrap();
    EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_GPU, 0));
  }
}

TEST(HeContextSimTest, Registry)
{
  // A second prototype under a taken key is refused (and released), the first kept.
  EXPECT_EQ(errorOf([] { HeContext::internalRegisterContext(new MockupContext()); }),
            "Duplicate context Mockup_Mockup");
  // The names are tried in order, and one that isn't registered is passed over for the next.
  std::shared_ptr<HeContext> a = HeContext::create({"NoSuch_Backend", "Mockup_Mockup"});
  std::shared_ptr<HeContext> b = HeContext::getRegisteredHeContext("Mockup_Mockup");
  // Each call hands out an object of its own, uninitialised, so initialising one doesn't affect
  // the registered prototype or other callers.
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->isInitialized());
  EXPECT_EQ(a->getContextFileHeaderCode(), "Mockup_Mockup");
}

TEST(HeContextSimTest, ARefusedInitLeavesTheContextAsItWas)
{
  // Each requirement below breaks one rule and is otherwise the same as the good one used at the
  // end of the loop.
  HeConfigRequirement hybridOnGpu = HeConfigRequirement::insecure(8, 2, 40, 10);
  hybridOnGpu.defaultDevice = DEVICE_GPU;
  hybridOnGpu.hybridDeviceUtilization = true;
  HeConfigRequirement badSteps = HeConfigRequirement::insecure(8, 2, 40, 10);
  badSteps.publicFunctions.setRotationSteps({1});
  HeConfigRequirement noSlots = HeConfigRequirement::insecure(0, 2, 40, 10);
  HeConfigRequirement secure = HeConfigRequirement::insecure(8, 2, 40, 10);
  secure.securityLevel = 128;

  const std::vector<std::pair<std::string, HeConfigRequirement>> refused = {
      {"hybrid use on a GPU", hybridOnGpu},
      {"rotation steps without custom rotations", badSteps},
      {"no slots", noSlots},
      {"a security level", secure}};
  for (const bool empty : {false, true}) {
    for (const auto& [what, req] : refused) {
      // The empty context computes nothing and accepts any security level.
      if (empty && req.securityLevel != 0)
        continue;
      SCOPED_TRACE(std::string(empty ? "empty context, " : "simulator, ") + what);
      std::shared_ptr<HeContext> he;
      if (empty)
        he = std::make_shared<EmptyContext>();
      else
        he = std::make_shared<MockupContext>();
      // Taken before the refused init, so the comparison after it catches a field that was set
      // before the failing check.
      const SeenContext before = seenContext(*he);
      EXPECT_ANY_THROW(he->init(req));
      EXPECT_TRUE(seenContext(*he) == before);
      // The refusal left nothing that stops a good init.
      he->init(HeConfigRequirement::insecure(8, 2, 40, 10));
      EXPECT_EQ(he->slotCount(), 8);
    }
  }
}

// Every changed byte of a saved context is refused with a sentence, or loads: never an
// assertion that names a source file.
TEST(HeContextSimTest, AChangedByteOfASavedContextIsRefusedWithASentence)
{
  HeConfigRequirement bootstrappable = HeConfigRequirement::insecure(8, 6, 40, 10);
  bootstrappable.bootstrappable = true;
  bootstrappable.bootstrapConfig = BootstrapConfig();
  // The bootstrappable form is included so that the bytes of a bootstrap configuration are changed
  // too.
  for (const HeConfigRequirement& req : {HeConfigRequirement::insecure(8, 6, 40, 10), bootstrappable}) {
    std::stringstream ss;
    simulator(req)->save(ss);
    const std::string bytes = ss.str();
    for (size_t i = 0; i < bytes.size(); ++i)
      for (unsigned char change : {0x01, 0x80, 0xFF}) {
        std::string bad = bytes;
        // XOR with 0x01 flips the lowest bit, 0x80 the highest and 0xFF all eight, so the byte
        // differs from the original in all three rounds.
        bad[i] = static_cast<char>(bad[i] ^ change);
        std::istringstream in(bad);
        // A new target for each load, since one that loaded successfully would refuse the next
        // form as already initialised.
        MockupContext target;
        std::string error;
        try {
          target.load(in);
        } catch (const std::exception& e) {
          error = e.what();
        }
        // A load that succeeds leaves error empty and passes as well. Assertion messages carry the
        // source file and line, which ".cpp:" detects.
        EXPECT_EQ(error.find(".cpp:"), std::string::npos)
            << "byte " << i << " ^ " << int(change) << " (bootstrappable " << req.bootstrappable << "): " << error;
      }
  }
}
