// Imports: what the interpreter's import statements do.
#include "common/interp.hpp"

#include <string>

namespace interp {

namespace {

py::object dunder_import(Runtime &rt, const char *module, py::object fromlist) {
    py::object imp = rt.global("__import__");  // honours a replaced builtins.__import__
    return imp(module, py::reinterpret_borrow<py::object>(rt.globals()), py::none(), fromlist, 0);
}

// CPython's import_from(): the attribute, else the submodule, else ImportError.
py::object import_one(py::handle module, const char *n) {
    py::str name(n);
    PyObject *x = PyObject_GetAttr(module.ptr(), name.ptr());
    if (x) return py::reinterpret_steal<py::object>(x);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject *pkgname = PyObject_GetAttrString(module.ptr(), "__name__");
    if (!pkgname) PyErr_Clear();
    if (pkgname && PyUnicode_Check(pkgname)) {
        PyObject *full = PyUnicode_FromFormat("%U.%U", pkgname, name.ptr());
        PyObject *sub = full ? PyImport_GetModule(full) : nullptr;
        Py_XDECREF(full);
        if (sub) {
            Py_DECREF(pkgname);
            return py::reinterpret_steal<py::object>(sub);
        }
        if (PyErr_Occurred()) {
            Py_DECREF(pkgname);
            throw py::error_already_set();
        }
    }
    PyObject *shown = (pkgname && PyUnicode_Check(pkgname)) ? pkgname : nullptr;
    if (!shown) {
        Py_XDECREF(pkgname);
        shown = PyUnicode_FromString("<unknown module name>");
    }
    PyObject *path = PyModule_GetFilenameObject(module.ptr());
    if (!path) PyErr_Clear();
    bool initializing = false;
    if (PyObject *loading = PyObject_GetAttrString(module.ptr(), "__spec__")) {
        if (PyObject *flag = PyObject_GetAttrString(loading, "_initializing")) {
            initializing = PyObject_IsTrue(flag) == 1;
            Py_DECREF(flag);
        }
        Py_DECREF(loading);
    }
    PyErr_Clear();
    PyObject *msg;
    if (initializing)
        msg = PyUnicode_FromFormat(
            "cannot import name %R from partially initialized module %R "
            "(most likely due to a circular import) (%S)",
            name.ptr(), shown, path ? path : Py_None);
    else if (path)
        msg = PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(), shown, path);
    else
        msg = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(), shown);
    if (msg) PyErr_SetImportError(msg, shown, path ? path : Py_None);
    Py_XDECREF(msg);
    Py_XDECREF(path);
    Py_DECREF(shown);
    throw py::error_already_set();
}

}  // namespace

void import_modules(Runtime &rt, std::initializer_list<const char *> dotted) {
    for (const char *d : dotted) {
        py::object top = dunder_import(rt, d, py::none());
        std::string first(d);
        first = first.substr(0, first.find('.'));
        rt.bind(first.c_str(), top);
    }
}

void from_import(Runtime &rt, const char *module, std::initializer_list<const char *> names) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char *n : names) fromlist[i++] = py::str(n);
    py::object m = dunder_import(rt, module, fromlist);
    for (const char *n : names) rt.bind(n, import_one(m, n));
}

void star_import(Runtime &rt, const char *module) {
    py::object m = dunder_import(rt, module, py::make_tuple("*"));
    py::object all = py::getattr(m, "__all__", py::none());
    if (!all.is_none()) {
        py::iterator it = py::iter(all);
        for (; it != py::iterator::sentinel(); ++it) {
            py::handle n = *it;
            if (!PyUnicode_Check(n.ptr())) {
                PyErr_Format(PyExc_TypeError, "Item in %U.__all__ must be str, not %.100s",
                             py::str(m.attr("__name__")).ptr(), Py_TYPE(n.ptr())->tp_name);
                throw py::error_already_set();
            }
            PyObject *v = PyObject_GetAttr(m.ptr(), n.ptr());
            if (!v) throw py::error_already_set();
            int r = PyDict_SetItem(rt.globals(), n.ptr(), v);
            Py_DECREF(v);
            if (r != 0) throw py::error_already_set();
        }
        return;
    }
    py::dict d = m.attr("__dict__");
    for (auto item : d) {
        py::handle k = item.first;
        if (!PyUnicode_Check(k.ptr())) continue;
        if (PyUnicode_GetLength(k.ptr()) > 0 && PyUnicode_READ_CHAR(k.ptr(), 0) == '_') continue;
        if (PyDict_SetItem(rt.globals(), k.ptr(), item.second.ptr()) != 0) throw py::error_already_set();
    }
}

py::object import_from(Runtime &rt, const char *module, const char *name) {
    py::object m = dunder_import(rt, module, py::make_tuple(name));
    return import_one(m, name);
}

}  // namespace interp
