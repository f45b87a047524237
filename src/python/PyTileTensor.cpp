// Tile tensors: the abstract base, the plaintext and the ciphertext tensor, and the
// encoder that packs numpy arrays into them and back. The three class objects are
// created before any method, so that every signature can name the others. Every
// tensor keeps the Python object of its context alive; results made by the library
// are tied to it the same way.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyProgress.h"
#include "PyViews.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/GenericPackingUtils.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <memory>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using CT = CTileTensor;
using PT = PTileTensor;
using TT = TileTensor;

// What the families of tensor operations check before they change anything; each
// family's docstrings end with one of these, so they name what the checks raise.
const std::string RAISES_UNPACKED = "\n\n:raises RuntimeError: if this tensor has not been packed.";
// These strings are initialised in the order they stand in, so each must stay below the ones it is
// built from. RAISES_UNPACKED opens with the blank line that ends a docstring's description; what
// is added to it starts with a single line break, which keeps the :raises entries together in one
// block.
const std::string RAISES_OPERAND =
    RAISES_UNPACKED + "\n:raises ValueError: if the operand belongs to another HE context, has "
                      "not been packed, or has a shape that cannot be combined with this one's.";
// For products that also rescale, which takes one chain index: tiles at index 3 end at 2, and
// tiles at 0 have nowhere to go. The raw products do not rescale, so their docstrings end with
// RAISES_OPERAND instead. A new binding should be given the one that matches whether it rescales.
const std::string RAISES_MULTIPLY =
    RAISES_OPERAND + "\n:raises ValueError: if the tiles are at chain index 0 on a context with "
                     "explicit chain indices: no chain index is left to rescale into.";
// Must go on beginning with the exact text of RAISES_UNPACKED: the docstring of
// relinearize_and_rescale cuts that many characters off the front of this string before joining it
// to RAISES_RELINEARIZE.
const std::string RAISES_RESCALE =
    RAISES_UNPACKED + "\n:raises ValueError: if the tiles are at chain index 0 on a context "
                      "with explicit chain indices.";
// For scalar operations that do not rescale, such as add_scalar and multiply_scalar_raw. The
// overload of multiply_scalar for integers ends with RAISES_UNPACKED alone, because a long can be
// neither infinite nor NaN.
const std::string RAISES_SCALAR =
    RAISES_UNPACKED + "\n:raises ValueError: if the scalar is not finite.";
// For the scalar products that take a float and use up a chain index: multiply_scalar in its
// double overload and get_multiply_scalar. It has three entries, for an unpacked tensor, a scalar
// that is not finite, and tiles that are already at index 0.
const std::string RAISES_SCALAR_MULTIPLY =
    RAISES_SCALAR + "\n:raises ValueError: if the tiles are at chain index 0 on a context "
                    "with explicit chain indices.";
// The missing keys are reported as a RuntimeError, like the unpacked tensor, because the fault
// lies in the state of the context and not in an argument.
const std::string RAISES_RELINEARIZE =
    RAISES_UNPACKED + "\n:raises RuntimeError: if the backend needs relinearization keys and "
                      "the context has none.";
// Shared by the methods that take a number, those that take another tensor and those that lower
// the index by one, so one text covers both kinds of operand. With tiles at index 4 the values 0
// to 4 are accepted, and 5 is refused. Only adjust_chain_index may go up, and it adds an entry of
// its own for that.
const std::string RAISES_CHAIN_INDEX =
    RAISES_UNPACKED + "\n:raises ValueError: for a chain index outside 0 to the current chain "
                      "index, or an operand of another HE context.";
// For operations on one tensor along a dimension, such as sums, duplication and slices. Flatten
// and get_slice add a further entry for their own arguments.
const std::string RAISES_DIM =
    RAISES_UNPACKED + "\n:raises ValueError: if a dimension does not exist in the shape, or its "
                      "layout does not allow the operation.";
// For products that are summed over a dimension. Building on RAISES_OPERAND gives three entries:
// this tensor unpacked, the operand unsuitable, and the dimension missing or of a layout that does
// not fit.
const std::string RAISES_DIM_OPERAND =
    RAISES_OPERAND + "\n:raises ValueError: if a dimension does not exist in the shape, or its "
                     "layout does not allow the operation.";
// For re_encrypt, which has to decrypt the tiles before it can encrypt them again at the top chain
// index, and so needs the secret key in the context.
const std::string RAISES_DECRYPTS =
    RAISES_UNPACKED + "\n:raises RuntimeError: if the context holds no secret key.";

// Gives a shape as text that can stand in the middle of a sentence, as in the message tileView's
// check builds. White space at the end, such as a closing line break, is cut so that further words
// can follow. The test for an empty string comes first because back() on one is undefined, and the
// cast to unsigned char is there because isspace is undefined for a negative char.
std::string shapeText(const TTShape& shape)
{
  // Low verbosity keeps the text short enough for an error message that names two shapes.
  std::string s = shape.toString(VERBOSITY_LOW);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  return s;
}

// The tile at `flatIndex` as a view into `self`. The library may replace or move the
// tensor's tiles in any in-place operation, so the view checks on each use that its
// tile is still the one at its place in a tensor of the same tile layout (a change
// of metadata alone, such as slots becoming unknown, leaves the tiles in place).
py::object tileView(TT& self, int flatIndex)
{
  // Looked up before the view is made, so an index outside the tensor raises here and no view is
  // registered for it. The reference points into the tensor's own storage and is good only as long
  // as the tile stays where it is.
  Tile& tile = self.getTileByFlatIndexImpl(flatIndex);
  // The tensor came in from Python, so pybind11 finds the Python object that already stands for
  // this address and returns that one instead of making a second. The reference policy leaves
  // ownership as it is.
  py::object owner = py::cast(&self, py::return_value_policy::reference);
  // With the reference policy the Python object does not own the tile and will not delete it; the
  // tensor does that. Tile is polymorphic, so pybind11 gives the object the Python class of the
  // tile's actual type when that type is bound, and the methods of a CTile or PTile are there to
  // call.
  py::object view = py::cast(&tile, py::return_value_policy::reference);
  // Asked once, while the tensor is at hand; it picks the pair of class names that go to
  // registerView below.
  const bool encrypted = self.isEncrypted();
  // Captures by value on purpose. The shape has to be a copy taken now: a reference would follow
  // the tensor through its changes, and the comparison would then hold the shape against itself.
  // The tile and the tensor are kept as plain pointers, which own nothing, so the check may run
  // only while the tensor is alive. It returns a default string when the view still holds, and
  // otherwise the reason why it does not.
  auto check = [tensor = &self, flatIndex, element = &tile, shape = self.getShape()]() {
    // Compared before the address, because a flat index has a meaning only within one external
    // layout. If the external sizes go from [2, 3] to [3, 2], both layouts have six tiles and flat
    // index 4 exists in each, but it stands for a different place. The message gives the old shape
    // from the copy and the new one from the tensor.
    if (tensor->getShape().getExternalSizes() != shape.getExternalSizes())
      return "its shape went from " + shapeText(shape) + " to " + shapeText(tensor->getShape());
    // Only addresses are compared, and the remembered tile is not read, since it may be gone by
    // now. The lookup can throw when the index no longer exists. That is caught and ends in the
    // same answer as a different address, because for the holder of the view both mean that the
    // tile has to be taken again.
    try {
      if (&tensor->getTileByFlatIndexImpl(flatIndex) == element)
        return std::string();
    } catch (const std::exception&) {
    }
    return std::string("its tiles were replaced or moved");
  };
  // The view, its owner and the check are handed over together, after the view exists and before
  // Python can see it, so no caller gets a tile view that has not been registered. The class names
  // follow the kind of tensor: CTile with CTileTensor, PTile with PTileTensor.
  registerView(view, owner, encrypted ? "CTile" : "PTile",
               encrypted ? "CTileTensor" : "PTileTensor", check);
  return view;
}

// Adds the methods that both kinds of tensor inherit. The operations starting with get_ build a
// new tensor from this one and an encrypted operand, so they work whether this tensor is a
// plaintext or a ciphertext; multiply_and_sum_to takes its operand as a non-const reference and
// writes the result there, leaving this tensor as it was. Methods that return a new tensor carry
// keep_context_alive<0>, index 0 being pybind11's number for the return value. One that is added
// without it would hand out a tensor that does not hold on to its context.
void bindTileTensorBase(py::class_<TT, Saveable, std::shared_ptr<TT>>& c)
{
  // Set here and not in the class_ constructor, because the class object was created earlier, in
  // bindTileTensors, without a text.
  c.doc() = R"(
    A tile tensor is a data structure for storing tensors
    (multiply dimensional arrays, e.g., vectors, matrices, or higher dimensional
    arrays) in a set of fixed size tiles.
  )";
  // The texts put together by withRaises are temporaries, and c_str() points into them only until
  // the end of the whole statement. That is long enough, since pybind11 copies a docstring while
  // def runs. Do not keep such a pointer in a variable for later use. Where a C++ method has
  // overloads, overload_cast has to name the exact parameter types, with py::const_ for a const
  // method; the int form and the vector form are then two overloads under one Python name.
  c.def("validate_packed", &TT::validatePacked,
        withRaises("Throws an exception if this tile tensor has not been packed.",
                   RAISES_UNPACKED + "\n:raises ValueError: if its shape is not valid.").c_str())
      .def(
          "get_shape",
          // The tensor's own shape, not a copy: the Python shape shares the
          // tensor's ownership, so it stays usable after the tensor is dropped.
          [](const std::shared_ptr<TT>& self) {
            // Uses the shared_ptr constructor that shares the tensor's reference count but points
            // at the shape inside it. A plain shared_ptr to the shape would try to delete a member
            // that the tensor owns. The const_cast is needed because the pointer type returned
            // here is to a non-const TTShape. As this is the tensor's own shape, later changes to
            // the tensor show up in a shape object taken before them.
            return std::shared_ptr<TTShape>(self, const_cast<TTShape*>(&self->getShape()));
          },
          withRaises("Returns the shape of this tile tensor.\n\n:rtype: TTShape",
                     "\n\nRaises nothing.").c_str())
      .def(
          "get_tile_at",
          [](TT& self, const NumpyArray<int32_t>& ind) {
            // Turns the int32 array into the std::vector<int> that both calls below take, so the
            // checks and the flat index work on the same values.
            const std::vector<int> inds = numpyToVectorInt(ind);
            // Called for its exceptions only; the tile it returns is dropped. It has to run before
            // tileIndsToFlatInd, so that a tensor that is not packed, or an index outside its
            // dimension, is reported in terms of the tile indices the caller gave and not of a
            // flat index the caller never saw.
            self.getTileAt(inds); // its checks first
            // Goes on through the flat index, so that views from get_tile_at and
            // get_tile_by_flat_index are made and checked by the same code.
            return tileView(self, self.tileIndsToFlatInd(inds));
          },
          py::arg("ind"), withRaises(R"(
    Returns the tile at the given tile indices: a view, through which the tile in the
    tensor changes. After an operation that replaces or moves the tensor's tiles, its
    use raises RuntimeError; take the tile again.

    :param ind: The tile indices.
    :type ind: pyarray<int>
    )", RAISES_UNPACKED + "\n:raises ValueError: for more indices than dimensions, or an index outside its dimension's external size.").c_str())
      .def(
          "get_tile_by_flat_index", [](TT& self, int ind) { return tileView(self, ind); },
          py::arg("ind"), withRaises(R"(
    Returns the i-th tile in the flat order of the external tile tensor, a view as
    get_tile_at gives.

    :param ind: The flat index.
    :type ind: int
    )", "\n:raises ValueError: for an index outside 0 to the number of tiles less 1.").c_str())
      .def("get_num_used_tiles", &TT::getNumUsedTiles, withRaises("Returns the number of used "
                                                                  "tiles.",
                                                                  "\n\nRaises nothing.").c_str())
      .def("get_multiply", &TT::getMultiply, py::arg("other"), keep_context_alive<0>(),
           withRaises("Returns the elementwise product. Relies on the tile multiplication.\n\n"
           ":param other: the other factor.\n:type other: CTileTensor\n:rtype: CTileTensor",
           RAISES_MULTIPLY).c_str())
      .def("get_multiply_raw", &TT::getMultiplyRaw, py::arg("other"), keep_context_alive<0>(),
           withRaises("Returns the elementwise product without relinearization or rescaling.\n\n"
           ":param other: the other factor.\n:type other: CTileTensor\n:rtype: CTileTensor",
           RAISES_OPERAND).c_str())
      .def("get_add", &TT::getAdd, py::arg("other"), keep_context_alive<0>(),
           withRaises("Returns the elementwise sum.\n\n:param other: the other term.\n:type "
                      "other: CTileTensor\n"
           ":rtype: CTileTensor", RAISES_OPERAND).c_str())
      .def("get_add_raw", &TT::getAddRaw, py::arg("other"), keep_context_alive<0>(),
           withRaises("Returns the raw elementwise sum.\n\n:param other: the other term.\n:type "
                      "other: CTileTensor\n"
           ":rtype: CTileTensor", RAISES_OPERAND).c_str())
      .def("get_multiply_and_sum",
           py::overload_cast<const CT&, int>(&TT::getMultiplyAndSum, py::const_),
           py::arg("other"), py::arg("dim"), keep_context_alive<0>(),
           withRaises("Returns the elementwise product, summed over dim.\n\n:param other: the "
                      "other factor.\n"
           ":type other: CTileTensor\n:param dim: the dimension to sum over.\n:type dim: int\n"
           ":rtype: CTileTensor", RAISES_DIM_OPERAND).c_str())
      .def("get_multiply_and_sum",
           py::overload_cast<const CT&, const std::vector<int>&>(&TT::getMultiplyAndSum,
                                                                 py::const_),
           py::arg("other"), py::arg("dims"), keep_context_alive<0>(),
           withRaises("Returns the elementwise product, summed over dims.\n\n:param other: the "
                      "other factor.\n"
           ":type other: CTileTensor\n:param dims: the dimensions to sum over.\n:type dims: "
           "List[int]\n"
           ":rtype: CTileTensor", RAISES_DIM_OPERAND).c_str())
      .def("multiply_and_sum_to",
           py::overload_cast<CT&, int>(&TT::multiplyAndSumTo, py::const_), py::arg("other"),
           py::arg("dim"), withRaises("Equivalent to other.multiply_and_sum(self, dim).\n\n:type "
                                      "other: CTileTensor\n:type dim: int",
                                      RAISES_DIM_OPERAND).c_str())
      .def("multiply_and_sum_to",
           py::overload_cast<CT&, const std::vector<int>&>(&TT::multiplyAndSumTo, py::const_),
           py::arg("other"), py::arg("dims"),
           withRaises("Equivalent to other.multiply_and_sum(self, dims).\n\n:type other: "
                      "CTileTensor\n:type dims: List[int]",
                      RAISES_DIM_OPERAND).c_str())
      .def("to_device", &TT::toDevice, py::arg("type"), py::arg("device_id") = 0, withRaises(R"(
    Moves every used tile to the device.

    :param type: The device type.
    :type type: DeviceType
    :param device_id: The device id, from 0 to n-1 for n devices of the type.
    :type device_id: int
    )", "\n:raises ValueError: for a type other than DEVICE_CPU and DEVICE_GPU, or on a tensor "
                 "that has not been packed.").c_str())
      .def("get_current_device", &TT::getCurrentDevice,
           withRaises("Returns the device of the tiles.\n\n:rtype: DeviceType, int",
                      RAISES_UNPACKED).c_str())
      .def("assert_integrity", &TT::assertIntegrity, py::arg("epsilon") = 1e-6,
           "Checks the integrity of the tiles. For internal checks.\n\n"
           ":param epsilon: the tolerance of the comparisons.\n:type epsilon: float\n"
           ":returns: the largest deviation found.\n:rtype: float\n"
           ":raises RuntimeError: if the tiles do not match the shape, or a slot deviates by "
           "more than epsilon (for a ciphertext, the context needs the secret key); an unpacked "
           "tensor is not checked.\n"
           ":raises ValueError: if the shape itself is not valid.")
      .def("get_estimated_memory_usage_bytes", &TT::getEstimatedMemoryUsageBytes,
           withRaises("Returns the estimated memory usage in bytes, or -1 when unknown.",
                      "\n\nRaises nothing.").c_str());
}

// Adds what a plaintext tensor has beyond the base: construction, copying and control of the chain
// index. Each chain index operation comes in two forms, one that changes this tensor and one
// starting with get_ that leaves it alone and returns a changed copy. Setting the index has two
// overloads in each form, told apart by the argument: another PTileTensor, whose index is taken
// over, or an int.
void bindPTileTensorMethods(py::class_<PT, TT, std::shared_ptr<PT>>& c)
{
  c.doc() = R"(
    A plaintext tile tensor.
    A tile tensor is a data structure for storing tensors
    (multiply dimensional arrays, e.g., vectors, matrices, or higher dimensional
    arrays) in a set of fixed size tiles, in this case plaintexts.
  )";
  // The constructors carry keep_context_alive<1>, where 1 stands for the object being constructed,
  // and the copy methods carry <0>, for the object returned. Copies are made with make_shared
  // because the class is bound with a shared_ptr holder. Both __copy__ and __deepcopy__ call the
  // C++ copy constructor, so copy.copy and copy.deepcopy give the same result here; the dict that
  // Python passes to __deepcopy__ has to be in the signature but is not used.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        "Constructs an empty PTileTensor object from the HeContext.\n\n"
        ":param he: the context the tensor belongs to.\n:type he: HeContext\n\nRaises nothing.")
      .def(py::init([](const PT& src) { return std::make_shared<PT>(src); }), py::arg("src"),
           keep_context_alive<1>(),
           "Copy constructor.\n\n:param src: Object to copy.\n"
           ":raises MemoryError: if the copy cannot be allocated.")
      .def("__copy__", [](const PT& self) { return std::make_shared<PT>(self); },
           keep_context_alive<0>())
      .def(
          "__deepcopy__", [](const PT& self, const py::dict&) { return std::make_shared<PT>(self); },
          keep_context_alive<0>())
      .def("reduce_chain_index", &PT::reduceChainIndex, withRaises("Calls corresponding function "
                                                                   "for every PTile.",
                                                                   RAISES_CHAIN_INDEX).c_str())
      .def("set_chain_index", py::overload_cast<const PT&>(&PT::setChainIndex), py::arg("other"),
           withRaises("Sets the chain index of every PTile to that of other.\n\n"
           ":param other: the tensor whose chain index to take.\n:type other: PTileTensor",
           RAISES_CHAIN_INDEX).c_str())
      .def("set_chain_index", py::overload_cast<int>(&PT::setChainIndex), py::arg("chain_index"),
           withRaises("Sets the chain index of every PTile.\n\n:param chain_index: the chain "
                      "index.\n"
           ":type chain_index: int", RAISES_CHAIN_INDEX).c_str())
      .def("get_chain_index", &PT::getChainIndex, withRaises("Returns chain index of tiles.",
                                                             RAISES_UNPACKED).c_str())
      .def("get_reduce_chain_index", &PT::getReduceChainIndex, keep_context_alive<0>(),
           withRaises("Returns a copy with the chain index lowered by one.",
                      RAISES_CHAIN_INDEX).c_str())
      .def("get_set_chain_index", py::overload_cast<const PT&>(&PT::getSetChainIndex, py::const_),
           py::arg("other"), keep_context_alive<0>(),
           withRaises("Returns a copy at the chain index of other.\n\n:param other: the tensor "
                      "whose chain index "
           "to take.\n:type other: PTileTensor\n:rtype: PTileTensor", RAISES_CHAIN_INDEX).c_str())
      .def("get_set_chain_index", py::overload_cast<int>(&PT::getSetChainIndex, py::const_),
           py::arg("chain_index"), keep_context_alive<0>(),
           withRaises("Returns a copy at the given chain index.\n\n:param chain_index: the chain "
                      "index.\n"
           ":type chain_index: int\n:rtype: PTileTensor", RAISES_CHAIN_INDEX).c_str());
}

} // namespace

// Stands between two unnamed namespaces, and so has external linkage and can be called from other
// source files. It has three outcomes: a fixed text for an unpacked tensor, the library's own low
// verbosity text, or a fixed text when that cannot be produced.
std::string tileTensorSummary(const TileTensor& t)
{
  // A repr appears in every TypeError text and traceback: it must never decrypt or
  // decode. The low verbosity prints the shape and chain metadata only.
  const std::string name = t.isEncrypted() ? "CTileTensor" : "PTileTensor";
  // Tested before toString, so that a tensor fresh from its constructor gets a plain answer
  // without its shape or tiles being asked for. An encrypted one reads CTileTensor(not packed).
  if (!t.isPackedTensor())
    return name + "(not packed)";
  // Nothing derived from std::exception may leave this function: Python calls it while it builds
  // other messages, and a second error at that point would hide the first.
  try {
    std::string s = t.toString(VERBOSITY_LOW);
    // The same trimming as in shapeText, so the text can stand inside a longer message. If it were
    // nothing but white space, it would shrink to empty and the loop would stop there.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
      s.pop_back();
    return s;
  } catch (const std::exception&) {
    // Reached when the tensor counts as packed but its text could not be made. The class name was
    // worked out before the try block and is still at hand.
    return name + "(no metadata)";
  }
}

namespace {

// Adds the ciphertext methods in two groups. The first changes this tensor in place, and the
// second starts with the get_ variants that return a new tensor. A name ending in raw leaves out
// the follow-up steps, so a caller of multiply_raw has to relinearize and rescale by a call of its
// own; the docstrings of the raw products therefore have no entry for chain index 0. The
// tile_tensor forms accept either kind of operand and choose the plain or the encrypted operation
// from it.
void bindCTileTensorMethods(py::class_<CT, TT, std::shared_ptr<CT>>& c)
{
  c.doc() = R"(
    An encrypted tile tensor.
    A tile tensor is an data structure for storing tensors
    (multiply dimensional arrays, e.g., vectors, matrices, or higher dimensional
    arrays)
    in a set of fixed size tiles, in this case ciphertexts.
  )";
  // The overloads are told apart by their argument types. The keyword names are part of the
  // interface and differ between them: the form with only a context calls it he, while the form
  // with a shape calls it HeContext, so a keyword call reads CTileTensor(HeContext=ctx, s=shape).
  // Renaming either would break such calls. The summary function is registered for both __repr__
  // and __str__, so str() and print() give the same metadata as the prompt does.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        "Constructs an empty CTileTensor object.\n\n"
        ":param he: The HeContext to initialize the CTileTensor with.\n:type he: HeContext\n\n"
        "Raises nothing.")
      .def(py::init<const HeContext&, const TTShape&>(), py::arg("HeContext"), py::arg("s"),
           keep_context_alive<1>(),
           "Construct an object of a certain shape.\n\n:param HeContext: The context.\n"
           ":type HeContext: HeContext\n:param s: The shape.\n:type s: TTShape\n"
           ":raises ValueError: if s is not a complete shape.")
      .def(py::init([](const CT& src) { return std::make_shared<CT>(src); }), py::arg("src"),
           keep_context_alive<1>(),
           "Copy constructor.\n\n:param src: Object to copy.\n"
           ":raises MemoryError: if the copy cannot be allocated.")
      .def("__copy__", [](const CT& self) { return std::make_shared<CT>(self); },
           keep_context_alive<0>())
      .def(
          "__deepcopy__", [](const CT& self, const py::dict&) { return std::make_shared<CT>(self); },
          keep_context_alive<0>())
      .def("__repr__", &tileTensorSummary,
           "The tensor's shape, chain index, scale and tile count; never its values.")
      .def("__str__", &tileTensorSummary,
           "The tensor's shape, chain index, scale and tile count; never its values.");

  // The long overload of multiply_scalar is registered before the double one, and pybind11's
  // integer conversion turns down floats. So multiply_scalar(2) takes the integer path, which
  // leaves unknown slots as they are, and multiply_scalar(2.0) the other, which clears them and
  // uses a chain index. At the end, relinearize_and_rescale joins two texts that both open with
  // RAISES_UNPACKED. Cutting its 59 characters off the second leaves the entry about chain index
  // 0, so the unpacked case is listed once.
  c.def("add", &CT::add, py::arg("other"), withRaises("Elementwise add with other "
                                                      "CTileTensor.\nRelies on CTile::add.",
                                                      RAISES_OPERAND).c_str())
      .def("add_tile_tensor", &CT::addTileTensor, py::arg("other"),
           withRaises("Adds other elementwise, in place: add for a CTileTensor, add_plain for a "
                      "PTileTensor.\n\n"
           ":param other: the tensor to add.\n:type other: CTileTensor or PTileTensor",
           RAISES_OPERAND).c_str())
      .def("add_raw", &CT::addRaw, py::arg("other"),
           withRaises("Elementwise add with other CTileTensor.\nRelies on CTile::add_raw.",
                      RAISES_OPERAND).c_str())
      .def("add_tile_tensor_raw", &CT::addTileTensorRaw, py::arg("other"),
           withRaises("Adds other elementwise, in place: add_raw for a CTileTensor, add_plain_raw "
                      "for a PTileTensor.\n\n"
           ":param other: the tensor to add.\n:type other: CTileTensor or PTileTensor",
           RAISES_OPERAND).c_str())
      .def("sub", &CT::sub, py::arg("other"), withRaises("Elementwise sub with other "
                                                         "CTileTensor.\nRelies on CTile::sub.",
                                                         RAISES_OPERAND).c_str())
      .def("sub_tile_tensor", &CT::subTileTensor, py::arg("other"),
           withRaises("Subtracts other elementwise, in place: sub for a CTileTensor, sub_plain "
                      "for a PTileTensor.\n\n"
           ":param other: the tensor to subtract.\n:type other: CTileTensor or PTileTensor",
           RAISES_OPERAND).c_str())
      .def("sub_raw", &CT::subRaw, py::arg("other"),
           withRaises("Elementwise sub with other CTileTensor.\nRelies on CTile::sub_raw.",
                      RAISES_OPERAND).c_str())
      .def("sub_tile_tensor_raw", &CT::subTileTensorRaw, py::arg("other"),
           withRaises("Subtracts other elementwise, in place: sub_raw for a CTileTensor, "
                      "sub_plain_raw for a PTileTensor.\n\n"
           ":param other: the tensor to subtract.\n:type other: CTileTensor or PTileTensor",
           RAISES_OPERAND).c_str())
      .def("multiply", &CT::multiply, py::arg("other"),
           withRaises("Elementwise multiplication with other CTileTensor.\nRelies on "
                      "CTile::multiply.",
                      RAISES_MULTIPLY).c_str())
      .def("multiply_tile_tensor", &CT::multiplyTileTensor, py::arg("other"),
           withRaises("Multiplies by other elementwise, in place: multiply for a CTileTensor, "
                      "multiply_plain for a "
           "PTileTensor.\n\n:param other: the factor.\n:type other: CTileTensor or PTileTensor",
           RAISES_MULTIPLY).c_str())
      .def("multiply_tile_tensor_raw", &CT::multiplyTileTensorRaw, py::arg("other"),
           withRaises("Multiplies by other elementwise, in place: multiply_raw for a CTileTensor, "
                      "multiply_plain_raw "
           "for a PTileTensor.\n\n:param other: the factor.\n:type other: CTileTensor or "
           "PTileTensor",
           RAISES_OPERAND).c_str())
      .def("multiply_raw", &CT::multiplyRaw, py::arg("other"),
           withRaises("Elementwise multiplication with other CTileTensor.\nRelies on "
                      "CTile::multiply_raw.",
                      RAISES_OPERAND).c_str())
      .def("add_plain", &CT::addPlain, py::arg("other"),
           withRaises("Elementwise add with other (plaintext) PTileTensor.\nRelies on "
                      "CTile::add_plain.",
                      RAISES_OPERAND).c_str())
      .def("add_plain_raw", &CT::addPlainRaw, py::arg("other"),
           withRaises("Elementwise add with other (plaintext) PTileTensor.\nRelies on "
                      "CTile::add_plain_raw.",
                      RAISES_OPERAND).c_str())
      .def("sub_plain", &CT::subPlain, py::arg("other"),
           withRaises("Elementwise sub with other (plaintext) PTileTensor.\nRelies on "
                      "CTile::sub_plain.",
                      RAISES_OPERAND).c_str())
      .def("sub_plain_raw", &CT::subPlainRaw, py::arg("other"),
           withRaises("Elementwise sub with other (plaintext) PTileTensor.\nRelies on "
                      "CTile::sub_plain_raw.",
                      RAISES_OPERAND).c_str())
      .def("multiply_plain", &CT::multiplyPlain, py::arg("other"),
           withRaises("Elementwise multiply by other (plaintext) PTileTensor.\nRelies on "
                      "CTile::multiply_plain.",
                      RAISES_MULTIPLY).c_str())
      .def("multiply_plain_raw", &CT::multiplyPlainRaw, py::arg("other"),
           withRaises("Elementwise multiply by other (plaintext) PTileTensor.\nRelies on "
                      "CTile::multiply_plain_raw.",
                      RAISES_OPERAND).c_str())
      .def("multiply_scalar", py::overload_cast<long>(&CT::multiplyScalar), py::arg("scalar"),
           withRaises("Multiplies all used tensor elements by a given integer scalar. May consume\n"
           "one chain index. This variant doesn't clear unknowns. Refer to\n"
           "multiply_scalar(double) that does.", RAISES_UNPACKED).c_str())
      .def("multiply_scalar", py::overload_cast<double>(&CT::multiplyScalar), py::arg("scalar"),
           withRaises("Multiplies all used tensor elements by a given scalar. Consumes\n"
           "one chain index. As a side effect, unused elements will be zeroed,\n"
           "thus unknown unused elements will be eliminated.", RAISES_SCALAR_MULTIPLY).c_str())
      .def("multiply_scalar_raw", &CT::multiplyScalarRaw, py::arg("scalar"),
           withRaises("Elementwise multiply_scalar_raw. Relies on CTile.multiply_scalar_raw. This\n"
           "variant doesn't clear unknowns. Refer to multiply_scalar(double) that does.\n\n"
           ":param scalar: the factor.\n:type scalar: float", RAISES_SCALAR).c_str())
      .def("add_scalar", &CT::addScalar, py::arg("scalar"), py::arg("keep_unknowns_clear") = false,
           withRaises("adds a double scalar value to all elements of this tensor.\n\n"
           ":param keep_unknowns_clear: the default is 'false'.", RAISES_SCALAR).c_str())
      .def("square", &CT::square, withRaises("Elementwise square. Relies on CTile::square.",
                                             RAISES_RESCALE).c_str())
      .def("square_raw", &CT::squareRaw, withRaises("Elementwise square. Relies on "
                                                    "CTile::squareRaw.",
                                                    RAISES_UNPACKED).c_str())
      .def("negate", &CT::negate, withRaises("Elementwise negate. Relies on CTile::negate.",
                                             RAISES_UNPACKED).c_str())
      .def("relinearize", &CT::relinearize, withRaises("Calls corresponding function for every "
                                                       "CTile",
                                                       RAISES_RELINEARIZE).c_str())
      .def("rescale", &CT::rescale, withRaises("Calls corresponding function for every CTile",
                                               RAISES_RESCALE).c_str())
      .def("relinearize_and_rescale", &CT::relinearizeAndRescale,
           withRaises("Calls corresponding function for every CTile",
                      RAISES_RELINEARIZE + RAISES_RESCALE.substr(RAISES_UNPACKED.size())).c_str());

  // One tie object is reused for every method below that returns a new tensor; the in-place
  // methods mixed in with them take none, nor does get_chain_index. Two argument conventions are
  // easy to get wrong. With rotate_along_dim on a size of 5 and a rotation of 2, the value at
  // index 2 moves to 0 and the one at index 0 moves to 3. The range of flatten leaves out its end:
  // flatten(1, 3) merges dimensions 1 and 2, so four dimensions become three.
  auto ka = keep_context_alive<0>();
  c.def("get_sub", &CT::getSub, py::arg("other"), ka,
        withRaises("Returns the result of elementwise sub of this and other\nCTileTensor. Relies "
                   "on CTile::sub.",
                   RAISES_OPERAND).c_str())
      .def("get_sub_raw", &CT::getSubRaw, py::arg("other"), ka,
           withRaises("Returns the result of elementwise sub of this and other\nCTileTensor. "
                      "Relies on CTile::subRaw.",
                      RAISES_OPERAND).c_str())
      .def("get_add_plain", &CT::getAddPlain, py::arg("plain"), ka,
           withRaises("Returns the result of elementwise add of this and plain. Relies on "
                      "CTile.add_plain.\n\n"
           ":param plain: the plaintext operand.\n:type plain: PTileTensor\n:rtype: CTileTensor",
           RAISES_OPERAND).c_str())
      .def("get_add_plain_raw", &CT::getAddPlainRaw, py::arg("plain"), ka,
           withRaises("Returns the result of elementwise add of this and plain. Relies on "
                      "CTile.add_plain_raw.\n\n"
           ":param plain: the plaintext operand.\n:type plain: PTileTensor\n:rtype: CTileTensor",
           RAISES_OPERAND).c_str())
      .def("get_sub_plain", &CT::getSubPlain, py::arg("plain"), ka,
           withRaises("Returns the result of elementwise sub of this and plain. Relies on "
                      "CTile.sub_plain.\n\n"
           ":param plain: the plaintext operand.\n:type plain: PTileTensor\n:rtype: CTileTensor",
           RAISES_OPERAND).c_str())
      .def("get_sub_plain_raw", &CT::getSubPlainRaw, py::arg("plain"), ka,
           withRaises("Returns the result of elementwise sub of this and plain. Relies on "
                      "CTile.sub_plain_raw.\n\n"
           ":param plain: the plaintext operand.\n:type plain: PTileTensor\n:rtype: CTileTensor",
           RAISES_OPERAND).c_str())
      .def("get_multiply_plain", &CT::getMultiplyPlain, py::arg("plain"), ka,
           withRaises("Returns the result of elementwise multiplication of this and plain. Relies "
                      "on "
           "CTile.multiply_plain.\n\n:param plain: the plaintext factor.\n:type plain: "
           "PTileTensor\n:rtype: CTileTensor",
           RAISES_MULTIPLY).c_str())
      .def("get_multiply_plain_raw", &CT::getMultiplyPlainRaw, py::arg("plain"), ka,
           withRaises("Returns the result of elementwise multiplication of this and plain. Relies "
                      "on "
           "CTile.multiply_plain_raw.\n\n:param plain: the plaintext factor.\n:type plain: "
           "PTileTensor\n:rtype: CTileTensor",
           RAISES_OPERAND).c_str())
      .def("get_add_scalar", &CT::getAddScalar, py::arg("val"), ka,
           withRaises("Returns the result of elementwise add of this and the "
                      "given\nscalar.\n\n:param val: the scalar.\n:type val: float\n:rtype: "
                      "CTileTensor",
                      RAISES_SCALAR).c_str())
      .def("get_multiply_scalar", &CT::getMultiplyScalar, py::arg("val"), ka,
           withRaises("Returns the result of elementwise multiplication of this and the\ngiven "
                      "scalar.\n\n:param val: the scalar.\n:type val: float\n:rtype: CTileTensor",
                      RAISES_SCALAR_MULTIPLY).c_str())
      .def("get_square", &CT::getSquare, ka,
           withRaises("Returns the result of elementwise squaring of this CTileTensor.\nRelies on "
                      "CTile::square.",
                      RAISES_RESCALE).c_str())
      .def("get_square_raw", &CT::getSquareRaw, ka,
           withRaises("Returns the result of elementwise squaring of this CTileTensor.\nRelies on "
                      "CTile::squareRaw.",
                      RAISES_UNPACKED).c_str())
      .def("get_relinearize", &CT::getRelinearize, ka,
           withRaises("Returns the result of calling relinearize on every CTile.",
                      RAISES_RELINEARIZE).c_str())
      .def("get_rescale", &CT::getRescale, ka, withRaises("Returns the result of calling rescale "
                                                          "on every CTile.",
                                                          RAISES_RESCALE).c_str())
      .def("reduce_chain_index", &CT::reduceChainIndex, withRaises("Calls corresponding function "
                                                                   "for every CTile.",
                                                                   RAISES_CHAIN_INDEX).c_str())
      .def("set_chain_index", py::overload_cast<const CT&>(&CT::setChainIndex), py::arg("other"),
           withRaises("Calls corresponding function for every CTile.\n\n"
           ":param other: CTileTensor to get chain index from.", RAISES_CHAIN_INDEX).c_str())
      .def("set_chain_index", py::overload_cast<int>(&CT::setChainIndex), py::arg("chain_index"),
           withRaises("Calls corresponding function for every CTile.\n\n:param chain_index: The "
                      "required chain index.",
                      RAISES_CHAIN_INDEX).c_str())
      .def("adjust_chain_index", &CT::adjustChainIndex, py::arg("chain_index"),
           withRaises("Calls corresponding function for every CTile.\n\n:param chain_index: The "
                      "required chain index.",
                      RAISES_CHAIN_INDEX + "\n:raises RuntimeError: if the chain index is above "
                                           "the current one and the context holds no secret key "
                                           "to encrypt anew.").c_str())
      .def("get_chain_index", &CT::getChainIndex,
           withRaises("Returns chain index of tiles. They are maintained to have equal\nchain "
                      "index.",
                      RAISES_UNPACKED).c_str())
      .def("get_reduce_chain_index", &CT::getReduceChainIndex, ka,
           withRaises("Returns the result of reducing chain indexes of every CTile.",
                      RAISES_CHAIN_INDEX).c_str())
      .def("get_set_chain_index", py::overload_cast<const CT&>(&CT::getSetChainIndex, py::const_),
           py::arg("other"), ka,
           withRaises("Returns a copy at the chain index of other.\n\n:param other: the tensor "
                      "whose chain index to take.\n"
           ":type other: CTileTensor\n:rtype: CTileTensor", RAISES_CHAIN_INDEX).c_str())
      .def("get_set_chain_index", py::overload_cast<int>(&CT::getSetChainIndex, py::const_),
           py::arg("chain_index"), ka,
           withRaises("Returns a copy at the given chain index.\n\n:param chain_index: the chain "
                      "index.\n"
           ":type chain_index: int\n:rtype: CTileTensor", RAISES_CHAIN_INDEX).c_str())
      .def("re_encrypt", &CT::reEncrypt,
           withRaises("Decrypt the CTileTensor and encrypts it again to bring it to top "
                      "chain\nindex.",
                      RAISES_DECRYPTS).c_str())
      .def("multiply_plain_and_sum",
           py::overload_cast<const PT&, int>(&CT::multiplyPlainAndSum), py::arg("other"),
           py::arg("sum_dim"),
           withRaises("Performs elementwise multiplication between this and other, then\n"
           "sums over the specified dim.\nSee CTileTensor::multiplyAndSum for usage examples.",
           RAISES_DIM_OPERAND).c_str())
      .def("multiply_plain_and_sum",
           py::overload_cast<const PT&, const std::vector<int>&>(&CT::multiplyPlainAndSum),
           py::arg("other"), py::arg("sum_dim"),
           withRaises("Performs elementwise multiplication between this and other, then\n"
           "sums over the specified dim.\nSee CTileTensor::multiplyAndSum for usage examples.\n\n"
           ":param sum_dim: Dimensions to sum over.\n:type sum_dim: vector<int>",
           RAISES_DIM_OPERAND).c_str())
      .def("multiply_and_sum", py::overload_cast<const CT&, int>(&CT::multiplyAndSum),
           py::arg("other"), py::arg("sum_dim"),
           withRaises("Performs elementwise multiplication between this and other, then\n"
           "sums over the specified dim, in place.\n\n:param other: the other factor.\n"
           ":type other: CTileTensor\n:param sum_dim: Dimension to sum over.\n:type sum_dim: int",
           RAISES_DIM_OPERAND).c_str())
      .def("multiply_and_sum",
           py::overload_cast<const CT&, const std::vector<int>&>(&CT::multiplyAndSum),
           py::arg("other"), py::arg("sum_dim"),
           withRaises("Performs elementwise multiplication between this and other, then\n"
           "sums over the specified dims, in place.\n\n:param other: the other factor.\n"
           ":type other: CTileTensor\n:param sum_dim: Dimensions to sum over.\n:type sum_dim: "
           "List[int]",
           RAISES_DIM_OPERAND).c_str())
      .def("rotate_along_dim", &CT::rotateAlongDim, py::arg("dim"), py::arg("rot"),
           "Rotates this CTileTensor along the specified dimension (index\n"
           "(i+rot) % originalSize moves to i).\n\n:param dim: the dimension.\n:type dim: int\n"
           ":param rot: the rotation.\n:type rot: int\n:raises ValueError: if the rotation is not "
           "supported for this layout.")
      .def("pseudo_rotate_along_dim", &CT::pseudoRotateAlongDim, py::arg("dim"), py::arg("offset"),
           "Applies a pseudo rotation by the given offset along dimension dim. A pseudo\n"
           "rotation need not cycle the values that fall out of one end back to the other.\n\n"
           ":raises ValueError: if the external size of dim is not 1 and it is not interleaved.")
      .def("get_pseudo_rotate_along_dim", &CT::getPseudoRotateAlongDim, py::arg("dim"),
           py::arg("offset"), ka,
           withRaises("Returns the result of pseudo_rotate_along_dim on a copy.\n\n"
           ":param dim: the dimension.\n:type dim: int\n:param offset: the offset.\n:type offset: "
           "int\n"
           ":rtype: CTileTensor", RAISES_DIM).c_str())
      .def("sum_over_dim", py::overload_cast<int>(&CT::sumOverDim), py::arg("dim"),
           withRaises("Sums over a dimension.", RAISES_DIM).c_str())
      .def("sum_over_dim", py::overload_cast<const std::vector<int>&>(&CT::sumOverDim),
           py::arg("dim"), withRaises("Sums over a dimension.\n\n:param dim: The dimensions to "
                                      "sum over.",
                                      RAISES_DIM).c_str())
      .def("multiply_over_dim", &CT::multiplyOverDim, py::arg("dim"),
           withRaises("Multiplies over a dimension, in place.\n\n:param dim: the "
                      "dimension.\n:type dim: int",
                      RAISES_DIM).c_str())
      .def("sum_tiles_over_dim", py::overload_cast<int>(&CT::sumTilesOverDim), py::arg("dim"),
           withRaises("Sums the tiles over a dimension, in place.\n\n:param dim: the "
                      "dimension.\n:type dim: int",
                      RAISES_DIM).c_str())
      .def("sum_tiles_over_dim", py::overload_cast<const std::vector<int>&>(&CT::sumTilesOverDim),
           py::arg("dim"),
           withRaises("Sums the tiles over dimensions, in place.\n\n:param dim: the "
                      "dimensions.\n:type dim: List[int]",
                      RAISES_DIM).c_str())
      .def("sum_in_tiles_over_dim", py::overload_cast<int>(&CT::sumInTilesOverDim), py::arg("dim"),
           withRaises("Sums inside the tiles over a dimension, in place.\n\n:param dim: the "
                      "dimension.\n:type dim: int",
                      RAISES_DIM).c_str())
      .def("sum_in_tiles_over_dim", py::overload_cast<std::vector<int>>(&CT::sumInTilesOverDim),
           py::arg("dim"),
           withRaises("Sums inside the tiles over dimensions, in place.\n\n:param dim: the "
                      "dimensions.\n"
           ":type dim: List[int]", RAISES_DIM).c_str())
      .def("duplicate_over_dim", &CT::duplicateOverDim, py::arg("dim"),
           withRaises("Makes a dimension duplicated, in place.\n\n:param dim: the "
                      "dimension.\n:type dim: int",
                      RAISES_DIM).c_str())
      .def("clear_unknowns", &CT::clearUnknowns, withRaises("Clears all unknowns from this tile "
                                                            "tensor.",
                                                            RAISES_UNPACKED).c_str())
      .def("get_sum_over_dim", &CT::getSumOverDim, py::arg("dim"), ka,
           withRaises("Returns the result of summing over the specified dimension.\n\n:param dim: "
                      "the dimension.\n"
           ":type dim: int\n:rtype: CTileTensor", RAISES_DIM).c_str())
      .def("get_sum_tiles_over_dim", &CT::getSumTilesOverDim, py::arg("dim"), ka,
           withRaises("Returns the result of summing the tiles over the specified\ndimension.\n\n"
           ":param dim: the dimension.\n:type dim: int\n:rtype: CTileTensor", RAISES_DIM).c_str())
      .def("get_sum_in_tiles_over_dim", &CT::getSumInTilesOverDim, py::arg("dim"), ka,
           withRaises("Returns the result of summing inside the tiles over the "
                      "specified\ndimension.\n\n"
           ":param dim: the dimension.\n:type dim: int\n:rtype: CTileTensor", RAISES_DIM).c_str())
      .def("get_duplicate_over_dim", &CT::getDuplicateOverDim, py::arg("dim"), ka,
           withRaises("Returns the result of duplicating the specified dimension.\n\n:param dim: "
                      "the dimension.\n"
           ":type dim: int\n:rtype: CTileTensor", RAISES_DIM).c_str())
      .def("get_clear_unknowns", &CT::getClearUnknowns, ka,
           withRaises("Returns the result of clearing all unknowns.", RAISES_UNPACKED).c_str())
      .def("flatten", &CT::flatten, py::arg("start_dim"), py::arg("end_dim"),
           withRaises("Flattens consecutive fully-duplicated dimensions into a single\n"
           "fully-duplicated dimension, in place: flatten(a, b) flattens dimensions [a, b).\n\n"
           ":param start_dim: the first dimension.\n:type start_dim: int\n"
           ":param end_dim: the dimension after the last.\n:type end_dim: int",
           RAISES_DIM + "\n:raises RuntimeError: if start_dim is not below end_dim.").c_str())
      .def("add_dim", &CT::addDim, py::arg("place") = -1,
           withRaises("Adds a dim with original size and tile size 1 to this tensor at\ngiven "
                      "place.\n\n"
           ":param place:      Place of the new dimension, default is last.\n"
           ":type place:       int",
           "\n\n:raises ValueError: if the shape is diagonalized and place is 0 or 1.").c_str())
      .def("get_slice", &CT::getSlice, py::arg("dim"), py::arg("start_index"),
           py::arg("slice_depth") = 1, ka,
           withRaises("Returns a slice of the tensor in specific dimension. Result has the\n"
           "same number of dimensions as the original tensor.\n\n:param dim: the dimension.\n"
           ":type dim: int\n:param start_index: the first index of the slice in dim.\n"
           ":type start_index: int\n:param slice_depth: the slice's size in dim.\n"
           ":type slice_depth: int\n:rtype: CTileTensor",
           RAISES_DIM + "\n:raises ValueError: if start_index or slice_depth does not fit the "
                        "dimension.").c_str())
      .def("get_matrix_multiplication", &CT::getMatrixMultiplication, py::arg("other"),
           py::arg("sum_dim"), ka,
           withRaises("Returns the matrix product with other: the elementwise product summed over "
                      "sum_dim.\n\n"
           ":param other: the other factor.\n:type other: CTileTensor\n"
           ":param sum_dim: the dimension to sum over.\n:type sum_dim: int\n:rtype: CTileTensor",
           RAISES_DIM_OPERAND).c_str())
      .def(
          "get_convolution",
          [](const CT& self, const CT& filters, const CT* biases, int strideRows, int strideCols) {
            // The biases come as a pointer so that None can be passed, which reaches the library
            // as a null pointer; the filters are a reference, for which pybind11 refuses None.
            // Neither stride has a default, so both must be given. The chain indices have to line
            // up beforehand: for an image at index 5 the filters must be at 5 and the biases at 4,
            // one lower, because they are added to a product that has already used up an index.
            return self.getConvolution(filters, biases, strideRows, strideCols);
          },
          py::arg("filters"), py::arg("biases").none(true), py::arg("stride_rows"),
          py::arg("stride_cols"), ka,
          "Returns the result of applying convolution with the given\nparameters.\n\n"
          ":param filters: the filters.\n:type filters: CTileTensor\n"
          ":param biases: the biases, or None.\n:type biases: CTileTensor or None\n"
          ":param stride_rows: the stride over rows.\n:type stride_rows: int\n"
          ":param stride_cols: the stride over columns.\n:type stride_cols: int\n:rtype: "
          "CTileTensor\n"
          ":raises RuntimeError: unless this tensor is of shape [a/1, b/1, n/s] with n <= s "
          "(not diagonalised).\n"
          ":raises ValueError: for filters or biases of another shape, context or chain index "
          "than the image needs (filters at its chain index, biases one below), a stride "
          "below 1, or a filter window larger than the image.")
      .def("get_multiply_plain_and_sum", &CT::getMultiplyPlainAndSum, py::arg("other"),
           py::arg("sum_dim"), ka,
           withRaises("Returns the result of elementwise multiplication and summation\n"
           "between this and other. See CTileTensor.multiply_and_sum for usage\nexamples.\n\n"
           ":param other: the plaintext factor.\n:type other: PTileTensor\n"
           ":param sum_dim: the dimension to sum over.\n:type sum_dim: int\n:rtype: CTileTensor",
           RAISES_DIM_OPERAND).c_str());
}

// Binds the class through which numpy values enter and leave tile tensors. The lambdas do the
// conversion between arrays and DoubleTensor and leave packing and encryption to the library. The
// encode methods create their result and return it, while encrypt and decrypt write into a tensor
// that the caller has made, which must belong to the same context. GenericPackingConfig has to be
// bound before this runs, because a default argument of that type is turned into a Python object
// while the method is being registered.
void bindTTEncoderClass(py::module_& m)
{
  // No holder is named, so pybind11 uses unique_ptr, which is why the constructor goes through
  // make_unique. The encoder is tied to its context like a tensor is. What get_encoder returns is
  // a reference into this object, and reference_internal keeps the TTEncoder alive for as long as
  // Python holds it. The LongCall guard on encrypt and decrypt exists for just the length of the
  // C++ call.
  py::class_<TTEncoder>(m, "TTEncoder", R"(
    An encoder for tile tensors. Can encode and/or encrypt a tensor into a
    tile tensor and back again.
  )")
      .def(py::init([](const HeContext& he) { return std::make_unique<TTEncoder>(he); }),
           py::arg("he"), keep_context_alive<1>(),
           "A constructor from HeContext, constructs an empty object.\n\n:param he: The "
           "context.\n\n"
           "Raises nothing.")
      .def("get_encoder", &TTEncoder::getEncoder, py::return_value_policy::reference_internal,
           "Returns the basic encoder used by this TTEncoder.\n\nRaises nothing.")
      .def(
          "encode",
          [](const TTEncoder& self, const TTShape& shape, const NumpyArray<double>& vals,
             int chainIndex) {
            // Converted before the result is created, so an array that cannot be used raises
            // before any tensor exists.
            DoubleTensor t = numpyToDoubleTensor(vals);
            // Starts as an empty tensor in the encoder's own context, taken from self and not from
            // an argument, so the result and the encoder cannot belong to different contexts. The
            // shared_ptr matches the holder of PTileTensor.
            auto res = std::make_shared<PT>(self.getHeContext());
            // Fills the result through a reference. If it throws, the shared_ptr drops the
            // unfinished tensor and Python gets only the exception. The chain index goes through
            // as given; its default of -1 is left to the library, which takes it as the top index.
            self.encode(*res, shape, t, chainIndex);
            return res;
          },
          py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(), R"(
    Encodes a tensor into a plaintext tile tensor.

    :param shape: The packing; incomplete dimensions take the sizes of vals.
    :type shape: TTShape
    :param vals: The values, with one axis per dimension of the shape.
    :type vals: numpy.ndarray of float
    :param chain_index: Chain index of the result; -1, the default, the top one.
    :type chain_index: int
    :rtype: PTileTensor
    :raises ValueError: If the shape has no dimension, its tile sizes do not
                        multiply to the slot count, it has unknown unused slots,
                        the values do not fit its original sizes, or the chain
                        index is illegal; nothing is changed then.
    )")
      .def(
          "decode_double",
          [](const TTEncoder& self, const PT& src) { return doubleTensorToNumpy(self.decodeDouble(src)); },
          py::arg("src"), R"(
    Decodes a plaintext tile tensor into a tensor of its original sizes.

    :param src: The tile tensor.
    :type src: PTileTensor
    :rtype: numpy.ndarray of float
    :raises RuntimeError: If the tile tensor has not been encoded.
    )")
      .def("encrypt", &TTEncoder::encrypt, py::arg("res"), py::arg("src"),
           py::call_guard<LongCall>(), R"(
    Encrypt.

    :param res: The resulting tensor.
    :type res: CTileTensor
    :param src: The input tensor.
    :type src: PTileTensor
    :raises RuntimeError: If src has not been packed.
    :raises ValueError: If res or src belongs to another HE context.
    )")
      .def("decrypt", &TTEncoder::decrypt, py::arg("res"), py::arg("src"),
           py::call_guard<LongCall>(), R"(
    Decrypt.

    :param res: The resulting tensor.
    :type res: PTileTensor
    :param src: The input tensor.
    :type src: CTileTensor
    :raises RuntimeError: If src has not been packed, or the context has no secret key.
    :raises ValueError: If res or src belongs to another HE context.
    )")
      .def(
          "encode_encrypt",
          [](const TTEncoder& self, const TTShape& shape, const NumpyArray<double>& vals,
             int chainIndex) {
            // The conversion is the same as in encode, and the values are still in the clear at
            // this point; encryption happens inside the library call below.
            DoubleTensor t = numpyToDoubleTensor(vals);
            // A CTileTensor this time, again empty and in the encoder's context. Its shape is
            // settled by the call that follows, which fills in incomplete dimensions from the
            // sizes of the values.
            auto res = std::make_shared<CT>(self.getHeContext());
            // Encodes and encrypts in one call, so Python never holds the plaintext tensor in
            // between. The tile sizes have to multiply to the slot count: [4, 8] fits 32 slots,
            // since 4 times 8 is 32, while [4, 4] gives 16 and is refused.
            self.encodeEncrypt(*res, shape, t, chainIndex);
            return res;
          },
          py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(), R"(
    Encodes and encrypts a tensor into a ciphertext tile tensor.

    :param shape: The packing; incomplete dimensions take the sizes of vals. For
                  example TTShape([4, 8]) on 32 slots packs a matrix in tiles of
                  4 rows and 8 columns.
    :type shape: TTShape
    :param vals: The values, with one axis per dimension of the shape.
    :type vals: numpy.ndarray of float
    :param chain_index: Chain index of the result; -1, the default, the top one.
    :type chain_index: int
    :rtype: CTileTensor
    :raises ValueError: If the shape has no dimension, its tile sizes do not
                        multiply to the slot count, it has unknown unused slots,
                        the values do not fit its original sizes, or the chain
                        index is illegal; nothing is changed then.
    )")
      .def(
          "encode_encrypt_generic_packing",
          [](const TTEncoder& self, const NumpyArray<double>& vals,
             const GenericPackingConfig& config) {
            // There is no shape argument here, so the sizes of this tensor decide the packing
            // together with the configuration.
            DoubleTensor t = numpyToDoubleTensor(vals);
            auto res = std::make_shared<CT>(self.getHeContext());
            // The chain index is not a parameter either; it comes from the context, which has to
            // be set up for generic packing first. When the caller leaves out the configuration, a
            // default one is used. It was built once, at registration, and is shown in the
            // signature by the text given to arg_v and not by its repr.
            self.encodeEncryptGenericPacking(*res, t, config);
            return res;
          },
          py::arg("vals"), py::arg_v("generic_packing_config", GenericPackingConfig(), "GenericPackingConfig()"),
          keep_context_alive<0>(), R"(
    Encodes and encrypts a tensor in a shape chosen from its sizes and the
    configuration, at the context's generic packing chain index (see
    HeContext.init_for_generic_packing).

    :param vals: The values.
    :type vals: numpy.ndarray of float
    :param generic_packing_config: How to choose the shape.
    :type generic_packing_config: GenericPackingConfig
    :rtype: CTileTensor
    :raises ValueError: If no shape of the configuration holds the values.
    )")
      .def(
          "decrypt_decode_double",
          [](const TTEncoder& self, const CT& src) {
            // Goes from ciphertext to numpy array in one step, with the decoded values held only
            // in a temporary DoubleTensor. The array has the tensor's original sizes, so the slots
            // that merely fill up the tiles do not appear in it.
            return doubleTensorToNumpy(self.decryptDecodeDouble(src));
          },
          py::arg("src"), R"(
    Decrypts and decodes a ciphertext tile tensor into a tensor of its original
    sizes.

    :param src: The tile tensor.
    :type src: CTileTensor
    :rtype: numpy.ndarray of float
    :raises RuntimeError: If the context has no secret key.
    )")
      .def(
          "assert_equals",
          [](const TTEncoder& self, const CT& c, const std::string& title,
             const NumpyArray<double>& expected, double eps, bool percent) {
            // The expected values are converted into a temporary that lives until the call
            // returns. Decryption takes place inside, so the context needs its secret key. A
            // comparison that fails comes out as an exception, and the return value is therefore
            // seen only when every element was within eps.
            return self.assertEquals(c, title, numpyToDoubleTensor(expected), eps, percent);
          },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6,
          py::arg("percent") = false, R"(
    Compares the decrypted tile tensor with expected values element by element
    and returns the largest absolute difference.

    :param c: The tile tensor.
    :type c: CTileTensor
    :param title: Name printed with a failure.
    :type title: str
    :param expected_vals: Expected values, of the tensor's original sizes.
    :type expected_vals: numpy.ndarray of float
    :param eps: Largest difference allowed (relative when percent is set).
    :type eps: float
    :param percent: Compare relative differences.
    :type percent: bool
    :rtype: float
    :raises RuntimeError: If the sizes differ or an element is off by more than
                          eps (NaN always fails).
    )");
}

} // namespace

// Entry point of this file. The order of the steps matters: first the enum, then the three class
// objects, then their methods, then the packing configuration, and last the encoder, which uses
// the types before it. Saveable has to be bound before this function is called, because TileTensor
// names it as a base.
void bindTileTensors(py::module_& m)
{
  // The enumerators are registered under their C++ names. There is no export_values call, so
  // Python reaches them as LazyMode.NONE and not as names of the module itself.
  py::enum_<LazyMode>(m, "LazyMode", "Lazy mode.")
      .value("NONE", NONE)
      .value("LAZY_ENCODING", LAZY_ENCODING)
      .value("LAZY_LOADING", LAZY_LOADING);
  // Has to follow the registration above, and the name has to match the one given there. By
  // itself, py::enum_ builds a value from an integer without checking that it names a member.
  refuseValuesOutsideEnum<LazyMode>(m, "LazyMode");

  // The base comes first, because pybind11 raises an error at import when a class names a base
  // that is not yet registered. The shared_ptr holder is the same for all three classes, as
  // pybind11 needs along an inheritance chain, and it is what lets get_shape take the tensor as a
  // shared_ptr.
  py::class_<TT, Saveable, std::shared_ptr<TT>> tt(m, "TileTensor");
  // Created without methods or a docstring; both are added through the same class_ object further
  // down. The base's methods take and return this type, so it has to be known before they are
  // defined, or their signatures would show the C++ type name.
  py::class_<CT, TT, std::shared_ptr<CT>> ct(m, "CTileTensor");
  // Has to be known before the ciphertext methods are defined, since add_plain and its relatives
  // take a PTileTensor.
  py::class_<PT, TT, std::shared_ptr<PT>> pt(m, "PTileTensor");
  // Once the three classes exist, the order of this call and the next two is free, since each one
  // only adds methods to its own class.
  bindTileTensorBase(tt);
  bindCTileTensorMethods(ct);
  bindPTileTensorMethods(pt);
  // Has to come before the encoder: the default value of generic_packing_config needs this type to
  // be registered, and without it the import of the module would fail.
  bindGenericPackingConfig(m);
  // Comes last because its methods name both tensor classes and the packing configuration in their
  // signatures.
  bindTTEncoderClass(m);
}

} // namespace norvanta::python
