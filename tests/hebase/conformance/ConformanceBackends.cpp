#include "hebase/conformance/ConformanceBackends.h"

#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/hebase/mockup/DebugContext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#ifdef NORVANTA_HAVE_OPENFHE
#include "norvanta/hebase/openfhe/OpenFheBgvContext.h"
#endif

#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace norvanta::conformance {

namespace {

bool longMode()
{
  const char* v = std::getenv("NORVANTA_TEST_LONG");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

HeConfigRequirement requirement(int slots, int depth, int frac, int integer, int securityLevel)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, frac, integer);
  req.securityLevel = securityLevel;
  return req;
}

// The fewest slots from minSlots up for which `proto` takes the given depth and
// security level, if any.
std::optional<HeConfigRequirement> smallest(const HeContext& proto, int depth, int securityLevel,
                                            int minSlots)
{
  HeConfigRequirement req = requirement(minSlots, depth, 40, 20, securityLevel);
  for (int slots = minSlots; slots <= 65536; slots *= 2) {
    req.numSlots = slots;
    if (proto.isConfigRequirementFeasible(req))
      return req;
  }
  return std::nullopt;
}

// Two simulators compared operation by operation, kept alive with the pair.
struct DebugPair
{
  MockupContext first;
  MockupContext second;
  DebugContext pair{first, second};
};

// OpenFHE offers no conjugation: its contexts refuse a requirement that asks for it, and
// its ciphertext refuses the operation by name.
std::map<std::string, std::string> openFheConjugation()
{
  const std::string why = "the OpenFHE backend offers no conjugation (its contexts refuse a "
                          "requirement for it, its ciphertext refuses the operation by name)";
  return {{"conjugate", why}, {"conjugateRaw", why}};
}

// The cases the registered backends do not keep, by test name.
const std::map<std::string, std::map<std::string, std::string>>& registeredExceptions()
{
  const std::pair<std::string, std::string> integerScalarAtZero = {
      "multiplyScalar(-3) at chain index 0",
      "the backend rescales after an integer scalar product, which needs no chain index, "
      "and so refuses it at chain index 0"};
  const std::pair<std::string, std::string> longScalarAtZero = {
      "multiplyScalar(-3L) at chain index 0", integerScalarAtZero.second};
  const std::pair<std::string, std::string> lattigoScale = {
      "multiplyByChangingScale(0.5)",
      "the lattigo ciphertext cannot set its scale, and refuses the change by name"};
  static const std::map<std::string, std::map<std::string, std::string>> table = {
      {"Lattigo_CKKS",
       {integerScalarAtZero, longScalarAtZero, lattigoScale,
        {"rotate", "the insecure parameters derived from bit sizes leave key switching "
                      "about 8 bits of precision (the 128-bit presets of the long mode keep "
                      "16)"}}},
      {"Lattigo_CKKS_128bit", {integerScalarAtZero, longScalarAtZero, lattigoScale}},
      {"OpenFHE_CKKS", openFheConjugation()},
      {"OpenFHE_CKKS_128bit", openFheConjugation()},
  };
  return table;
}

} // namespace

std::vector<Backend> allBackends()
{
  const bool full = longMode();
  std::vector<Backend> res;
  for (const auto& [key, proto] : HeContext::getRegisteredHeContextMap()) {
    const std::shared_ptr<const HeContext> prototype = proto;
    Backend b;
    b.name = key;
    b.make = [prototype] { return prototype->clone(); };
    // At least 16 slots, so that every case finds the slots it names.
    const std::optional<HeConfigRequirement> small = smallest(*prototype, 3, 0, 16);
    if (!small)
      throw std::runtime_error(key + " takes no slot count at depth 3 without security");
    b.req = *small;
    b.precisionBits = 16;
    b.registered = true;
    res.push_back(b);
    // The long mode adds a deeper chain at 128-bit security, on more slots.
    const std::optional<HeConfigRequirement> large =
        full ? smallest(*prototype, 6, 128, 2 * b.req.numSlots) : std::nullopt;
    if (large) {
      b.name = key + "_128bit";
      b.req = *large;
      res.push_back(b);
    }
  }

  Backend debug;
  debug.name = "DebugContext";
  debug.make = [] {
    auto p = std::make_shared<DebugPair>();
    return std::shared_ptr<HeContext>(p, &p->pair);
  };
  debug.req = HeConfigRequirement::insecure(16, 3, 40, 20);
  debug.precisionBits = 30;
  res.push_back(debug);

  Backend empty;
  empty.name = "EmptyContext";
  empty.make = [] { return std::make_shared<EmptyContext>(); };
  empty.req = HeConfigRequirement::insecure(16, 3, 40, 20);
  empty.values = Values::None;
  // A counting context's plaintext does not tell whether anything was encoded into
  // it, so the tile's check cannot see an empty one: the backend refuses it after
  // that check, as operands on different devices (std::runtime_error), unchanged.
  const std::string unencoded = "a counting context's plaintext never reports itself empty";
  empty.exceptions = {{"multiplyPlain of an empty plaintext", unencoded},
                      {"encrypt of an empty plaintext", unencoded}};
  res.push_back(empty);

  Backend circuit = empty;
  circuit.name = "CircuitContext";
  circuit.make = [] { return std::make_shared<CircuitContext>(); };
  res.push_back(circuit);

  for (Backend& b : res) {
    const auto excused = registeredExceptions().find(b.name);
    if (excused != registeredExceptions().end())
      b.exceptions = excused->second;
  }

#ifdef NORVANTA_HAVE_OPENFHE
  for (const int level : full ? std::vector<int>{0, 128} : std::vector<int>{0}) {
    Backend bgv;
    bgv.name = level == 0 ? "OpenFheBgvContext" : "OpenFheBgvContext_128bit";
    bgv.make = [] { return std::make_shared<OpenFheBgvContext>(); };
    // 65537 - 1 is divisible by four times every slot count up to 16384.
    bgv.req = requirement(level == 0 ? 1024 : 8192, 3, -1, -1, level);
    bgv.req.plaintextModulus = 65537;
    bgv.values = Values::Exact;
    bgv.exceptions = openFheConjugation();
    const std::string productAtZero =
        "the OpenFHE ciphertext refuses every product at chain index 0, an integer scalar's "
        "included, although BGV's scalar product needs no chain index";
    bgv.exceptions.insert({
        {"multiplyScalar(-3) at chain index 0", productAtZero},
        {"multiplyScalar(-3L) at chain index 0", productAtZero},
        {"a plaintext saved at the top chain index",
         "saving a BGV plaintext encoded at the top chain index fails an internal assertion "
         "(OpenFHE reports noise scale degree 2 there)"}});
    res.push_back(bgv);
  }
#endif
  return res;
}

} // namespace norvanta::conformance
