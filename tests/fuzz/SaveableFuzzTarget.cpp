// Fuzz target of the loaders of saved objects through real simulator contexts:
// every registered class (by class name through Saveable::load and
// Saveable::loadWithoutContext) and the context loader. The seeds are saved by the
// classes themselves at start-up. The simulator contexts have fixed ids, and the
// participant after key generation is kept with its messages (see FuzzState.h), so
// that the inputs replay in a new process.
//
// Selector byte: 0 loads into a single-party simulator context, 1 into a party of a
// multi-party setup after key generation, 2 into a party before key generation
// (where the messages of the first round arrive), 3 is the context loader, 4 the
// loader of the classes that need no context (circuits and their parts, profiles and
// measures), 5 loads into a bootstrappable simulator (AES keys).

#include "ai/TestLinear.h"
#include "ai/nn/NetArchBuilder.h"
#include "fuzz/FuzzState.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/FuzzUse.h"
#include "math/protocol/MultiPartyHarness.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/decision_tree/Crf.h"
#include "norvanta/ai/decision_tree/CrfPlain.h"
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreePlain.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/CtxtCacheDisk.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/circuit/Schedule.h"
#include "norvanta/db/Table.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTConvFilters.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/aes/AesHTable.h"
#include "norvanta/math/aes/AesKey.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

const std::vector<int> owners{1, 2, 3};

HeConfigRequirement aesRequirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(4, 30, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = 3;
  bs.targetChainIndex = 11;
  req.bootstrapConfig = bs;
  return req;
}

struct Contexts
{
  std::shared_ptr<HeContext> single = fixedIdSimulator(HeConfigRequirement::insecure(8, 3, 40, 10), 7654321);
  // AES keys are encrypted at the chain index that bootstrapping leaves.
  std::shared_ptr<HeContext> bootstrappable = fixedIdSimulator(aesRequirement(), 7654322);
  std::shared_ptr<HeContext> fresh = makeMockupParticipant(2, owners, 1, 3);
  // Participant 2 after key generation, and the saved bytes of every round's
  // messages: key generation gives the group a fresh id, which the messages carry.
  KeptContext<HeContext> party = keptContextWithInputs<HeContext>(
      "saveable-party", runKeyGeneration, [] { return HeContext::getRegisteredHeContext("Mockup_Mockup"); });

  static KeptContext<HeContext> runKeyGeneration()
  {
    MultiPartyHarness harness;
    std::vector<std::string> messages;
    for (int id : owners) {
      auto he = makeMockupParticipant(id, owners, 1, 3);
      harness.participants.push_back({id, he, std::make_shared<InitProtocol>(*he), {}, {}});
    }
    while (harness.needsAnotherRound()) {
      harness.runRound();
      for (const auto& p : harness.participants)
        messages.insert(messages.end(), p.outbox.begin(), p.outbox.end());
      harness.deliver();
    }
    return {harness.get(2).he, messages};
  }

  const HeContext& of(unsigned char selector)
  {
    switch (selector % 3) {
    case 0:
      return *single;
    case 1:
      return *party.he;
    default:
      return *fresh;
    }
  }
};

Contexts& contexts()
{
  static Contexts c;
  return c;
}

// Saved tiles and tile tensors of a context: an encrypted and an encoded ramp.
std::vector<std::string> savedTilesAndTensors(const HeContext& he)
{
  Encoder enc(he);
  const std::vector<double> ramp{0.5, -1, 2, 3.25, 4, 5, 6, 7};
  CTile c(he);
  enc.encodeEncrypt(c, ramp);
  PTile p(he);
  enc.encode(p, ramp, 1);
  std::string cBytes = saved(c);
  // The plain-value tile is registered too, but saves nothing itself: its seed is
  // the ciphertext tile's bytes under its class name.
  std::string mBytes = cBytes;
  const size_t at = mBytes.find("CTile");
  if (at != std::string::npos)
    mBytes.replace(at, 5, "MTile");
  // Tile tensors: six tiles of a 8x6 tensor.
  DoubleTensor values({8, 6});
  for (int i = 0; i < 48; ++i)
    values.at(i) = 0.25 * i - 3;
  CTileTensor ct(he);
  TTEncoder(he).encodeEncrypt(ct, TTShape({4, 2}), values);
  PTileTensor pt(he);
  TTEncoder(he).encode(pt, TTShape({4, 2}), values);
  // Convolution filters and biases over [1/1, 4~/2, 4~/2, */2].
  TTShape image;
  image.addDim(TTDim(1, 1));
  image.addDim(TTDim(4, 2).setInterleaved(true, 1));
  image.addDim(TTDim(4, 2).setInterleaved(true, 1));
  image.addDim(TTDim(1, 2, 2));
  TTConvConfig conv(he, image, 2, true);
  conv.imageDims[0].filterSize = 2;
  conv.imageDims[1].filterSize = 2;
  conv.setDefaultDims(true).setEncrypted(false);
  TTConvFilters filters(conv, std::make_shared<DoubleTensor>(std::vector<int>{2, 2, 1, 2}),
                        std::make_shared<DoubleTensor>(std::vector<int>{2}));
  return {cBytes, saved(p), mBytes, saved(ct), saved(pt), saved(filters)};
}

// A small recorded circuit: nodes with and without parameters, raw values,
// labels, a tensor shape, a group and two eras.
circuit::Circuit smallCircuit()
{
  circuit::Circuit cir;
  cir.startGroup("g", false);
  cir.addInputNode(1, 2, Device(DEVICE_CPU, 0), {{1, 0}, {0.5, -1}});
  auto rot = std::make_shared<circuit::RotateNode>(uint64_t(2));
  rot->param = -3;
  rot->addInputId(1);
  cir.addNode(rot);
  cir.addNode(std::make_shared<circuit::InputPtxtNode>(3, circuit::LeveledRawValues({{2, 0}}, 2)));
  auto mul = std::make_shared<circuit::MulPlainNode>(uint64_t(4));
  mul->addInputId(2);
  mul->addInputId(3);
  cir.addNode(mul);
  cir.endGroup("g");
  cir.addEra(std::make_shared<circuit::EraInfo>("layer", "dense"));
  cir.addNode(std::make_shared<circuit::ExtractMTileNode>(5, 1, 0));
  cir.setTensorMetadata("t", TTShape({4, 2}));
  cir.setLabelCtxt("out", 4);
  cir.uniteNodeMaps();
  cir.populateNodesToGroups();
  cir.populateGroupsToNodes();
  cir.buildEdges();
  return cir;
}

// The circuit, each of its nodes alone, and a schedule of it on two workers.
std::vector<std::string> savedCircuitParts()
{
  circuit::Circuit cir = smallCircuit();
  std::vector<std::string> out{saved(cir), saved(circuit::LeveledRawValues({{2, 0}, {0, 1}}, 2))};
  for (const auto& node : cir.getNodes())
    out.push_back(saved(*node));
  circuit::Schedule schedule;
  schedule.circuit = cir;
  schedule.workerMetadata = {circuit::WorkerMetadata(DEVICE_CPU, 0, 1 << 20),
                             circuit::WorkerMetadata(DEVICE_CPU, 1, 1 << 20)};
  schedule.workerAssignments = {{1, 2}, {3, 4, 5}};
  out.push_back(saved(schedule));
  return out;
}

// A profile with its measures, a tile layout and the options away from their
// defaults, and measures on their own.
std::vector<std::string> savedProfileParts()
{
  HeProfile profile;
  profile.heConfReq = HeConfigRequirement::insecure(64, 4, 40, 10);
  profile.measures.predictCpuTime = 1500000;
  profile.measures.usedRotations = {-2, 1, 4};
  profile.contextName = "Mockup_Mockup";
  profile.tileLayout = TTShape({8, 8});
  profile.modeName = "m";
  profile.optimalBatchSize = 8;
  profile.circuitOptimization = true;
  profile.lazyMode = LAZY_LOADING;
  profile.lazyLoadDir = "weights";
  return {saved(profile), saved(profile.measures)};
}

// An encrypted batch and data set, and the listings of both ciphertext caches.
std::vector<std::string> savedStores(const HeContext& he)
{
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{1, -2, 3});
  std::vector<std::string> out;
  DoubleTensor values({4, 2});
  for (int i = 0; i < 8; ++i)
    values.at(i) = i - 3.5;
  auto tensor = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*tensor, TTShape({4, 2}), values);
  EncryptedBatch batch(he);
  batch.addItem(tensor);
  batch.addItem(tensor);
  out.push_back(saved(batch));
  EncryptedData data(he);
  data.addBatch(batch);
  data.addBatch(batch);
  out.push_back(saved(data));
  circuit::CtxtCacheMem mem(he);
  mem.setByIdCopy(1, c);
  mem.setByIdCopy(7, c);
  mem.setByLabelCopy("x", c);
  out.push_back(saved(mem));
  // The tiles go to a scratch folder; the listing alone is the seed.
  std::string made = (std::filesystem::temp_directory_path() / "norvanta-fuzz-cache-XXXXXX").string();
  if (mkdtemp(made.data()) != nullptr) {
    {
      circuit::CtxtCacheDisk disk(he, made);
      disk.setByIdShare(1, std::make_shared<CTile>(c));
      disk.setByIdShare(7, std::make_shared<CTile>(c));
      std::shared_ptr<Tile> back;
      disk.getById(back, 1);
      out.push_back(saved(disk));
    }
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return out;
}

// A small model with encrypted weights, and its I/O encoder with the implementation
// embedded.
std::vector<std::string> savedModelAndIoEncoder(const HeContext& he)
{
  const HeProfile profile = HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({2, 4}), "linear", 0,
                                                     false, false, NONE, "Mockup_Mockup");
  testutil::TestLinear model(he);
  model.encode(*testutil::linearPlain(), profile);
  const HeProfile encrypted = HeProfile::createForTest(
      he.getHeConfigRequirement(), TTShape({2, 4}), "linear", 0, true, false, NONE, "Mockup_Mockup");
  testutil::TestLinear encryptedModel(he);
  encryptedModel.encodeEncrypt(*testutil::linearPlain(), encrypted);
  return {saved(model.createModelIoEncoder()), saved(encryptedModel),
          savedUnchecked(model.createModelIoEncoder()), savedUnchecked(encryptedModel)};
}

// A one-layer encrypted network: input [-1, 2] -> dense 2, checked and in the earlier form.
std::vector<std::string> savedNeuralNet(const HeContext& he)
{
  testutil::NetArch arch({-1, 2});
  arch.dense(arch.input, 2);
  const HeProfile profile =
      HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({2, 1, he.slotCount() / 2}),
                               "regular_3D", 2, true, false, NONE, "Mockup_Mockup");
  NeuralNet net(he);
  net.encodeEncrypt(*testutil::plainOf(arch.tc), profile);
  return {saved(net), savedUnchecked(net)};
}

// A random forest saved before and after fitting, and its plain form.
std::vector<std::string> savedForests(const HeContext& he)
{
  const std::vector<PredictorDescription> predictors = {
      PredictorDescription(CATEGORICAL, {0, 1, 2}), PredictorDescription(ORDINAL, {3, 4})};
  DoubleTensor x({4, 5}), y({4, 1});
  for (int s = 0; s < 4; ++s) {
    x.at(s, s % 3) = 1;
    x.at(s, 3 + s % 2) = 1;
    y.at(s, 0) = s / 2;
  }
  Crf forest(he);
  forest.setHyperParams(2, 2, predictors, 5);
  std::vector<std::string> out{saved(forest)};
  CTileTensor xc(he), yc(he);
  forest.encodeEncryptInput(xc, yc, x, y);
  forest.fit(xc, yc);
  out.push_back(saved(forest));
  out.push_back(saved(*forest.decryptDecode()));
  return out;
}

// A two-level decision tree and a two-class ensemble of two trees sharing a test,
// encoded on the simulator.
std::vector<std::string> savedTrees(const HeContext& he)
{
  const HeProfile profile = HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({he.slotCount(), 1}),
                                                     "DEFAULT", 0, false, false, NONE, "Mockup_Mockup");
  PlainModelHyperParams hp;
  hp.setNumberOfCachedNodes(4);
  auto treeJson = std::make_shared<std::istringstream>(
      R"({"n_features_": 4, "tree_": {"node_count": 3, "max_depth": 1, "nodes": [[1, 2, 1, 0.5, 0.4, 10, 10.0], [-1, -1, -2, -2.0, 0.0, 4, 4.0],)"
      R"( [-1, -1, -2, -2.0, 0.0, 6, 6.0]], "values": [[[5.0, 5.0]], [[3.0, 1.0]], [[2.0, 4.0]]]}})");
  DTreePlain plainTree;
  plainTree.init(hp, {treeJson}, {"t.json"});
  DTree tree(he);
  tree.encode(plainTree, profile);

  const std::string oneTree = R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1],)"
                              R"( "split_indices": [2, 0, 0], "split_conditions": [0.5, 0.3, -0.2],)"
                              R"( "tree_param": {"num_feature": "4", "num_nodes": "3"}})";
  auto ensembleJson = std::make_shared<std::istringstream>(R"({"learner": {"objective": {"name": "binary:logitraw"},)"
                                  R"( "learner_model_param": {"base_score": "5E-1"}, "gradient_booster":)"
                                  R"( {"model": {"tree_info": [0, 1], "trees": [)" +
                                  oneTree + ", " + oneTree + "]}}}}");
  XGBoostPlain plainEnsemble;
  plainEnsemble.init(hp, {ensembleJson}, {"m.json"});
  XGBoost ensemble(he, nullptr);
  ensemble.encode(plainEnsemble, profile);
  return {saved(tree), saved(ensemble)};
}

// One sample with the first column of every predictor set, and a prediction of it.
void predictOne(const CrfPlain& forest)
{
  // A loaded column count can be large; the sample is made only for small ones.
  if (forest.getNumInputCols() > 1000 || forest.getTrees().empty())
    return;
  DoubleTensor x({1, std::max(1, forest.getNumInputCols())});
  for (const auto& p : forest.getPredictorDescriptions())
    if (!p.cols.empty())
      x.at(0, *p.cols.begin()) = 1;
  DoubleTensor out;
  forest.predictProba(out, x);
  forest.predictCountAllTrees(out, x);
}

std::vector<std::string> seeds()
{
  Contexts& ctx = contexts();
  std::vector<std::string> out;
  for (const std::string& s : savedTilesAndTensors(*ctx.single))
    out.push_back(withSelector(0, s));
  for (const std::string& s : savedTilesAndTensors(*ctx.party.he))
    out.push_back(withSelector(1, s));
  // An AES hash-key table: one batch of 128 bit tiles behind a size that sets the count.
  AesHTable table(*ctx.single);
  table.heEncrypt(std::vector<uint8_t>(16, 7), 3);
  out.push_back(withSelector(0, saved(table)));
  for (const std::string& s : savedModelAndIoEncoder(*ctx.single))
    out.push_back(withSelector(0, s));
  for (const std::string& s : savedStores(*ctx.single))
    out.push_back(withSelector(0, s));
  for (const std::string& s : savedNeuralNet(*ctx.single))
    out.push_back(withSelector(0, s));
  // An encrypted table of two batches: a bit-encoded column, a real one, their masks.
  std::istringstream csv("age:HYBRID_BITWISE;4,price:NUM\n1,2.5\n-3,4\n5,0.5\n7,1\n2,2\n"
                         "6,3\n7,7\n1,1\n0,0\n");
  out.push_back(withSelector(0, saved(Table(*ctx.single, csv, false, true))));
  for (const std::string& s : savedForests(*ctx.single))
    out.push_back(withSelector(0, s));
  for (const std::string& s : savedTrees(*ctx.single))
    out.push_back(withSelector(0, s));
  AesKey key(*ctx.bootstrappable);
  key.heEncrypt(std::vector<uint8_t>(16, 5), false);
  out.push_back(withSelector(5, saved(key)));
  // A message goes with the context it loads into (the round decides).
  for (const std::string& m : ctx.party.inputs) {
    unsigned char selector = 2;
    for (unsigned char candidate : {2, 1}) {
      try {
        std::istringstream in(m);
        Saveable::load(ctx.of(candidate), in);
        selector = candidate;
        break;
      } catch (const std::exception&) {
      }
    }
    out.push_back(withSelector(selector, m));
  }
  std::ostringstream single, party;
  ctx.single->save(single);
  ctx.party.he->save(party);
  out.push_back(withSelector(3, single.str()));
  out.push_back(withSelector(3, party.str()));
  for (const std::string& c : savedCircuitParts())
    out.push_back(withSelector(4, c));
  for (const std::string& p : savedProfileParts())
    out.push_back(withSelector(4, p));
  return out;
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  const unsigned char selector = static_cast<unsigned char>(input[0]) % 6;
  std::istringstream in(input.substr(1));
  if (selector == 3)
    return loadHeContext(in) != nullptr;
  if (selector == 4)
    return Saveable::loadWithoutContext(in) != nullptr;
  const HeContext& he = selector == 5 ? *contexts().bootstrappable : contexts().of(selector);
  std::shared_ptr<Saveable> obj = Saveable::load(he, in);
  if (!obj)
    return false;
  // What loads must also be usable: a tile is decoded, decrypted when it can be.
  useLoaded(he, obj, selector == 0);
  // A forest decrypts into a plain forest, and a plain forest predicts.
  auto forest = std::dynamic_pointer_cast<Crf>(obj);
  if (forest && forest->isFitted() && selector == 0)
    predictOne(*forest->decryptDecode());
  if (auto plain = std::dynamic_pointer_cast<CrfPlain>(obj))
    predictOne(*plain);
  return true;
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
