/*
 * Fills the gaps in a table of measured times and sizes by scaling the nearest measured figure.
 * The constructor first sorts the parsable input keys into `measured`, then runs the two
 * completion passes, which read `measured` and write to `measures` and `sources`. Because
 * estimates stay out of `measured`, no estimate is derived from another one. The text methods work
 * from the same four-part keys: `describe` groups estimates by the key recorded in `sources`, and
 * the static ones need no instance.
 */
#include "norvanta/hebase/MeasuresCompletion.h"

#include "norvanta/hebase/RunStats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace norvanta {

namespace {

// The measured operation that costs what an unmeasured one does.
heop::Counter standIn(heop::Counter op)
{
  switch (op) {
  case heop::CONJUGATE:
    return heop::ROTATE;
  case heop::BOOTSTRAP_REAL:
    return heop::BOOTSTRAP;
  case heop::MULTIPLY_IMAGINARY_UNIT:
    return heop::NEGATE;
  default:
    return op;
  }
}

// Compares texts rather than enum values because the callers hold the operation's name. The three
// operations matched here grow with `quadratic` in `completeTimes`, the others with `linear` or
// not at all.
bool switchesKeys(const std::string& op)
{
  return op == heop::counterText(heop::RELINEARIZE) || op == heop::counterText(heop::ROTATE) ||
         op == heop::counterText(heop::CONJUGATE);
}

bool isBootstrap(const std::string& op)
{
  return op == heop::counterText(heop::BOOTSTRAP) || op == heop::counterText(heop::BOOTSTRAP_REAL);
}

// N log N of the ring of `slots` slots, against that of `from`.
double ringFactor(int slots, int from)
{
  // The ring degree is twice the slot count, so one slot already gives n = 2 and a logarithm of 1,
  // and the divisor cannot be zero. Going from 8192 to 16384 slots gives 2 * 15 / 14, about 2.14.
  const double n = 2.0 * slots, m = 2.0 * from;
  return n * std::log2(n) / (m * std::log2(m));
}

// Chain index c stands for c + 1 primes, so index 0 still has a cost. From index 1 to 3 the factor
// is 4 / 2 = 2.
double linear(int c, int from) { return double(c + 1) / double(from + 1); }

double quadratic(int c, int from)
{
  // The second factor counts one prime more than the first, for the key. From index 1 to 3 the
  // factor is (4 * 5) / (2 * 3), about 3.33.
  return double(c + 1) * double(c + 2) / (double(from + 1) * double(from + 2));
}

// The entry of `row` nearest to `c`, the higher one on a tie.
int nearest(const std::map<int, int64_t>& row, int c)
{
  // The row must not be empty, since `std::prev` would then step before its beginning. Rows in
  // `measured` satisfy this, as each is created together with its first value.
  auto above = row.lower_bound(c);
  if (above == row.end())
    return std::prev(above)->first;
  if (above->first == c || above == row.begin())
    return above->first;
  // Here c lies strictly between two measured indexes. With 2 and 6 measured and c = 4, both are 2
  // away and the result is 6.
  const int hi = above->first;
  const int lo = std::prev(above)->first;
  return hi - c <= c - lo ? hi : lo;
}

// The slot count nearest to `slots` in powers of two, the larger one on a tie.
template <class Map>
int nearestSlots(const Map& bySlots, int slots)
{
  int best = -1;
  double bestDistance = 0;
  for (const auto& entry : bySlots) {
    // Distance is counted in doublings, not in slots: 8192 is one step from both 4096 and 16384,
    // and the tie goes to 16384. Both logarithms need positive counts, which `parse` and the
    // constructor ensure.
    const double d = std::abs(std::log2(double(entry.first)) - std::log2(double(slots)));
    if (best == -1 || d < bestDistance || (d == bestDistance && entry.first > best)) {
      best = entry.first;
      bestDistance = d;
    }
  }
  return best;
}

std::string objectWords(const std::string& name)
{
  static const std::map<std::string, std::string> words = {
      {"context", "the context"},
      {"contextBs", "a bootstrappable context"},
      {"contextBsDefaultRot", "a bootstrappable context with its default rotation keys"},
      {"rotationKey", "a rotation key"},
      {"rotationKeyBs", "a rotation key of a bootstrappable context"},
      {"ctile", "a ciphertext"},
      {"ptile", "a plaintext"},
      {"threadWorkspace", "a thread's workspace"}};
  auto it = words.find(name);
  return it == words.end() ? name : it->second;
}

// Needs ascending input without duplicates, because a run is extended only while the next value is
// exactly one more. For 1, 2, 3, 5, 7, 8 the result is "1 to 3, 5, 7, 8": a run of two is listed
// with a comma, a longer one with "to".
std::string ranges(const std::vector<int>& sorted)
{
  std::string res;
  size_t i = 0;
  while (i < sorted.size()) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1)
      ++j;
    if (!res.empty())
      res += ", ";
    res += std::to_string(sorted[i]);
    if (j > i)
      res += (j == i + 1 ? ", " : " to ") + std::to_string(sorted[j]);
    i = j + 1;
  }
  return res;
}

} // namespace

MeasuresCompletion::MeasuresCompletion(const std::map<std::string, int64_t>& m,
                                       const std::vector<int>& slots, int maxChain)
    : measures(m), slotCounts(slots), maxChainIndex(maxChain)
{
  if (maxChainIndex < 0)
    throw std::invalid_argument("MeasuresCompletion: the largest chain index must not be "
                                "negative, got " +
                                std::to_string(maxChainIndex));
  for (int s : slotCounts)
    if (s < 1)
      throw std::invalid_argument("MeasuresCompletion: a slot count must be positive, got " +
                                  std::to_string(s));
  // `measures` already holds a copy of every input entry, so a key that does not parse is kept
  // there unchanged and merely serves no estimate.
  for (const auto& [key, value] : m) {
    Parsed p;
    if (parse(key, p))
      measured[{p.prefix, p.name}][p.slots][p.chainIndex] = value;
  }
  for (int op = 0; op < heop::COUNTER_COUNT; ++op) {
    completeTimes("time", heop::Counter(op));
    // Times on a GPU only where the file measured some: none are known otherwise.
    if (measured.count({"time_gpu", heop::counterText(heop::Counter(op))}) != 0)
      completeTimes("time_gpu", heop::Counter(op));
  }
  // Sizes have a single prefix, so one pass per object type is enough.
  for (int t = 0; t < RunStats::NUM_OBJECT_TYPES; ++t)
    completeSizes(OperationCounter::ObjectType(t));
}

// Accepts exactly prefix.name.slots.chainIndex with a known prefix. On false, `out` may be partly
// filled, so callers must not use it then.
bool MeasuresCompletion::parse(const std::string& key, Parsed& out)
{
  const size_t a = key.find('.');
  if (a == std::string::npos)
    return false;
  const size_t b = key.find('.', a + 1);
  if (b == std::string::npos)
    return false;
  const size_t c = key.find('.', b + 1);
  if (c == std::string::npos || key.find('.', c + 1) != std::string::npos)
    return false;
  out.prefix = key.substr(0, a);
  if (out.prefix != "time" && out.prefix != "time_gpu" && out.prefix != "size")
    return false;
  out.name = key.substr(a + 1, b - a - 1);
  try {
    // `std::stoi` stops at the first character that is not a digit, so comparing `used` with the
    // length rejects text such as "12x". An empty or out-of-range number throws and is turned into
    // false below.
    size_t used = 0;
    const std::string s = key.substr(b + 1, c - b - 1), ci = key.substr(c + 1);
    out.slots = std::stoi(s, &used);
    if (used != s.size())
      return false;
    out.chainIndex = std::stoi(ci, &used);
    if (used != ci.size())
      return false;
  } catch (const std::exception&) {
    return false;
  }
  return out.slots > 0 && out.chainIndex >= 0;
}

// Builds keys in the layout that `parse` takes apart; the two must change together.
std::string MeasuresCompletion::keyOf(const Parsed& p)
{
  return p.prefix + "." + p.name + "." + std::to_string(p.slots) + "." +
         std::to_string(p.chainIndex);
}

std::string MeasuresCompletion::getSource(const std::string& key) const
{
  auto it = sources.find(key);
  return it == sources.end() ? std::string() : it->second;
}

void MeasuresCompletion::completeTimes(const std::string& prefix, heop::Counter op)
{
  const std::string name = heop::counterText(op);
  auto found = measured.find({prefix, name});
  std::string fromName = name;
  if (found == measured.end()) {
    fromName = heop::counterText(standIn(op));
    found = measured.find({prefix, fromName});
    if (found == measured.end())
      return;
  }
  const auto& bySlots = found->second;
  for (int slots : slotCounts) {
    const int fromSlots = bySlots.count(slots) ? slots : nearestSlots(bySlots, slots);
    const std::map<int, int64_t>& row = bySlots.at(fromSlots);
    for (int c = 0; c <= maxChainIndex; ++c) {
      const Parsed target{prefix, name, slots, c};
      const std::string key = keyOf(target);
      // A figure already present is kept, be it measured or estimated earlier for a repeated slot
      // count.
      if (measures.count(key))
        continue;
      const int from = nearest(row, c);
      double v = double(row.at(from));
      if (!isBootstrap(name))
        v *= switchesKeys(name) ? quadratic(c, from) : linear(c, from);
      if (fromSlots != slots)
        v *= ringFactor(slots, fromSlots);
      // Rounds to the nearest integer and keeps at least 1, so that a small figure scaled down
      // does not become zero.
      measures[key] = std::max<int64_t>(1, std::llround(v));
      sources[key] = keyOf({prefix, fromName, fromSlots, from});
    }
  }
}

void MeasuresCompletion::completeSizes(OperationCounter::ObjectType type)
{
  const std::string name = RunStats::objectTypeStrs[static_cast<size_t>(type)];
  auto found = measured.find({"size", name});
  if (found == measured.end())
    return;
  const auto& bySlots = found->second;
  // Tiles and workspaces scale by their own chain index. For the other objects the last key part
  // is a depth, which takes the other branch below.
  const bool tile = type == OperationCounter::OBJ_CTILE || type == OperationCounter::OBJ_PTILE ||
                    type == OperationCounter::OBJ_THREAD_WORKSPACE;
  for (int slots : slotCounts) {
    const int fromSlots = bySlots.count(slots) ? slots : nearestSlots(bySlots, slots);
    const std::map<int, int64_t>& row = bySlots.at(fromSlots);
    for (int c = 0; c <= maxChainIndex; ++c) {
      const std::string key = keyOf({"size", name, slots, c});
      if (measures.count(key))
        continue;
      int from;
      double v;
      if (tile) {
        from = nearest(row, c);
        v = double(row.at(from)) * linear(c, from);
      } else {
        // A measured depth at or above c is taken unscaled, even if a lower one is closer. With
        // only depth 4 measured at 900, depth 2 gets 900 and depth 5 gets 900 * (6 * 7) / (5 * 6)
        // = 1260.
        auto above = row.lower_bound(c);
        from = above != row.end() ? above->first : row.rbegin()->first;
        v = double(row.at(from)) * (from >= c ? 1.0 : quadratic(c, from));
      }
      // Sizes follow the slot count alone, without the logarithm used for times, so twice the
      // slots doubles the size.
      if (fromSlots != slots)
        v *= double(slots) / double(fromSlots);
      measures[key] = std::max<int64_t>(1, std::llround(v));
      sources[key] = keyOf({"size", name, fromSlots, from});
    }
  }
}

std::string MeasuresCompletion::keyInWords(const std::string& key)
{
  Parsed p;
  if (!parse(key, p))
    return key;
  const bool size = p.prefix == "size";
  // The same test decides between "depth" and "chain index" in `describe`; keep both in step with
  // the object names.
  const bool depth = size && p.name != "ctile" && p.name != "ptile" && p.name != "threadWorkspace";
  return (size ? "the size of " + objectWords(p.name)
               : "the time of " + p.name + (p.prefix == "time_gpu" ? " on a GPU" : "")) +
         (depth ? " at depth " : " at chain index ") + std::to_string(p.chainIndex) + " of " +
         std::to_string(p.slots) + " slots";
}

std::string MeasuresCompletion::keysInWords(const std::string& text)
{
  std::string res;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != ';' &&
           text[end] != ')' && text[end] != '(')
      ++end;
    const std::string word = text.substr(i, end - i);
    // A key may close a sentence: its last dot is no part of it.
    const bool stop = word.size() > 1 && word.back() == '.';
    const std::string bare = stop ? word.substr(0, word.size() - 1) : word;
    Parsed p;
    // Words that are not keys are copied as they stand, including the empty word between two
    // adjacent separators.
    res += parse(bare, p) ? keyInWords(bare) + (stop ? "." : "") : word;
    if (end < text.size())
      res += text[end];
    i = end + 1;
  }
  return res;
}

std::vector<std::string> MeasuresCompletion::describe(const std::set<std::string>& keys) const
{
  // (prefix, name, slots, source) -> the chain indexes estimated from it.
  std::map<std::tuple<std::string, std::string, int, std::string>, std::vector<int>> groups;
  for (const std::string& key : keys) {
    auto it = sources.find(key);
    Parsed p;
    if (it == sources.end() || !parse(key, p))
      continue;
    // The source is part of the group, so indexes of one operation estimated from different
    // measured entries end up on separate lines.
    groups[{p.prefix, p.name, p.slots, it->second}].push_back(p.chainIndex);
  }
  std::vector<std::string> res;
  for (auto& [group, chains] : groups) {
    const auto& [prefix, name, slots, source] = group;
    Parsed from;
    parse(source, from);
    // The set orders keys as text, where index 10 comes before 9, while `ranges` needs numeric
    // order.
    std::sort(chains.begin(), chains.end());
    const bool size = prefix == "size";
    const bool depth = size && name != "ctile" && name != "ptile" && name != "threadWorkspace";
    const std::string what = size ? "the size of " + objectWords(name)
                                  : "the time of " + name + (prefix == "time_gpu" ? " on a GPU" : "");
    const std::string at = depth ? (chains.size() > 1 ? " at depths " : " at depth ")
                                 : (chains.size() > 1 ? " at chain indexes " : " at chain index ");
    std::string line = what + at + ranges(chains) + " of " + std::to_string(slots) +
                       " slots, from the measured " + (size ? "size" : "time");
    if (from.name != name)
      line += " of " + from.name;
    line += (depth ? " at depth " : " at chain index ") + std::to_string(from.chainIndex);
    if (from.slots != slots)
      line += " of " + std::to_string(from.slots) + " slots";
    res.push_back(line);
  }
  return res;
}

} // namespace norvanta
