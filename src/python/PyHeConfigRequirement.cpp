#include "PyBindings.h"
#include "PyViews.h"

#include "norvanta/hebase/HeConfigRequirement.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;

namespace norvanta::python {

void bindHeConfigRequirement(py::module_& m)
{
  using R = HeConfigRequirement;
  py::class_<R, Printable, std::shared_ptr<R>>(
      m, "HeConfigRequirement",
      R"(The requirements an HE context is constructed with, such as the number of slots,
the multiplication depth, the precision of the fractional and integer parts and the
security level.

The properties store any 32-bit integer; -1 stands for "not set". A context's init refuses
a precision, plaintext modulus or security level below -1 and a security level between 1
and 127 with ValueError, and each backend what it cannot provide, before anything is
built.)")
      .def(py::init<int, int, int, int, int>(), py::arg("num_slots"),
           py::arg("multiplication_depth"), py::arg("fractional_part_precision"),
           py::arg("integer_part_precision"), py::arg("security_level") = 128,
           R"(Constructs a requirement.

:param num_slots: the required number of slots.
:param multiplication_depth: the required multiplication depth.
:param fractional_part_precision: the required fractional part precision, in bits.
:param integer_part_precision: the required integer part precision, in bits.
:param security_level: the required security level, 128 or more.
:raises ValueError: if security_level is below 128 (use insecure() instead).
:raises TypeError: if an argument is not an integer.)")
      .def_static("insecure", &R::insecure, py::arg("num_slots"), py::arg("multiplication_depth"),
                  py::arg("fractional_part_precision") = -1,
                  py::arg("integer_part_precision") = -1,
                  R"(Returns a requirement with security level 0, for tests and simulation.

:rtype: HeConfigRequirement
:raises TypeError: if an argument is not an integer of 32 bits.)")
      .def_readwrite("num_slots", &R::numSlots, "The required number of slots."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("multiplication_depth", &R::multiplicationDepth,
                     "The required multiplication depth."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("fractional_part_precision", &R::fractionalPartPrecision,
                     "The required fractional part precision."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("plaintext_modulus", &R::plaintextModulus,
                     "The required plaintext modulus, for schemes with modular arithmetic."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("integer_part_precision", &R::integerPartPrecision,
                     "The required integer part precision."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("security_level", &R::securityLevel, "The required security level."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("bootstrappable", &R::bootstrappable,
                     "Whether ciphertexts of the context are bootstrappable. When True, "
                     "initialising the context also creates its bootstrap evaluator, which "
                     "lengthens the initialisation."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("automatic_bootstrapping", &R::automaticBootstrapping,
                     "Whether ciphertexts are bootstrapped automatically, as late as possible, "
                     "before a chain-index-consuming operation would fail. Meaningful only for "
                     "a bootstrappable context."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_readwrite("public_functions", &R::publicFunctions,
                     "Which functionalities the public keys of the context support. Reading "
                     "gives a view of the requirement's own member; assigning copies."
                     "\n\n:raises TypeError: when set to a value that does not convert to it.")
      .def_property(
          "bootstrap_config",
          [](py::object self) -> py::object {
            R& req = self.cast<R&>();
            if (!req.bootstrapConfig)
              return py::none();
            // Setting None (or loading a requirement without one) destroys the member.
            const BootstrapConfig* member = &*req.bootstrapConfig;
            py::object view = py::cast(member, py::return_value_policy::reference);
            registerView(view, self, "BootstrapConfig", "HeConfigRequirement",
                         [r = &req, member]() {
                           return r->bootstrapConfig && &*r->bootstrapConfig == member
                                      ? std::string()
                                      : std::string("its bootstrap_config was removed");
                         });
            return view;
          },
          [](R& req, std::optional<BootstrapConfig> cfg) { req.bootstrapConfig = std::move(cfg); },
          "The bootstrap configuration, or None to let the context use a default one. "
          "Reading gives a view of the requirement's own member; assigning copies."
          "\n\n:raises TypeError: when set to anything but a BootstrapConfig or None.")
      .def(
          "set_multi_party_config",
          [](R& req, const MultiPartyConfig& cfg) { req.multiPartyConfig = cfg; },
          py::arg("mp_config"), R"(Sets the multi-party configuration, replacing any earlier one.

:param mp_config: the configuration to copy in.
:type mp_config: MultiPartyConfig
:raises TypeError: if mp_config is not a MultiPartyConfig.)")
      .def(
          "get_multi_party_config",
          [](const R& req) {
            if (!req.multiPartyConfig)
              throw std::runtime_error(
                  "This HeConfigRequirement does not have multi-party configuration.");
            return *req.multiPartyConfig;
          },
          R"(Returns a copy of the multi-party configuration.

:rtype: MultiPartyConfig
:raises RuntimeError: if the requirement has none.)");
}

} // namespace norvanta::python
