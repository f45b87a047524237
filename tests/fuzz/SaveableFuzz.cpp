// Long-running random-mutation fuzzer of the saved-object loaders. Not part of the
// normal test run; build and run it with run_saveable_fuzz.sh (address and
// undefined-behaviour sanitizers on).
//
// usage: saveable_fuzz [seconds=300] [seed=1]
// Exits non-zero when a load takes longer than a second (a hang) or throws something
// other than a std::exception; the sanitizers abort on memory errors.

#include "hebase/utils/SaveableTestObjects.h"
#include "norvanta/circuit/Circuit.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/HeContext.h"

#ifdef NORVANTA_HAVE_LATTIGO
#include "norvanta/hebase/lattigo/LattigoContext.h"
#endif

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

using namespace norvanta;
using namespace norvanta_test;

int main(int argc, char** argv)
{
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);

  TestObject a(-1), b(STAND_IN_CONTEXT_ID);
  a.text = "abc";
  a.values = {1, 2, 3};
  b.number = 1 << 20;
  TestStoredObject c;
  c.addPart("x");
  c.addPart(std::string(300, 'y'));
  std::vector<std::string> pool{savedBytes(a), savedBytes(b), savedBytes(c), savedBytes(TestStoredObject())};
#ifdef NORVANTA_HAVE_LATTIGO
  // Saved lattigo contexts, small ones: without and with rotation keys.
  for (RotationSetType rot : {NO_ROTATIONS, CUSTOM_ROTATIONS}) {
    HeConfigRequirement req = HeConfigRequirement::insecure(1024, 1, 30, 10);
    req.publicFunctions.setRotate(rot);
    if (rot == CUSTOM_ROTATIONS)
      req.publicFunctions.setRotationSteps({1});
    LattigoContext he;
    he.init(req);
    std::ostringstream out;
    he.save(out);
    pool.push_back(out.str());
  }
#endif

  // A small recorded circuit: nodes with and without parameters, raw values,
  // labels, a tensor shape, a group and two eras.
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
    std::ostringstream out;
    cir.save(out);
    pool.push_back(out.str());
  }

  // The header reports go to std::cerr; keep the console readable.
  std::ostringstream sink;
  std::streambuf* oldCerr = std::cerr.rdbuf(sink.rdbuf());

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0, loaded = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; ++i, ++runs) {
      const std::string input = mutateSaved(pool[rng() % pool.size()], rng, pool);
      const auto start = Clock::now();
      try {
        std::istringstream in(input);
        // Every third input goes to the context loader.
        const bool ok = runs % 3 == 2 ? loadHeContext(in) != nullptr
                        : (runs % 3) ? Saveable::loadWithoutContext(in) != nullptr
                                     : Saveable::load(standInContext(), in) != nullptr;
        if (ok) {
          ++loaded;
          // Inputs that still load are good material for further mutation.
          if (pool.size() < 256)
            pool.push_back(input);
        }
      } catch (const std::exception&) {
      } catch (...) {
        std::cerr.rdbuf(oldCerr);
        std::cerr << "non-standard exception on run " << runs << std::endl;
        return 1;
      }
      if (Clock::now() - start > std::chrono::seconds(1)) {
        std::cerr.rdbuf(oldCerr);
        std::cerr << "a load took more than a second on run " << runs << std::endl;
        return 1;
      }
    }
    sink.str("");
  }
  std::cerr.rdbuf(oldCerr);
  std::cout << "saveable fuzz: " << runs << " inputs, " << loaded << " loaded, no failure"
            << std::endl;
  return 0;
}
