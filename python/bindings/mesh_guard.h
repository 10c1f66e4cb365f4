#pragma once
// What keeps Python threads, Ctrl-C and stray ids from hurting a mesh.
//
// Long calls release the GIL. While one runs, the meshes it works on are marked busy: any number of
// calls may read a mesh at once, but a call that changes it needs it to itself. Marks are set and
// cleared only with the GIL held, so the table needs no lock of its own. A call that finds its mesh
// busy the wrong way does not wait: it raises RuntimeError at once, before touching anything.
//
// Ids from Python are checked against the counts before they reach a query that reads the arrays.
// The pure index arithmetic (HNext, HPrev, HFace, FHalfedge, FHalfedges) reads nothing and answers for
// any 32-bit id, kInvalidId included, wrapping modulo 2^32 like the library's own unsigned ids.

#include <pybind11/pybind11.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "Core/Trimesh.h"
#include "Core/detail/Interrupt.h"
#include "python/bindings/constructed.h"

namespace ombrix_bindings {

namespace py = pybind11;
using OB::Trimesh;

// ---- interrupts ---------------------------------------------------------------------------------
//
// Ctrl-C reaches the process as SIGINT, and Python runs its handlers only in the main thread. A call
// running there polls Python's handlers (so whatever they raise ends the call). A call running in any
// other thread cannot run them; it sees the signal through a process-wide count of SIGINTs that a
// small C handler, chained in front of Python's, keeps: a call stops when the count moved since it
// started, and raises KeyboardInterrupt in its own thread.

inline std::atomic<std::uint64_t>& SigintCount() {
  static std::atomic<std::uint64_t> count{0};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "incremented from a signal handler");
  return count;
}

inline struct sigaction& ChainedSigint() {
  static struct sigaction previous{};
  return previous;
}

extern "C" inline void CountSigint(int signum, siginfo_t* info, void* context) {
  SigintCount().fetch_add(1, std::memory_order_relaxed);
  const struct sigaction& previous = ChainedSigint();
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(signum, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
    previous.sa_handler(signum);
  }
}

// Puts CountSigint in front of the process's SIGINT handler unless it is there already. Python
// replaces the C handler whenever a program calls signal.signal, so every long call checks again.
// Left alone when SIGINT is ignored or kills the process: then no call needs to stop by itself.
inline void ChainSigint() {
  struct sigaction current{};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &CountSigint) return;
  if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) return;
  ChainedSigint() = current;
  struct sigaction mine = current;
  mine.sa_sigaction = &CountSigint;
  mine.sa_flags = current.sa_flags | SA_SIGINFO;
  sigaction(SIGINT, &mine, nullptr);
}

// The count of SIGINTs when this thread's outermost running call started, and how deep it is nested.
struct CallBaseline {
  std::uint64_t sigints = 0;
  int depth = 0;
};
inline CallBaseline& ThisThreadsCall() {
  thread_local CallBaseline baseline;
  return baseline;
}

// Use in place of py::gil_scoped_release (also as a call_guard) for every call that runs without the
// GIL: it marks the start of the call for Ctrl-C before letting the GIL go.
class ReleasedCall {
public:
  ReleasedCall() : started_(Start()) {}
  ~ReleasedCall() { --ThisThreadsCall().depth; }
  ReleasedCall(const ReleasedCall&) = delete;
  ReleasedCall& operator=(const ReleasedCall&) = delete;

private:
  static bool Start() {
    CallBaseline& call = ThisThreadsCall();
    if (call.depth++ == 0) {
      ChainSigint();
      call.sigints = SigintCount().load(std::memory_order_relaxed);
    }
    return true;
  }
  bool started_;
  py::gil_scoped_release release_;
};

// The exception a signal handler raised while a long call was polling in the main thread, kept until
// the call's exception reaches Python. Touched only with the GIL held.
inline PyObject*& PendingSignalError() {
  static PyObject* pending = nullptr;
  return pending;
}

inline unsigned long& MainThreadIdent() {
  static unsigned long ident = 0;
  return ident;
}

// Polled from long computations, GIL released or not. In the main thread Python's handlers run here;
// in another thread a call stops once a SIGINT came after it started. The library's own worker
// threads run no call of their own: they finish their piece, and the calling thread stops the rest.
inline bool SignalPending() {
  if (PyThread_get_thread_ident() != MainThreadIdent()) {
    const CallBaseline& call = ThisThreadsCall();
    return call.depth > 0 && SigintCount().load(std::memory_order_relaxed) != call.sigints;
  }
  py::gil_scoped_acquire acquire;
  if (PyErr_CheckSignals() == 0) return false;
  PyObject*& pending = PendingSignalError();
  Py_XDECREF(pending);
  pending = PyErr_GetRaisedException();
  return true;
}

inline void InstallInterrupts() {
  MainThreadIdent() = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  ChainSigint();
  OB::SetInterruptHook(&SignalPending);
  // Tried before the standard translators, which would turn Interrupted (a runtime_error) into
  // RuntimeError: the call ends with what the signal handler raised, KeyboardInterrupt for Ctrl-C.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const OB::Interrupted&) {
      PyObject*& pending = PendingSignalError();
      if (pending && PyThread_get_thread_ident() == MainThreadIdent()) {
        PyErr_SetRaisedException(pending);
        pending = nullptr;
      } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
      }
    }
  });
}

// ---- busy meshes --------------------------------------------------------------------------------

// Mesh -> number of calls reading it, or -1 while one call changes it. Only meshes in use appear.
inline std::unordered_map<const Trimesh*, int>& BusyMeshes() {
  static std::unordered_map<const Trimesh*, int> busy;
  return busy;
}

[[noreturn]] inline void ThrowBeingChanged() {
  throw std::runtime_error(
      "This mesh is being changed by a call running in another thread; use it again when that call has "
      "returned.");
}

[[noreturn]] inline void ThrowInUse() {
  throw std::runtime_error(
      "This mesh is in use by a call running in another thread and cannot be changed until that call has "
      "returned.");
}

// For quick calls that hold the GIL throughout: they only have to look.
inline void RequireReadable(const Trimesh& mesh) {
  auto& busy = BusyMeshes();
  if (busy.empty()) return;
  const auto it = busy.find(&mesh);
  if (it != busy.end() && it->second < 0) ThrowBeingChanged();
}

inline void RequireWritable(const Trimesh& mesh) {
  auto& busy = BusyMeshes();
  if (busy.empty()) return;
  if (busy.count(&mesh)) ThrowInUse();
}

// Marks a mesh as read for the guard's lifetime (create and destroy it with the GIL held).
class SharedUse {
public:
  explicit SharedUse(const Trimesh& mesh) : mesh_(&mesh) {
    int& state = BusyMeshes()[mesh_];
    if (state < 0) ThrowBeingChanged();
    ++state;
  }
  ~SharedUse() {
    auto& busy = BusyMeshes();
    const auto it = busy.find(mesh_);
    if (--it->second == 0) busy.erase(it);
  }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

private:
  const Trimesh* mesh_;
};

// Marks a mesh as being changed for the guard's lifetime.
class ExclusiveUse {
public:
  explicit ExclusiveUse(const Trimesh& mesh) : mesh_(&mesh) {
    auto [it, fresh] = BusyMeshes().emplace(mesh_, -1);
    if (!fresh) it->second < 0 ? ThrowBeingChanged() : ThrowInUse();
  }
  ~ExclusiveUse() { BusyMeshes().erase(mesh_); }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
  const Trimesh* mesh_;
};

struct NoUse {
  template <class T>
  explicit NoUse(const T&) {}
};

template <class Arg>
using UseFor = std::conditional_t<std::is_same_v<Arg, Trimesh&>, ExclusiveUse,
                                  std::conditional_t<std::is_same_v<Arg, const Trimesh&>, SharedUse, NoUse>>;

// One use per argument, taken left to right (a failure releases those already taken).
template <class... Args>
struct Uses {};

template <class First, class... Rest>
struct Uses<First, Rest...> {
  explicit Uses(First first_arg, Rest... rest_args) : first(first_arg), rest(rest_args...) {}
  UseFor<First> first;
  Uses<Rest...> rest;
};

// Binds a library function so that it runs without the GIL: every Trimesh& argument is held
// exclusively and every const Trimesh& shared for the call. The argument types, and so the signature
// Python shows, stay those of the function.
template <auto Fn>
struct Released;

template <class R, class... Args, R (*Fn)(Args...)>
struct Released<Fn> {
  static R Call(Args... args) {
    const Uses<Args...> uses(args...);
    const ReleasedCall release;
    return Fn(std::forward<Args>(args)...);
  }
};

// ---- ids ----------------------------------------------------------------------------------------

enum class IdKind { kHalfedge, kVertex, kFace };

inline void CheckId(const Trimesh& mesh, IdKind kind, std::uint32_t id) {
  const char* names[] = {"Halfedge", "Vertex", "Face"};
  const char* plurals[] = {"halfedges", "vertices", "faces"};
  const std::uint32_t count = kind == IdKind::kHalfedge ? mesh.NumHalfedges()
                              : kind == IdKind::kVertex ? mesh.NumVertices()
                                                        : mesh.NumFaces();
  if (id < count) return;
  const int k = static_cast<int>(kind);
  throw std::out_of_range(std::string(names[k]) + " " + std::to_string(id) + " is out of range (the mesh has " +
                          std::to_string(count) + " " + plurals[k] + ").");
}

// A const member taking one id: checked, then called.
template <IdKind Kind, auto Member>
auto ReadById() {
  return [](const Trimesh& mesh, std::uint32_t id) {
    RequireReadable(mesh);
    CheckId(mesh, Kind, id);
    return (mesh.*Member)(id);
  };
}

// A member that is index arithmetic alone: it reads no array, so any id is answered.
template <auto Member>
auto Arithmetic() {
  return [](const Trimesh& mesh, std::uint32_t id) { return (mesh.*Member)(id); };
}

// The same for a member returning a lazy sequence, drained into a list.
template <IdKind Kind, auto Member>
auto ListById() {
  return [](const Trimesh& mesh, std::uint32_t id) {
    RequireReadable(mesh);
    CheckId(mesh, Kind, id);
    return OB::ToVector<unsigned>((mesh.*Member)(id));
  };
}

// A const member without arguments.
template <auto Member>
auto Read() {
  return [](const Trimesh& mesh) {
    RequireReadable(mesh);
    return (mesh.*Member)();
  };
}

// An editing member taking one id.
template <IdKind Kind, auto Member>
auto EditById() {
  return [](Trimesh& mesh, std::uint32_t id) {
    RequireWritable(mesh);
    CheckId(mesh, Kind, id);
    return (mesh.*Member)(id);
  };
}

// An editing member without arguments.
template <auto Member>
auto Edit() {
  return [](Trimesh& mesh) {
    RequireWritable(mesh);
    return (mesh.*Member)();
  };
}

}  // namespace ombrix_bindings

// ---- paths ----------------------------------------------------------------------------------------

namespace ombrix_bindings {

// A file path from str, bytes or any os.PathLike; shown as "str" in signatures.
struct FilePath {
  std::string value;
};

}  // namespace ombrix_bindings

namespace pybind11::detail {

template <>
struct type_caster<ombrix_bindings::FilePath> {
  PYBIND11_TYPE_CASTER(ombrix_bindings::FilePath, const_name("str"));

  bool load(handle src, bool convert) {
    make_caster<std::string> text;
    if (text.load(src, convert)) {
      value.value = cast_op<std::string&&>(std::move(text));
      return true;
    }
    if (!src || !PyObject_HasAttrString(src.ptr(), "__fspath__")) return false;
    object path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
    if (!path) {
      PyErr_Clear();
      return false;
    }
    if (!text.load(path, convert)) return false;
    value.value = cast_op<std::string&&>(std::move(text));
    return true;
  }
};

}  // namespace pybind11::detail
