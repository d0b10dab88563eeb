// The module's runtime: its namespace, the builtins, the interned names and the
// module-lifetime objects; the calls its code makes; and the init function's work.
#include "common/interp.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace interp {

Runtime::Runtime(PyObject *module) : names_(kSlots) {
    globals_ = PyModule_GetDict(module);  // borrowed: the module lives for the process
    Py_INCREF(globals_);
    builtins_ = PyEval_GetBuiltins();
    if (!builtins_) {
        PyObject *b = PyImport_ImportModule("builtins");
        if (!b) throw py::error_already_set();
        builtins_ = PyModule_GetDict(b);
        Py_DECREF(b);
    }
    Py_INCREF(builtins_);
    module_name_ = PyModule_GetNameObject(module);
    if (!module_name_) throw py::error_already_set();
    function_type_ = make_function_type();
}

Runtime::Slot &Runtime::probe(const char *literal) {
    // Open addressing on the literal's address; all access happens under the GIL.
    const size_t h = home(literal);
    for (size_t i = 0; i < kSlots; ++i) {
        Slot &s = names_[(h + i) & (kSlots - 1)];
        if (s.key == literal) return s;
        if (!s.key) {
            PyObject *v = PyUnicode_InternFromString(literal);
            if (!v) throw py::error_already_set();
            s.key = literal;
            s.value = v;
            return s;
        }
    }
    throw std::length_error("interned name table is full");
}

INTERP_HOT PyObject *Runtime::keyword_names(const char *literal) {
    Slot &s = slot(literal);
    if (!s.keywords) {
        s.keywords = PyTuple_Pack(1, s.value);
        if (!s.keywords) throw py::error_already_set();
    }
    return s.keywords;
}

// The cache missed: the dicts themselves, and the cache refreshed.
py::object Runtime::look_up(Slot &s) {
    const uint64_t gv = version_of(globals_), bv = version_of(builtins_);
    PyObject *key = s.value;
    PyObject *v = PyDict_GetItemWithError(globals_, key);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        v = PyDict_GetItemWithError(builtins_, key);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyObject *exc = PyObject_CallFunction(PyExc_NameError, "N",
                                                  PyUnicode_FromFormat("name '%U' is not defined", key));
            if (exc) {
                PyObject_SetAttrString(exc, "name", key);
                PyErr_SetObject(PyExc_NameError, exc);
                Py_DECREF(exc);
            }
            throw py::error_already_set();
        }
    }
    s.found = v;
    s.globals_version = gv;
    s.builtins_version = bv;
    return py::reinterpret_borrow<py::object>(v);
}

void Runtime::bind(const char *n, py::handle value) {
    if (PyDict_SetItemString(globals_, n, value.ptr()) != 0) throw py::error_already_set();
}

void Runtime::keep(const char *key, py::object value) {
    kept_.push_back({key, key, value.release().ptr()});
}

INTERP_HOT py::handle Runtime::kept(const char *key) const {
    for (const auto &k : kept_)  // the same literal nearly always: its address first
        if (k.literal == key) return k.value;
    for (const auto &k : kept_)
        if (k.key == key) return k.value;
    throw std::logic_error(std::string("nothing kept under ") + key);
}

INTERP_HOT py::object Call::attr(py::handle obj, const char *literal) const {
    PyObject *v = PyObject_GetAttr(obj.ptr(), rt.name(literal));
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

INTERP_HOT py::object Call::call_kw(py::handle f, std::initializer_list<py::handle> args,
                         std::initializer_list<Keyword> kwargs) const {
    constexpr size_t kMax = 8;
    if (args.size() + kwargs.size() > kMax) throw std::length_error("too many call arguments");
    PyObject *argv[kMax + 1];
    size_t n = 1;
    for (py::handle a : args) argv[n++] = a.ptr();
    // A single keyword's names tuple is the runtime's own, as a call site's constant is;
    // others are made for the call.
    py::object made;
    PyObject *kwnames = nullptr;
    if (kwargs.size() == 1) {
        kwnames = rt.keyword_names(kwargs.begin()->name);
    } else if (kwargs.size() > 1) {
        made = py::tuple(kwargs.size());
        kwnames = made.ptr();
        size_t k = 0;
        for (const Keyword &kw : kwargs) {
            PyObject *key = rt.name(kw.name);
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, k++, key);
        }
    }
    for (const Keyword &kw : kwargs) argv[n++] = kw.value.ptr();
    PyObject *r = PyObject_Vectorcall(f.ptr(), argv + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

INTERP_HOT void Call::put(py::handle dict, const char *literal, py::handle value) const {
    if (PyDict_SetItem(dict.ptr(), rt.name(literal), value.ptr()) != 0) throw py::error_already_set();
}

INTERP_HOT PyObject *Call::call_method(py::handle obj, PyObject *name, std::initializer_list<py::object> a) {
    PyObject *argv[8];
    size_t n = 0;
    argv[n++] = obj.ptr();
    for (const py::object &o : a) {
        if (n == 8) throw std::length_error("too many method arguments");
        argv[n++] = o.ptr();
    }
    PyObject *r = PyObject_VectorcallMethod(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return r;
}

PyObject *init_module(PyModuleDef *def, void (*body)(Runtime &)) {
    PyObject *m = PyModule_Create(def);
    if (!m) return nullptr;
    try {
        // pybind11 sets up its shared state the first time one of its error objects is
        // dropped, and that runs Python code; at the recursion limit that code is refused
        // and the drop ends the process. Set up at load, it is only ever looked up.
        py::detail::get_internals();
        // Lives as long as the process: the module's functions point at it.
        auto *rt = new Runtime(m);
        body(*rt);
        return m;
    } catch (...) {
        set_python_error();
        Py_DECREF(m);
        return nullptr;
    }
}

}  // namespace interp
