#pragma once

// Compact Keras model JSON for the importer and network tests.

#include <string>
#include <vector>

namespace norvanta::testutil {

// {"class_name": cls, "config": {"name": name, <config>}} with optional extra members
// on the layer object (such as "inbound_nodes").
inline std::string kerasLayer(const std::string& cls, const std::string& name,
                              const std::string& config = "", const std::string& extra = "")
{
  std::string s = "{\"class_name\": \"" + cls + "\", \"config\": {\"name\": \"" + name + "\"";
  if (!config.empty())
    s += ", " + config;
  s += "}";
  if (!extra.empty())
    s += ", " + extra;
  return s + "}";
}

// A Functional layer fed by the named layers, in order.
inline std::string kerasFunctionalLayer(const std::string& cls, const std::string& name,
                                        const std::string& config,
                                        const std::vector<std::string>& sources)
{
  std::string inbound = "\"inbound_nodes\": [";
  if (!sources.empty()) {
    inbound += "[";
    for (size_t i = 0; i < sources.size(); ++i)
      inbound += (i ? ", " : "") + std::string("[\"") + sources[i] + "\", 0, 0, {}]";
    inbound += "]";
  }
  return kerasLayer(cls, name, config, inbound + "]");
}

inline std::string kerasModel(const std::string& cls, const std::vector<std::string>& layers)
{
  std::string s = "{\"class_name\": \"" + cls + "\", \"config\": {\"name\": \"m\", \"layers\": [";
  for (size_t i = 0; i < layers.size(); ++i)
    s += (i ? ", " : "") + layers[i];
  return s + "]}}";
}

inline std::string kerasDense(const std::string& name, int units, bool bias = true)
{
  return kerasLayer("Dense", name,
                    "\"units\": " + std::to_string(units) + ", \"use_bias\": " +
                        (bias ? "true" : "false") + ", \"activation\": \"linear\"");
}

inline std::string kerasInput(const std::string& name, const std::string& shape)
{
  return kerasLayer("InputLayer", name, "\"batch_input_shape\": " + shape);
}

} // namespace norvanta::testutil
