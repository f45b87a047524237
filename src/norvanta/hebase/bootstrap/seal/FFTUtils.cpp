/*
 * Builds the layers of the homomorphic transforms between slots and coefficients, one sparse layer
 * for each butterfly stage, and drives them through joining, encoding, planning, application and
 * storage. The calculate methods fill coefficient vectors, joinLayers composes the stages into two
 * layers, encodeLayers picks their scales, and createRotationDependencyMaps has to follow before a
 * ciphertext is processed. Loading stored layers replaces calculation, joining and encoding, but
 * not planning. The working state lives in the layers, not in this class.
 */
#include "norvanta/hebase/bootstrap/seal/FFTUtils.h"

#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/hebase/bootstrap/seal/SealBootstrapUtils.h"
#include "norvanta/base/CacheFiles.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace norvanta {

FFTUtils::FFTUtils(const SealBootstrapUtils& utils)
    : utils(utils), numSlots(utils.numSlots), generator(SealBootstrapUtils::slotGenerator),
      verbose((int)utils.config.verbose)
{
}

std::complex<double> FFTUtils::psi(int b, int i) const
{
  const int64_t n = numSlots;
  const int64_t M = 4 * n;
  // b has to divide n, which makes the division exact. For n = 8, b = 4 and generator 5, i = 1
  // gives 5 mod 16 = 5 and index 8 * 5 / 4 = 10 out of 4 n = 32.
  int64_t idx = (n * (int64_t)SealBootstrapUtils::powMod(generator, i, 4 * b) / b) % M;
  return utils.rootsOfUnity[idx];
}

void FFTUtils::calculateLayersCoef2Slot(std::vector<FFTLayer>& layers, double factor) const
{
  layers.clear();
  const int n = numSlots;
  for (int b = n; b >= 2; b /= 2) {
    const int h = b / 2;
    FFTLayer layer(utils);
    auto& c0 = layer.getCoefsForRot(0);
    auto& ch = layer.getCoefsForRot(h);
    // At b = n the offsets h and n - h coincide and both references name one vector. ch is written
    // in the lower half of a block and cnh in the upper half, so nothing collides.
    auto& cnh = layer.getCoefsForRot(n - h);
    // The whole factor goes into the first stage with an extra half. Together with the half in
    // each of the log2 n stages this makes factor / (2 n), so factor / 8 for n = 4.
    const double s = b == n ? factor * 0.5 : 1.0;
    for (int g = 0; g < n; g += b)
      for (int i = 0; i < h; ++i) {
        // The conjugate transpose of the butterfly (u, v) -> (u + p v, u + q v) of
        // slot-to-coefficient, halved: the encoding matrix is the conjugate transpose
        // of the decoding one. With the slots in powers of 5, q = -p and this is
        // also the inverse; with powers of 3 it is not at b = 2 (3 is not 5 mod 8).
        const int j = g + i;
        const double a = 0.5 * s;
        c0[j] += a;
        ch[j] += a;
        cnh[j + h] += a * std::conj(psi(b, i));
        c0[j + h] += a * std::conj(psi(b, i + h));
      }
    layers.push_back(std::move(layer));
  }
}

void FFTUtils::calculateLayersSlot2Coef(std::vector<FFTLayer>& layers, double factor) const
{
  layers.clear();
  const int n = numSlots;
  for (int b = 2; b <= n; b *= 2) {
    const int h = b / 2;
    FFTLayer layer(utils);
    auto& c0 = layer.getCoefsForRot(0);
    auto& ch = layer.getCoefsForRot(h);
    auto& cnh = layer.getCoefsForRot(n - h);
    const double f = b == n ? factor : 1.0;
    for (int g = 0; g < n; g += b)
      for (int i = 0; i < h; ++i) {
        // (u, v) -> (u + p v, u + q v): the two points of the stage.
        const int j = g + i;
        // Output j reads x[j] through offset 0 and x[j + h] through offset h; output j + h reaches
        // x[j] through offset n - h, as the sum wraps round to j.
        c0[j] += f;
        ch[j] += psi(b, i) * f;
        cnh[j + h] += f;
        c0[j + h] += psi(b, i + h) * f;
      }
    layers.push_back(std::move(layer));
  }
}

void FFTUtils::calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers, double factor) const
{
  layers.clear();
  const int n = numSlots;
  {
    FFTLayer first(utils);
    auto& c0 = first.getCoefsForRot(0);
    // Slot 0 keeps its initial zero, so this layer clears the first slot and passes the others
    // unchanged.
    for (int k = 1; k < n; ++k)
      c0[k] = 1.0;
    layers.push_back(std::move(first));
  }
  for (int b = 2; b <= n; b *= 2) {
    const int h = b / 2;
    FFTLayer layer(utils);
    auto& c0 = layer.getCoefsForRot(0);
    auto& ch = layer.getCoefsForRot(h);
    auto& cnh = layer.getCoefsForRot(n - h);
    for (int g = 0; g < n; g += b)
      for (int i = 0; i < h; ++i) {
        const int j = g + i;
        // The twiddles sit on the first input here instead of the second: (u, v) -> (p u + v, q u
        // + v).
        c0[j] += psi(b, i);
        ch[j] += 1.0;
        cnh[j + h] += psi(b, i + h);
        c0[j + h] += 1.0;
      }
    layers.push_back(std::move(layer));
  }
  FFTLayer last(utils);
  auto& c0 = last.getCoefsForRot(0);
  // The exchanged stages leave X^(N/2) in slot k, i s_k; dividing it out here, per
  // output slot, holds for every slot order (with powers of 5 it is a constant -i).
  for (int k = 0; k < n; ++k)
    c0[k] = factor * utils.zeta(k, 1 - n);
  layers.push_back(std::move(last));
}

void FFTUtils::joinLayers(std::vector<FFTLayer>& layers) const
{
  NorvantaTimer::ScopedPush section("joinLayers");
  const int L = (int)layers.size();
  if (L < 2)
    throw std::invalid_argument("joinLayers needs at least two layers, got " + std::to_string(L));
  // For 13 layers m = 5, giving joined layers of 6 and 7 stages; with two layers each half is a
  // single stage.
  const int m = L / 2 - 1;
  if (verbose > 0)
    std::cout << "Merging [" << 0 << "," << m << "], [" << m + 1 << "," << L - 1 << "]"
              << std::endl;
  auto compose = [&](int from, int to) {
    FFTLayer a = layers[from];
    FFTLayer b(utils);
    bool inA = true;
    // a and b take turns as source and target, and inA tells which holds the product so far.
    // Merging follows the order of application, which cannot be changed.
    for (int k = from + 1; k <= to; ++k) {
      if (inA)
        a.mergeWith(layers[k], b);
      else
        b.mergeWith(layers[k], a);
      inA = !inA;
    }
    return inA ? a : b;
  };
  FFTLayer first = compose(0, m);
  FFTLayer second = compose(m + 1, L - 1);
  layers.clear();
  layers.push_back(std::move(first));
  layers.push_back(std::move(second));
}

void FFTUtils::encodeLayers(std::vector<FFTLayer>& layers, int ci, bool exactScales) const
{
  NorvantaTimer::ScopedPush section("encodeLayers");
  const HeContext& he = utils.he;
  const bool sim = he.getTraits().isMockup() || he.getTraits().isDebugEmpty();
  const double S = he.getDefaultScale();
  std::vector<double> q;
  if (!sim) {
    std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
    for (uint64_t p : *chain)
      q.push_back((double)p);
  }
  for (int i = 0; i < (int)layers.size(); ++i) {
    // Outside the simulators and with exactScales, the S * S of layer 0 cancels the two divisions
    // by S in layer 1, so their scales multiply to q[ci] q[ci - 1] q[ci - 2] times the accurate
    // scale at ci - 3 over that at 0. ci therefore has to be at least 3.
    double scale;
    if (i == 0 && exactScales)
      scale = S * S;
    else if (sim)
      scale = S;
    else if (i == 1 && exactScales)
      scale = ((q.at(ci - 2) * he.getAccurateScale(ci - 3)) * q.at(ci - 1)) * q.at(ci) / S / S /
              he.getAccurateScale(0);
    else
      scale = he.getAccurateScale(ci - i);
    // All layers are encoded at the same ci, as applying a layer does not rescale the ciphertext.
    layers[i].encodeLayer(ci, scale);
  }
}

void FFTUtils::createRotationDependencyMaps(std::vector<FFTLayer>& layers) const
{
  for (FFTLayer& l : layers)
    l.createRotationDependencyMap();
}

void FFTUtils::processCiphertextByLayers(const std::vector<FFTLayer>& layers, CTile& c) const
{
  NorvantaTimer::ScopedPush section("processCiphertextByLayers");
  if (verbose > 0)
    std::cout << "Processing ciphertext by FT layers" << std::endl;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (verbose > 0)
      std::cout << "Processing ciphertext by FT layer " << i << std::endl;
    layers[i].processCiphertextByLayer(c);
  }
  if (verbose > 0)
    std::cout << "Done processing ciphertext by FT layers" << std::endl;
}

void FFTUtils::printLayers(const std::vector<FFTLayer>& layers) const
{
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i].debugPrint("----- layer-" + std::to_string(i), 0, std::cout);
    std::cout << std::endl;
  }
}

void FFTUtils::storeEncodedLayersToFile(const std::vector<FFTLayer>& layers,
                                        const std::string& path) const
{
  // The file carries no layer count, and the loader reads exactly two.
  if (layers.size() != 2)
    throw std::invalid_argument("Expected two joined FFT layers to store, got " +
                                std::to_string(layers.size()));
  if (verbose > 0)
    std::cout << "storing encoding FFT layers in " << path << std::endl;
  writeFileAtomically(path, [&](std::ostream& out) {
    layers[0].storeEncodedLayerToFile(out);
    layers[1].storeEncodedLayerToFile(out);
  });
  if (verbose > 0)
    std::cout << "encoding FFT layers stored" << std::endl;
}

bool FFTUtils::loadEncodedLayersFromFile(std::vector<FFTLayer>& layers,
                                         const std::string& path) const
{
  NorvantaTimer::ScopedPush section("loadEncodedLayersFromFile");
  if (!FileUtils::fileExists(path))
    return false;
  if (verbose > 0)
    std::cout << "loading encoding FFT layers from " << path << std::endl;
  // Collecting aside keeps the caller's layers when reading throws.
  std::vector<FFTLayer> loaded;
  readFile(path, [&](std::istream& in) {
    for (int i = 0; i < 2; ++i) {
      FFTLayer l(utils);
      l.loadEncodedLayerFromFile(in);
      loaded.push_back(std::move(l));
    }
  });
  layers = std::move(loaded);
  return true;
}

} // namespace norvanta
