// The encrypted input of the statistics: a chunk of data encrypted with its metadata,
// and the metadata of one or more chunks that the statistics take as the description
// of their data.

#include "PyBindings.h"
#include "PyContextTie.h"

#include "norvanta/ai/statistic/AnalysisData.h"
#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

// Binds the encrypted chunk and, in the second function, the metadata that describes chunks. Plain
// data goes through encode_encrypt into an AnalysisData; get_metadata copies out its description,
// and AnalysisMetadata.add merges the descriptions of several chunks into the one that a statistic
// is given. A statistic accepts a chunk only if that metadata lists it, so metadata must be
// fetched after the chunk is encrypted. bindAi calls the second function first, because
// get_metadata returns its class.
void bindAnalysisData(py::module_& m)
{
  // get_data and get_metadata are lambdas that copy-construct their result, so what Python holds
  // does not change when the object is encrypted into again. The copies can outlive the object,
  // hence keep_context_alive<0> on the result, where the constructor uses 1 for the object itself.
  // Each encode_encrypt draws a new chunk id, even for the same plain data: metadata copied before
  // a second call does not list the chunk held after it.
  py::class_<AnalysisData, Saveable, std::shared_ptr<AnalysisData>>(m, "AnalysisData", R"(
    A class holding encrypted data and metadata which we can compute statistics on
    (e.g. histogram, correlation heatmap).
    )")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(), R"(
    A constructor.

    :param he: An HeContext.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )")
      .def("encode_encrypt", &AnalysisData::encodeEncrypt, py::arg("plain_data"),
           py::arg("chain_index") = -1, R"(
    Encodes and encrypts the given plain data. Before encryption, some preprocessing is
    applied to compute some additional metadata. This metadata is used to support
    computing statistics on the resulting encrypted data. Both the data and the metadata
    will be encrypted and stored in this AnalysisData object, with the identity of the
    chunk (its rows and an id drawn anew at each call), which its metadata lists: a
    statistic takes the chunk only when the metadata it was given lists it.

    :param plain_data: The plain data to encrypt.
    :type plain_data: AnalysisDataPlain
    :param chain_index: The chain index to encrypt with. If -1, the highest available
        chain index is used. Defaults to -1.
    :type chain_index: int
    :raises MemoryError: if the encrypted columns and their metadata would need more
        memory than is available; this object is then left as it was.
    )")
      .def("get_column_names", &AnalysisData::getColumnNames, R"(
    Returns the column names of the dataset which this AnalysisData encrypts

    :rtype: List[str]

    Raises nothing.
    )")
      .def(
          "get_data", [](const AnalysisData& d) { return CTileTensor(d.getData()); },
          keep_context_alive<0>(), R"(
    Returns the encrypted data stored by this AnalysisData object

    :return: A copy of the data.
    :rtype: CTileTensor
    :raises MemoryError: if the copy cannot be allocated.
    )")
      .def(
          "get_metadata", [](const AnalysisData& d) { return AnalysisMetadata(d.getMetadata()); },
          keep_context_alive<0>(), R"(
    Returns the encrypted metadata stored by this AnalysisData object

    :return: A copy of the metadata.
    :rtype: AnalysisMetadata
    :raises MemoryError: if the copy cannot be allocated.
    )");
}

// Binds the description of one or more chunks. It must run before bindAnalysisData, or the
// signature of get_metadata would show the C++ name of this class.
void bindAnalysisMetadata(py::module_& m)
{
  // An object can be filled by init, from plain data, or grown by add. Adding the metadata of a
  // 50-row chunk to that of a 100-row chunk describes 150 rows and lists both chunks; adding the
  // same one again raises ValueError, which keeps its rows from being counted twice. Column order
  // matters: ["age", "income"] and ["income", "age"] do not merge. The methods are bound directly,
  // so pybind11 itself turns C++ exceptions into Python ones, such as std::bad_alloc into
  // MemoryError.
  py::class_<AnalysisMetadata, Saveable, std::shared_ptr<AnalysisMetadata>>(
      m, "AnalysisMetadata", R"(
    A class holding encrypted metadata of one or more data chunks. This metadata may be
    used as an input to statistics computation on encrypted data (e.g. heatmap,
    histogram).
    )")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(), R"(
    A constructor. Creates an empty object.

    :param he: An HeContext.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )")
      .def("init", &AnalysisMetadata::init, py::arg("data"), R"(
    Initializes this AnalysisMetadata to contain the metadata of the given plaintext data,
    as one chunk with an identity drawn anew. No encrypted chunk carries that identity:
    the metadata that statistics take is that of the AnalysisData chunks
    (AnalysisData.get_metadata), merged with add.

    :param data: The plaintext data to compute its metadata.
    :type data: AnalysisDataPlain
    :raises MemoryError: if the metadata would need more memory than is available; this
        object is then left as it was.
    )")
      .def("add", &AnalysisMetadata::add, py::arg("other"), R"(
    Aggregates the given AnalysisMetadata into this one. If this AnalysisMetadata contains
    the metadata of dataset A and "other" contains the metadata of dataset B, this object
    is updated to contain the metadata of the combined dataset of A and B, and lists the
    chunks of both. The column names of A and B must be the same and in the same order.

    :param other: The AnalysisMetadata to aggregate into this one.
    :type other: AnalysisMetadata
    :raises ValueError: if the datasets have different column names (order counting),
        the metadata belongs to another context, or other describes a chunk that this
        object describes already (the message names it); this object is then left as it
        was.
    )")
      .def("get_column_names", &AnalysisMetadata::getColumnNames, R"(
    Returns the column names of the dataset corresponding to this AnalysisMetadata

    :rtype: List[str]

    Raises nothing.
    )");
}

} // namespace norvanta::python
