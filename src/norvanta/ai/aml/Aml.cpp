/*
 * Spreads risk scores over a graph of money transfers while the scores stay encrypted. init copies
 * the graph and parameters from an AmlPlain and derives five tile layouts from the slot count;
 * fitImpl then sums the batches into allRisks, and fitEnd rewrites allRisks in place, once per
 * iteration. The calls must come in that order, since fitEnd needs the layouts and, when there are
 * iterations to run, at least one batch. Decrypting, exporting and saving read the same allRisks,
 * which is null until a batch or a loaded model supplies it.
 */
#include "norvanta/ai/aml/Aml.h"
#include "norvanta/ai/aml/AmlPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registeredAml = Saveable::registerLoader<Aml>("Aml");

} // namespace

Aml::Aml(const HeContext& he) : HeModel(he) {}

Aml::~Aml() = default;

// Halving the exponent and truncating keeps the result a power of two: 16384 slots give 2^7 = 128,
// while 8192 give 13 / 2 = 6.5, truncated to 6, so 64.
int Aml::squareRootNumSlotsFloor(int numSlots) const
{
  const int n = numSlots < 0 ? getHeContext().slotCount() : numSlots;
  return 1 << static_cast<int>(std::log2(static_cast<double>(n)) / 2);
}

// Dividing by the floor side makes the two sides multiply back to the slot count when that is a
// power of two: 8192 / 64 = 128, so the tile is 128 by 64.
int Aml::squareRootNumSlotsCeil(int numSlots) const
{
  const int n = numSlots < 0 ? getHeContext().slotCount() : numSlots;
  return n / squareRootNumSlotsFloor(n);
}

std::vector<ModelMode> Aml::getModelModes(const PlainModel&) const
{
  ModelMode mode;
  mode.name = "Default";
  mode.tileDims = 3;
  mode.inputsBatchDim = 2;
  mode.minNumSlots = -1;
  mode.degenerateDims = {2};
  return {mode};
}

// Needs numAccounts to be set already. Even iterations multiply blocks of h destinations by all N
// sources, [h, N, 1], and odd ones use the transposed [N, w, 1]. With 8 slots, w = 2 and h = 4, so
// 5 accounts take two even blocks or three odd ones.
void Aml::buildShapes(int numSlots)
{
  const int w = squareRootNumSlotsFloor(numSlots);
  const int h = squareRootNumSlotsCeil(numSlots);
  const TTShape base({h, w, 1});
  // The row of risks is repeated along dimension 0, so that one tile of it meets all h
  // destinations of an even block in a single multiplication.
  inputShape = base.getWithDuplicatedDim(0);
  inputShape.getDim(0).setOriginalSize(1);
  inputShape.getDim(1).setOriginalSize(numAccounts);
  evenMatrixShape = base;
  evenMatrixShape.setOriginalSizes({h, numAccounts, 1});
  oddMatrixShape = base;
  oddMatrixShape.setOriginalSizes({numAccounts, w, 1});
  evenChunkShape = base;
  evenChunkShape.setOriginalSizes({h, 1, 1});
  oddChunkShape = base.getWithDuplicatedDim(0);
  oddChunkShape.setOriginalSizes({1, w, 1});
}

void Aml::init(const PlainModel& plain, const HeProfile& profile, const PlainInputs&)
{
  const int n = profile.getHeConfigRequirement().numSlots;
  always_assert(getProfile().getLazyMode() == NONE);
  always_assert(isFitMode());
  const auto& amlPlain = dynamic_cast<const AmlPlain&>(plain);
  delta = amlPlain.delta;
  iterations = amlPlain.iterations;
  numAccounts = amlPlain.numAccounts;
  transactions = amlPlain.transactions;
  buildShapes(n);
  always_assert(inputsHeTensorMetadata.size() == 1);
  inputsHeTensorMetadata[0].ttShape = inputShape;
}

void Aml::fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata>)
{
  always_assert(inputs.size() == 1);
  // Checked here, before the first batch becomes the collected risks.
  if (&inputs[0]->getHeContext() != &getHeContext())
    throw std::invalid_argument("Aml::fitImpl - the risks belong to another HE context than the model");
  if (allRisks)
    allRisks->add(*inputs[0]);
  else
    allRisks = std::make_shared<CTileTensor>(*inputs[0]);
  if (isVerbose()) {
    std::cout << "Aml::fitImpl" << std::endl;
    inputs[0]->debugPrint("Received inputs", VERBOSITY_REGULAR, std::cout);
    allRisks->debugPrint("Updated Risks", VERBOSITY_REGULAR, std::cout);
  }
}

void Aml::requireRisks(const std::string& operation) const
{
  if (!allRisks)
    throw std::runtime_error("Aml::" + operation + " - no risks have been received yet: fit at least one batch first.");
}

// Each iteration computes (1 - delta) * risks + W * risks, where W[d][s] = delta * amount(s, d) /
// received[d]. Both terms are multiplied one block of destinations at a time and the results
// joined along dimension p. With delta 0.5 and transfers of 30 and 10 into one account, received
// is 40 and the weights are 0.375 and 0.125, which add up to delta.
void Aml::fitEnd()
{
  // Returns before requireRisks, so with no iterations a model without any batch is accepted and
  // collected risks stay the bare sum.
  if (iterations <= 0)
    return;
  requireRisks("fitEnd");
  const TTEncoder encoder(getHeContext(), NONE);
  // Per destination, its senders and its received total, gathered once: every block
  // of every iteration reads them.
  std::vector<std::vector<std::pair<int32_t, int32_t>>> incoming(numAccounts);
  std::vector<double> received(numAccounts, 0);
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations) {
      incoming[destination].emplace_back(source, amount);
      received[destination] += amount;
    }
  for (int t = 0; t < iterations; ++t) {
    if (isVerbose()) {
      std::cout << "Executing AML iteration #" << t << std::endl;
      allRisks->debugPrint("Risks", VERBOSITY_REGULAR, std::cout);
    }
    // Both terms need the risks from the start of the iteration, and the decay step overwrites
    // *allRisks before the transfer step runs.
    const CTileTensor prevRisks = *allRisks;
    // p is the dimension along which destinations lie; sources lie along 1 - p and are summed
    // away. It flips every iteration because each product comes out turned.
    const int p = t % 2;
    const TTShape& m = p == 0 ? evenMatrixShape : oddMatrixShape;
    const TTShape& z = p == 0 ? evenChunkShape : oddChunkShape;
    const int tileSize = m.getDim(p).getTileSize();
    // The last block may be partly filled: 5 accounts with a tile size of 4 give two blocks, the
    // second using u = 0 only, hence the o + u < numAccounts tests.
    const int numBlocks = MathUtils::integerDivisionCeil(numAccounts, tileSize);
    const std::vector<int> blockSizes = m.getOriginalSizes();
    auto element = [p](DoubleTensor& block, int u, int other) -> double& {
      return p == 0 ? block.at(u, other, 0) : block.at(other, u, 0);
    };

    std::vector<CTileTensor> parts;
    for (int k = 0; k < numBlocks; ++k) {
      const int o = k * tileSize;
      DoubleTensor block(blockSizes);
      // The decay goes through a diagonal matrix rather than a scalar, since the multiplication
      // also turns the vector into the layout of the transfer product, and the two are added
      // below.
      for (int u = 0; u < tileSize && o + u < numAccounts; ++u)
        element(block, u, o + u) = 1 - delta;
      PTileTensor plain(getHeContext());
      encoder.encode(plain, m, block, allRisks->getChainIndex());
      parts.push_back(allRisks->getMatrixMultiplication(plain, 1 - p));
    }
    *allRisks = CTileTensor::combineAlongDim(parts, p);
    allRisks->resizeOriginalDim(p, numAccounts);
    if (isVerbose())
      allRisks->debugPrint("Risks, after multiplying by (1-delta)", VERBOSITY_REGULAR, std::cout);

    // Takes the place of the product for a block without transfers, sparing a multiplication. It
    // is encrypted one chain index below prevRisks, to line up with the multiplied blocks it is
    // joined with.
    CTileTensor zeroBlock(getHeContext());
    encoder.encodeEncrypt(zeroBlock, z, DoubleTensor(z.getOriginalSizes()), prevRisks.getChainIndex() - 1);
    zeroBlock.setDimUnknown(1);
    parts.clear();
    for (int k = 0; k < numBlocks; ++k) {
      const int o = k * tileSize;
      DoubleTensor block(blockSizes);
      bool any = false;
      for (int u = 0; u < tileSize && o + u < numAccounts; ++u) {
        const int d = o + u;
        // An account that received nothing keeps a zero row, which leaves it only its decayed risk
        // and avoids dividing by zero.
        if (received[d] == 0)
          continue;
        for (const auto& [source, amount] : incoming[d]) {
          element(block, u, source) = delta / received[d] * amount;
          any = any || amount != 0;
        }
      }
      if (!any || delta == 0) {
        parts.push_back(zeroBlock);
        continue;
      }
      PTileTensor plain(getHeContext());
      encoder.encode(plain, m, block, prevRisks.getChainIndex());
      parts.push_back(prevRisks.getMultiplyPlainAndSum(plain, 1 - p));
    }
    CTileTensor product = CTileTensor::combineAlongDim(parts, p);
    product.resizeOriginalDim(p, numAccounts);
    allRisks->add(product);
    // An even iteration sums over dimension 1, so the result is cleared of unknown slots and
    // repeated along that dimension, ready for the blocks of w destinations in the odd iteration
    // that follows.
    if (p == 0) {
      allRisks->clearUnknowns();
      allRisks->duplicateOverDim(1);
    }
    if (isVerbose()) {
      product.debugPrint("Product of prevRisks and incomingWeightedTransactions", VERBOSITY_REGULAR, std::cout);
      allRisks->debugPrint("Risks, after adding the product above", VERBOSITY_REGULAR, std::cout);
    }
  }
}

HeModel::CInputs Aml::predictImpl(const CInputs&) const
{
  throw std::runtime_error("Aml::predictImpl - predict is not supported.");
}

std::map<int32_t, int32_t> Aml::getUsedTiles() const
{
  validateInit();
  if (!allRisks)
    return {};
  return {{allRisks->getChainIndex(), allRisks->getNumUsedTiles()}};
}

std::shared_ptr<PlainModel> Aml::decryptDecode() const
{
  requireRisks("decryptDecode");
  const TTEncoder encoder(getHeContext(), NONE);
  auto decoded = std::make_shared<const DoubleTensor>(encoder.decryptDecodeDouble(*allRisks));
  return getPlainModelFromDecodedInternals({decoded});
}

EncryptedData Aml::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  requireRisks("getEncryptedInternals");
  EncryptedBatch batch(getHeContext());
  batch.addItem(allRisks);
  EncryptedData res(getHeContext());
  res.markContent(EncryptedDataContent::INTERMEDIATE, "Aml::getEncryptedInternals");
  res.addBatch(batch);
  return res;
}

std::shared_ptr<PlainModel>
Aml::getPlainModelFromDecodedInternals(const std::vector<std::shared_ptr<const DoubleTensor>>& internals) const
{
  validateInit();
  validateFitMode();
  if (internals.size() != 1)
    throw std::invalid_argument("Aml::getPlainModelFromDecodedInternals - decoded internals are invalid.");
  PlainModelHyperParams hp;
  hp.setVerbose(isVerbose());
  hp.setAmlDelta(delta);
  hp.setAmlIterations(iterations);
  hp.setNumAccounts(numAccounts);
  hp.setTrainable(true);
  hp.fitHyperParams.setNumberOfIterations(getFitHyperParams().numberOfIterations());
  hp.fitHyperParams.setFitBatchSize(1);
  auto res = std::make_shared<AmlPlain>();
  // With no files given, AmlPlain::doInit checks the parameters and reads no CSV; the graph and
  // the risks are therefore assigned afterwards.
  res->init(hp, {}, {});
  res->transactions = transactions;
  res->risks = *internals[0];
  return res;
}

std::shared_ptr<PlainModel> Aml::getPlainModel() const
{
  return std::make_shared<AmlPlain>();
}

// The order of the writes is the format loadImpl reads back: parameters, the graph with a count
// before each list, a flag with the optional risks, then the five shapes.
void Aml::saveImpl(std::ostream& out) const
{
  validateInit();
  HeModel::saveImpl(out);
  BinIoUtils::writeDouble(out, delta);
  BinIoUtils::writeInt32(out, iterations);
  BinIoUtils::writeInt32(out, numAccounts);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(transactions.size()));
  for (const auto& [source, destinations] : transactions) {
    BinIoUtils::writeInt32(out, source);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(destinations.size()));
    for (const auto& [destination, amount] : destinations) {
      BinIoUtils::writeInt32(out, destination);
      BinIoUtils::writeInt32(out, amount);
    }
  }
  BinIoUtils::writeBool(out, isFitted());
  if (isFitted())
    allRisks->save(out);
  for (const TTShape* s : {&inputShape, &evenMatrixShape, &oddMatrixShape, &evenChunkShape, &oddChunkShape})
    s->save(out);
  BinIoUtils::checkStream(out, "Aml::saveImpl");
}

void Aml::loadImpl(std::istream& in)
{
  BaseLoad base = loadBase(in);
  const double newDelta = BinIoUtils::readDouble(in);
  const int32_t newIterations = BinIoUtils::readInt32(in);
  const int32_t accounts = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "Aml::loadImpl");
  // Written as a negated range test so that a NaN delta, which fails both comparisons, is refused
  // too.
  if (!(newDelta >= 0 && newDelta <= 1) || accounts < 1)
    throw std::runtime_error("Aml::loadImpl - the saved delta " + std::to_string(newDelta) +
                             " or number of accounts " + std::to_string(accounts) + " is invalid");
  // Account IDs are distinct keys below accounts, so no list can be longer than that; the bound
  // also keeps a damaged count from driving a long loop.
  auto readCount = [&in, accounts](const std::string& what) {
    const int32_t count = BinIoUtils::readInt32(in);
    BinIoUtils::checkStream(in, "Aml::loadImpl");
    if (count < 0 || count > accounts)
      throw std::runtime_error("Aml::loadImpl - the saved number of " + what + " " + std::to_string(count) +
                               " is outside [0, " + std::to_string(accounts) + "]");
    return count;
  };
  Transactions loaded;
  const int32_t numSources = readCount("source accounts");
  for (int32_t i = 0; i < numSources; ++i) {
    const int32_t source = BinIoUtils::readInt32(in);
    const int32_t numDestinations = readCount("destinations");
    for (int32_t j = 0; j < numDestinations; ++j) {
      const int32_t destination = BinIoUtils::readInt32(in);
      const int32_t amount = BinIoUtils::readInt32(in);
      BinIoUtils::checkStream(in, "Aml::loadImpl");
      AmlPlain::validateTransactionData(accounts, source, destination, amount);
      loaded[source][destination] = amount;
    }
  }
  std::shared_ptr<CTileTensor> risks;
  if (BinIoUtils::readBool(in))
    risks = Saveable::loadAndVerifyClass<CTileTensor>(getHeContext(), in, "CTileTensor");
  TTShape shapes[5];
  for (TTShape& s : shapes)
    s.load(in);
  BinIoUtils::checkStream(in, "Aml::loadImpl");
  // The propagation trusts its shapes: they must be the ones these accounts and the
  // profile's slot count give.
  const int32_t oldAccounts = numAccounts;
  // buildShapes works on the members, so the new account count is put in place for the comparison,
  // and the old values are kept for undoing it.
  numAccounts = accounts;
  const TTShape saved[5] = {inputShape, evenMatrixShape, oddMatrixShape, evenChunkShape, oddChunkShape};
  buildShapes(getProfile().getHeConfigRequirement().numSlots);
  const bool consistent = shapes[0] == inputShape && shapes[1] == evenMatrixShape &&
                          shapes[2] == oddMatrixShape && shapes[3] == evenChunkShape &&
                          shapes[4] == oddChunkShape;
  if (!consistent) {
    numAccounts = oldAccounts;
    inputShape = saved[0];
    evenMatrixShape = saved[1];
    oddMatrixShape = saved[2];
    evenChunkShape = saved[3];
    oddChunkShape = saved[4];
    throw std::runtime_error("Aml::loadImpl - the saved layouts do not match " + std::to_string(accounts) +
                             " accounts");
  }
  delta = newDelta;
  iterations = newIterations;
  transactions = std::move(loaded);
  allRisks = std::move(risks);
  base.keep();
}

} // namespace norvanta
