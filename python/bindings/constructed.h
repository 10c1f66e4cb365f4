#pragma once
// Objects that Python made without running their constructor.
//
// `Trimesh.__new__(Trimesh)`, or a pickle that creates the object and never calls __setstate__, gives a
// Python object whose C++ mesh (or tree) was never built: its storage holds whatever the allocator left
// there. Every call that takes such an object as self or as an argument raises instead of reading it.
// Include this header before any binding code names the classes, so the casters below are the ones used.

#include <pybind11/pybind11.h>

#include <string>

#include "Core/Trimesh.h"
#include "Modules/Distance.h"

namespace ombrix_bindings {

template <class T>
struct PythonName;
template <>
struct PythonName<OB::Trimesh> {
  static constexpr const char* value = "Trimesh";
};
template <>
struct PythonName<OB::Distance::Tree> {
  static constexpr const char* value = "Distance.Tree";
};

}  // namespace ombrix_bindings

namespace pybind11::detail {

template <class T>
class constructed_only_caster : public type_caster_base<T> {
public:
  bool load(handle src, bool convert) { return this->template load_impl<constructed_only_caster<T>>(src, convert); }
  // Called by load_impl for an instance of the class: the holder exists only once a constructor (or
  // __setstate__) has run.
  void load_value(value_and_holder&& v_h) {
    if (!v_h.holder_constructed()) {
      const std::string class_name = ombrix_bindings::PythonName<T>::value;
      throw pybind11::type_error("This ombrix." + class_name + " was never constructed (made by " + class_name +
                                 ".__new__ or by a pickle without its state): it holds nothing to use. Create it "
                                 "with ombrix." +
                                 class_name + "(...) instead.");
    }
    type_caster_base<T>::load_value(std::move(v_h));
  }
};

template <>
class type_caster<OB::Trimesh> : public constructed_only_caster<OB::Trimesh> {};
template <>
class type_caster<OB::Distance::Tree> : public constructed_only_caster<OB::Distance::Tree> {};

}  // namespace pybind11::detail
