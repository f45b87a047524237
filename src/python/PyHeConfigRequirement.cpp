/*
 * Exposes the requirements of an HE context to Python as a mutable object. Integer values pass
 * through HeConfigRequirement::checkedField, whether they arrive as constructor arguments or
 * through a property, except that the constructor's security level goes straight to the C++
 * constructor. Optional sub-configurations are handed out in two ways: the bootstrap configuration
 * as a live view that is tied to its owner and can become invalid, the multi-party configuration
 * as an independent copy.
 */
#include "PyBindings.h"
#include "PyViews.h"

#include "norvanta/hebase/HeConfigRequirement.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;

namespace norvanta::python {

// The lambdas given to pybind11 outlive this function, so they capture its locals by value; a
// captured reference would dangle once binding is done.
void bindHeConfigRequirement(py::module_& m)
{
  using R = HeConfigRequirement;
  // Each integer field refuses what it does not take where it is set, naming itself.
  const auto field = [](int R::*member, const char* name) {
    // Builds a setter for the field that the member pointer selects. The check runs before the
    // assignment, so when it throws, the requirement keeps its former value. Only the pointer to
    // the name is stored, so callers must pass a string literal or other text that lives as long
    // as the module.
    return [member, name](R& req, int value) { req.*member = R::checkedField(name, value); };
  };
  // Shared by the constructor and insecure(), so both apply the same checks as the properties. The
  // returned values are dropped; the calls matter for the exception they may throw. The security
  // level is absent because the two callers treat it differently, and the plaintext modulus
  // because neither takes it as an argument.
  const auto checkedArguments = [](int slots, int depth, int fractional, int integer) {
    // The order decides which field an error names: with 0 slots and a depth of -2, the error is
    // about numSlots and the depth is not looked at.
    R::checkedField("numSlots", slots);
    R::checkedField("multiplicationDepth", depth);
    R::checkedField("fractionalPartPrecision", fractional);
    R::checkedField("integerPartPrecision", integer);
  };
  // Printable is declared as a base, so it must already be registered with pybind11 when this
  // runs; otherwise creating the class fails and the module does not import.
  py::class_<R, Printable, std::shared_ptr<R>> c(
      m, "HeConfigRequirement",
      R"(The requirements an HE context is constructed with, such as the number of slots,
the multiplication depth, the precision of the fractional and integer parts and the
security level.

-1 stands for "not set" in the integer fields: a context's init refuses it where it
needs the field, and HeContext.get_min_feasible_num_slots fills num_slots in. The
constructor and every property refuse a value that no context takes with ValueError,
naming the field: a num_slots or fractional_part_precision below 1, a
multiplication_depth or integer_part_precision below 0, a plaintext_modulus below 1
(each but -1). The security_level property takes any level: a backend rounds it up to
one it provides (SEAL takes 100 or a negative level as 128) or refuses it at init, and
0 asks for no security. Each backend refuses what it cannot provide at init, before
anything is built.)");
  c.def(py::init([checkedArguments](int slots, int depth, int fractional, int integer,
                                    int security) {
          // Checking first means that a bad field is reported by its own name before any object is
          // built.
          checkedArguments(slots, depth, fractional, integer);
          return R(slots, depth, fractional, integer, security);
        }),
        py::arg("num_slots"), py::arg("multiplication_depth"),
        py::arg("fractional_part_precision"), py::arg("integer_part_precision"),
        py::arg("security_level") = 128,
        R"(Constructs a requirement.

:param num_slots: the required number of slots; -1 for not set.
:param multiplication_depth: the required multiplication depth; -1 for not set.
:param fractional_part_precision: the required fractional part precision, in bits; -1
    for not set.
:param integer_part_precision: the required integer part precision, in bits; -1 for
    not set.
:param security_level: the required security level, 128 or more.
:raises ValueError: if security_level is below 128 (use insecure() instead), or another
    argument is a value that its property refuses.
:raises TypeError: if an argument is not an integer.)")
      .def_static(
          "insecure",
          [checkedArguments](int slots, int depth, int fractional, int integer) {
            checkedArguments(slots, depth, fractional, integer);
            // The precisions default to -1 here, unlike in the constructor, so insecure(8192, 3)
            // passes the checks and reaches this call as (8192, 3, -1, -1).
            return R::insecure(slots, depth, fractional, integer);
          },
          py::arg("num_slots"), py::arg("multiplication_depth"),
          py::arg("fractional_part_precision") = -1, py::arg("integer_part_precision") = -1,
          R"(Returns a requirement with security level 0, for tests and simulation.

:rtype: HeConfigRequirement
:raises ValueError: if an argument is a value that its property refuses.
:raises TypeError: if an argument is not an integer of 32 bits.)")
      .def_property("num_slots", [](const R& r) { return r.numSlots; },
                    field(&R::numSlots, "numSlots"),
                    "The required number of slots; -1 for not set."
                    "\n\n:raises ValueError: when set to 0 or below -1."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_property("multiplication_depth", [](const R& r) { return r.multiplicationDepth; },
                    field(&R::multiplicationDepth, "multiplicationDepth"),
                    "The required multiplication depth; -1 for not set."
                    "\n\n:raises ValueError: when set below -1."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_property("fractional_part_precision",
                    [](const R& r) { return r.fractionalPartPrecision; },
                    field(&R::fractionalPartPrecision, "fractionalPartPrecision"),
                    "The required fractional part precision, in bits; -1 for not set."
                    "\n\n:raises ValueError: when set to 0 or below -1."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_property("plaintext_modulus", [](const R& r) { return r.plaintextModulus; },
                    field(&R::plaintextModulus, "plaintextModulus"),
                    "The required plaintext modulus, for schemes with modular arithmetic; -1 "
                    "for not set."
                    "\n\n:raises ValueError: when set to 0 or below -1."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_property("integer_part_precision", [](const R& r) { return r.integerPartPrecision; },
                    field(&R::integerPartPrecision, "integerPartPrecision"),
                    "The required integer part precision, in bits; -1 for not set."
                    "\n\n:raises ValueError: when set below -1."
                    "\n:raises TypeError: when set to anything but an integer of 32 bits.")
      .def_property("security_level", [](const R& r) { return r.securityLevel; },
                    field(&R::securityLevel, "securityLevel"),
                    "The required security level: 0 (insecure), or a level in bits, which "
                    "each backend rounds up to a level it provides (SEAL serves 100 at 128) "
                    "or refuses at init."
                    "\n\n:raises TypeError: when set to anything but an integer of 32 bits.");
  // These members are bound directly, so only pybind11's type conversion guards them and no
  // checkedField call is made. public_functions can be a plain view because it is a direct member
  // and lives as long as the requirement; bootstrap_config below can vanish earlier and needs more
  // care.
  c.def_readwrite("bootstrappable", &R::bootstrappable,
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
            // The getter takes the Python object instead of a C++ reference because registerView
            // needs the owner itself. The cast yields a reference to the C++ object inside it, not
            // a copy, so addresses taken from it stay meaningful after the getter returns.
            R& req = self.cast<R&>();
            if (!req.bootstrapConfig)
              return py::none();
            // Setting None (or loading a requirement without one) destroys the member.
            const BootstrapConfig* member = &*req.bootstrapConfig;
            // The reference policy makes Python wrap the member in place: a copy would lose writes
            // made through the view, and taking ownership would have Python delete storage that
            // belongs to the requirement. This policy does not keep the owner alive by itself.
            py::object view = py::cast(member, py::return_value_policy::reference);
            // The lambda reports whether the view may still be used. It holds raw pointers to the
            // requirement and the member, so it must not be called after the requirement is
            // destroyed, and it does not extend that lifetime.
            registerView(view, self, "BootstrapConfig", "HeConfigRequirement",
                         [r = &req, member]() {
                           // Presence is tested before the address, since an empty member must not
                           // be dereferenced. After bootstrap_config is set to None, the first
                           // test fails and an old view gets the removal message; while a
                           // configuration is present at the recorded address, the result is an
                           // empty string.
                           return r->bootstrapConfig && &*r->bootstrapConfig == member
                                      ? std::string()
                                      : std::string("its bootstrap_config was removed");
                         });
            // Return the very object that was registered; casting the member afresh here could
            // hand out a wrapper the registration does not cover.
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
            // A missing configuration raises here, whereas bootstrap_config reads as None.
            // pybind11 translates std::runtime_error to RuntimeError.
            if (!req.multiPartyConfig)
              throw std::runtime_error(
                  "This HeConfigRequirement does not have multi-party configuration.");
            // The lambda returns by value, so editing the result in Python leaves the requirement
            // unchanged; pass the edited copy to set_multi_party_config to apply it.
            return *req.multiPartyConfig;
          },
          R"(Returns a copy of the multi-party configuration.

:rtype: MultiPartyConfig
:raises RuntimeError: if the requirement has none.)");
}

} // namespace norvanta::python
