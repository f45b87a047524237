// K-means: the encrypted nearest-centroid model, its plain counterpart, and the plain
// Hamming k-means over bit vectors.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/kmeans/KMeans.h"
#include "norvanta/ai/kmeans/KMeansOpt.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

// Registers the encrypted model and its plain counterpart. HeModel and PlainModel must already be
// registered when this runs, because pybind11 looks up the base when it creates a class and fails
// the import if it is unknown.
void bindKMeans(py::module_& m)
{
  // In keep_alive_after_call, 1 is the model being constructed and 2 is the argument he. The tie
  // is needed because the constructor takes the context by reference: Python could otherwise free
  // the context while the model still refers to it. The default constructor has no context to tie.
  py::class_<KMeans, HeModel, std::shared_ptr<KMeans>>(m, "KMeans", R"(
    An encrypted KMeans model that supports calculating distances from all means.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty object.

    Raises nothing.
    )")
      // The model refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor from HeContext, constructs an empty object.

    :param he: The HE context.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )");

  // Works on plain arrays and takes no context, so its constructor needs no keep-alive.
  py::class_<KMeansPlain, PlainModel, std::shared_ptr<KMeansPlain>>(m, "KMeansPlain", R"(
    A plaintext representation of a KMeans model.
    )")
      .def(py::init<>(), R"(A constructor: an empty model, not initialized (init or init_from_files fills it).

Raises nothing.)")
      .def(
          "set_centroids",
          [](KMeansPlain& self, const NumpyArray<double>& c) {
            // The rows of the array become the centroids: a 3 by 4 array sets 3 centroids of 4
            // features.
            self.setCentroids(numpyToDoubleTensor(c));
          },
          py::arg("c"), R"(
    Set the Centroids.

    :param c: A matrix of shape [num_centers, num_features] whose i-th row is the i-th
              centroid.
    :type c: numpy.ndarray[numpy.float64]
    :raises ValueError: if c is not two-dimensional, or a dimension of c has size 0.
    )");
}

// Registers a class without a base, so unlike bindKMeans it does not depend on a model class being
// registered first.
void bindKMeansOpt(py::module_& m)
{
  py::class_<KMeansOpt>(m, "KMeansOpt", R"(
    A custom plaintext kmeans implementation with a tile-shape-aware distance function.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty object.

    Raises nothing.
    )")
      .def_static(
          "kmeans_hamming",
          [](int nClusters, const NumpyArray<double>& arr, int nRows, int nCols, int maxIter,
             int groupSize, int patience) {
            // Every element, in row-major order, cast as numpy casts to float32.
            using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
            // A named variable, because it owns the buffer that the copy on the next line reads.
            const Floats single = Floats::ensure(arr);
            // The shape of arr is dropped here; n_rows and n_cols alone say where a row starts. A
            // flat array of 6 values with n_rows 2 and n_cols 3 is therefore read like a 2 by 3
            // array.
            const std::vector<float> values(single.data(), single.data() + single.size());
            std::vector<int> labels;
            std::vector<int> sizes;
            // labels and sizes are passed empty and are filled by the call.
            KMeansOpt::kmeansHamming(nClusters, values, nRows, nCols, maxIter, groupSize, patience,
                                     labels, sizes);
            // Python callers unpack this pair by position, so the order, labels then sizes, is
            // part of the interface.
            return py::make_tuple(vectorIntToNumpy(labels), vectorIntToNumpy(sizes));
          },
          py::arg("n_clusters"), py::arg("arr"), py::arg("n_rows"), py::arg("n_cols"),
          py::arg("max_iter"), py::arg("group_size"), py::arg("patience"), R"(
    Clusters the n_rows rows of arr (shape (n_rows, n_cols)) into n_clusters clusters
    with a Hamming-based distance over groups of group_size consecutive bits.

    :param n_clusters: The number of clusters.
    :type n_clusters: int
    :param arr: The rows; any non-zero value counts as 1.
    :type arr: numpy.ndarray[numpy.float64]
    :param n_rows: The number of rows.
    :type n_rows: int
    :param n_cols: The number of columns.
    :type n_cols: int
    :param max_iter: The maximal number of iterations.
    :type max_iter: int
    :param group_size: The size of the groups of consecutive bits.
    :type group_size: int
    :param patience: Has no effect.
    :type patience: int
    :return: The cluster labels and the cluster sizes.
    :rtype: Tuple[numpy.ndarray[numpy.int32], numpy.ndarray[numpy.int32]]
    :raises ValueError: for group_size below 1, n_clusters outside 1 to n_rows, or an
                        arr of fewer than n_rows * n_cols elements.
    )");
}

} // namespace norvanta::python
