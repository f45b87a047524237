// Encrypted matrix products under SEAL: MatrixEvaluator::mult of two [64,64,2] tiles
// (two 64 x 64 products at once, 8192 slots) beside the raw SEAL operations it performs.
// The operations are counted by running the same product on the counting simulator
// (same slots, same depth, warm mask caches on both sides), by type and chain index;
// the reference replays exactly those counts as raw SEAL calls on SEAL objects of the
// same context at the same chain indices (a rotation counts its key switches, each
// replayed as a rotation by a step that has its own key). The two sides alternate, so
// that the machine's load reaches both alike. Target: ratio <= 1.2.
// Then the baby-step giant-step sigma transform (warm mask cache) beside the direct
// transform, which rotates by every diagonal and encodes every mask. Target: <= 0.3.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/hebase/seal/SealCkksContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/MatrixEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "BenchUtils.h"

#include <seal/seal.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

using namespace norvanta;

namespace {

constexpr int SLOTS = 8192;
constexpr int DEPTH = 3;

HeConfigRequirement requirement()
{
  return HeConfigRequirement(SLOTS, DEPTH, 40, 20);
}

DoubleTensor randomMatrices(unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1, 1);
  DoubleTensor t({64, 64, 2});
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = dist(gen);
  return t;
}

// SEAL objects at one chain index and the raw call of each counted operation type.
// Operations that change the scale write into a separate result, so that repeating
// them never runs out of room; the others work in place on a scratch ciphertext.
class RawOperations
{
public:
  RawOperations(const SealCkksContext& he, int chainIndex)
      : he(he), ev(he.getEvaluator()), encoder(he.getCkksEncoder()),
        at(he.getParmsId(chainIndex)), values(SLOTS), canMultiply(chainIndex > 0)
  {
    for (int i = 0; i < SLOTS; ++i)
      values[i] = std::sin(0.01 * i);
    scale = he.getAccurateScale(he.getTopChainIndex());
    seal::Plaintext topPlain;
    encoder.encode(values, he.getParmsId(he.getTopChainIndex()), scale, topPlain);
    encoder.encode(values, at, scale, plain);
    he.getEncryptor().encrypt(topPlain, x);
    he.getEncryptor().encrypt(topPlain, y);
    ev.mod_switch_to_inplace(x, at);
    ev.mod_switch_to_inplace(y, at);
    scratch = x;
    // Products need room for the doubled scale: none run at chain index 0.
    if (canMultiply) {
      ev.multiply(x, y, product);
      ev.relinearize(product, he.getRelinKeys(), relinearized);
    }
  }

  // Whether the type can be replayed here; false leaves it out of the reference.
  bool supports(RunStats::OperationType op) const
  {
    switch (op) {
    case RunStats::C_COPY:
    case RunStats::ADD_RAW:
    case RunStats::SUB_RAW:
    case RunStats::NEGATE:
    case RunStats::ADD_PLAIN_RAW:
    case RunStats::SUB_PLAIN_RAW:
    case RunStats::ROTATE:
    case RunStats::ENCODE:
      return true;
    case RunStats::MULTIPLY_RAW:
    case RunStats::SQUARE_RAW:
    case RunStats::MULTIPLY_PLAIN_RAW:
    case RunStats::RELINEARIZE:
    case RunStats::RESCALE_RAW:
      return canMultiply;
    default:
      return false;
    }
  }

  void run(RunStats::OperationType op)
  {
    switch (op) {
    case RunStats::C_COPY: result = x; break;
    case RunStats::ADD_RAW: ev.add_inplace(scratch, y); break;
    case RunStats::SUB_RAW: ev.sub_inplace(scratch, y); break;
    case RunStats::NEGATE: ev.negate_inplace(scratch); break;
    case RunStats::ADD_PLAIN_RAW: ev.add_plain_inplace(scratch, plain); break;
    case RunStats::SUB_PLAIN_RAW: ev.sub_plain_inplace(scratch, plain); break;
    case RunStats::ROTATE: ev.rotate_vector_inplace(scratch, 1, he.getGalKeys()); break;
    case RunStats::ENCODE: encoder.encode(values, at, scale, encoded); break;
    case RunStats::MULTIPLY_RAW: ev.multiply(x, y, result); break;
    case RunStats::SQUARE_RAW: ev.square(x, result); break;
    case RunStats::MULTIPLY_PLAIN_RAW: ev.multiply_plain(x, plain, result); break;
    case RunStats::RELINEARIZE: ev.relinearize(product, he.getRelinKeys(), result); break;
    case RunStats::RESCALE_RAW: ev.rescale_to_next(relinearized, result); break;
    default: break;
    }
  }

private:
  const SealCkksContext& he;
  const seal::Evaluator& ev;
  seal::CKKSEncoder& encoder;
  seal::parms_id_type at;
  std::vector<double> values;
  bool canMultiply;
  double scale = 1;
  seal::Plaintext plain, encoded;
  seal::Ciphertext x, y, scratch, product, relinearized, result;
};

} // namespace

int main()
{
  SealCkksContext he;
  he.init(requirement());
  MockupContext sim;
  sim.init(HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 20));

  const std::vector<int> tileShape = {64, 64, 2};
  const DoubleTensor pa = randomMatrices(1), pb = randomMatrices(2);
  auto encrypt = [&](const HeContext& ctx, const DoubleTensor& v) {
    CTileTensor t(ctx);
    TTEncoder(ctx).encodeEncrypt(t, TTShape(tileShape), v);
    return t;
  };
  const CTileTensor a = encrypt(he, pa), b = encrypt(he, pb);
  const CTileTensor sa = encrypt(sim, pa), sb = encrypt(sim, pb);
  MatrixEvaluator me(he, tileShape, false);
  MatrixEvaluator simMe(sim, tileShape, false);

  // The operations of one warm product, counted on the simulator.
  CTileTensor simRes(sim);
  simMe.mult(sa, sb, simRes);
  sim.startOperationCountTrack();
  simMe.mult(sa, sb, simRes);
  sim.stopOperationCountTrack();
  const RunStats& stats = *sim.getRunStats();

  std::printf("MatrixEvaluator::mult, [64,64,2] tiles, %d slots, SEAL (target ratio <= 1.2)\n",
              SLOTS);
  struct Step
  {
    RawOperations* raw;
    RunStats::OperationType op;
    int count;
  };
  std::vector<std::unique_ptr<RawOperations>> levels;
  std::vector<Step> replay;
  std::map<RunStats::OperationType, int> totals;
  for (int ci = 0; ci <= DEPTH; ++ci) {
    levels.push_back(std::make_unique<RawOperations>(he, ci));
    for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op) {
      const auto type = RunStats::OperationType(op);
      const int count = stats.getOperationCount(type, ci);
      if (count == 0)
        continue;
      if (!levels.back()->supports(type)) {
        std::printf("  (%s at chain index %d not replayed: left out)\n",
                    RunStats::operationTypeStrs[op].c_str(), ci);
        continue;
      }
      totals[type] += count;
      replay.push_back({levels.back().get(), type, count});
    }
  }
  for (const auto& [type, count] : totals)
    std::printf("  %-20s %6d\n", RunStats::operationTypeStrs[type].c_str(), count);

  CTileTensor res(he);
  const auto [ours, reference] = bench::alternatingMedianSeconds(
      [&] { me.mult(a, b, res); },
      [&] {
        for (const Step& s : replay)
          for (int i = 0; i < s.count; ++i)
            s.raw->run(s.op);
      },
      5);
  std::printf("%-32s norvanta %9.3f s   raw SEAL %9.3f s   ratio %.3f\n", "mult [64,64,2]", ours,
              reference, ours / reference);

  // Baby-step giant-step against direct sigma transforms of one tile.
  const CTile& tile = a.getTileByFlatIndex(0);
  const auto sigma = me.getSigmaDiags();
  MatrixEvaluator::PtileCache cache;
  int cacheChainIndex = -1;
  CTile out(he);
  const auto [bsgs, direct] = bench::alternatingMedianSeconds(
      [&] { me.linearTransformBsgs(tile, sigma, cache, cacheChainIndex, out); },
      [&] { me.linearTransform(tile, sigma, out); }, 3);
  std::printf("%-32s BSGS %9.3f s   direct %9.3f s   ratio %.3f (target <= 0.3)\n",
              "sigma transform, d = 64", bsgs, direct, bsgs / direct);
  return 0;
}
