#pragma once

#include <string>
#include <vector>

namespace norvanta {

class JsonSubtree;

/// Strict reading and checking of tree model files, which are user input. Every
/// refusal is a std::invalid_argument that names the tree, the node and the value,
/// so that a file cannot make prediction loop, leave the range of its arrays or meet
/// a child before its parent.
class DTreeFileReader
{
public:
  DTreeFileReader() = delete;

  /// The numbers under key, every entry of which must be a number.
  /// @throws std::invalid_argument "<where>: entry <i> of \"<key>\" is not a number";
  ///         the JsonSubtree error when key is missing.
  static std::vector<double> readNumbers(const JsonSubtree& node, const std::string& key,
                                         const std::string& where);

  /// The value as int32 when it is integral within 1e-6.
  /// @throws std::invalid_argument "<what> is <v>, not an integer of 32 bits" otherwise.
  static int toIntChecked(double v, const std::string& what = "A value of the tree file");

  /// Checks the node arrays of one tree: equal lengths, at least one node, every
  /// inner node (negative left child means leaf) with both children in (i, n) and a
  /// feature in [0, numFeatures), and every node but node 0 the child of exactly one
  /// inner node.
  /// @throws std::invalid_argument naming the tree, the node and the value.
  static void validateTree(const std::string& tree, const std::vector<int>& left,
                           const std::vector<int>& right, const std::vector<int>& features,
                           size_t numValues, int numFeatures);
};

} // namespace norvanta
