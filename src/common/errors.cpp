// Errors: raising, turning C++ exceptions into the error indicator, and `except` clauses.
#include "common/interp.hpp"

#include <frameobject.h>

#include <exception>
#include <new>
#include <string>

namespace interp {

[[noreturn]] void raise(PyObject *type, const char *text) {
    PyErr_SetString(type, text);
    throw py::error_already_set();
}

[[noreturn]] void raise(py::handle type, py::handle value) {
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

void set_python_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {  // cast_error, key_error, ...
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// With the error indicator set: add the traceback entry of a C++ function, so that a
// handler's traceback reads "Traceback (most recent call last): ... in <name>".
static void add_frame(Runtime &rt, const char *func) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    std::string file = "<" + std::string(PyUnicode_AsUTF8(rt.module_name())) + ">";
    PyCodeObject *code = PyCode_NewEmpty(file.c_str(), func, 1);
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, rt.globals(), nullptr) : nullptr;
    if (!frame) PyErr_Clear();
    PyErr_Restore(t, v, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

Caught::Caught(Call &c) {
    set_python_error();
    add_frame(c.rt, c.name);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    type_ = py::reinterpret_steal<py::object>(t);
    value_ = py::reinterpret_steal<py::object>(v);
    trace_ = py::reinterpret_steal<py::object>(tb);
    outer_ = PyErr_GetHandledException();  // new reference or NULL
    PyErr_SetHandledException(value_.ptr());
}

Caught::~Caught() {
    PyErr_SetHandledException(outer_);
    Py_XDECREF(outer_);
}

bool Caught::matches(py::handle cls) const {
    // The interpreter's check of an `except` expression, then the match itself.
    auto is_exc_class = [](PyObject *o) {
        return PyType_Check(o) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(o),
                                                   reinterpret_cast<PyTypeObject *>(PyExc_BaseException));
    };
    PyObject *o = cls.ptr();
    bool ok = true;
    if (PyTuple_Check(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) ok = ok && is_exc_class(PyTuple_GET_ITEM(o, i));
    } else {
        ok = is_exc_class(o);
    }
    if (!ok)
        raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return PyErr_GivenExceptionMatches(type_.ptr(), o) != 0;
}

py::str Caught::text() const { return str(value_); }

void Caught::reraise() const {
    PyErr_Restore(type_.inc_ref().ptr(), value_.inc_ref().ptr(), trace_.inc_ref().ptr());
    throw py::error_already_set();
}

}  // namespace interp
