#include "norvanta/ai/decision_tree/XGBoostModelFile.h"
#include "norvanta/base/CsvText.h"
#include "norvanta/base/JsonWrapper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace norvanta {

const char* const XGBoostModelFile::ARRAY_KEYS[NUM_ARRAYS] = {
    "left_children", "right_children", "split_indices", "split_conditions", "default_left",
    "base_weights",  "leaf_weights",   "split_type",    "categories_nodes"};

namespace {

const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// xgboost 1.x and 2.x write a NaN as the bare word NaN, which is no JSON: as the
// threshold of a categorical split, and (2.1) in place of the single value of a leaf
// that holds a vector. The stream passes with each such word, outside strings, read as
// the string "N" of the same length, which no array of numbers takes for a number, so
// that the checks name the field and the byte positions stay those of the file.
class NanAsString : public std::streambuf
{
public:
  explicit NanAsString(std::streambuf& source) : source(source) {}

protected:
  int_type underflow() override
  {
    out.clear();
    while (out.empty() && !ended) {
      const std::streamsize n = source.sgetn(in, sizeof in);
      if (n <= 0) {
        out += pending;
        pending.clear();
        ended = true;
      }
      for (std::streamsize i = 0; i < n; ++i)
        feed(in[i]);
    }
    if (out.empty())
      return traits_type::eof();
    setg(out.data(), out.data(), out.data() + out.size());
    return traits_type::to_int_type(out[0]);
  }

private:
  std::streambuf& source;
  char in[16384];
  std::string out, pending;
  bool inString = false, escaped = false, ended = false;

  void feed(char c)
  {
    if (!pending.empty()) {
      pending += c;
      if (pending == "Na")
        return;
      out += pending == "NaN" ? "\"N\"" : pending;
      pending.clear();
      return;
    }
    if (inString) {
      inString = escaped || c != '"';
      escaped = !escaped && c == '\\';
    } else if (c == '"') {
      inString = true;
    } else if (c == 'N') {
      pending = "N";
      return;
    }
    out += c;
  }
};

// The text of a JSON integer: digits after an optional minus.
bool isIntegerText(const std::string& text)
{
  const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > first &&
         text.find_first_not_of("0123456789", first) == std::string::npos;
}

std::string numberText(double v)
{
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// Follows the path of every event and keeps the values under the paths of interest.
// Containers below a repeated key are walked but not kept.
class ModelSax : public nlohmann::json_sax<nlohmann::json>
{
public:
  explicit ModelSax(XGBoostModelFile& file) : file(file) {}

  bool null() override { return scalar(nullptr, NOT_A_NUMBER, false); }
  bool boolean(bool) override { return scalar(nullptr, NOT_A_NUMBER, false); }
  bool number_integer(number_integer_t v) override { return scalar(nullptr, static_cast<double>(v), true); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(nullptr, static_cast<double>(v), true); }
  bool number_float(number_float_t v, const string_t& text) override { return scalar(&text, v, true); }
  bool string(string_t& v) override { return scalar(&v, NOT_A_NUMBER, false); }
  bool binary(binary_t&) override { return scalar(nullptr, NOT_A_NUMBER, false); }
  bool key(string_t& k) override
  {
    pendingKey = k;
    return true;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override
  {
    throw std::runtime_error("XGBoostPlain: the model file is not JSON at byte " +
                             std::to_string(position) + ": " + e.what());
  }

private:
  struct Frame
  {
    std::string name; // the key, or "#" for an array element
    bool array;
    bool keep;
    std::set<std::string> keys; // the keys met in an object, as the first of each counts
    // For an array of numbers that is kept: where its entries go.
    std::vector<double>* target = nullptr;
    size_t* firstBad = nullptr;
  };
  XGBoostModelFile& file;
  std::vector<Frame> frames;
  std::string pendingKey;

  // The name of the value that comes next, and whether it is to be kept.
  std::pair<const std::string*, bool> next()
  {
    static const std::string root, element = "#";
    if (frames.empty())
      return {&root, true};
    Frame& f = frames.back();
    if (f.array)
      return {&element, f.keep};
    const bool first = f.keys.insert(pendingKey).second;
    if (frames.size() == 1 && first)
      file.topLevelKeys.push_back(pendingKey);
    if (frames.size() == 2 && frames[0].array && pendingKey == "nodeid")
      file.treeDump = true;
    return {&pendingKey, f.keep && first};
  }

  // Whether the open containers below the root, then name, are the given names.
  bool at(const std::vector<const char*>& names, const std::string& name) const
  {
    if (names.size() != frames.size())
      return false;
    for (size_t i = 1; i < frames.size(); ++i)
      if (frames[i].name != names[i - 1])
        return false;
    return name == names.back();
  }

  // The path below the root of the model being read, then the names below it.
  std::vector<const char*> inModel(std::initializer_list<const char*> below) const
  {
    std::vector<const char*> path = {"learner", "gradient_booster"};
    if (file.modelUnderGbtree)
      path.push_back("gbtree");
    path.push_back("model");
    path.insert(path.end(), below);
    return path;
  }

  // The tree being read when depthBelowTree containers are open inside its entry.
  XGBoostModelFile::Tree* treeAt(size_t depthBelowTree) const
  {
    const std::vector<const char*> path = inModel({"trees", "#"});
    if (!file.hasModel || file.trees.empty() || frames.size() != path.size() + 1 + depthBelowTree)
      return nullptr;
    for (size_t i = 0; i < path.size(); ++i)
      if (frames[i + 1].name != path[i])
        return nullptr;
    return &file.trees.back();
  }

  bool open(bool array)
  {
    auto [namePtr, keep] = next();
    const std::string name = *namePtr;
    std::vector<double>* target = nullptr;
    size_t* firstBad = nullptr;
    if (keep) {
      if (at({"learner", "objective"}, name)) {
        file.hasObjective = true;
      } else if (!array && (at({"learner", "gradient_booster", "model"}, name) ||
                            at({"learner", "gradient_booster", "gbtree", "model"}, name))) {
        // Of a gbtree's model and a dart's, the first is read and the other noted.
        if (file.hasModel) {
          file.bothModels = true;
          keep = false;
        } else {
          file.hasModel = true;
          file.modelUnderGbtree = frames.size() == 4;
        }
      } else if (at(inModel({"trees"}), name)) {
        file.hasTrees = array;
      } else if (at(inModel({"tree_info"}), name)) {
        file.hasTreeInfo = array;
        if (array) {
          target = &file.treeInfo;
          firstBad = &file.treeInfoFirstNonNumber;
        }
      } else if (array && (at({"learner", "gradient_booster", "weight_drop"}, name) ||
                           at(inModel({"weight_drop"}), name))) {
        XGBoostModelFile::Weights& w = frames.size() == 3 ? file.boosterWeights : file.modelWeights;
        w.present = true;
        target = &w.values;
        firstBad = &w.firstNonNumber;
      } else if (at(inModel({"trees", "#"}), name)) {
        if (!array)
          file.trees.emplace_back();
      } else if (XGBoostModelFile::Tree* t = treeAt(0)) {
        for (int k = 0; k < XGBoostModelFile::NUM_ARRAYS; ++k)
          if (name == XGBoostModelFile::ARRAY_KEYS[k]) {
            t->seen[k] = array;
            if (array) {
              target = t->array(k);
              firstBad = &t->firstNonNumber[k];
            }
          }
      } else if (name == "#") {
        // A container where a number is expected is an entry that is not a number.
        append(NOT_A_NUMBER, true);
      }
    }
    frames.push_back({name, array, keep, {}, target, firstBad});
    return true;
  }

  bool close()
  {
    const bool tree = !frames.back().array && frames.back().keep && frames.back().name == "#" &&
                      treeAt(0) != nullptr;
    if (tree)
      XGBoostModelFile::finishTree(file.trees.back());
    frames.pop_back();
    return true;
  }

  bool scalar(const std::string* text, double number, bool isNumber)
  {
    auto [namePtr, keep] = next();
    if (!keep)
      return true;
    const std::string& name = *namePtr;
    // Array entries come by the million: they skip the keyed cases.
    if (name == "#") {
      const bool classes = frames.back().target == &file.treeInfo;
      if (classes && !(isNumber && !text) && file.treeInfoFirstNonInteger == XGBoostModelFile::NONE)
        file.treeInfoFirstNonInteger = file.treeInfo.size();
      // A class is a JSON integer to xgboost: a string is no number there.
      double v = number;
      const bool ok = isNumber || (!classes && text && XGBoostModelFile::parseNumber(*text, v));
      append(ok ? v : NOT_A_NUMBER, !ok);
      return true;
    }
    const std::string asText = text ? *text : isNumber ? numberText(number) : "";
    if (text && !isNumber && at({"learner", "objective", "name"}, name)) {
      file.hasObjectiveName = true;
      file.objectiveName = *text;
    } else if (text && !isNumber && at({"learner", "gradient_booster", "name"}, name)) {
      file.hasBoosterName = true;
      file.boosterName = *text;
    } else if (at({"learner", "learner_model_param", "base_score"}, name)) {
      file.hasBaseScore = true;
      file.baseScore = asText;
    } else if (at({"learner", "learner_model_param", "num_class"}, name)) {
      file.hasNumClass = true;
      file.numClass = asText;
    } else if (at({"learner", "learner_model_param", "num_target"}, name)) {
      file.hasNumTarget = true;
      file.numTarget = asText;
    } else if (at({"learner", "attributes", "best_iteration"}, name)) {
      file.hasBestIteration = true;
      file.bestIteration = asText;
    } else if (file.hasModel && at(inModel({"gbtree_model_param", "num_parallel_tree"}), name)) {
      file.hasNumParallelTree = true;
      file.numParallelTree = asText;
    } else if (XGBoostModelFile::Tree* t = treeAt(1); t && frames.back().name == "tree_param") {
      if (name == "num_feature") {
        t->hasNumFeature = true;
        t->numFeature = asText;
      } else if (name == "size_leaf_vector") {
        t->hasSizeLeafVector = true;
        t->sizeLeafVector = asText;
      }
    }
    return true;
  }

  // Adds an entry to the array of numbers that is open, if it is one of those kept.
  void append(double v, bool bad)
  {
    const Frame& f = frames.back();
    if (!f.target)
      return;
    if (bad && *f.firstBad == XGBoostModelFile::NONE)
      *f.firstBad = f.target->size();
    f.target->push_back(v);
  }
};

} // namespace

bool XGBoostModelFile::parseNumber(const std::string& text, double& out)
{
  // strtod would also read hexadecimal ("0x10" as 16), "inf" and "nan", and blanks or a
  // plus sign around the number, none of which xgboost reads as the number.
  if (text.empty() || text.front() == '+' || std::isspace(static_cast<unsigned char>(text.front())) ||
      std::isspace(static_cast<unsigned char>(text.back())))
    return false;
  std::string why;
  const std::optional<double> v = CsvText::parseDecimal(text, why);
  if (v)
    out = *v;
  return v.has_value();
}

void XGBoostModelFile::finishTree(Tree& tree)
{
  // Leaves have split type 0 too; any other value of any node is a split of another kind.
  for (size_t i = 0; i < tree.splitType.size() && tree.firstCategorical == NONE; ++i)
    if (tree.splitType[i] != 0)
      tree.firstCategorical = i;
  if (tree.firstCategorical == NONE && !tree.categoriesNodes.empty()) {
    const double node = tree.categoriesNodes[0];
    tree.firstCategorical = node >= 0 && node < 1e9 ? static_cast<size_t>(node) : 0;
  }
  std::vector<double>().swap(tree.splitType);
  std::vector<double>().swap(tree.categoriesNodes);
  double size = 0;
  if (!tree.hasSizeLeafVector || !parseNumber(tree.sizeLeafVector, size) || size <= 1) {
    std::vector<double>().swap(tree.baseWeights);
    std::vector<double>().swap(tree.leafWeights);
  }
}

XGBoostModelFile XGBoostModelFile::read(std::istream& in)
{
  XGBoostModelFile res;
  ModelSax sax(res);
  NanAsString filtered(*in.rdbuf());
  std::istream text(&filtered);
  nlohmann::json::sax_parse(text, &sax);
  return res;
}

XGBoostModelFile XGBoostModelFile::fromJson(const JsonSubtree& root)
{
  XGBoostModelFile res;
  res.topLevelKeys = root.getAllKeys();
  if (!root.doesChildExist("learner")) {
    // A JSON list reads as children without keys.
    const bool list = !res.topLevelKeys.empty() &&
                      std::all_of(res.topLevelKeys.begin(), res.topLevelKeys.end(),
                                  [](const std::string& k) { return k.empty(); });
    if (list) {
      res.topLevelKeys.clear();
      const std::vector<JsonSubtree> trees = root.getArrayChild("");
      res.treeDump = trees.front().doesChildExist("nodeid");
    }
    return res;
  }
  const JsonSubtree learner = root.getChild("learner");
  res.hasObjective = learner.doesChildExist("objective");
  res.hasObjectiveName = learner.doesChildExist("objective.name");
  if (res.hasObjectiveName)
    res.objectiveName = learner.getString("objective.name");
  res.hasBaseScore = learner.doesChildExist("learner_model_param.base_score");
  if (res.hasBaseScore)
    res.baseScore = learner.getString("learner_model_param.base_score");
  res.hasNumClass = learner.doesChildExist("learner_model_param.num_class");
  if (res.hasNumClass)
    res.numClass = learner.getString("learner_model_param.num_class");
  res.hasNumTarget = learner.doesChildExist("learner_model_param.num_target");
  if (res.hasNumTarget)
    res.numTarget = learner.getString("learner_model_param.num_target");
  res.hasBestIteration = learner.doesChildExist("attributes.best_iteration");
  if (res.hasBestIteration)
    res.bestIteration = learner.getString("attributes.best_iteration");
  res.hasBoosterName = learner.doesStringExist("gradient_booster.name");
  if (res.hasBoosterName)
    res.boosterName = learner.getString("gradient_booster.name");
  // A parsed document keeps no order of keys: a gbtree's model is read before a dart's.
  const bool direct = learner.doesChildExist("gradient_booster.model");
  const bool underGbtree = learner.doesChildExist("gradient_booster.gbtree.model");
  res.hasModel = direct || underGbtree;
  res.modelUnderGbtree = !direct && underGbtree;
  res.bothModels = direct && underGbtree;
  if (!res.hasModel)
    return res;
  const std::string modelKey =
      res.modelUnderGbtree ? "gradient_booster.gbtree.model" : "gradient_booster.model";
  const JsonSubtree model = learner.getChild(modelKey);
  res.hasNumParallelTree = model.doesChildExist("gbtree_model_param.num_parallel_tree");
  if (res.hasNumParallelTree)
    res.numParallelTree = model.getString("gbtree_model_param.num_parallel_tree");
  const auto numbers = [](const JsonSubtree& node, const std::string& key, std::vector<double>& out,
                          size_t& firstBad) {
    for (const JsonSubtree& e : node.getArrayChild(key)) {
      const bool ok = e.doesDoubleExist("");
      if (!ok && firstBad == NONE)
        firstBad = out.size();
      out.push_back(ok ? e.getDouble("") : NOT_A_NUMBER);
    }
  };
  for (auto [key, w] : {std::pair{std::string("gradient_booster.weight_drop"), &res.boosterWeights},
                        std::pair{modelKey + ".weight_drop", &res.modelWeights}})
    if (learner.doesChildExist(key)) {
      w->present = true;
      numbers(learner, key, w->values, w->firstNonNumber);
    }
  res.hasTreeInfo = model.doesChildExist("tree_info");
  if (res.hasTreeInfo) {
    numbers(model, "tree_info", res.treeInfo, res.treeInfoFirstNonNumber);
    size_t i = 0;
    for (const JsonSubtree& e : model.getArrayChild("tree_info")) {
      if (!isIntegerText(e.getString("")) && res.treeInfoFirstNonInteger == NONE)
        res.treeInfoFirstNonInteger = i;
      ++i;
    }
  }
  res.hasTrees = model.doesChildExist("trees");
  if (!res.hasTrees)
    return res;
  for (const JsonSubtree& node : model.getArrayChild("trees")) {
    Tree& t = res.trees.emplace_back();
    for (int k = 0; k < NUM_ARRAYS; ++k) {
      t.seen[k] = node.doesChildExist(ARRAY_KEYS[k]);
      if (t.seen[k])
        numbers(node, ARRAY_KEYS[k], *t.array(k), t.firstNonNumber[k]);
    }
    t.hasNumFeature = node.doesChildExist("tree_param.num_feature");
    if (t.hasNumFeature)
      t.numFeature = node.getString("tree_param.num_feature");
    t.hasSizeLeafVector = node.doesChildExist("tree_param.size_leaf_vector");
    if (t.hasSizeLeafVector)
      t.sizeLeafVector = node.getString("tree_param.size_leaf_vector");
    finishTree(t);
  }
  return res;
}

} // namespace norvanta
