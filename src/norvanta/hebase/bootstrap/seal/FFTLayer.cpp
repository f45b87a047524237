/*
 * Builds, plans, applies and stores one layer of a homomorphic Fourier transform, held as
 * coefficient vectors keyed by rotation offset. Coefficients become plaintexts, the plan is
 * derived from the offsets of those plaintexts, and applying the layer multiplies rotated copies
 * of the ciphertext by them and sums the products. The plan fields and the shifted flag tie these
 * steps together: once a plan with baby steps exists, encoding and loading both bring fresh
 * plaintexts to the shifted form, while storing converts a copy back. Parallel loops collect
 * exceptions in a catcher and rethrow them after the loop.
 */
#include "norvanta/hebase/bootstrap/seal/FFTLayer.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"
#include "norvanta/hebase/bootstrap/seal/impl/RotationPool.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

void writeInt32(std::ostream& out, int32_t v)
{
  unsigned char b[4];
  for (int i = 0; i < 4; ++i)
    b[i] = (unsigned char)(((uint32_t)v >> (8 * i)) & 0xff);
  out.write(reinterpret_cast<const char*>(b), 4);
  if (!out)
    throw std::runtime_error("Failed to write an FFT layer");
}

int32_t readInt32(std::istream& in)
{
  unsigned char b[4];
  in.read(reinterpret_cast<char*>(b), 4);
  if (in.gcount() != 4 || !in)
    throw std::runtime_error("Unexpected end of stream while reading an FFT layer");
  // Widening each byte to uint32_t before the shift matters: a byte of 128 or more moved up by 24
  // bits as a plain int would not fit the signed range.
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= (uint32_t)b[i] << (8 * i);
  return (int32_t)v;
}

// The representative of r mod n in (-n/2, n/2].
int centred(int r, int n)
{
  // With n = 8, r = 5 gives -3 and r = 4 stays 4, so the shorter direction is chosen and a half
  // turn counts as positive.
  int v = MathUtils::mod(r, n);
  return v > n / 2 ? v - n : v;
}

// Rotations a SEAL-style rotation by v costs with keys for the powers of two: the
// non-zero digits of its non-adjacent form.
int nafWeight(int v)
{
  v = std::abs(v);
  int w = 0;
  while (v != 0) {
    // An odd v ending in binary 01 loses 1 and one ending in 11 gains 1, which clears at least two
    // low bits. So 7 becomes 8 and then a single 1, weight 2, where plain binary would need three
    // rotations.
    if (v & 1) {
      v -= 2 - (v & 3);
      ++w;
    }
    v >>= 1;
  }
  return w;
}

// Rounds towards minus infinity for positive b, where plain division rounds towards zero:
// floorDiv(-7, 4) is -2, not -1. The planner needs this to place its first group at or below a
// negative jmin.
int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Backends whose plaintexts rotate exactly and cheaply: the SEAL backend permutes
// the encoded words, the clear simulator its values.
bool rotatesPlaintexts(const HeContext& he)
{
  const HeTraits& t = he.getTraits();
  return he.getLibraryName() == SEAL_LIBRARY_NAME || (t.isMockup() && !t.isDebug());
}

} // namespace

FFTLayer::FFTLayer(const SealBootstrapUtils& utils)
    : utils(utils), numSlots(utils.numSlots), verbose((int)utils.config.verbose)
{
}

std::vector<std::complex<double>>& FFTLayer::getCoefsForRot(int rot)
{
  // Reducing first lets -h and n - h share one vector, so contributions to the same rotation add
  // up.
  int r = MathUtils::mod(rot, numSlots);
  auto it = coefsPerRot.find(r);
  if (it == coefsPerRot.end())
    it = coefsPerRot.emplace(r, std::vector<std::complex<double>>(numSlots)).first;
  return it->second;
}

void FFTLayer::mergeWith(const FFTLayer& other, FFTLayer& result) const
{
  // Built aside so that result may be this layer or other.
  FFTLayer merged(utils);
  const int n = numSlots;
  struct Term
  {
    const std::vector<std::complex<double>>* c1;
    const std::vector<std::complex<double>>* c2;
    int rot2;
    std::vector<std::complex<double>>* target;
  };
  // The targets are inserted here, in serial code, because inserting into the map inside the
  // parallel loop would race. The pointers stay good while later terms add offsets, since map
  // nodes do not move.
  std::vector<Term> terms;
  for (const auto& [rot1, c1] : coefsPerRot)
    for (const auto& [rot2, c2] : other.coefsPerRot)
      terms.push_back({&c1, &c2, MathUtils::mod(rot2, n), &merged.getCoefsForRot(rot1 + rot2)});
  // Slices of the slots are independent; within one the terms add up in a fixed order.
#pragma omp parallel for schedule(static)
  for (int from = 0; from < n; from += 256)
    for (const Term& t : terms)
      for (int i = from; i < std::min(n, from + 256); ++i) {
        // This layer runs first, so output slot i of other reads slot i + rot2 of its result,
        // which in turn reads the input at i + rot2 + rot1. Both i and rot2 lie in [0, n), so one
        // subtraction is enough to wrap.
        const int j = i + t.rot2 < n ? i + t.rot2 : i + t.rot2 - n;
        (*t.target)[i] += (*t.c2)[i] * (*t.c1)[j];
      }
  result.coefsPerRot = std::move(merged.coefsPerRot);
}

void FFTLayer::encodeLayer(int chainIndex, double scale)
{
  std::vector<const std::pair<const int, std::vector<std::complex<double>>>*> entries;
  for (const auto& e : coefsPerRot)
    entries.push_back(&e);
  std::vector<PTile> plain(entries.size(), PTile(utils.he));
  OmpExceptionCatcher catcher;
#pragma omp parallel
  {
    Encoder enc(utils.he);
    enc.setDefaultScale(scale);
#pragma omp for schedule(dynamic)
    for (int i = 0; i < (int)entries.size(); ++i)
      catcher.run([&] { enc.encode(plain[i], entries[i]->second, chainIndex); });
  }
  catcher.rethrow();
  std::map<int, PTile> encoded;
  for (size_t i = 0; i < entries.size(); ++i)
    encoded.emplace(entries[i]->first, std::move(plain[i]));
  // Replacing the map only after the rethrow leaves the old plaintexts in place when an encoding
  // fails.
  encodedPerRot = std::move(encoded);
  shifted = false;
  // The DAG is built once; a layer encoded again keeps its plan, and its new
  // plaintexts take the shifted form at once.
  if (babyCount > 0)
    shiftPlaintexts();
}

void FFTLayer::createRotationDependencyMap()
{
  NorvantaTimer::ScopedPush section("createRotationDependencyMap");
  if (verbose > 0)
    std::cout << "creating dependency DAG" << std::endl;
  if (!rotationParent.empty())
    return;
  for (const auto& [k, p] : encodedPerRot) {
    if (k < 0)
      throw std::runtime_error("expecting positive rotations and got " + std::to_string(k));
    rotationParent.emplace(k, -1);
    rotationStep.emplace(k, -1);
    rotationLevel.emplace(k, -1);
  }
  planBabyGiantSteps();
  if (babyCount > 0) {
    // Only the baby offsets are rotated copies of the input.
    rotationParent.clear();
    rotationStep.clear();
    rotationLevel.clear();
    for (int b = 0; b < babyCount; ++b) {
      const int k = b * babyStride;
      rotationParent.emplace(k, -1);
      rotationStep.emplace(k, -1);
      rotationLevel.emplace(k, -1);
    }
  }
  // Offset 0 is the input itself and its own parent. It is added even when the layer has no
  // plaintext for it, because the search for the other offsets starts from it.
  rotationParent[0] = rotationStep[0] = rotationLevel[0] = 0;
  const int n = numSlots;
  const int total = (int)rotationParent.size();
  int reached = 1;
  int L = 0;
  // Breadth-first search by levels: reached counts the offsets that have a parent, and round L
  // extends those at level L by one power of two either way. Only offsets in the map serve as
  // stepping stones, so with n = 16 the set {0, 3} fails, while {0, 1, 3} gives 3 the parent 1 and
  // step 2.
  while (total >= 2 && reached < total) {
    int j = reached;
    auto consider = [&](int r, int c, int step) {
      auto it = rotationParent.find(c);
      if (it == rotationParent.end())
        return;
      if (it->second == -1) {
        it->second = r;
        rotationStep[c] = step;
        rotationLevel[c] = L + 1;
        ++j;
      } else if (std::abs(rotationStep[c]) > std::abs(step) && rotationLevel[c] == L + 1) {
        // Among parents of the same level the smaller step wins. With baby offsets 0 to 7, offset
        // 3 is first reached from 1 by 2 and then moves to parent 2 with step 1.
        it->second = r;
        rotationStep[c] = step;
      }
    };
    for (const auto& [r, parent] : rotationParent) {
      if (rotationLevel[r] != L || !(j < total && n > 1))
        continue;
      for (int d = 1; d < n && j < total; d *= 2) {
        consider(r, (r + d) % n, d);
        consider(r, ((r - d) % n + n) % n, -d);
      }
    }
    // A round that adds nothing would repeat for ever, so the search gives up here.
    if (j < total && j == reached) {
      std::cout << (total - reached) << " unreachable rotations in layer out of " << total
                << std::endl;
      throw std::runtime_error("unreachable rotations");
    }
    reached = j;
    ++L;
  }
  if (babyCount > 0)
    shiftPlaintexts();
  if (verbose > 0)
    std::cout << "done creating dependency DAG" << std::endl;
}

void FFTLayer::planBabyGiantSteps()
{
  babyCount = 0;
  babyStride = 0;
  giantStart = 0;
  const int n = numSlots;
  int direct = 0;
  int s = 0;
  for (const auto& [r, p] : encodedPerRot) {
    if (r <= 0 || r >= n)
      continue;
    ++direct;
    // r & -r is the lowest set bit, so the smallest one over the offsets is the largest power of
    // two dividing them all: 4, 12 and 24 give s = 4.
    const int low = r & -r;
    s = s == 0 ? low : std::min(s, low);
  }
  // Below this the split cannot halve the rotations.
  if (direct < 6 || (n & (n - 1)) != 0)
    return;
  // s is a power of two below n and so divides it exactly. Offsets are now counted in units of s,
  // and centring turns a wrapped one, such as 28 with n = 32 and s = 4, into -1.
  const int m = n / s;
  std::vector<int> js;
  for (const auto& [r, p] : encodedPerRot) {
    if (r < 0 || r >= n)
      return;
    js.push_back(centred(r / s, m));
  }
  const int jmin = *std::min_element(js.begin(), js.end());
  const int jmax = *std::max_element(js.begin(), js.end());
  const int span = jmax - jmin + 1;
  int best = direct;
  // Each power of two is tried as the baby count. For j from -7 to 7 there are 14 direct
  // rotations; B = 4 gives j0 = -8, four groups and a cost of 3 baby, 2 tree and 1 placing
  // rotation, 6 in all, while B = 2 and B = 8 cost 8 each and fail the halving test.
  for (int B = 2; B <= m && B < 2 * span; B *= 2) {
    // Aligning j0 to a multiple of B at or below jmin keeps j - j0 non-negative, so remainder and
    // quotient index babies and groups directly, and jmin falls in group 0.
    const int j0 = floorDiv(jmin, B) * B;
    const int groups = (jmax - j0) / B + 1;
    std::set<int> babies;
    std::vector<char> has(groups, 0);
    for (int j : js) {
      babies.insert((j - j0) % B);
      has[(j - j0) / B] = 1;
    }
    // As applyBabyGiantSteps: a tree of merges, then the last two halves, each
    // rotated to its place.
    int cost = (int)babies.size() - (int)babies.count(0);
    int t = 1;
    for (; 2 * t < groups; t *= 2)
      for (int g = 0; g + t < groups; g += 2 * t)
        if (has[g + t]) {
          cost += nafWeight(centred(t * B * s, n));
          // A merge fills group g even when it had no offsets of its own, and later rounds have to
          // count it.
          has[g] = 1;
        }
    cost += nafWeight(centred(j0 * s, n));
    if (t < groups && has[t])
      cost += nafWeight(centred((j0 + t * B) * s, n));
    // The split pays for its lesser parallelism only where it halves the rotations.
    if (2 * cost <= direct && cost < best) {
      best = cost;
      babyCount = B;
      babyStride = s;
      giantStart = j0 * s;
    }
  }
}

FFTLayer::Split FFTLayer::split(int r) const
{
  const int s = babyStride;
  // With s = 1, n = 64, B = 4 and giantStart = -8, offset 61 is centred to -3, so q = 5: group 1,
  // baby 1 and shift -4, and -4 + 1 gives back -3. q is non-negative for the offsets the plan was
  // made from.
  const int q = centred(r / s, numSlots / s) - giantStart / s;
  const int g = q / babyCount;
  return {g, (q % babyCount) * s, giantStart + g * babyCount * s};
}

void FFTLayer::moveSlots(PTile& p, int by,
                         const std::vector<std::complex<double>>* coefs) const
{
  if (rotatesPlaintexts(utils.he)) {
    p.rotate(by);
    return;
  }
  // The decoding error is far below the scale.
  const int n = numSlots;
  Encoder enc(utils.he);
  // Given coefficients spare the decoding and must be the unmoved values of p; without them the
  // current slots are decoded.
  std::vector<std::complex<double>> v = coefs ? *coefs : enc.decodeComplex(p);
  v.resize(n);
  std::vector<std::complex<double>> w(n);
  for (int k = 0; k < n; ++k)
    w[k] = v[MathUtils::mod(k + by, n)];
  enc.setDefaultScale(p.getScale());
  enc.encode(p, w, p.getChainIndex());
}

void FFTLayer::shiftPlaintexts()
{
  NorvantaTimer::ScopedPush section("shiftPlaintexts");
  if (shifted)
    return;
  std::vector<std::pair<const int, PTile>*> entries;
  for (auto& e : encodedPerRot)
    entries.push_back(&e);
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < (int)entries.size(); ++i)
    catcher.run([&] {
      const int r = entries[i]->first;
      auto it = coefsPerRot.find(r);
      // Rotating x by shift + b and multiplying by p equals rotating x by b, multiplying by p
      // moved by -shift, and then rotating the product by shift. The last rotation depends on the
      // group alone, so one serves the whole group.
      moveSlots(entries[i]->second, -split(r).shift,
                it != coefsPerRot.end() ? &it->second : nullptr);
    });
  catcher.rethrow();
  shifted = true;
}

void FFTLayer::applyBabyGiantSteps(CTile& c) const
{
  const int n = numSlots;
  std::vector<std::shared_ptr<CTile>> rotations(n);
  getAllRotationsOf(c, rotations);
  std::vector<std::vector<std::pair<int, int>>> members;
  for (const auto& [r, p] : encodedPerRot) {
    Split sp = split(r);
    if ((int)members.size() <= sp.group)
      members.resize(sp.group + 1);
    members[sp.group].emplace_back(r, sp.baby);
  }
  const int groups = (int)members.size();
  std::vector<CTile> acc(groups, CTile(utils.he));
  // Flags are char because vector<bool> packs them into shared words, and threads setting
  // neighbouring flags would race.
  std::vector<char> has(groups, 0);
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int g = 0; g < groups; ++g)
    catcher.run([&] {
      for (const auto& [r, b] : members[g]) {
        // A copy is taken because other groups may multiply the same baby rotation at the same
        // time.
        CTile t = b == 0 ? c : *rotations[b];
        t.multiplyPlainRaw(encodedPerRot.at(r));
        if (!has[g])
          acc[g] = std::move(t);
        else
          acc[g].add(t);
        has[g] = 1;
      }
    });
  catcher.rethrow();
  rotations.clear();
  // Group g + t holds the sum of its own groups rotated relative to g + t; one
  // rotation by t B s moves it next to group g.
  int t = 1;
  // With four groups the round t = 1 folds group 1 into 0 and 3 into 2, then the loop ends with t
  // = 2 and leaves groups 0 and 2 for the last step. For B = 4 and j0 = -8 those go to -8 s and 0,
  // so only one of them needs a rotation.
  for (; 2 * t < groups; t *= 2) {
    std::vector<int> pairs;
    for (int g = 0; g + t < groups; g += 2 * t)
      if (has[g + t])
        pairs.push_back(g);
    const int amount = centred(t * babyCount * babyStride, n);
#pragma omp parallel for schedule(dynamic)
    for (int i = 0; i < (int)pairs.size(); ++i)
      catcher.run([&] {
        const int g = pairs[i];
        // Group g + t is not read again, since later rounds touch only multiples of 2 t, so its
        // tile can be moved out.
        CTile x = std::move(acc[g + t]);
        if (amount != 0)
          x.rotate(amount);
        if (!has[g])
          acc[g] = std::move(x);
        else
          acc[g].add(x);
        has[g] = 1;
      });
    catcher.rethrow();
  }
  // The last two halves go straight to their places, side by side, instead of
  // one rotation joining them and another moving the sum.
  std::vector<std::pair<int, int>> last{{0, centred(giantStart, n)}};
  if (t < groups && has[t])
    last.emplace_back(t, centred(giantStart + t * babyCount * babyStride, n));
#pragma omp parallel for schedule(static)
  for (int i = 0; i < (int)last.size(); ++i)
    catcher.run([&] {
      if (last[i].second != 0)
        acc[last[i].first].rotate(last[i].second);
    });
  catcher.rethrow();
  CTile result = std::move(acc[0]);
  if (last.size() > 1)
    result.add(acc[last[1].first]);
  // c is written only here, so an exception thrown earlier leaves it as it was.
  c = std::move(result);
}

void FFTLayer::printDependencyDAG() const
{
  for (const auto& [r, parent] : rotationParent)
    std::cout << "[" << r << "]: from " << parent << " by " << rotationStep.at(r) << std::endl;
}

void FFTLayer::getAllRotationsOf(const CTile& c, std::vector<std::shared_ptr<CTile>>& out) const
{
  NorvantaTimer::ScopedPush section("getAllRotationsOf");
  if ((int)out.size() < numSlots)
    throw std::invalid_argument("getAllRotationsOf needs " + std::to_string(numSlots) +
                                " entries, got " + std::to_string(out.size()));
  // A node without a parent would never be queued and the workers would wait forever.
  auto check = [&](int k) {
    auto it = rotationParent.find(k);
    if (it == rotationParent.end() || it->second == -1 || k < 0 || k >= numSlots)
      throw std::runtime_error("The rotation dependency map of the layer does not reach rotation " +
                               std::to_string(k));
  };
  if (babyCount == 0)
    for (const auto& [k, p] : encodedPerRot)
      check(k);
  else
    for (int b = 0; b < babyCount; ++b)
      check(b * babyStride);
  if (verbose > 0)
    std::cout << "getAllRotationsOf:" << std::endl;
  // The lock covers only the copying and storing of pointers in out; the rotations run outside it
  // so that they can overlap.
  std::mutex outLock;
  auto compute = [&](int d) {
    int parent = rotationParent.at(d);
    std::shared_ptr<CTile> r;
    if (parent != 0) {
      std::shared_ptr<CTile> src;
      {
        std::lock_guard<std::mutex> g(outLock);
        src = out[parent];
      }
      r = std::make_shared<CTile>(*src);
      r->rotate(rotationStep.at(d));
    } else {
      // A child of 0 starts from the input, so its total rotation is the offset d itself and
      // out[0] is not read.
      r = std::make_shared<CTile>(c);
      r->rotate(d);
    }
    std::lock_guard<std::mutex> g(outLock);
    out[d] = std::move(r);
  };
  auto children = [&](int d, std::vector<int>& kids) {
    // The root is its own parent, so without k != d it would be listed as its own child.
    for (const auto& [k, parent] : rotationParent)
      if (k != d && parent == d)
        kids.push_back(k);
  };
  bootstrap_impl::runRotationPool((int)rotationParent.size(), 0, compute, children, verbose > 0);
  if (verbose > 0)
    std::cout << std::endl << "done creating rotations" << std::endl;
}

void FFTLayer::processCiphertextByLayer(CTile& c) const
{
  NorvantaTimer::ScopedPush section("processCiphertextByLayer");
  if (encodedPerRot.empty())
    throw std::runtime_error("empty layer");
  if (babyCount > 0) {
    // The plan outlives a reload of plaintexts, so the offsets are checked to be multiples of the
    // stride before they are split.
    bool match = shifted;
    for (const auto& [r, p] : encodedPerRot)
      match = match && r % babyStride == 0;
    if (!match)
      throw std::runtime_error("The shifted plaintexts of the layer do not match its offsets");
    applyBabyGiantSteps(c);
    return;
  }
  std::vector<std::shared_ptr<CTile>> rotations(numSlots);
  getAllRotationsOf(c, rotations);
  CTile acc(utils.he);
  for (const auto& [r, p] : encodedPerRot) {
    CTile t = r == 0 ? c : *rotations[r];
    t.multiplyPlainRaw(p);
    if (acc.isEmpty())
      acc = std::move(t);
    else
      acc.add(t);
  }
  c = std::move(acc);
}

void FFTLayer::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  out << "Layer " << title << " with " << encodedPerRot.size() << " rotations" << std::endl;
  if (verbosity == 0)
    return;
  Encoder enc(utils.he);
  for (const auto& [r, p] : encodedPerRot) {
    out << "rotation " << r;
    // Decoding is done only from verbosity 2 up, and it shows the form held, so under baby and
    // giant steps the values appear shifted.
    if (verbosity > 1) {
      out << " coefs = ";
      std::vector<std::complex<double>> v = enc.decodeComplex(p);
      for (int i = 0; i < numSlots && i < (int)v.size(); ++i)
        out << (i ? ", " : "") << v[i];
    }
    out << std::endl;
  }
}

void FFTLayer::storeEncodedLayerToFile(std::ostream& out) const
{
  // Each plaintext is saved (compressed) on its own thread into a buffer, in its
  // plain form; the buffers then go out in order.
  std::vector<const std::pair<const int, PTile>*> entries;
  for (const auto& e : encodedPerRot)
    entries.push_back(&e);
  std::vector<std::string> saved(entries.size());
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < (int)entries.size(); ++i)
    catcher.run([&] {
      std::ostringstream buffer;
      if (shifted) {
        // Moving by +shift undoes the earlier -shift on a copy, which leaves the layer ready for
        // use and keeps the stored form independent of the plan.
        PTile p = entries[i]->second;
        moveSlots(p, split(entries[i]->first).shift, nullptr);
        p.save(buffer);
      } else {
        entries[i]->second.save(buffer);
      }
      saved[i] = std::move(buffer).str();
    });
  catcher.rethrow();
  writeInt32(out, (int32_t)entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    writeInt32(out, entries[i]->first);
    BinIoUtils::writeString(out, saved[i]);
    std::string().swap(saved[i]);
    if (!out)
      throw std::runtime_error("Failed to write an FFT layer");
  }
}

void FFTLayer::loadEncodedLayerFromFile(std::istream& in)
{
  int32_t count = readInt32(in);
  if (count < 0 || count > numSlots)
    throw std::runtime_error("An FFT layer of " + std::to_string(numSlots) +
                             " slots cannot hold " + std::to_string(count) + " rotations");
  // No saved plaintext of this context is longer than its words at the top chain
  // index, with room for a header and a compression that did not pay.
  const int64_t maxLen =
      (int64_t)32 * numSlots * (utils.he.getTopChainIndex() + 2) + 65536;
  std::vector<int> offsets;
  std::vector<std::string> saved;
  std::set<int> seen;
  for (int32_t i = 0; i < count; ++i) {
    int32_t r = readInt32(in);
    // insert reports false for a repeated offset, which the emplace further down would otherwise
    // drop silently.
    if (r < 0 || r >= numSlots || !seen.insert(r).second)
      throw std::runtime_error("Bad rotation offset " + std::to_string(r) +
                               " in a stored FFT layer of " + std::to_string(numSlots) +
                               " slots");
    offsets.push_back(r);
    // For n = 8192 and a top chain index of 10 the length limit is 32 * 8192 * 12 + 65536 =
    // 3211264 bytes.
    saved.push_back(BinIoUtils::readString(in, maxLen));
  }
  std::vector<PTile> plain(offsets.size(), PTile(utils.he));
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < (int)offsets.size(); ++i)
    catcher.run([&] {
      std::istringstream bytes(std::move(saved[i]));
      plain[i].load(bytes);
      if (bytes.peek() != std::char_traits<char>::eof())
        throw std::runtime_error("A stored plaintext of rotation " + std::to_string(offsets[i]) +
                                 " holds bytes after its content");
      std::string().swap(saved[i]);
    });
  catcher.rethrow();
  std::map<int, PTile> loaded;
  for (size_t i = 0; i < offsets.size(); ++i)
    loaded.emplace(offsets[i], std::move(plain[i]));
  encodedPerRot = std::move(loaded);
  // The file holds the plain form, so the flag is cleared before shiftPlaintexts, which would
  // otherwise return at once.
  shifted = false;
  if (babyCount > 0)
    shiftPlaintexts();
}

} // namespace norvanta
