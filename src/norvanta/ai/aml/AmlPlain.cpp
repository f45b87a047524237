/*
 * Propagates account risk over a transfer graph in the clear, giving the result that the encrypted
 * Aml can be compared with. doInit takes the parameters and, when a CSV file is given, fills
 * transactions through readTransactions, which has each row checked by validateTransactionData.
 * fitImpl then reduces the input with preprocess, iterates over the graph and stores the outcome
 * in risks. Setup has to come before fitting, since numAccounts sizes the working vectors and
 * bounds the IDs used as indexes.
 */
#include "norvanta/ai/aml/AmlPlain.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/aml/Aml.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/CsvMatrix.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registeredAmlPlain = [] {
  PlainModelRegistry::setFactory(PlainModelFamily::AML, [] { return std::make_shared<AmlPlain>(); });
  return true;
}();

const std::string INVALID_DATA = "AmlPlain::readTransactions - invalid transaction data. Source account ID: ";

// Tests the truncated value, because the later cast truncates as well: 2147483647.5 passes and
// 2147483648 does not. NaN and infinities fail, as casting them or an out-of-range value would be
// undefined.
bool isInt32(double v)
{
  return std::isfinite(v) && std::trunc(v) >= std::numeric_limits<int32_t>::min() &&
         std::trunc(v) <= std::numeric_limits<int32_t>::max();
}

} // namespace

AmlPlain::~AmlPlain() = default;

void AmlPlain::doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                      const std::vector<std::string>& files)
{
  delta = hyperParams.amlDelta();
  iterations = hyperParams.amlIterations();
  numAccounts = hyperParams.numAccounts();
  // The negated form also refuses NaN, and snprintf cuts a very long number to the buffer.
  if (!(delta >= 0 && delta <= 1)) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%f", delta);
    throw std::invalid_argument("AmlPlain::doInit - Invalid delta. Supported range is [0,1]. Given delta: " +
                                std::string(buf));
  }
  if (numAccounts < 1)
    throw std::invalid_argument("AmlPlain::doInit - Invalid numAccounts. Given numAccounts: " +
                                std::to_string(numAccounts));
  // Without a file the graph is left as it is; Aml relies on this when it rebuilds a plain model
  // and assigns the transactions itself.
  if (files.empty())
    return;
  if (files.size() > 1)
    throw std::invalid_argument("AmlPlain::doInit - more than 1 file was given. This is not supported.");
  const std::string ext = FileUtils::extractExtension(files[0]);
  if (ext != ".csv")
    throw std::invalid_argument(
        "AmlPlain::doInit - a non CSV file was given. This is not supported. Given file type: " + ext);
  readTransactions(*streams.at(0));
}

// Static and given the account count, so that Aml::loadImpl can apply the same rule before it
// stores the loaded count. An amount of 0 is accepted.
void AmlPlain::validateTransactionData(int32_t accounts, int32_t source, int32_t destination, int32_t amount)
{
  if (source < 0 || source >= accounts || destination < 0 || destination >= accounts || amount < 0)
    throw std::invalid_argument(INVALID_DATA + std::to_string(source) + ". Destination account ID: " +
                                std::to_string(destination) + ". Amount: " + std::to_string(amount));
}

void AmlPlain::readTransactions(std::istream& in)
{
  const DoubleTensor rows = readMatrixFromCsvStream(in, false);
  if (rows.order() != 2 || rows.getDimSize(1) != 3)
    throw std::invalid_argument("AmlPlain::readTransactions - invalid transaction CSV file. Expecting file with 3 "
                                "columns (source account ID, destination account ID, amount).");
  for (int r = 0; r < rows.getDimSize(0); ++r) {
    const double s = rows.at(r, 0), d = rows.at(r, 1), a = rows.at(r, 2);
    // A value that does not convert to int32 is reported as it was read.
    if (!isInt32(s) || !isInt32(d) || !isInt32(a)) {
      std::ostringstream msg;
      msg << INVALID_DATA << s << ". Destination account ID: " << d << ". Amount: " << a;
      throw std::invalid_argument(msg.str());
    }
    const auto source = static_cast<int32_t>(s);
    const auto destination = static_cast<int32_t>(d);
    const auto amount = static_cast<int32_t>(a);
    validateTransactionData(numAccounts, source, destination, amount);
    transactions[source][destination] = amount;
  }
}

// Works on a copy, so the caller's tensor keeps its batch dimension: [1, N, 4] comes back as [1,
// N, 1] with four risks added per account.
PlainModel::Inputs AmlPlain::preprocess(const Inputs& inputs) const
{
  always_assert(inputs.size() == 1);
  auto allRisks = std::make_shared<DoubleTensor>(*inputs[0]);
  always_assert(allRisks->getShape().at(1) == numAccounts);
  allRisks->sumOverDim(2);
  return {allRisks};
}

// Starts from the input, not from earlier risks. Take delta 0.5, risks 1, 0, 0 and transfers of 30
// from 0 to 2 and 10 from 1 to 2: account 2 has received 40 and gets 1 * 0.5 * 30 / 40 = 0.375,
// account 0 falls to 0.5 as nobody pays it, and account 1 stays 0.
void AmlPlain::fitImpl(const Inputs& inputs)
{
  validateInit();
  DoubleTensor r = *preprocess(inputs).at(0);
  // Each destination's received total; the transfers stay sparse, so an iteration costs
  // one pass over them rather than a dense N x N product.
  std::vector<double> received(numAccounts, 0);
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations)
      received[destination] += amount;
  for (int t = 0; t < iterations; ++t) {
    // A separate vector keeps the old risks readable until every transfer has been applied.
    std::vector<double> next(numAccounts);
    for (int j = 0; j < numAccounts; ++j)
      next[j] = (1 - delta) * r.at(0, j, 0);
    for (const auto& [source, destinations] : transactions)
      for (const auto& [destination, amount] : destinations)
        if (received[destination] > 0)
          next[destination] += r.at(0, source, 0) * delta * amount / received[destination];
    for (int j = 0; j < numAccounts; ++j)
      r.at(0, j, 0) = next[j];
  }
  // The encrypted vector changes between row and column in each iteration, so an odd count ends as
  // a column; taking the same shape here lets compareWeights set the two side by side.
  if (iterations > 0 && iterations % 2 == 1)
    r.reshape({numAccounts, 1, 1});
  risks = r;
}

PlainModel::Outputs AmlPlain::predictImpl(const Inputs&) const
{
  throw std::runtime_error("AmlPlain::predictImpl - predict is not supported.");
}

std::vector<PlainShape> AmlPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(isFitMode());
  return {PlainShape({1, numAccounts, -1}, 2)};
}

std::shared_ptr<HeModel> AmlPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<Aml>(he);
}

void AmlPlain::compareWeights(const PlainModel& other, bool verbose, double eps) const
{
  const auto& o = dynamic_cast<const AmlPlain&>(other);
  const double mse = o.risks.assertEquals(risks, "Comparing trained risks and expected risks", eps, false);
  if (verbose)
    std::cout << "Mean squared error of HE compared to plain: " << mse << std::endl;
}

// Lists the whole graph at every level but VERBOSITY_NONE, which can be long; the risks are not
// printed.
void AmlPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AmlPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  out << "Delta: " << delta << std::endl;
  out << "Transactions data:" << std::endl;
  out << "Source\t\tDestination\t\tAmount" << std::endl;
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations)
      out << source << "\t\t" << destination << "\t\t" << amount << std::endl;
}

} // namespace norvanta
