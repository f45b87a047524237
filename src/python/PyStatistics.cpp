// The statistics over encrypted data: the plain CSV input, the common interface (set
// the metadata once, add encrypted chunks, compute), the calculator that runs the
// statistics a dictionary names, the three statistics and their outputs, which the
// holder of the secret key decrypts into dictionaries. Every class is held by a shared
// pointer, so that an output outlives the statistic that computed it.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyContextTie.h"

#include "norvanta/ai/statistic/AnalysisData.h"
#include "norvanta/ai/statistic/AnalysisDataPlain.h"
#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/ai/statistic/Heatmap.h"
#include "norvanta/ai/statistic/HeatmapOutput.h"
#include "norvanta/ai/statistic/Histogram.h"
#include "norvanta/ai/statistic/HistogramOutput.h"
#include "norvanta/ai/statistic/SimpleStats.h"
#include "norvanta/ai/statistic/SimpleStatsOutput.h"
#include "norvanta/ai/statistic/Statistic.h"
#include "norvanta/ai/statistic/StatisticApi.h"
#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/ai/statistic/StatisticsCalculator.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11_json/pybind11_json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Binds two families that meet in one run: objects that compute, which take the metadata once,
// then the chunks, and outputs, which compute returns still encrypted and decrypt_decode turns
// into a dictionary. Both flows are declared on base classes, so the concrete classes add little
// but constructors. The calculator takes its settings from a dictionary, while the six classes
// built from a context alone share one template and the help text that starts here. Plain CSV data
// is bound apart, as it needs no context. Objects built on a context are tied to it for their
// lifetime.
constexpr const char* emptyConstructorDoc = R"(
    A constructor. Constructs an empty object.

    :param he: An HeContext.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )";

// A class of the family whose only member of its own is the constructor from a context.
template <typename T, typename Base>
void bindFromContext(py::module_& m, const char* name, const char* doc)
{
  // Index 1 in the policy is the object under construction, so the context lives at least as long
  // as it does. T has to be a concrete class with a constructor from one HeContext, and Base must
  // already be registered with a matching kind of holder; hence the calls at the end of
  // bindStatistics come after the base classes.
  py::class_<T, Base, std::shared_ptr<T>>(m, name, doc)
      .def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
           emptyConstructorDoc);
}

} // namespace

void bindAnalysisDataPlain(py::module_& m)
{
  // No holder is named, so pybind11 uses its default, std::unique_ptr, which is what the factory
  // below returns. The column names reach Python as a new list; changing that list leaves the
  // object as it was.
  py::class_<AnalysisDataPlain>(m, "AnalysisDataPlain", R"(
    A class holding plain data. This data can be encrypted and used as an input to
    statistic computation over encrypted data.
    )")
      .def(py::init([](const FileName& csvPath, bool withHeader) {
             // The flag decides what becomes of the first line. A file of 100 lines gives 99
             // records with a header and 100 without, and in the second case three columns are
             // named COL_0, COL_1 and COL_2. Left at its default for a file without a header, the
             // flag turns the first record into names.
             return std::make_unique<AnalysisDataPlain>(csvPath, withHeader);
           }),
           py::arg("csv_path"), py::arg("with_header") = true,
           R"(
    A constructor. Reads and stores the data from the given csv file. Rows are data
    records and columns are data features. If "withHeader" is true, the first line holds
    the column names; otherwise default column names (COL_0, COL_1, ...) are used.

    :param csv_path: The path to a csv file containing the data.
    :type csv_path: str or os.PathLike
    :param with_header: Whether the first line of the file holds the column names.
        Defaults to True.
    :type with_header: bool
    :raises RuntimeError: for a file that cannot be opened or read as numbers.
    )")
      .def("get_column_names", &AnalysisDataPlain::getColumnNames, R"(
    Returns the column names of the dataset used to initialize this AnalysisDataPlain

    :rtype: List[str]

    Raises nothing.
    )");
}

// Order matters throughout: Saveable must be registered before the first class here, and each base
// before the classes that name it. The handle of StatisticOutput is kept in a variable so that its
// method can be added further down, once the classes that compute are in place.
void bindStatistics(py::module_& m)
{
  // Created before compute is bound, so that compute's signature names the class
  // (a class registered later appears under its C++ name there and in the stubs).
  py::class_<StatisticOutput, Saveable, std::shared_ptr<StatisticOutput>> output(
      m, "StatisticOutput", R"(
    An abstract class holding an encrypted statistic output.
    )");

  // No constructor is bound, so the calls are made on derived objects. For a polymorphic class
  // pybind11 looks up the dynamic type at the moment of return, so compute can hand back a
  // HeatmapOutput although that class is registered later. add_data has two overloads chosen by
  // argument type: the first does the work, the second exists to explain a likely mistake.
  py::class_<StatisticApi, std::shared_ptr<StatisticApi>>(m, "StatisticApi", R"(
    An API for computing statistics over encrypted data.
    )")
      .def("compute", &StatisticApi::compute, keep_context_alive<0>(), R"(
    Computes the statistics corresponding to this object on all data chunks that were
    added using add() function. Returns A StatisticOutput object holding the encrypted
    results.

    :rtype: StatisticOutput
    :raises Exception: whatever the progress callback raises, which stops the call.
    )")
      .def("add_data", &StatisticApi::addData, py::arg("data"), R"(
    Adds one encrypted chunk of the data set as an input to the statistics to be
    computed. The metadata must be set with set_metadata() first, and must list the
    chunk: each AnalysisData carries the identity of its chunk (its rows and an id drawn
    when it was encrypted), and the metadata merged from the chunks' metadata lists
    them. add_data() may be called once per listed chunk, in any order; compute() then
    returns the result over all chunks together.

    :param data: The encrypted chunk to add.
    :type data: AnalysisData
    :raises RuntimeError: if set_metadata has not been called, data has not been packed, or
        (a histogram over several chunks) the bounds of a histogram column were not given.
    :raises ValueError: if data belongs to another context, holds no chunk, has other
        columns than the metadata (or in another order), is not a chunk that the
        metadata lists, was added before, or is at a chain index below the depth the
        statistics spend; the message names the chunk, and nothing is added then.
    )")
      .def(
          "add_data",
          [](const StatisticApi&, const CTileTensor&) {
            // pybind11 turns std::invalid_argument into a ValueError. Without this overload a tile
            // tensor would meet the generic TypeError about incompatible arguments, which does not
            // name the call to make. The parameters are unnamed because the answer depends on
            // neither the statistic's state nor the tensor.
            throw std::invalid_argument(
                "add_data takes the encrypted chunk itself, an AnalysisData, whose identity "
                "the metadata lists, and not its tile tensor: call add_data(data) rather than "
                "add_data(data.get_data())");
          },
          py::arg("data"), R"(
    Refuses a tile tensor: a statistic takes a chunk of the data set only by its
    identity, which the AnalysisData that holds the tensor carries.

    :param data: The tile tensor of a chunk.
    :type data: CTileTensor
    :raises ValueError: always, naming the call that adds the chunk.
    )")
      .def("set_metadata", &StatisticApi::setMetadata, py::arg("metadata"), R"(
    Adds the given metadata as an input to the statistics to be computed. It must be
    called before addData(), may only be called once, and must be given the aggregated
    metadata of all data chunks that will be added.

    Warns (DataWarning) of histogram bounds and simple-statistics scales given for no
    column of the metadata, and (PrecisionWarning) of histogram columns where a value
    within more than a twentieth of a bin's width of an edge may be counted in the
    neighbouring bin.

    :param metadata: The metadata of the data.
    :type metadata: AnalysisMetadata
    :raises RuntimeError: if the metadata has already been set.
    :raises ValueError: if metadata belongs to another context, the context has less
        multiplicative depth than the statistics need, the histogram's sign steps
        ("grep", "frep") cannot separate the bins of its columns without bounds (the noise
        of their encrypted scales counted, where the context holds the secret key), or,
        where it holds the secret key, the values of a histogram column lie beyond what
        the sign steps take with its bounds (the message names the column, its values and
        limits, and bounds that hold them).
    :raises MemoryError: if the statistic's tiles would need more memory than is available.
    )");

  // Adds no methods, but separates single statistics from the calculator, which derives from
  // StatisticApi directly: isinstance(x, Statistic) is true for a Heatmap and false for a
  // StatisticsCalculator.
  py::class_<Statistic, StatisticApi, std::shared_ptr<Statistic>>(m, "Statistic", R"(
    An abstract class supporting statistic computation functions on
    encrypted data.
    )");

  // Bound once on the base, so the three output classes inherit it. For the interval, a mean of
  // 10, a std of 2, 100 rows and z of 1.96 give 1.96 * 2 / 10 = 0.392, thus 9.608 to 10.392. For
  // the heatmap, a correlation that noise could move by 0.002 exceeds the limit of 0.001 and comes
  // back as None.
  output.def("decrypt_decode", &StatisticOutput::decryptDecode, R"(
    Decrypts this statistic output and returns a dictionary describing the statistic
    output in the plain.

    The simple statistics ("mean", "variance", "std", "skewness", "kurtosis",
    "confidence_interval", each by column name) give Pearson's kurtosis (no 3
    subtracted). A skewness or kurtosis that the encryption noise has swamped is None,
    and "refused" names it: {"skewness": {column: sentence}, "kurtosis": {...}}, each
    sentence giving the noise and the "skewness_scales" or "kurtosis_scales" entry to
    compute it with; every other value is returned. Simple statistics given no metadata
    are None throughout, and "refused" says so under each key, naming set_metadata and
    add_data. While a chunk that the metadata lists was not added, the variance, std,
    confidence interval, skewness and kurtosis of every column are None, and "refused"
    names both row counts and the missing chunks. The confidence interval is the normal
    one, mean -/+ z std / sqrt(n); "confidence_interval_method" says so, and from what row
    count it holds its level for normal data (below it, how often it covers and the t
    interval that would).

    The heatmap's correlation that the noise could move by more than 1e-3 is None in
    "data", and so is every correlation of a column that may be constant; its "refused"
    gives {row: {column: sentence}}. A histogram column whose counts no counts of its rows
    can be (not finite, negative, more than the rows) is {"bins": None, "refused":
    sentence}.

    :rtype: dict
    :raises RuntimeError: for a column that has received no data (the message names
        add_data), a heatmap or histogram missing a chunk that its metadata lists (the
        message names both row counts and the missing chunks), or a context without the
        secret key.
    :raises IndexError: for a heatmap column that has received no data (the message names
        add_data).
    )");

  // The dictionary is converted to JSON by pybind11_json before the constructor runs. A Python str
  // becomes a JSON string and not an object, which is why a JSON text is refused instead of being
  // parsed. The settings are given here once; no method bound on this class changes them later.
  py::class_<StatisticsCalculator, StatisticApi, std::shared_ptr<StatisticsCalculator>>(
      m, "StatisticsCalculator", R"(
    An API for computing statistics over encrypted data.
    )")
      .def(py::init<const HeContext&, const nlohmann::json&>(), py::arg("he"), py::arg("params"),
           keep_context_alive<1>(), R"(
    A constructor. Constructs a StatisticCalculator that calculates the statistics
    specified in the given params.

    Settings that a statistic ignores are warned of (DataWarning), naming them: those
    that are not a dict, a key other than "confidence_level", "kurtosis_scales" and
    "moment_scales" under "simpleStats", any key under "heatmap", and a histogram column
    given one bound only.

    :param he: An HeContext
    :type he: HeContext
    :param params: A dictionary specifying the statistics to be computed, along with
        optional configurations of these statistics ("heatmap", "histogram",
        "simpleStats").
    :type params: dict
    :raises ValueError: for params that are not a dict (a JSON text among them), an
        unknown statistic (the message lists the statistics there are), a key under
        "histogram" other than "bins", "grep", "frep", "lower_bounds" and "upper_bounds"
        (the message lists them), a setting of the wrong type or out of its range (the
        message names it and what it takes: "grep" and "frep" of at least 1, bounds
        finite), bounds whose bin edges the context cannot encode (the message names the
        column and the bound), or bounds whose bins the sign steps cannot separate (the
        message names a "grep" that does).
    )");

  // A single statistic takes no settings from Python, as the template binds nothing but the
  // constructor. Metadata, chunks and compute come from the bases.
  bindFromContext<Heatmap, Statistic>(
      m, "Heatmap", "\n    A class supporting correlation Heatmap computation on encrypted data.\n    ");
  // An output made from a context is empty and serves as the target of a load: the key holder
  // creates one, calls load_from_file on it and then decrypt_decode.
  bindFromContext<HeatmapOutput, StatisticOutput>(
      m, "HeatmapOutput",
      "\n    A class representing the result of correlation heatmap computation over encrypted"
      "\n    data.\n    ");
  // Bounds cannot be given through this class, yet a histogram over several chunks needs them for
  // its columns. Such a run goes through StatisticsCalculator, with "lower_bounds" and
  // "upper_bounds" under "histogram".
  bindFromContext<Histogram, Statistic>(
      m, "Histogram", "\n    A class supporting Histogram computation on encrypted data.\n    ");
  bindFromContext<HistogramOutput, StatisticOutput>(
      m, "HistogramOutput",
      "\n    A class representing the result of histogram computation over encrypted data.\n    ");
  // The confidence level and the scales for the higher moments are likewise set through the
  // calculator's "simpleStats" entry.
  bindFromContext<SimpleStats, Statistic>(
      m, "SimpleStats",
      "\n    A class supporting computation of simple statististics (such as mean) on encrypted"
      "\n    data.\n    ");
  bindFromContext<SimpleStatsOutput, StatisticOutput>(
      m, "SimpleStatsOutput",
      "\n    A class representing the result of simple statistics (such as mean) computation"
      "\n    over encrypted data.\n    ");
}

} // namespace norvanta::python
