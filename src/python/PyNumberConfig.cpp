// NumberSize, NumberSigned and NumberConfig: how the numbers inside AES blocks are
// laid out. Python chooses a format only through the builders.

#include "PyBindings.h"
#include "PyCheckedEnum.h"

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/aes/NumberConfig.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

namespace py = pybind11;

namespace norvanta::python {

// Registers the two enums before the class, so the builders' generated signatures show their
// Python names. SaveableBasic must already be registered, as it is the Python base of
// NumberConfig.
void bindNumberConfig(py::module_& m)
{
  // Without export_values the sizes are reachable only through the enum, as NumberSize.SIZE_8_BIT.
  py::enum_<NumberSize>(m, "NumberSize")
      .value("SIZE_1_BIT", SIZE_1_BIT)
      .value("SIZE_8_BIT", SIZE_8_BIT)
      .value("SIZE_16_BIT", SIZE_16_BIT)
      .value("SIZE_32_BIT", SIZE_32_BIT);
  refuseValuesOutsideEnum<NumberSize>(m, "NumberSize");

  py::enum_<NumberSigned>(m, "NumberSigned")
      .value("SIGNED", SIGNED)
      .value("UNSIGNED", UNSIGNED);
  refuseValuesOutsideEnum<NumberSigned>(m, "NumberSigned");

  // Each builder wraps its result in a shared_ptr to match the class holder. The binding adds no
  // setters, so a different format means building another configuration.
  py::class_<NumberConfig, SaveableBasic, std::shared_ptr<NumberConfig>>(
      m, "NumberConfig", "A class to define the configuration of a number when represented in memory.")
      .def(py::init<>(), "Constructs the default configuration; the static builders "
                         "bit, integer, fixed_point and floating_point make the others.\n\n"
                         "Raises nothing.")
      .def_static("bit", [] { return std::make_shared<NumberConfig>(NumberConfig::bit()); },
                  "Builds a configuration describing a 1-bit number.\n\n:rtype: NumberConfig\n\n"
                  "Raises nothing.")
      .def_static(
          "integer",
          [](NumberSize size, NumberSigned sign) {
            // The C++ builder runs before make_shared allocates, so a refused size raises without
            // leaving a half-made object.
            return std::make_shared<NumberConfig>(NumberConfig::integer(size, sign));
          },
          py::arg("size"), py::arg("sign"), R"(
    Builds a configuration describing an integer.

    :param size: The size of the number.
    :type size: NumberSize
    :param sign: Whether the number is signed.
    :type sign: NumberSigned
    :rtype: NumberConfig
    :raises RuntimeError: for SIZE_1_BIT: a single bit is no integer.
    )")
      .def_static(
          "fixed_point",
          [](NumberSize size, NumberSigned sign, unsigned long fractionalPartBits) {
            // A negative count is refused while the argument is converted, so the cast cannot turn
            // -1 into a huge number. The upper limit depends on the sign: with SIZE_8_BIT, a
            // signed number can have up to 7 fractional bits and an unsigned one up to 8.
            return std::make_shared<NumberConfig>(
                NumberConfig::fixedPoint(size, sign, static_cast<size_t>(fractionalPartBits)));
          },
          py::arg("size"), py::arg("sign"), py::arg("fractional_part_bits"), R"(
    Builds a configuration describing a fraction represented by fixed point.

    :param size: The size of the number.
    :type size: NumberSize
    :param sign: Whether the number is signed.
    :type sign: NumberSigned
    :param fractional_part_bits: The number of bits allocated to the fractional part.
    :type fractional_part_bits: int
    :rtype: NumberConfig
    :raises RuntimeError: for SIZE_1_BIT, or more fractional bits than the size holds
        besides the sign bit.
    :raises TypeError: if fractional_part_bits is negative.
    )")
      .def_static(
          "floating_point",
          [](NumberSize size) {
            // There is no sign parameter, since floating-point formats carry their own sign bit.
            // SIZE_8_BIT is a valid NumberSize and passes the argument conversion; it is the
            // builder that rejects it.
            return std::make_shared<NumberConfig>(NumberConfig::floatingPoint(size));
          },
          py::arg("size"), R"(
    Builds a configuration describing a fraction represented by floating point.

    :param size: The size of the number.
    :type size: NumberSize
    :rtype: NumberConfig
    :raises RuntimeError: for a size other than SIZE_16_BIT and SIZE_32_BIT.
    )");
}

} // namespace norvanta::python
