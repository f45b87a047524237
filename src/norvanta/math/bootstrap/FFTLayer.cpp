/*
 * Applies one sparse step of a slot transform to a ciphertext as a sum of rotated copies times
 * plaintext vectors. Coefficients are gathered per rotation offset and encoded into plaintexts,
 * and the encoded offsets are linked into a tree in which a copy is rotated from another copy
 * already made. Processing fills that tree with a worker pool, then multiplies and sums. Each
 * stage reads the maps left by the one before, and replacing the coefficients does not refresh the
 * plaintexts or the tree. Only the plaintexts are stored and loaded, so the tree has to be built
 * after loading.
 */
#include "norvanta/math/bootstrap/FFTLayer.h"

#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/math/MathUtils.h"
#include "norvanta/math/bootstrap/SealBootstrapUtils.h"
#include "norvanta/math/bootstrap/impl/RotationPool.h"

#include <cstdint>
#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// Bytes go out lowest first whatever the byte order of the host, which readInt32 relies on: 258 is
// written as 2, 1, 0, 0.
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
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= (uint32_t)b[i] << (8 * i);
  return (int32_t)v;
}

} // namespace

// utils is kept by reference and must outlive the layer.
FFTLayer::FFTLayer(const SealBootstrapUtils& utils)
    : utils(utils), numSlots(utils.numSlots), verbose((int)utils.config.verbose)
{
}

std::vector<std::complex<double>>& FFTLayer::getCoefsForRot(int rot)
{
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
  for (const auto& [rot1, c1] : coefsPerRot)
    for (const auto& [rot2, c2] : other.coefsPerRot) {
      std::vector<std::complex<double>>& t = merged.getCoefsForRot(rot1 + rot2);
      // This layer gives y[k] = c1[k] x[k + rot1], and other then reads y at i + rot2, hence the
      // shifted index into c1. Different pairs may land on one offset, so products are added: on 8
      // slots 6 + 5 and 1 + 2 both reach 3.
      for (int i = 0; i < n; ++i)
        t[i] += c2[i] * c1[MathUtils::mod(i + rot2, n)];
    }
  result.coefsPerRot = std::move(merged.coefsPerRot);
}

void FFTLayer::encodeLayer(int chainIndex, double scale)
{
  Encoder enc(utils.he);
  enc.setDefaultScale(scale);
  std::map<int, PTile> encoded;
  for (const auto& [rot, coefs] : coefsPerRot) {
    PTile p(utils.he);
    enc.encode(p, coefs, chainIndex);
    encoded.emplace(rot, std::move(p));
  }
  encodedPerRot = std::move(encoded);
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
    // -1 marks an offset not reached yet; offset 0, the unrotated input, is the only one that
    // starts out reached.
    rotationParent.emplace(k, -1);
    rotationStep.emplace(k, -1);
    rotationLevel.emplace(k, -1);
  }
  rotationParent[0] = rotationStep[0] = rotationLevel[0] = 0;
  const int n = numSlots;
  const int total = (int)encodedPerRot.size();
  int reached = 1;
  int L = 0;
  // Breadth-first search: pass L links unreached offsets to those of level L by plus or minus a
  // power of two, so an offset is reached in as few rotations as the encoded offsets allow.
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
        // A shorter step wins, but only within the level being built, so no depth changes. With
        // offsets 0, 1, 4, 5, 6 of 16 slots, 5 is first reached from 1 by 4 and then moved to 4 by
        // 1.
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
    // A pass that adds nothing would repeat forever, so the search gives up here.
    if (j < total && j == reached) {
      std::cout << (total - reached) << " unreachable rotations in layer out of " << total
                << std::endl;
      throw std::runtime_error("unreachable rotations");
    }
    reached = j;
    ++L;
  }
  if (verbose > 0)
    std::cout << "done creating dependency DAG" << std::endl;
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
  for (const auto& [k, p] : encodedPerRot) {
    auto it = rotationParent.find(k);
    if (it == rotationParent.end() || it->second == -1 || k < 0 || k >= numSlots)
      throw std::runtime_error("The rotation dependency map of the layer does not reach rotation " +
                               std::to_string(k));
  }
  if (verbose > 0)
    std::cout << "getAllRotationsOf:" << std::endl;
  std::mutex outLock;
  auto compute = [&](int d) {
    int parent = rotationParent.at(d);
    std::shared_ptr<CTile> r;
    // Children of offset 0 are rotated straight from c; others start from the parent's copy, which
    // the pool must have finished first. The lock covers only the pointer exchange with out, so
    // the rotations themselves can run in parallel.
    if (parent != 0) {
      std::shared_ptr<CTile> src;
      {
        std::lock_guard<std::mutex> g(outLock);
        src = out[parent];
      }
      r = std::make_shared<CTile>(*src);
      r->rotate(rotationStep.at(d));
    } else {
      r = std::make_shared<CTile>(c);
      r->rotate(d);
    }
    std::lock_guard<std::mutex> g(outLock);
    out[d] = std::move(r);
  };
  auto children = [&](int d, std::vector<int>& kids) {
    // Offset 0 is its own parent, and without k != d it would be queued again as its own child.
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
  // Indexed by offset; entries for offsets outside the tree stay null.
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
  // c is replaced only after the last term, because the offset 0 term needs the original and an
  // exception on the way must leave c as it was.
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
  writeInt32(out, (int32_t)encodedPerRot.size());
  for (const auto& [r, p] : encodedPerRot) {
    writeInt32(out, r);
    p.save(out);
  }
}

void FFTLayer::loadEncodedLayerFromFile(std::istream& in)
{
  int32_t count = readInt32(in);
  std::map<int, PTile> loaded;
  // Tested before the loop, as distinct offsets in [0, n) can never number more than n.
  if (count > numSlots)
    throw std::runtime_error("An FFT layer of " + std::to_string(numSlots) +
                             " slots cannot hold " + std::to_string(count) + " rotations");
  for (int32_t i = 0; i < count; ++i) {
    int32_t r = readInt32(in);
    if (r < 0 || r >= numSlots || loaded.count(r))
      throw std::runtime_error("Bad rotation offset " + std::to_string(r) +
                               " in a stored FFT layer of " + std::to_string(numSlots) +
                               " slots");
    PTile p(utils.he);
    p.load(in);
    loaded.emplace(r, std::move(p));
  }
  encodedPerRot = std::move(loaded);
}

} // namespace norvanta
