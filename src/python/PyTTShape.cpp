// Tile dimensions and tile shapes. A dimension taken from a shape with get_dim is a
// view: changes made through it reach the shape. The view holds its own copy of the
// dimension plus the shape and the index, and every call refreshes the copy from the
// shape before and writes it back after, so the view never points into the shape's
// storage: adding or inserting dimensions moves that storage, and a pointer into it
// would dangle. The view also keeps its shape alive.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyConversions.h"
#include "PyIntVectors.h"

#include "norvanta/math/tiletensor/TTDim.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

namespace {

/// A dimension object returned by TTShape.get_dim.
class TTDimView : public TTDim
{
public:
  // The base class is initialized before the members, so s->getDim(i) still reads through a filled
  // pointer, and std::move(s) empties it just afterwards. The first copy of the dimension is taken
  // here, so i must be an existing index; get_dim checks that before it creates a view.
  TTDimView(std::shared_ptr<TTShape> s, int i) : TTDim(s->getDim(i)), shape(std::move(s)), index(i) {}

  // Tells whether the stored position exists in the shape. There is no lower bound here: an index
  // of -1 in a shape of 2 dimensions would pass as -1 < 2, so the test relies on get_dim having
  // refused negative indices. When the result is false, DimSync skips both copies and the view
  // acts on its last values like a plain dimension.
  bool attached() const { return index < shape->getNumDims(); }

  // Shared ownership with the Python object of the shape. DimSync dereferences it without a null
  // test, so a view must be built from a real shape, as get_dim does with its own self.
  std::shared_ptr<TTShape> shape;
  // A position, not the identity of a dimension. After something is inserted in front, the same
  // index names another dimension: a view at index 1 of the dimensions A, B shows B, but once C is
  // inserted at 0 the order is C, A, B and the view shows A.
  int index;
};

/// Brings a view up to date with its shape for the length of one call, then stores
/// what the call left back into the shape. Plain dimensions pass through untouched.
class DimSync
{
public:
  /// writeBack false: only refresh, for a dimension that the call reads.
  explicit DimSync(const TTDim& d, bool writeBack = true)
      : view(dynamic_cast<TTDimView*>(const_cast<TTDim*>(&d))), writeBack(writeBack)
  {
    // The cast to TTDim& makes this assign just the base part, so the view's shape and index stay
    // as they are. Between calls the shape holds the current values, and the view's copy may be
    // stale until this line has run.
    if (view && view->attached())
      static_cast<TTDim&>(*view) = view->shape->getDim(view->index);
  }
  // Runs when the binding's lambda ends, after its return value has been built, and also when the
  // bound call throws. In that case whatever the call left in the view is what goes into the
  // shape, so a setter that promises to leave the dimension unchanged on failure has to keep that
  // promise in the view's copy.
  ~DimSync()
  {
    // The position is tested again because the call ran in between. The element is looked up
    // afresh through getDim rather than kept from the constructor, so storage that moved meanwhile
    // does no harm. The cast again limits the copy to the TTDim part.
    if (writeBack && view && view->attached())
      view->shape->getDim(view->index) = static_cast<const TTDim&>(*view);
  }
  // Each guard stands for one refresh and one store. A copied guard would store a second time on
  // its own destruction, possibly after a newer value had reached the shape.
  DimSync(const DimSync&) = delete;
  DimSync& operator=(const DimSync&) = delete;

private:
  // Null for a plain TTDim, which turns both constructor and destructor into no-ops. The
  // dynamic_cast finds the view behind a TTDim reference at run time, so bindings can be written
  // against TTDim alone. The const_cast lets a const query refresh its view; writing through it is
  // allowed because get_dim creates the views as non-const objects.
  TTDimView* view;
  // False for operands that are read, not changed. If such an operand is a second view of the
  // dimension being changed, storing its older copy could overwrite the new value.
  bool writeBack;
};

/// A bound query or in-place change of a dimension, run with the view refreshed.
template <typename R, typename... A>
auto synced(R (TTDim::*pm)(A...) const)
{
  // The member pointer is captured by value, since the lambda lives on inside the Python function
  // long after synced has returned. Spelling out A... gives pybind11 a concrete signature to
  // convert arguments for, and -> R keeps the return type exactly as the method declares it,
  // including void.
  return [pm](const TTDim& self, A... a) -> R {
    // Const queries use the storing form of the guard too. The method is const, so what goes back
    // is the value that was just read and the shape keeps its contents. Only self is refreshed
    // here: a method that takes another TTDim needs its own lambda with a guard for that argument
    // as well.
    DimSync s(self);
    return (self.*pm)(a...);
  };
}
// The overload for non-const methods, chosen by the type of the member pointer. For example,
// set_incomplete goes through it, and its change reaches the shape when the guard is destroyed.
template <typename R, typename... A>
auto synced(R (TTDim::*pm)(A...))
{
  // Takes self as a non-const reference, as the method changes it in place. The method's own
  // result is passed on, in contrast to copying, which replaces it with a separate dimension.
  return [pm](TTDim& self, A... a) -> R {
    DimSync s(self);
    return (self.*pm)(a...);
  };
}

/// A setter whose Python result is a detached copy of the changed dimension.
template <typename... A>
auto copying(TTDim& (TTDim::*pm)(A...))
{
  // The return type is deduced from the last statement as a TTDim value. The reference that the
  // setter itself returns is dropped, so Python does not receive a second handle on self.
  return [pm](TTDim& self, A... a) {
    // The refresh has to come before the setter. With two views a and b of one dimension,
    // a.set_tile_size(16) leaves b with an old copy; without the refresh, a later
    // b.set_original_size(5) would work on the old tile size and store that back over the 16.
    DimSync s(self);
    (self.*pm)(a...);
    // Copying through TTDim leaves out the view's shape and index, so the result is a plain
    // dimension with the new values. Chained setters therefore part from the shape after the first
    // one: in shape.get_dim(0).set_tile_size(8).set_num_duplicated(2), the tile size reaches the
    // shape and the duplication changes just the returned copy.
    return TTDim(self);
  };
}

// What the derived sizes of a dimension can raise: the complex packing and the
// diagonalized layout have combinations that their sizes are not defined for.
const std::string RAISES_SLOTS =
    "\n\n:raises RuntimeError: For a complex-packed dimension that is incomplete, or of "
    "original size 1 without duplication.";
// Built at run time from RAISES_SLOTS, so it must stay below it: objects at namespace scope in one
// source file are initialized in the order of their definitions. It extends that text because the
// external size can fail for the diagonalized layout on top of the packing cases.
const std::string RAISES_EXTERNAL =
    RAISES_SLOTS + "\n:raises ValueError: For a first diagonalized dimension with a block size "
                   "below 1.";
// Plain prose instead of a :raises: field; the leading blank line sets it off as its own paragraph
// of the docstring.
const std::string RAISES_NOTHING = "\n\nRaises nothing.";
// Meant for setters that check the new state as a whole. Its promise that the dimension stays
// unchanged matters for views as well, because DimSync stores the view's content even after a
// throw.
const std::string RAISES_INVALID =
    "\n\n:raises ValueError: If the dimension cannot take it; it is then unchanged.";

} // namespace

// Has to run before bindTTShape, and after SaveableBasic has been registered. pybind11 converts
// default arguments such as OTHER_ACTION_TYPE to Python objects at the moment of the .def call,
// which fails for an enum it does not know yet, and it refuses a class whose base is unregistered.
void bindTTDim(py::module_& m)
{
  // Registered ahead of TTDim, since is_compatible below uses one of its values as a default
  // argument. export_values also places the three names directly in the module, so they can be
  // used with or without the ActionType prefix.
  py::enum_<ActionType>(m, "ActionType", R"(
This enum is used to distinguish between types of operators, needed
by some tile tensor related methods.
For example, TTShape.is_compatible tests if binary elementwise operators
can be applied to tile tensors with the two given TTShape objects. For
complex-packed shapes this decision relies on whether the elementwise
operator is multiplicative or additive, hence TTShape.is_compatible receives
an ActionType as an additional optional argument. The argument's default
value is OTHER_ACTION_TYPE, which is the most restrictive, as it doesn't
allow relying on any assumption regarding the operator.
)")
      .value("ADDITIVE_ACTION_TYPE", ADDITIVE_ACTION_TYPE)
      .value("MULTIPLICATIVE_ACTION_TYPE", MULTIPLICATIVE_ACTION_TYPE)
      .value("OTHER_ACTION_TYPE", OTHER_ACTION_TYPE)
      .export_values();
  // On its own, pybind11's enum_ builds a value from an integer without checking that a name
  // belongs to it. The call names the enum as registered just above, so the two names must stay
  // the same and the order must be kept.
  refuseValuesOutsideEnum<ActionType>(m, "ActionType");

  // The shared_ptr holder is what allows get_dim to hand out a view as std::shared_ptr<TTDim>.
  // TTDimView itself is not registered, so Python sees a view as an ordinary TTDim and these
  // methods serve both kinds. Docstrings put together with withRaises need to live just until
  // their .def has run, because pybind11 copies a function's docstring while registering it.
  py::class_<TTDim, SaveableBasic, std::shared_ptr<TTDim>>(m, "TTDim", R"(
    Specification of a single dimension in a tile tensor shape. See
    more in TTShape.
    )")
      .def(py::init<int, int, int, bool, bool, bool>(), py::arg("original_size"),
           py::arg("tile_size"), py::arg("num_duplicated") = 1,
           py::arg("are_unused_slots_unkown") = false, py::arg("is_interleaved") = false,
           py::arg("is_complex_packed") = false, R"(
    Constructs a dimension.

    :param original_size: Number of values along the dimension (the n of "n/t"),
                          -1 for a dimension whose size is filled in later.
    :type original_size: int
    :param tile_size: Slots of a tile along the dimension (the t of "n/t"), at least 1.
    :type tile_size: int
    :param num_duplicated: Copies of each value along the dimension ("*").
    :type num_duplicated: int
    :param are_unused_slots_unkown: Whether unused slots may hold garbage ("?").
    :type are_unused_slots_unkown: bool
    :param is_interleaved: Whether values are spread over tiles ("~").
    :type is_interleaved: bool
    :param is_complex_packed: Whether pairs of values share one complex slot.
    :type is_complex_packed: bool
    :raises ValueError: For sizes the packing cannot hold.
    )")
      .def("is_incomplete", synced(&TTDim::isIncomplete), withRaises(R"(
    Returns whether the original size is still to be filled in (-1).
    )", RAISES_NOTHING).c_str())
      .def(
          "is_compatible",
          [](const TTDim& self, const TTDim& other, ActionType at) {
            // Written out rather than passed through synced because both operands may be views,
            // and synced would refresh self alone, leaving other to be compared with possibly
            // outdated values.
            DimSync s(self), o(other, false);
            return self.isCompatible(other, at);
          },
          py::arg("other"), py::arg("action_type") = OTHER_ACTION_TYPE, withRaises(R"(
    Returns whether other TTDim is compatible for tile tensor

    :param other: TTDim to check compatibility with.
    :type other: TTDim
    :param action_type: Action type to check compatibility with.
    :type action_type: ActionType
    :rtype: bool
    )", RAISES_NOTHING).c_str())
      .def(
          "apply_compatibility_adjustments",
          [](TTDim& self, const TTDim& other, ActionType at) {
            // Locals are destroyed in reverse order, so s stores the result first and o ends last.
            // Were o to write back, a second view of the same dimension passed as other would then
            // put its old copy over the result; with false it leaves the shape alone. Both are
            // refreshed before the adjustment starts.
            DimSync o(other, false), s(self);
            self.applyCompatibilityAdjustments(other, at);
          },
          py::arg("other"), py::arg("actionType"), withRaises(R"(
    Change this TTDim to be the result of applying a tile tensor
    operator on this object and other object.

    :param other: TTDim to apply with.
    :type other: TTDim
    :param actionType: Action type of the operator.
    :type actionType: ActionType
    )", RAISES_EXTERNAL + "\n:raises RuntimeError: If either dimension is diagonalized.\n:raises ValueError: If the result is not a valid dimension; this one is then unchanged.").c_str())
      .def("reduce_original_size", copying(&TTDim::reduceOriginalSize),
           py::arg("new_original_size"), py::arg_v("new_interleaved_external_size", 0, "False"), R"(
    Reduces the original size and returns a copy of the changed dimension.

    :param new_original_size: New original size, at most the current one.
    :type new_original_size: int
    :param new_interleaved_external_size: New external size of an interleaved
                                          dimension; 0 keeps the minimal one.
    :type new_interleaved_external_size: int
    :raises ValueError: For a diagonalized dimension.
    :raises RuntimeError: If the new size is above the current one.
    )")
      .def("set_original_size", copying(&TTDim::setOriginalSize), py::arg("size"),
           py::arg("keep_interleaved_external_size") = false, R"(
    Sets the original size and returns a copy of the changed dimension.

    :param size: New original size.
    :type size: int
    :param keep_interleaved_external_size: Keep the stored external size of an
                                           interleaved dimension.
    :type keep_interleaved_external_size: bool
    :raises ValueError: If the dimension cannot hold the size; it is then unchanged.
    )")
      .def("set_tile_size", copying(&TTDim::setTileSize), py::arg("size"), R"(
    Sets the tile size and returns a copy of the changed dimension.

    :param size: New tile size, at least 1.
    :type size: int
    :raises ValueError: If the dimension cannot take it; it is then unchanged.
    )")
      .def("set_num_duplicated", copying(&TTDim::setNumDuplicated), py::arg("num"), R"(
    Sets the number of copies of each value and returns a copy of the changed
    dimension.

    :param num: Number of copies, at least 1.
    :type num: int
    :raises ValueError: If the dimension cannot take it; it is then unchanged.
    )")
      .def("set_are_unused_slots_unknown", copying(&TTDim::setAreUnusedSlotsUnknown),
           py::arg("are_unknown"), R"(
    Sets the value of the unknown flag for this dimension.

    :param are_unknown: New value of the flag.
    :type are_unknown: bool
    :raises ValueError: If set to true while this dimension has no unused slots.
    :returns: A copy of the changed dimension.
    :rtype: TTDim
    )")
      .def("set_unused_slots_unknown", copying(&TTDim::setUnusedSlotsUnknown), withRaises(R"(
    Indicates that unused slots if they exist are unknown.
    Turns on the unknown flag if this dimension has unused slots.

    :returns: A copy of the changed dimension.
    :rtype: TTDim
    )", RAISES_EXTERNAL).c_str())
      .def("set_interleaved", copying(&TTDim::setInterleaved), py::arg("is_interleaved"),
           py::arg("external_size_divisor") = 1, withRaises(R"(
    Turns interleave flag on or off.

    :param is_interleaved: New value of the flag.
    :type is_interleaved: bool
    :param external_size_divisor: When interleaved, the external size is forced
                                  to be divisible by this value, 1 or more.
                                  Defaults to 1.
    :type external_size_divisor: int
    :returns: A copy of the changed dimension.
    :rtype: TTDim
    )", RAISES_INVALID).c_str())
      .def("set_interleaved_external_size", copying(&TTDim::setInterleavedExternalSize),
           py::arg("new_size"), withRaises(R"(
    Set the interleaved external size of this dimension.
    Can only be called for interleaved dimensions.

    :param new_size: New external size. Must be at least the minimal external size.
    :type new_size: int
    :returns: A copy of the changed dimension.
    :rtype: TTDim
    )", "\n\n:raises ValueError: If the dimension is not interleaved, or new_size is below the minimal external size.").c_str())
      .def("set_is_complex_packed", copying(&TTDim::setIsComplexPacked), py::arg("val"), withRaises(R"(
    Sets this dimension's complex packed flag

    :param val: New value.
    :type val: bool
    :returns: A copy of the changed dimension.
    :rtype: TTDim
    )", RAISES_INVALID).c_str())
      .def("set_incomplete", synced(&TTDim::setIncomplete), withRaises(R"(
    Makes the dimension incomplete: original size -1, no duplication and no
    unknown flag. The stored external size stays.
    )", RAISES_INVALID).c_str())
      .def(
          "duplicate",
          [](TTDim& self, int dup) {
            // The lambda returns nothing, so Python gets None here instead of the changed copy
            // that the set_ methods give. The change still reaches the shape of a view when s is
            // destroyed.
            DimSync s(self);
            self.duplicate(dup);
          },
          py::arg("dup") = -1, R"(
    Sets dim to be duplicated.
    Assumes dim is incomplete or of original size 1, and not yet duplicated.

    :param dup: Number of duplications. -1 means duplicate to entire tile size.
    :type dup: int
    :raises ValueError: If original size is larger than 1 or dim already duplicated.
    )")
      .def("get_are_unused_slots_unknown", synced(&TTDim::getAreUnusedSlotsUnknown), withRaises(R"(
    Returns whether the unused slots of this dimension may hold unknown values.
    )", RAISES_NOTHING).c_str())
      .def("is_fully_duplicated", synced(&TTDim::isFullyDuplicated), withRaises(R"(
    Returns whether the original size is 1 and every slot of the tile holds a copy.
    )", RAISES_NOTHING).c_str())
      .def("get_original_size", synced(&TTDim::getOriginalSize), withRaises(R"(
    Returns original size.
    )", RAISES_NOTHING).c_str())
      .def("get_original_size_slots", synced(&TTDim::getOriginalSizeSlots), withRaises(R"(
    Returns the minimal number of slots required to store the original
    size numbers.
    )", RAISES_SLOTS).c_str())
      .def("get_tile_size", synced(&TTDim::getTileSize), withRaises(R"(
    Returns the number of slots of a tile along this dimension.
    )", RAISES_NOTHING).c_str())
      .def("get_num_duplicated", synced(&TTDim::getNumDuplicated), withRaises(R"(
    Returns number of duplications.
    )", RAISES_NOTHING).c_str())
      .def("get_num_duplicated_slots", synced(&TTDim::getNumDuplicatedSlots), withRaises(R"(
    Returns the number of slots that contain duplicated values.
    )", RAISES_NOTHING).c_str())
      .def("get_is_complex_packed", synced(&TTDim::getIsComplexPacked), withRaises(R"(
    Returns whether this dimension is complex packed.
    )", RAISES_NOTHING).c_str())
      .def("get_external_size", synced(&TTDim::getExternalSize), R"(
    Returns the number of tiles along this dimension.

    :raises ValueError: For a first diagonalized dimension with a block size below 1.
    :raises RuntimeError: For complex packing that the diagonalized layout refuses.
    )")
      .def("get_num_used_slots", synced(&TTDim::getNumUsedSlots), withRaises(R"(
    Returns the slots holding values or their copies along this dimension,
    -1 when incomplete.
    )", RAISES_SLOTS).c_str())
      .def("get_num_unused_slots", synced(&TTDim::getNumUnusedSlots), withRaises(R"(
    Returns tile size times external size less the used slots, -1 when incomplete.
    )", RAISES_EXTERNAL).c_str())
      .def("is_degenerate_tile", synced(&TTDim::isDegenerateTile), withRaises(R"(
    Returns whether the tile size is 1.
    )", RAISES_NOTHING).c_str())
      .def("is_interleaved", synced(&TTDim::isInterleaved), withRaises(R"(
    Returns whether the values are interleaved over the tiles ("~").
    )", RAISES_NOTHING).c_str())
      .def("get_max_used_slots_in_tile", synced(&TTDim::getMaxUsedSlotsInTile), withRaises(R"(
    Returns a bound on the number of used slots along this dimension
    in a single tile.
    )", RAISES_EXTERNAL).c_str())
      .def(
          "is_equal_on_original_slots",
          [](const TTDim& self, const TTDim& other, bool enforce) {
            // Two guards, as in is_compatible: either side may be a view with an outdated copy. A
            // plain dimension on either side makes its guard do nothing.
            DimSync s(self), o(other, false);
            return self.isEqualOnOriginalSlots(other, enforce);
          },
          py::arg("other"), py::arg("enforceInterleavedExternalSize") = true, withRaises(R"(
    Returns whether both dimensions are complete, not diagonalized and equal in
    original size, tile size and interleaving.

    :param other: Dimension to compare with.
    :type other: TTDim
    :param enforceInterleavedExternalSize: Also compare the external sizes of
                                           interleaved dimensions.
    :type enforceInterleavedExternalSize: bool
    )", RAISES_NOTHING).c_str())
      .def(
          "__eq__",
          [](const TTDim& self, const TTDim& other) {
            // Both sides are taken as TTDim, so a view can be compared with a detached copy.
            // py::is_operator makes a comparison with an unrelated type return NotImplemented
            // instead of raising TypeError, so Python falls back to its default and dim == 3 is
            // simply False.
            DimSync s(self), o(other, false);
            return self == other;
          },
          py::is_operator());
}

// Methods that involve no TTDim argument can be bound directly or with a thin conversion: views
// store their changes at the end of each guarded call, so the shape is already current when one of
// these runs. Methods that accept a TTDim need a DimSync for it, because the argument may be a
// view.
void bindTTShape(py::module_& m)
{
  using S = TTShape;
  // The shared_ptr holder is required by get_dim, which takes self as a std::shared_ptr and shares
  // it with the view. With a different holder the view could not extend the life of the shape.
  py::class_<S, SaveableBasic, std::shared_ptr<S>>(m, "TTShape", R"(
    Tile tensor shape. Contains meta data defining packing details of
    a tile tensor. Printable to a string in tile tensor shape notation.
    )")
      .def(py::init<>(), R"(
    Constructs a shape without dimensions.
    )")
      .def(py::init([](const S& src) { return std::make_shared<S>(src); }), py::arg("src"), R"(
    Copy constructor.

    :param src: Object to copy.
    :type src: TTShape
    )")
      // After the copy constructor, which would otherwise never be reached: the sizes
      // arrive exactly, as numpy's own int32 cast would turn 2.5 into a size of 2.
      .def(py::init([](const py::object& tshape) {
             // A py::object parameter matches whatever single argument is passed, so an overload
             // with one argument registered after this one would not be reached. Unsuitable input
             // is therefore refused inside the conversion, before a shape is constructed.
             return std::make_shared<S>(toExactIntVector(tshape, "TTShape"));
           }),
           py::arg("tshape"), R"(
    Initialize a ttshape with just tile dimension sizes defined.

    :param tshape: The required tile dimension sizes.
    :type v: pyarray<int>
    :raises ValueError: if a size is not a whole number or does not fit in 32 bits.
    )")
      .def("__copy__", [](const S& self) { return std::make_shared<S>(self); })
      .def("__deepcopy__",
           [](const S& self, const py::dict&) { return std::make_shared<S>(self); })
      .def(
          "add_dim", [](S& self, const TTDim& dim, int place) {
            // Refreshes dim in case it is a view, perhaps of this very shape. addDim then gets a
            // reference to the view's own copy, not to an element of the storage that is about to
            // grow. Nothing is written back, since an insertion at place may have moved another
            // dimension to the view's index.
            DimSync d(dim, false);
            self.addDim(dim, place);
          },
          py::arg("dim"), py::arg("place") = -1, R"(
    Adds a dimension.

    :param dim: The dimension; the shape keeps a copy.
    :type dim: TTDim
    :param place: Insert before this index; -1 or an index past the end appends.
    :type place: int
    :raises ValueError: For a diagonalized dimension, or positions 0 and 1 of a
                        diagonalized shape.
    )")
      .def(
          "add_dim",
          [](S& self, int originalSize, int tileSize, int numDuplicated, bool unknown,
             bool interleaved, bool complexPacked) {
            // pybind11 tries overloads in order: in add_dim(5, 8) the 5 is not a TTDim, so the
            // overload above does not match and this one builds the dimension from 5 values and
            // tile size 8. The temporary is complete before addDim is called, so sizes refused by
            // the constructor leave the shape as it was. It is never a view and needs no guard.
            self.addDim(TTDim(originalSize, tileSize, numDuplicated, unknown, interleaved,
                              complexPacked));
          },
          py::arg("original_size"), py::arg("tile_size"), py::arg("num_duplicated") = 1,
          py::arg("are_unused_slots_unkown") = false, py::arg("is_interleaved") = false,
          py::arg("is_complex_packed") = false, R"(
    Appends a dimension made from the arguments, as TTDim's constructor takes them.

    :param original_size: the number of values along the dimension.
    :param tile_size: the number of slots of a tile along it.
    :param num_duplicated: how many copies of one value it holds (1: none).
    :param are_unused_slots_unkown: whether its unused slots may hold anything.
    :param is_interleaved: whether it is interleaved.
    :param is_complex_packed: whether it packs two values into one complex slot.
    :raises ValueError: For sizes the packing cannot hold.
    )")
      .def(
          "get_dim",
          [](const std::shared_ptr<S>& self, int dim) -> std::shared_ptr<TTDim> {
            // Must come first: the view's constructor reads the dimension at once, and attached()
            // does not catch negative indices. Each call makes a new view, and several views of
            // one dimension agree because they meet in the shape: after a.set_tile_size(16),
            // b.get_tile_size() refreshes from the shape and gives 16.
            self->validateDimExists(dim);
            return std::make_shared<TTDimView>(self, dim);
          },
          py::arg("dim"), R"(
    Returns dimension i as a view: changes made through it reach this shape, and
    the view keeps the shape alive.

    :param dim: Index of the dimension.
    :type dim: int
    :rtype: TTDim
    :raises ValueError: If the dimension does not exist.
    )")
      .def("get_sub_shape", &S::getSubShape, py::arg("first"), py::arg("last"), withRaises(R"(
    Returns a sub-TTShape of dimensions [first,last).

    :param first: First dimension to include.
    :type first: int
    :param last: One past the last dimension to include.
    :type last: int
    :return:      The sub shape of dimensions [first, last)
    :rtype:       TTShape
    )", "\n:raises ValueError: If the range is empty, reaches outside the shape, or splits the two diagonalized dimensions.").c_str())
      .def(
          "get_original_sizes",
          [](const S& self, bool dup) { return vectorIntToNumpy(self.getOriginalSizes(dup)); },
          py::arg("include_duplications") = false, withRaises(R"(
    Returns the original sizes of the dimensions.

    :param include_duplications: Give the number of copies where it is larger.
    :type include_duplications: bool
    :rtype: numpy.ndarray of int
    )", RAISES_NOTHING).c_str())
      .def("get_tile_sizes", [](const S& self) { return vectorIntToNumpy(self.getTileSizes()); },
           withRaises(R"(
    Returns the tile sizes of the dimensions.

    :rtype: numpy.ndarray of int
    )", RAISES_NOTHING).c_str())
      .def("get_external_sizes",
           [](const S& self) { return vectorIntToNumpy(self.getExternalSizes()); }, withRaises(R"(
    Returns the number of tiles along each dimension.

    :rtype: numpy.ndarray of int
    )", RAISES_EXTERNAL).c_str())
      .def("get_with_duplicated_dim", &S::getWithDuplicatedDim, py::arg("dim"), withRaises(R"(
    Get a copy of current ttshape with the specified dimension
    fully duplicated along tile size.

    :param dim: Dimension to duplicate
    :type dim: int
    )", "\n:raises IndexError: For a dimension outside the shape.\n:raises ValueError: If the dimension's original size is above 1, or it is already duplicated.").c_str())
      .def(
          "get_with_duplicated_dims",
          [](const S& self, const py::object& dims) {
            // The conversion is finished before the shape is asked, so an entry such as 2.5 is
            // refused instead of being cut to dimension 2. self is const and the result is a
            // separate shape, so existing views stay tied to the original.
            return self.getWithDuplicatedDims(toExactIntVector(dims, "get_with_duplicated_dims"));
          },
          py::arg("dims_to_duplicate"), withRaises(R"(
    Get a copy of current ttshape with the specified dimensions
    fully duplicated along tile size.

    :param dims_to_duplicate: Dimensions to duplicate
    :type dims_to_duplicate: pyarray<int>
    )", "\n:raises IndexError: For a dimension outside the shape.\n:raises ValueError: If a dimension's original size is above 1, or it is already duplicated; or dims_to_duplicate holds something other than whole numbers.").c_str())
      .def("get_incomplete_tile_sizes_and_interleaved", &S::getIncompleteTileSizesAndInterleaved,
           withRaises(R"(
    Returns a copy of this shape with incomplete dimensions of the same tile sizes
    and interleaving, not diagonalized.

    :rtype: TTShape
    )", RAISES_NOTHING).c_str())
      .def(
          "set_original_sizes",
          [](S& self, const py::object& sizes, bool keep) {
            // The argument is converted before setOriginalSizes starts, so a failed conversion
            // cannot leave some dimensions changed. Views taken earlier need no notice: after
            // set_original_sizes([6, 5]), a view of dimension 0 picks up the 6 at its next guarded
            // call.
            self.setOriginalSizes(toExactIntVector(sizes, "set_original_sizes"), keep);
          },
          py::arg("org_sizes"), py::arg("keep_interleaved_external_sizes") = false, R"(
    Sets the original size of every dimension.

    :param org_sizes: One size per dimension.
    :type org_sizes: pyarray<int>
    :param keep_interleaved_external_sizes: Keep the stored external sizes of
                                            interleaved dimensions.
    :type keep_interleaved_external_sizes: bool
    :raises ValueError: If the number of sizes is not the number of dimensions, a
                        size is not a whole number or a dimension cannot hold it;
                        the shape is then unchanged.
    )")
      .def("is_incomplete", &S::isIncomplete, withRaises(R"(
    Returns whether some dimension is incomplete.
    )", RAISES_NOTHING).c_str())
      .def("are_all_dims_incomplete", &S::areAllDimsIncomplete, withRaises(R"(
    Returns whether every dimension is incomplete.
    )", RAISES_NOTHING).c_str())
      .def("is_diagonalized", &S::isDiagonalized, withRaises(R"(
    Returns whether this shape is diagonalized in its first two
    dimensions.
    )", RAISES_NOTHING).c_str())
      .def("set_diagonalized", &S::setDiagonalized, py::arg("val"), withRaises(R"(
    Set the diagonalized flag of this shape.
    Diagonalized shapes must satisfy:
    - At least 2 dims
    - Dims 0-1 not duplicated, interleaved, or complex packed.
    - Original size of dim 0 must be divisible by tileSize[0]*tileSize[1]

    :param val: New value.
    :type val: bool
    )", "\n:raises ValueError: If the shape has fewer than two dimensions or breaks the rules above; it is then unchanged.").c_str())
      .def("is_compatible", &S::isCompatible, py::arg("other"),
           py::arg("actionType") = OTHER_ACTION_TYPE, withRaises(R"(
    Returns whether tile tensors of this shape and of other can meet in an
    element-wise operator: same number of dimensions, neither diagonalized, and
    every pair of dimensions compatible (equal, or one of them duplicated).

    :param other: Shape of the other operand.
    :type other: TTShape
    :param actionType: Kind of the operator.
    :type actionType: ActionType
    )", RAISES_NOTHING).c_str())
      .def("assert_compatible", &S::assertCompatible, py::arg("other"),
           py::arg("action_type") = OTHER_ACTION_TYPE, py::arg("text") = "", R"(
    Raises unless is_compatible holds.

    :param other: Shape of the other operand.
    :type other: TTShape
    :param action_type: Kind of the operator.
    :type action_type: ActionType
    :param text: Text put before the error message.
    :type text: str
    :raises ValueError: Naming the mismatching order or dimension.
    )")
      .def("apply_compatibility_adjustments", &S::applyCompatibilityAdjustments,
           py::arg("other"), py::arg("action_type"), R"(
    Turns this shape into the shape of the result of an element-wise operator
    between this shape and other.

    :param other: Shape of the other operand.
    :type other: TTShape
    :param action_type: Kind of the operator.
    :type action_type: ActionType
    :raises IndexError: If other has fewer dimensions.
    :raises ValueError: If two dimensions do not combine.
    )")
      .def("tile_layout_to_string", &S::tileLayoutToString, withRaises(R"(
    Returns the tile sizes as text, for example ( 4 x 8 ) for two dimensions.
    )", RAISES_NOTHING).c_str())
      .def("get_num_used_tiles", &S::getNumUsedTiles, withRaises(R"(
    Returns the number of tiles: the product of the external sizes.
    )", RAISES_EXTERNAL).c_str())
      .def("get_num_slots_in_tile", &S::getNumSlotsInTile, withRaises(R"(
    Returns the product of the tile sizes, which must equal the slot count.
    )", RAISES_NOTHING).c_str())
      .def("get_num_dims", &S::getNumDims, withRaises(R"(
    Returns the number of dimensions.
    )", RAISES_NOTHING).c_str())
      .def("get_rotate_offset_of_dim", &S::getRotateOffsetOfDim, py::arg("i"), R"(
    Returns the slot distance between neighbours along dimension i: the product of
    the tile sizes of the later dimensions (1 for the last; all of them for -1).

    :param i: Index of the dimension, -1 or more.
    :type i: int
    :raises ValueError: For an index below -1.
    )")
      .def("contains_unknown_unused_slots", &S::containsUnknownUnusedSlots, withRaises(R"(
    Returns whether some dimension's unused slots may hold unknown values.
    )", RAISES_NOTHING).c_str())
      .def("clear_unknowns", &S::clearUnknowns, withRaises(R"(
    Turns the unknown flag off in every dimension. Changes only the shape: the
    slots of a tile tensor are cleared by its own clear_unknowns.
    )", RAISES_NOTHING).c_str())
      .def("set_all_unused_slots_unknown", &S::setAllUnusedSlotsUnknown, withRaises(R"(
    Turns on the unknown flag for all dimensions which have unused
    slots.
    )", RAISES_EXTERNAL).c_str())
      .def(
          "insert_dim_at",
          [](S& self, const TTDim& dim, int pos) {
            // The missing write-back matters most here. Take a shape A, B and its view of B at
            // index 1, inserted at position 0: the shape becomes B, A, B and index 1 now names A.
            // Storing the view afterwards would replace A and give B, B, B.
            DimSync d(dim, false);
            self.insertDimAt(dim, pos);
          },
          py::arg("dim"), py::arg("pos"), withRaises(R"(
    Inserts a dimension at given position.
    If it is inserted at pos i, current dimension at i becomes i+1.

    :param dim: Dimension to add.
    :type dim: TTDim
    :param pos: Position to insert to.
    :type pos: int
    )", "\n:raises ValueError: If pos is outside 0 to the number of dimensions.").c_str())
      .def("is_rotatable", &S::isRotatable, py::arg("dim"), R"(
    Returns whether rotating along the dimension moves values along it only:
    false for tile size 1 or when an earlier dimension of tile size above 1 is not
    fully duplicated.

    :param dim: Index of the dimension.
    :type dim: int
    :raises ValueError: For a dimension outside the shape.
    )")
      .def("is_degenerate_tile_dim", &S::isDegenerateTileDim, py::arg("dim"), R"(
    Returns whether the dimension's tile size is 1.

    :param dim: Index of the dimension.
    :type dim: int
    :raises IndexError: For a dimension outside the shape.
    )");
}

} // namespace norvanta::python
