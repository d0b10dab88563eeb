// The small layer that lets the C++ modules behave like the Python modules the host
// expects: names looked up at call time in the module's own namespace, the
// interpreter's argument binding, plain classes, the module body's import statements,
// `except` clauses with the caught error as the one being handled, and Python's own
// formatting and comparisons.
//
// Nothing here is a static Python object: every reference lives in a Runtime (one per
// extension module, made by its init function) or in the function objects themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The call path every module function takes: kept side by side in the text section, so
// that a call touches few cache lines and pages of code.
#define INTERP_HOT __attribute__((hot))

namespace interp {
namespace py = pybind11;
using namespace pybind11::literals;

class Call;

// Any argument as a Python object: Python objects as they are, C++ values converted.
template <class T>
py::object to_object(T &&v) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(v);
    else
        return py::cast(std::forward<T>(v));
}

using Body = py::object (*)(Call &);

// Defaults are made once, when the module loads, and shared by every call.
enum class Default { Required, None, False, EmptyDict, EmptyText };

struct Param {
    const char *name;
    Default fallback = Default::Required;
    Param(const char *n) : name(n) {}  // NOLINT: a bare name is a required parameter
    Param(const char *n, Default d) : name(n), fallback(d) {}
};

// One Python-visible callable: `name(params..., *args if var_args, **kwargs if var_kwargs)`.
struct FunctionDecl {
    const char *name;
    std::vector<Param> params;
    Body body;
    bool var_args = false;
    bool var_kwargs = false;
};

// Per-module state: the module's globals, the builtins, and interned names.
class Runtime {
public:
    explicit Runtime(PyObject *module);
    Runtime(const Runtime &) = delete;
    Runtime &operator=(const Runtime &) = delete;

    // The interned str for a C string literal (cached by the literal's address).
    PyObject *name(const char *literal) { return slot(literal).value; }
    // globals -> builtins -> NameError("name 'x' is not defined")
    py::object global(const char *literal) {
        Slot &s = slot(literal);
        if (s.found && s.globals_version == version_of(globals_) && s.builtins_version == version_of(builtins_))
            return py::reinterpret_borrow<py::object>(s.found);
        return look_up(s);
    }
    // (name,): the keyword names of a call with this one keyword, made once.
    PyObject *keyword_names(const char *literal);
    void bind(const char *name, py::handle value);

    // Module-lifetime objects the module's code needs (kept here, never in C++ statics).
    void keep(const char *key, py::object value);
    py::handle kept(const char *key) const;

    PyObject *globals() const { return globals_; }
    PyObject *module_name() const { return module_name_; }
    // The type of this module's function objects.
    PyObject *function_type() const { return function_type_; }

private:
    struct Slot {
        const char *key = nullptr;
        PyObject *value = nullptr;  // the interned name
        // The last lookup's result, valid while neither dict has changed since (the
        // dicts' version tags), as the interpreter's own global-name cache does.
        uint64_t globals_version = 0, builtins_version = 0;
        PyObject *found = nullptr;  // borrowed from the dict that held it
        PyObject *keywords = nullptr;  // (value,), made on first use
    };
    static uint64_t version_of(PyObject *dict) {
        return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    }
    static size_t home(const char *literal) {
        return static_cast<size_t>(reinterpret_cast<uintptr_t>(literal) >> 3);
    }
    // Names are found at their home slot nearly always; probing and interning are the
    // rare case, out of line.
    Slot &slot(const char *literal) {
        Slot &s = names_[home(literal) & (kSlots - 1)];
        return s.key == literal ? s : probe(literal);
    }
    Slot &probe(const char *literal);
    py::object look_up(Slot &s);
    static constexpr size_t kSlots = 4096;
    PyObject *globals_;      // borrowed from the module, which lives for the process
    PyObject *builtins_;
    PyObject *module_name_;  // str
    PyObject *function_type_ = nullptr;
    std::vector<Slot> names_;
    struct Kept {
        const char *literal;
        std::string key;
        PyObject *value;
    };
    std::vector<Kept> kept_;
};

// The bound arguments of one call, and the runtime it runs in.
class Call {
public:
    Runtime &rt;
    const char *name;      // the function's __name__
    PyObject *qualname;    // str, for argument errors
    PyObject *const *slots;
    // Only for functions that take *args / **kwargs (empty handles otherwise: a call
    // allocates nothing it does not need).
    py::tuple var_args = py::reinterpret_steal<py::tuple>(py::handle());
    py::dict var_kwargs = py::reinterpret_steal<py::dict>(py::handle());

    Call(Runtime &r, const char *n, PyObject *q, PyObject *const *s)
        : rt(r), name(n), qualname(q), slots(s) {}

    // The i-th parameter (self included for methods), borrowed.
    py::handle operator[](size_t i) const { return slots[i]; }
    py::object arg(size_t i) const { return py::reinterpret_borrow<py::object>(slots[i]); }

    // A module-level name, looked up now.
    py::object g(const char *literal) const { return rt.global(literal); }
    // obj.name with an interned attribute name.
    py::object attr(py::handle obj, const char *literal) const;
    struct Keyword {
        const char *name;
        py::handle value;
    };
    // f(args..., name=value, ...) through the vectorcall protocol, keyword names interned.
    py::object call_kw(py::handle f, std::initializer_list<py::handle> args,
                       std::initializer_list<Keyword> kwargs) const;
    // dict[name] = value with an interned key (a new key goes last, an old one keeps its place).
    void put(py::handle dict, const char *literal, py::handle value) const;
    // obj.name(args...) through the vectorcall protocol.
    template <class... A>
    py::object method(py::handle obj, const char *literal, A &&...args) const {
        return py::reinterpret_steal<py::object>(
            call_method(obj, rt.name(literal), {to_object(std::forward<A>(args))...}));
    }

private:
    static PyObject *call_method(py::handle obj, PyObject *name, std::initializer_list<py::object> a);
};

// Function objects; like Python functions, they bind to instances as methods.
// The type of a module's function objects (one per Runtime, made when it is).
PyObject *make_function_type();
py::object make_function(Runtime &rt, const FunctionDecl &decl, const char *qualname_prefix = nullptr);
// `class Name:` with these methods, in this order; bound into the module namespace.
py::object make_class(Runtime &rt, const char *name, std::initializer_list<FunctionDecl> methods);
// Function data made once (at load) from which fresh function objects are made on demand.
py::object function_data(Runtime &rt, const FunctionDecl &decl, const std::string &qualname);
py::object new_function(py::handle data);  // data: what function_data made

// --- the module body's statements -------------------------------------------------------
void import_modules(Runtime &rt, std::initializer_list<const char *> dotted);   // import a, b
void from_import(Runtime &rt, const char *module, std::initializer_list<const char *> names);
void star_import(Runtime &rt, const char *module);
// The value of `from module import name` run inside a function body (nothing is bound).
py::object import_from(Runtime &rt, const char *module, const char *name);

// --- errors -----------------------------------------------------------------------------
// Inside `catch (...)`: the error in flight, as the error being handled (sys.exc_info()),
// for as long as this object lives, which is the time of an `except` clause. The clause
// classes are looked up and tested only when the error is caught, in the clauses' order.
class Caught {
public:
    explicit Caught(Call &c);
    ~Caught();
    Caught(const Caught &) = delete;
    Caught &operator=(const Caught &) = delete;

    // except cls: (cls may be a class or a tuple of them; anything else is a TypeError)
    bool matches(py::handle cls) const;
    // except Exception:
    bool is_exception() const { return matches(PyExc_Exception); }
    py::handle value() const { return value_; }
    py::str text() const;             // str(e)
    [[noreturn]] void reraise() const;  // raise

private:
    py::object type_, value_, trace_;
    PyObject *outer_ = nullptr;       // the error handled before this one
};

// One level of the interpreter's recursion limit, for the time this object lives: every
// call of a module function holds one, as every call of a Python function does, and so
// must any C++ code that recurses on its own. Past the limit it throws RecursionError.
class Depth {
public:
    Depth() {
        if (Py_EnterRecursiveCall("")) throw py::error_already_set();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;
};

// Raise a Python error of this type with this text.
[[noreturn]] void raise(PyObject *type, const char *text);
[[noreturn]] void raise(py::handle type, py::handle value);
// Turn the C++ exception in flight into the Python error indicator (inside catch (...)).
void set_python_error();

// f(args...) with positional arguments, through the vectorcall protocol.
template <class... A>
py::object call(py::handle f, A &&...args) {
    py::object held[] = {py::object(), to_object(std::forward<A>(args))...};
    PyObject *argv[sizeof...(A) + 1];
    for (size_t i = 0; i <= sizeof...(A); ++i) argv[i] = held[i].ptr();
    PyObject *r = PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// --- the interpreter's operations --------------------------------------------------------
bool truthy_of(PyObject *o);
inline bool truthy(py::handle h) {                  // if h:
    PyObject *o = h.ptr();
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    return truthy_of(o);
}
bool eq(py::handle a, py::handle b);                // if a == b:
py::str str(py::handle h);                          // str(h)
bool ne(py::handle a, py::handle b);                // if a != b:
bool contains(py::handle container, py::handle x);  // if x in container:
py::object add(py::handle a, py::handle b);         // a + b
py::object item(py::handle obj, py::handle key);    // obj[key]
inline py::object item(py::handle obj, const char *key) { return item(obj, py::str(key)); }

// first + piece + piece ...: the interpreter's `+`, from left to right. While the text so
// far and the piece are both exact str, pieces are gathered and joined in one
// allocation at the end, which gives the very text the additions would; any other
// operand is added as `+` adds it, at its turn.
class Concat {
public:
    explicit Concat(py::handle first);
    Concat &operator+=(py::handle piece);
    py::object result();
    // Is the text so far an exact str (so that adding exact str to it runs no Python code)?
    bool is_text() const { return PyUnicode_CheckExact(pieces_[0].ptr()); }

private:
    static constexpr size_t kPieces = 16;
    void join();
    py::object pieces_[kPieces];  // pieces_[0] is the text so far; the others exact str
    size_t count_ = 1;
};

// a, b, ... = value: exactly N items, with the interpreter's errors otherwise.
void unpack_into(py::handle value, py::object *out, size_t n);
template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> out;
    unpack_into(value, out.data(), N);
    return out;
}

// "text {0}".format(args...)
template <class... A>
py::str format(const char *tmpl, A &&...args) {
    return py::str(tmpl).attr("format")(std::forward<A>(args)...);
}
template <class... A>
py::str format(py::handle tmpl, A &&...args) {
    return tmpl.attr("format")(std::forward<A>(args)...);
}
// "text %s" % (args...)
template <class... A>
py::str percent(const char *tmpl, A &&...args) {
    py::tuple values = py::make_tuple(std::forward<A>(args)...);
    PyObject *r = PyUnicode_Format(py::str(tmpl).ptr(), values.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace interp

// The init function of an extension module whose body is `body(module)`. An error in
// the body fails the import with that very error, as a Python module body would.
#define INTERP_MODULE(leaf, dotted, body)                                      \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##leaf() { \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, dotted, nullptr, -1,  \
                                  nullptr, nullptr, nullptr, nullptr, nullptr}; \
        return ::interp::init_module(&def, body);                               \
    }

namespace interp {
PyObject *init_module(PyModuleDef *def, void (*body)(Runtime &));
}
